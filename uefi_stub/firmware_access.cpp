/*
 * Keeps the firmware's system table and the flag for an exit attempt, and finds a configuration
 * table by comparing each entry's GUID bytes in table order.
 */
#include "firmware_access.hpp"

#include <string.h>

EFI_SYSTEM_TABLE* firmware_system_table = nullptr;
bool exit_boot_services_attempted = false;

void* find_configuration_table(EFI_GUID guid) {
    const EFI_CONFIGURATION_TABLE* tables = firmware_system_table->ConfigurationTable;
    for (UINTN i = 0; i < firmware_system_table->NumberOfTableEntries; ++i)
        if (memcmp(&tables[i].VendorGuid, &guid, sizeof guid) == 0) return tables[i].VendorTable;
    return nullptr;
}
