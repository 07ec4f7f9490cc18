// Inside the simulated firmware: the records behind events and handles, and
// the service functions that the tables point to. Each group of services
// lives in its own file.
#pragma once

#include "simulated_firmware.hpp"

namespace sim {

struct event_record {
    event_record(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void* context)
        : type(type), tpl(tpl), notify(notify), context(context) {}
    uint32_t type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY notify;
    void* context;
    bool signaled = false;
    bool closed = false;
    bool is_key_event = false;      // ConIn's WaitForKey
    std::optional<uint64_t> trigger;  // timer: when it fires next
    uint64_t period = 0;
};

struct handle_record {
    std::vector<std::pair<EFI_GUID, void*>> protocols;
};

inline uint64_t as_value(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The service functions, friends of the firmware.
struct services {
    static void install(EFI_BOOT_SERVICES& bs, EFI_RUNTIME_SERVICES& rs);

    // memory (sim_memory_services.cpp)
    static void install_memory(EFI_BOOT_SERVICES& bs);
    static EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                    EFI_PHYSICAL_ADDRESS* memory);
    static EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    static EFI_STATUS GetMemoryMap(UINTN* map_size, EFI_MEMORY_DESCRIPTOR* map, UINTN* map_key,
                                   UINTN* descriptor_size, uint32_t* descriptor_version);
    static EFI_STATUS AllocatePool(EFI_MEMORY_TYPE pool_type, UINTN size, void** buffer);
    static EFI_STATUS FreePool(void* buffer);
    static EFI_STATUS ExitBootServices(EFI_HANDLE image, UINTN map_key);
    static void check_room_in_pool(firmware& fw, uint64_t buffer, uint64_t room);

    // events, timers and the console (sim_event_services.cpp)
    static void install_events(EFI_BOOT_SERVICES& bs);
    static void install_console(firmware& fw);
    static event_record* event_of(firmware& fw, EFI_EVENT event);
    static bool is_signaled(firmware& fw, event_record& e);

    // handles, protocols and configuration tables (sim_protocol_services.cpp)
    static void install_protocols(EFI_BOOT_SERVICES& bs);
    static handle_record* handle_of(firmware& fw, EFI_HANDLE handle);
    static EFI_STATUS install_multiple(EFI_HANDLE* handle, ...);
    static EFI_STATUS uninstall_multiple(EFI_HANDLE handle, ...);

    // runtime services (sim_runtime_services.cpp)
    static void install_runtime(EFI_RUNTIME_SERVICES& rs);

    // Pool memory for the firmware's own answers that the caller owns
    // (LocateHandleBuffer): allocated as if by AllocatePool.
    static void* caller_pool(firmware& fw, UINTN size);
};

}  // namespace sim
