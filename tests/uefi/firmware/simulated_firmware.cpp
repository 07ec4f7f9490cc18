// The simulated firmware's memory, tables, call log, fault rules and the
// test-facing helpers. The services themselves are in sim_*_services.cpp.
#include "simulated_firmware.hpp"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim_internal.hpp"
#include "sim_poisoning.hpp"

namespace sim {

namespace {

// The one firmware alive. The constructor sets it and the destructor clears it, and active() hands
// it to the service functions; while it is set, a second constructor aborts.
firmware* current = nullptr;

// After each record that firmware_memory hands out, this many bytes are given to poison(), so the
// space between two records is never part of either.
constexpr uint64_t record_gap = 8;  // untouchable bytes after each of the firmware's records

// MAP_FIXED_NOREPLACE has mmap refuse rather than replace a mapping already at memory_base, and
// MAP_NORESERVE lets the whole range be mapped without reserving backing for pages never touched.
// Any result other than memory_base, MAP_FAILED included, aborts, so every address handed out lies
// at the fixed place.
void* map_memory() {
    void* at = mmap(reinterpret_cast<void*>(memory_base), memory_end - memory_base, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (at != reinterpret_cast<void*>(memory_base)) {
        std::fprintf(stderr, "simulated firmware: cannot map its memory at %#llx\n",
                     static_cast<unsigned long long>(memory_base));
        std::abort();
    }
    return at;
}

}  // namespace

// A service called while no firmware is alive aborts with a message instead of dereferencing null.
firmware& active() {
    if (!current) {
        std::fprintf(stderr, "simulated firmware: a service was called with no firmware alive\n");
        std::abort();
    }
    return *current;
}

namespace {

// An unset or empty variable gives 0xFF. strtoul with base 0 takes decimal, 0x-prefixed hex or
// 0-prefixed octal, so "0", "0x00" and "255" are all accepted. Trailing characters abort. So does
// any value above 0xFF, for example "0x100" (256), or "-1", which strtoul turns into ULONG_MAX.
uint8_t pool_fill_of_the_environment() {
    const char* named = std::getenv("SIMULATED_POOL_FILL");
    if (!named || !*named) return 0xFF;
    char* end = nullptr;
    unsigned long value = std::strtoul(named, &end, 0);
    if (*end || value > 0xFF) {
        std::fprintf(stderr, "simulated firmware: SIMULATED_POOL_FILL=%s is no byte\n", named);
        std::abort();
    }
    return uint8_t(value);
}

}  // namespace

// The cursors are set before build_tables, which takes every record it makes from firmware_cursor.
// The default map makes the first firmware_area bytes EfiBootServicesData and the rest
// conventional memory. Without the sanitizer that rest is 0x40000000 - 0x04000000 = 0x3C000000
// bytes.
firmware::firmware() : pool_fill(pool_fill_of_the_environment()) {
    if (current) {
        std::fprintf(stderr, "simulated firmware: only one at a time\n");
        std::abort();
    }
    map_memory();
    current = this;
    firmware_cursor = memory_base;
    pool_cursor = pool_start;
    map = {
        {EfiBootServicesData, memory_base, firmware_area / efi_page_size},
        {EfiConventionalMemory, memory_base + firmware_area, (memory_end - memory_base - firmware_area) / efi_page_size},
    };
    build_tables();
}

// The poisoning is cleared before the range is unmapped. current is reset last, so a later test
// can construct a new firmware.
firmware::~firmware() {
    unpoison_all();
    munmap(reinterpret_cast<void*>(memory_base), memory_end - memory_base);
    current = nullptr;
}

// The service tables are created and filled before the system table that points at them. The
// vendor text is copied into firmware memory so that the pointer, like every other, lies inside
// the mapped range. The image handle comes last, its loaded-image protocol registered under
// guid_of<EFI_LOADED_IMAGE_PROTOCOL>.
void firmware::build_tables() {
    auto* bs = create<EFI_BOOT_SERVICES>();
    auto* rs = create<EFI_RUNTIME_SERVICES>();
    bs->Hdr = {EFI_BOOT_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_BOOT_SERVICES), 0, 0};
    rs->Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
    services::install(*bs, *rs);

