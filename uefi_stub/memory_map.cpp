/*
 * Reads the firmware memory map into a pool block whose header records its size, key and
 * descriptor layout. A sizing call comes first, then an allocation with slack, an optional install
 * as a configuration table, and a full read with refill_memory_map, which can be repeated later
 * into the same block.
 */
#include "memory_map.hpp"

#include "firmware_access.hpp"

EFI_STATUS refill_memory_map(memory_map_snapshot* snapshot) {
    UINTN size = snapshot->map_capacity;
    UINTN key = 0;
    UINTN desc_size = 0;
    uint32_t desc_ver = 0;
    EFI_STATUS status = boot_services()->GetMemoryMap(
        &size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(snapshot_descriptors(snapshot)), &key, &desc_size, &desc_ver);
    // Written even when GetMemoryMap fails, so on EFI_BUFFER_TOO_SMALL map_size holds the bytes
    // the map now needs.
    snapshot->map_size = uint32_t(size);
    snapshot->map_key = uint32_t(key);
    snapshot->desc_size = uint32_t(desc_size);
    snapshot->desc_ver = desc_ver;
    return status;
}

EFI_STATUS query_memory_map_size(UINTN* size, UINTN* desc_size) {
    *size = 0;
    UINTN key = 0;
    uint32_t desc_ver = 0;
    return boot_services()->GetMemoryMap(size, nullptr, &key, desc_size, &desc_ver);
}

EFI_STATUS snapshot_memory_map(memory_map_snapshot** out, bool install) {
    UINTN size = 0;
    UINTN desc_size = 0;
    if (query_memory_map_size(&size, &desc_size) != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
    // Example: a reported 4800 bytes with 48-byte descriptors gives 4800 + 32 * 48 = 6336 bytes of
    // room.
    uint32_t capacity = uint32_t(size + memory_map_slack_descriptors * desc_size);

    memory_map_snapshot* snapshot = nullptr;
    EFI_STATUS status = boot_services()->AllocatePool(install ? EfiACPIReclaimMemory : EfiLoaderData,
                                                      capacity + sizeof *snapshot, reinterpret_cast<void**>(&snapshot));
    if (status != EFI_SUCCESS) return status;
    if (install) {
        status = install_table(snapshot);
        if (status != EFI_SUCCESS) {
            (void)boot_services()->FreePool(snapshot);
            return status;
        }
    }

    snapshot->map_capacity = capacity;
    status = refill_memory_map(snapshot);
    if (status != EFI_SUCCESS) {
        // The table is removed before the block is freed, so it never names freed pool.
        if (install) (void)install_table<memory_map_snapshot>(nullptr);
        (void)boot_services()->FreePool(snapshot);
        return status;
    }
    *out = snapshot;
    return EFI_SUCCESS;
}
