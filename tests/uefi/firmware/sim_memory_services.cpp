// Pages, pool, the memory map and the exit from boot services.
//
// Pages come from the conventional regions of the map, top-down like the
// firmware measured here, and turn the carved part into a region of the
// requested type; releasing them turns it back. Pool blocks come from the
// firmware's area, are never reused, and are filled when handed out (with
// pool_fill: pool is not zeroed) and when released (to expose late use).
// Every change of the map changes the map key.
#include <algorithm>
#include <cstring>
#include <vector>

#include "sim_internal.hpp"
#include "sim_poisoning.hpp"

namespace sim {

namespace {

constexpr uint64_t pool_end = memory_base + firmware_area;
constexpr uint64_t pool_gap = 8;  // bytes between blocks, which nobody may touch
constexpr uint8_t released_pool_byte = 0xDF;

bool valid_allocation_type(uint32_t type) {
    if (type >= 0x70000000) return true;  // OEM and OS-loader ranges
    return type < EfiConventionalMemory || (type > EfiConventionalMemory && type < EfiPersistentMemory);
}

// Splits the region at index i so that [start, end) is one region of its
// own, and returns that region's index.
size_t isolate(std::vector<region>& map, size_t i, uint64_t start, uint64_t end) {
    region r = map[i];
    std::vector<region> pieces;
    if (start > r.start) pieces.push_back({r.type, r.start, (start - r.start) / efi_page_size, r.attribute});
    size_t middle = i + pieces.size();
    pieces.push_back({r.type, start, (end - start) / efi_page_size, r.attribute});
    if (end < r.end()) pieces.push_back({r.type, end, (r.end() - end) / efi_page_size, r.attribute});
    map.erase(map.begin() + i);
    map.insert(map.begin() + i, pieces.begin(), pieces.end());
    return middle;
}

// Whether [start, end) lies wholly in ranges that the caller allocated.
bool owns(const std::map<uint64_t, uint64_t>& owned, uint64_t start, uint64_t end) {
    for (uint64_t at = start; at < end;) {
        auto it = owned.upper_bound(at);
        if (it == owned.begin()) return false;
        --it;
        uint64_t range_end = it->first + it->second * efi_page_size;
        if (range_end <= at) return false;
        at = range_end;
    }
    return true;
}

void merge_conventional(std::vector<region>& map) {
    for (size_t i = 0; i + 1 < map.size();) {
        region& a = map[i];
        const region& b = map[i + 1];
        if (a.type == EfiConventionalMemory && b.type == EfiConventionalMemory && a.end() == b.start &&
            a.attribute == b.attribute) {
            a.pages += b.pages;
            map.erase(map.begin() + i + 1);
        } else {
            ++i;
        }
    }
}

}  // namespace

// A buffer in the pool offered with more room than its block holds: a size
// the caller never set (fresh pool reads as plenty) or the wrong block's.
void services::check_room_in_pool(firmware& fw, uint64_t buffer, uint64_t room) {
    if (buffer < pool_start || buffer >= pool_end) return;  // the caller's own memory
    auto it = fw.pool.upper_bound(buffer);
    uint64_t block_end = 0;
    if (it != fw.pool.begin()) {
        --it;
        block_end = it->first + it->second.size;
    }
    if (buffer >= block_end || room > block_end - buffer)
        fw.report_misuse(fw.log.back().service + " offered " + std::to_string(room) + " bytes of room at " +
                         std::to_string(buffer) + ", past the end of its pool block");
}

EFI_STATUS services::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                   EFI_PHYSICAL_ADDRESS* memory) {
    firmware& fw = active();
    if (auto injected = fw.enter({"AllocatePages", {type, memory_type, pages, memory ? *memory : 0}})) return *injected;
    if (!memory || type > AllocateAddress || !valid_allocation_type(memory_type) || pages == 0)
        return fw.finish(EFI_INVALID_PARAMETER);
    uint64_t size = uint64_t(pages) * efi_page_size;

    std::optional<uint64_t> start;
    size_t index = 0;
    if (type == AllocateAddress) {
        if (*memory % efi_page_size) return fw.finish(EFI_NOT_FOUND);
        for (size_t i = 0; i < fw.map.size(); ++i) {
            const region& r = fw.map[i];
            if (r.type == EfiConventionalMemory && r.start <= *memory && *memory + size <= r.end()) {
                start = *memory;
                index = i;
                break;
            }
        }
    } else {
        uint64_t limit = type == AllocateMaxAddress ? ((*memory + 1) & ~uint64_t(efi_page_size - 1)) : UINT64_MAX;
        for (size_t i = 0; i < fw.map.size(); ++i) {
            const region& r = fw.map[i];
            uint64_t top = std::min(r.end(), limit);
            if (r.type != EfiConventionalMemory || top < r.start + size) continue;
            if (!start || top - size > *start) {
                start = top - size;
                index = i;
            }
        }
    }
    if (!start) return fw.finish(type == AllocateAddress ? EFI_NOT_FOUND : fw.no_room_status);

    fw.map[isolate(fw.map, index, *start, *start + size)].type = memory_type;
    fw.owned_pages[*start] = pages;
    unpoison(*start, size);
    ++fw.key;
    *memory = *start;
    return fw.finish(EFI_SUCCESS);
}