    system_table = create<EFI_SYSTEM_TABLE>();
    system_table->Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x00020046, sizeof(EFI_SYSTEM_TABLE), 0, 0};
    static const char16_t vendor[] = u"Simulated firmware";
    // sizeof vendor counts the terminating NUL unit, so the copy is terminated.
    auto* vendor_copy = static_cast<CHAR16*>(firmware_memory(sizeof vendor));
    std::memcpy(vendor_copy, vendor, sizeof vendor);
    system_table->FirmwareVendor = vendor_copy;
    system_table->FirmwareRevision = 0x10000;
    system_table->BootServices = bs;
    system_table->RuntimeServices = rs;
    services::install_console(*this);

    image_handle = new_handle();
    loaded_image = create<EFI_LOADED_IMAGE_PROTOCOL>();
    loaded_image->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loaded_image->SystemTable = system_table;
    loaded_image->ImageCodeType = EfiLoaderCode;
    loaded_image->ImageDataType = EfiLoaderData;
    install(image_handle, loaded_image);
}

// ---- calls and faults ----

std::vector<call> firmware::calls_of(const std::string& service) const {
    std::vector<call> out;
    for (const auto& c : log)
        if (c.service == service) out.push_back(c);
    return out;
}

size_t firmware::count(const std::string& service) const { return calls_of(service).size(); }

std::vector<std::string> firmware::call_names() const {
    std::vector<std::string> out;
    for (const auto& c : log) out.push_back(c.service);
    return out;
}

// seen starts at 0 when the rule is added, so nth counts matching calls from now: nth 1 is the
// next one. Passing nth 0 makes it behave as fail_always.
void firmware::fail(const std::string& service, EFI_STATUS status, unsigned nth) {
    faults.push_back({service, status, nth, nullptr});
}

void firmware::fail_always(const std::string& service, EFI_STATUS status) {
    faults.push_back({service, status, 0, nullptr});
}

// With nth 0 every call whose predicate returns true fails. The predicate runs once for each call
// of the service, so it can also serve as a hook that records something and returns false.
void firmware::fail_when(const std::string& service, EFI_STATUS status, std::function<bool(const call&)> matches) {
    faults.push_back({service, status, 0, std::move(matches)});
}

void firmware::overstate_size(const std::string& service, uint64_t bytes, unsigned nth) {
    faults.push_back({service, EFI_SUCCESS, nth, nullptr, 0, bytes});
}

// With nth 0 the size of every call the predicate accepts is overstated.
void firmware::overstate_size_when(const std::string& service, uint64_t bytes,
                                   std::function<bool(const call&)> matches) {
    faults.push_back({service, EFI_SUCCESS, 0, std::move(matches), 0, bytes});
}

// Rules are tried in the order they were added, and the first that fires decides. Earlier rules
// that match without firing still count the call in seen. Later rules are not reached, so their
// seen does not move for this call. Example: fail("AllocatePool", X, 2) lets the next call through
// (seen 1) and fails the one after (seen 2). Once seen has passed nth the rule never fires again.
std::optional<EFI_STATUS> firmware::enter(call c) {
    // After the first ExitBootServices only these two may be called; the
    // runtime services stay.
    bool runtime = c.service.rfind("Runtime.", 0) == 0;
    // The check reads exit_attempted, so it applies even when ExitBootServices failed. The misuse
    // is recorded before the call is logged or any rule is tried.
    if (exit_attempted && !runtime && c.service != "GetMemoryMap" && c.service != "ExitBootServices")
        report_misuse(c.service + " called after ExitBootServices");
    log.push_back(std::move(c));
    // This reference stays valid because nothing more is pushed onto log in this function. The
    // predicates see the call with its default EFI_SUCCESS status.
    call& logged = log.back();
    for (auto& rule : faults) {
        if (rule.service != logged.service || (rule.matches && !rule.matches(logged))) continue;
        ++rule.seen;
        if (rule.nth == 0 || rule.seen == rule.nth) {
            // No status is injected here. The service runs and later reads the extra bytes through
            // overstated_size().
            if (rule.overstatement != 0) {  // the service answers, see overstated_size()
                logged.overstated = rule.overstatement;
                return std::nullopt;
            }
            logged.status = rule.status;
            // An injected failure is returned at once, so finish() is not reached and the log
            // keeps the injected status.
            logged.injected = true;
            return rule.status;
        }
    }
    return std::nullopt;
}

