// How every part of the stub reaches the firmware: the system table that the
// entry stores, configuration-table lookup, and typed protocol lookups.
#pragma once

#include "efi/efi.hpp"

// The firmware's system table, stored by firmware_entry before anything else.
extern EFI_SYSTEM_TABLE* firmware_system_table;

// Set when ExitBootServices has been called, whatever it answered. From then
// on the firmware allows no boot service but GetMemoryMap and
// ExitBootServices, and no console output: every path that can run after the
// exit step tests it before it releases memory or prints.
extern bool exit_boot_services_attempted;

inline EFI_BOOT_SERVICES* boot_services() { return firmware_system_table->BootServices; }
inline EFI_RUNTIME_SERVICES* runtime_services() { return firmware_system_table->RuntimeServices; }

// The VendorTable of the first configuration table with this GUID, or null.
[[nodiscard]] void* find_configuration_table(EFI_GUID guid);

template <class Table> [[nodiscard]] Table* find_table() {
    return static_cast<Table*>(find_configuration_table(table_guid<Table>));
}

template <class Protocol> [[nodiscard]] EFI_STATUS handle_protocol(EFI_HANDLE handle, Protocol** interface) {
    return boot_services()->HandleProtocol(handle, &protocol_guid<Protocol>, reinterpret_cast<void**>(interface));
}

template <class Protocol> [[nodiscard]] EFI_STATUS locate_protocol(Protocol** interface) {
    return boot_services()->LocateProtocol(&protocol_guid<Protocol>, nullptr, reinterpret_cast<void**>(interface));
}

// Installs, replaces (same GUID) or, with a null table, removes a
// configuration table.
template <class Table> [[nodiscard]] EFI_STATUS install_table(Table* table) {
    return boot_services()->InstallConfigurationTable(&table_guid<Table>, table);
}