EFI_STATUS services::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    firmware& fw = active();
    if (auto injected = fw.enter({"FreePages", {memory, pages}})) return *injected;
    uint64_t end = memory + uint64_t(pages) * efi_page_size;

    if (pages == 0 || memory % efi_page_size) return fw.finish(EFI_INVALID_PARAMETER);
    if (!owns(fw.owned_pages, memory, end)) {
        fw.report_misuse("FreePages(" + std::to_string(memory) + ", " + std::to_string(pages) +
                         ") of pages not allocated by the caller");
        return fw.finish(EFI_NOT_FOUND);
    }

    // Cut [memory, end) out of the owned ranges.
    for (auto it = fw.owned_pages.upper_bound(memory); it != fw.owned_pages.begin();) {
        --it;
        uint64_t s = it->first, e = s + it->second * efi_page_size;
        if (e <= memory) break;
        fw.owned_pages.erase(it);
        if (s < memory) fw.owned_pages[s] = (memory - s) / efi_page_size;
        if (e > end) fw.owned_pages[end] = (e - end) / efi_page_size;
        it = fw.owned_pages.upper_bound(memory);
    }
    // And give it back to the map.
    for (size_t i = 0; i < fw.map.size(); ++i) {
        region& r = fw.map[i];
        uint64_t s = std::max(r.start, memory), e = std::min(r.end(), end);
        if (s >= e || r.type == EfiConventionalMemory) continue;
        fw.map[isolate(fw.map, i, s, e)].type = EfiConventionalMemory;
    }
    merge_conventional(fw.map);
    poison(memory, end - memory);
    ++fw.key;
    return fw.finish(EFI_SUCCESS);
}

EFI_STATUS services::GetMemoryMap(UINTN* map_size, EFI_MEMORY_DESCRIPTOR* map, UINTN* map_key,
                                  UINTN* descriptor_size, uint32_t* descriptor_version) {
    firmware& fw = active();
    if (auto injected = fw.enter({"GetMemoryMap", {map_size ? *map_size : 0, as_value(map)}})) return *injected;
    if (!map_size) return fw.finish(EFI_INVALID_PARAMETER);
    if (map && *map_size) check_room_in_pool(fw, as_value(map), *map_size);
    UINTN needed = fw.map.size() * fw.descriptor_size;
    if (descriptor_size) *descriptor_size = fw.descriptor_size;
    if (descriptor_version) *descriptor_version = fw.descriptor_version;
    if (map_key) *map_key = fw.key;
    const auto reported = fw.overstated_size(*map_size);
    if (*map_size < needed && !reported) {
        *map_size = needed;
        return fw.finish(EFI_BUFFER_TOO_SMALL);
    }
    if (!map && !reported) return fw.finish(EFI_INVALID_PARAMETER);
    std::vector<uint8_t> descriptors(needed);
    for (size_t i = 0; i < fw.map.size(); ++i) {
        const region& r = fw.map[i];
        EFI_MEMORY_DESCRIPTOR d;
        std::memset(&d, 0, sizeof d);  // the padding after Type too: the same map, the same bytes
        d.Type = r.type;
        d.PhysicalStart = r.start;
        d.NumberOfPages = r.pages;
        d.Attribute = r.attribute;
        std::memcpy(descriptors.data() + i * fw.descriptor_size, &d, std::min<size_t>(sizeof d, fw.descriptor_size));
    }
    // Only what fits is written: an overstated map may not.
    const UINTN written = map ? std::min(needed, *map_size) : 0;
    if (map) {
        // What lies past the descriptors is undefined for the caller.
        unpoison(as_value(map), *map_size);
        poison(as_value(map) + written, *map_size - written);
        if (written) std::memcpy(map, descriptors.data(), written);
    }
    *map_size = reported.value_or(needed);
    return fw.finish(EFI_SUCCESS);
}