// finish writes to the last entry. The service must call it for the call it entered, before any
// other enter() adds a newer entry.
EFI_STATUS firmware::finish(EFI_STATUS status) {
    log.back().status = status;
    return status;
}

// Only the last entry is read, so this must come between the service's enter() and any other call.
// Example: given 32 with a rule of 16 bytes gives 48.
std::optional<UINTN> firmware::overstated_size(UINTN given) const {
    if (log.empty() || log.back().overstated == 0) return std::nullopt;
    return given + log.back().overstated;
}

// The args are read as AllocatePages' parameters: 0 is the allocation type, 2 the pages, 3 the
// address. at() throws if a logged call has fewer than four values. AllocateAddress of 0 pages
// counts as no ceiling. Example with 4 KiB pages: AllocateAddress of 2 pages at 0x50000000 gives
// 0x50001FFF.
std::vector<uint64_t> firmware::allocation_ceilings() const {
    std::vector<uint64_t> out;
    for (const auto& c : log) {
        if (c.service != "AllocatePages") continue;
        const uint64_t type = c.args.at(0), pages = c.args.at(2), address = c.args.at(3);
        if (type == AllocateMaxAddress)
            out.push_back(address);
        else if (type == AllocateAddress && pages != 0)
            out.push_back(address + pages * efi_page_size - 1);
        else
            out.push_back(UINT64_MAX);
    }
    return out;
}

// ---- ownership ----

std::vector<pool_block> firmware::live_pool() const {
    std::vector<pool_block> out;
    for (const auto& [address, block] : pool) out.push_back(block);
    return out;
}

std::vector<page_range> firmware::live_pages() const {
    std::vector<page_range> out;
    for (const auto& [address, pages] : owned_pages) out.push_back({address, pages});
    return out;
}

// The cursor is rounded up to 8: 0x40000013 becomes 0x40000018. A record whose end plus gap would
// pass pool_start aborts, so the records never reach the pool. The cursor only grows; the bytes
// are zeroed and never taken back.
void* firmware::firmware_memory(size_t bytes) {
    uint64_t at = (firmware_cursor + 7) & ~uint64_t(7);
    if (at + bytes + record_gap > pool_start) {
        std::fprintf(stderr, "simulated firmware: out of its own memory\n");
        std::abort();
    }
    firmware_cursor = at + bytes + record_gap;
    poison(at + bytes, record_gap);
    void* p = reinterpret_cast<void*>(at);
    std::memset(p, 0, bytes);
    return p;
}

// Only conventional regions are checked. A region that overlaps [memory_base, memory_end) aborts
// unless it starts at or after memory_base + firmware_area and ends by memory_end. A region
// starting exactly at memory_end does not overlap and is accepted.
void firmware::set_memory_map(std::vector<region> regions) {
    // Conventional regions wholly above the simulated memory may be listed
    // too, for tests of what the stub must never take; and wholly below it,
    // for tests of pages from address 0 up that the stub takes and never writes.
    for (const auto& r : regions)
        if (r.type == EfiConventionalMemory && r.start < memory_end && r.end() > memory_base &&
            (r.start < memory_base + firmware_area || r.end() > memory_end)) {
            std::fprintf(stderr, "simulated firmware: conventional region %#llx+%llu pages lies outside its memory\n",
                         static_cast<unsigned long long>(r.start), static_cast<unsigned long long>(r.pages));
            std::abort();
        }
    map = std::move(regions);
    // The key changes with every new map, so a key read before the change no longer matches.
    ++key;
}

// ---- console ----

std::u16string firmware::console() const {
    std::u16string all;
    for (const auto& s : output) all += s;
    return all;
}

// A high surrogate followed by a low one is combined into one code point. A surrogate without its
// partner becomes U+FFFD. Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
// written as the four bytes F0 9F 98 80.
std::string utf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | (c >> 12 & 0x3F));
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string firmware::console_utf8() const { return utf8(console()); }

// Without a time the key is stamped with the current clock, so it is readable at once.
void firmware::press_key(EFI_INPUT_KEY k, std::optional<uint64_t> at) { keys.push_back({k, at.value_or(clock)}); }

// Events already closed and key events are left out of the count.
size_t firmware::open_events() const {
    size_t n = 0;
    for (const auto& e : events)
        if (!e.closed && !e.is_key_event) ++n;
    return n;
}

// ---- handles, protocols, configuration tables ----

EFI_HANDLE firmware::new_handle() {
    handles.emplace_back();
    return &handles.back();
}

// The handle must come from new_handle(). Installing the same GUID twice keeps both entries, and
// find_protocol returns the first one installed.
void firmware::install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
    static_cast<handle_record*>(handle)->protocols.emplace_back(guid, interface);
}

void* firmware::find_protocol(EFI_HANDLE handle, const EFI_GUID& guid) const {
    for (auto& [g, iface] : static_cast<handle_record*>(handle)->protocols)
        if (g == guid) return iface;
    return nullptr;
}

// Each addition makes a new array one entry longer in firmware memory and copies the old entries
// into it; the old array is left where it was. Duplicate GUIDs are kept, and configuration_table()
// returns the earliest.
void firmware::add_configuration_table(const EFI_GUID& guid, void* table) {
    UINTN n = system_table->NumberOfTableEntries;
    auto* grown = static_cast<EFI_CONFIGURATION_TABLE*>(firmware_memory((n + 1) * sizeof(EFI_CONFIGURATION_TABLE)));
    if (n) std::memcpy(grown, system_table->ConfigurationTable, n * sizeof(EFI_CONFIGURATION_TABLE));
    grown[n] = {guid, table};
    system_table->ConfigurationTable = grown;
    system_table->NumberOfTableEntries = n + 1;
}

void* firmware::configuration_table(const EFI_GUID& guid) const {
    for (UINTN i = 0; i < system_table->NumberOfTableEntries; ++i)
        if (system_table->ConfigurationTable[i].VendorGuid == guid) return system_table->ConfigurationTable[i].VendorTable;
    return nullptr;
}

// ---- load options ----

void firmware::set_load_options(const std::u16string& text) {
    // The size counts the NUL: u"console=ttyAMA0" is 15 units plus 1, which is 32 bytes.
    set_load_options_bytes(text.c_str(), uint32_t((text.size() + 1) * sizeof(char16_t)));
}

void firmware::set_load_options_bytes(const void* bytes, uint32_t size) {
    // With size 0 the copy is skipped, so a null bytes pointer is never read, yet LoadOptions
    // still points at a real, poisoned record.
    void* copy = firmware_memory(size + 2);  // a spare NUL unit past the counted size
    poison(as_value(copy) + size, 2);          // which is no more the stub's to read
    if (size) std::memcpy(copy, bytes, size);
    loaded_image->LoadOptions = copy;
    loaded_image->LoadOptionsSize = size;
}

// ---- variables ----

std::string guid_text(const EFI_GUID& g) {
    // The formatted GUID is 36 characters, which with its NUL fits in 40.
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

void firmware::set_variable(const std::u16string& name, const EFI_GUID& vendor, uint32_t attributes,
                            std::vector<uint8_t> data) {
    // Variables are keyed by name and GUID text. Setting an existing pair replaces its attributes
    // and data.
    variables[{name, guid_text(vendor)}] = {attributes, std::move(data)};
}

std::optional<firmware::variable> firmware::find_variable(const std::u16string& name, const EFI_GUID& vendor) const {
    auto it = variables.find({name, guid_text(vendor)});
    if (it == variables.end()) return std::nullopt;
    return it->second;
}

// ---- the tables of entry points ----

void services::install(EFI_BOOT_SERVICES& bs, EFI_RUNTIME_SERVICES& rs) {
    // The boot-service groups are installed first, then the runtime table.
    install_memory(bs);
    install_events(bs);
    install_protocols(bs);
    install_runtime(rs);
}

}  // namespace sim