void* services::caller_pool(firmware& fw, UINTN size) {
    uint64_t at = (fw.pool_cursor + 7) & ~uint64_t(7);
    if (at + size + pool_gap > pool_end) return nullptr;
    fw.pool_cursor = at + size + pool_gap;
    unpoison(at, size);
    poison(at + size, pool_gap);
    fw.pool[at] = {at, size, EfiBootServicesData};
    auto* p = reinterpret_cast<void*>(at);
    std::memset(p, fw.pool_fill, size);
    ++fw.key;
    return p;
}

EFI_STATUS services::AllocatePool(EFI_MEMORY_TYPE pool_type, UINTN size, void** buffer) {
    firmware& fw = active();
    if (auto injected = fw.enter({"AllocatePool", {pool_type, size}})) return *injected;
    if (!buffer || !valid_allocation_type(pool_type)) return fw.finish(EFI_INVALID_PARAMETER);
    void* p = caller_pool(fw, size);
    if (!p) return fw.finish(EFI_OUT_OF_RESOURCES);
    fw.pool[as_value(p)].type = pool_type;
    *buffer = p;
    fw.log.back().args.push_back(as_value(p));  // the block handed out, for tests
    return fw.finish(EFI_SUCCESS);
}

EFI_STATUS services::FreePool(void* buffer) {
    firmware& fw = active();
    if (auto injected = fw.enter({"FreePool", {as_value(buffer)}})) return *injected;
    auto it = fw.pool.find(as_value(buffer));
    if (it == fw.pool.end()) {
        fw.report_misuse("FreePool(" + std::to_string(as_value(buffer)) + ") of a block not allocated by the caller");
        return fw.finish(EFI_INVALID_PARAMETER);
    }
    unpoison(as_value(buffer), it->second.size);  // a memory map's slack in it may be marked
    std::memset(buffer, released_pool_byte, it->second.size);
    poison(as_value(buffer), it->second.size);
    fw.pool.erase(it);
    ++fw.key;
    return fw.finish(EFI_SUCCESS);
}

EFI_STATUS services::ExitBootServices(EFI_HANDLE image, UINTN map_key) {
    firmware& fw = active();
    auto injected = fw.enter({"ExitBootServices", {as_value(image), map_key}});
    fw.exit_attempted = true;
    if (injected) return *injected;
    if (image != fw.image_handle || map_key != fw.key) return fw.finish(EFI_INVALID_PARAMETER);
    fw.exited = true;
    return fw.finish(EFI_SUCCESS);
}

void services::install_memory(EFI_BOOT_SERVICES& bs) {
    bs.AllocatePages = AllocatePages;
    bs.FreePages = FreePages;
    bs.GetMemoryMap = GetMemoryMap;
    bs.AllocatePool = AllocatePool;
    bs.FreePool = FreePool;
    bs.ExitBootServices = ExitBootServices;
    bs.CopyMem = [](void* destination, const void* source, UINTN length) {
        active().enter({"CopyMem", {as_value(destination), as_value(source), length}});
        std::memmove(destination, source, length);
    };
    bs.SetMem = [](void* buffer, UINTN size, uint8_t value) {
        active().enter({"SetMem", {as_value(buffer), size, value}});
        std::memset(buffer, value, size);
    };
}

}  // namespace sim
