// The boot services: memory, events, protocols and handles, images and the
// exit from boot services. Valid only until ExitBootServices is called.
#pragma once

#include "efi_base.hpp"
#include "efi_device_path.hpp"
#include "efi_events.hpp"
#include "efi_memory.hpp"

// The value expected in Hdr.Signature of the boot services table.
constexpr uint64_t EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544F4F42;

// AllHandles ignores protocol and search key, ByProtocol matches the protocol GUID, and
// ByRegisterNotify takes the registration from RegisterProtocolNotify as its search key.
enum EFI_LOCATE_SEARCH_TYPE : uint32_t {
    AllHandles = 0,
    ByRegisterNotify = 1,
    ByProtocol = 2,
};

// The only interface type, as passed to InstallProtocolInterface.
enum EFI_INTERFACE_TYPE : uint32_t {
    EFI_NATIVE_INTERFACE = 0,
};

// Attributes of OpenProtocol.
constexpr uint32_t EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
// GET_PROTOCOL returns the interface without taking a driver's claim on it; BY_DRIVER and
// EXCLUSIVE claim the handle and can fail while someone else holds it.
constexpr uint32_t EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;
constexpr uint32_t EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;
constexpr uint32_t EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x08;
constexpr uint32_t EFI_OPEN_PROTOCOL_BY_DRIVER = 0x10;
constexpr uint32_t EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x20;

// One entry per open of a protocol on a handle, in the array that OpenProtocolInformation returns
// in pool memory.
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
    EFI_HANDLE AgentHandle;
    EFI_HANDLE ControllerHandle;
    uint32_t Attributes;
    uint32_t OpenCount;
};

// The order of the slots must match the firmware's table exactly. In the image each slot is one
// 4-byte pointer after the 24-byte header, so AllocatePages sits at 24 + 2 * 4 = 32.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;

    // task priority
    EFI_TPL (*RaiseTPL)(EFI_TPL new_tpl);
    void (*RestoreTPL)(EFI_TPL old_tpl);

    // memory
    EFI_STATUS (*AllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                EFI_PHYSICAL_ADDRESS* memory);
    // Takes the address and page count of the earlier AllocatePages.
    EFI_STATUS (*FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    // A map_size that is too small returns EFI_BUFFER_TOO_SMALL and the size needed. Entries are
    // descriptor_size apart, which may exceed sizeof(EFI_MEMORY_DESCRIPTOR), and map_key is what
    // ExitBootServices checks.
    EFI_STATUS (*GetMemoryMap)(UINTN* map_size, EFI_MEMORY_DESCRIPTOR* map, UINTN* map_key,
                               UINTN* descriptor_size, uint32_t* descriptor_version);
    EFI_STATUS (*AllocatePool)(EFI_MEMORY_TYPE pool_type, UINTN size, void** buffer);
    EFI_STATUS (*FreePool)(void* buffer);

    // events and timers
    EFI_STATUS (*CreateEvent)(uint32_t type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                              void* notify_context, EFI_EVENT* event);
    EFI_STATUS (*SetTimer)(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger_time);
    EFI_STATUS (*WaitForEvent)(UINTN number_of_events, EFI_EVENT* events, UINTN* index);
    EFI_STATUS (*SignalEvent)(EFI_EVENT event);
    EFI_STATUS (*CloseEvent)(EFI_EVENT event);
    EFI_STATUS (*CheckEvent)(EFI_EVENT event);

    // protocols and handles
    EFI_STATUS (*InstallProtocolInterface)(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                           EFI_INTERFACE_TYPE interface_type, void* interface);
    EFI_STATUS (*ReinstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID* protocol,
                                             void* old_interface, void* new_interface);
    EFI_STATUS (*UninstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID* protocol, void* interface);
    EFI_STATUS (*HandleProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface);
    // This unused slot keeps the offsets after it in place: LocateHandle is at 88 + 3 * 4 = 100.
    void* Reserved;
    EFI_STATUS (*RegisterProtocolNotify)(const EFI_GUID* protocol, EFI_EVENT event, void** registration);
    EFI_STATUS (*LocateHandle)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID* protocol,
                               void* search_key, UINTN* buffer_size, EFI_HANDLE* buffer);
    EFI_STATUS (*LocateDevicePath)(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** device_path,
                                   EFI_HANDLE* device);
    // A null table removes the entry for guid, and an existing guid has its table replaced.
    EFI_STATUS (*InstallConfigurationTable)(const EFI_GUID* guid, void* table);

    // images
    EFI_STATUS (*LoadImage)(BOOLEAN boot_policy, EFI_HANDLE parent_image,
                            EFI_DEVICE_PATH_PROTOCOL* device_path, void* source_buffer, UINTN source_size,
                            EFI_HANDLE* image_handle);
    EFI_STATUS (*StartImage)(EFI_HANDLE image_handle, UINTN* exit_data_size, CHAR16** exit_data);
    EFI_STATUS (*Exit)(EFI_HANDLE image_handle, EFI_STATUS exit_status, UINTN exit_data_size,
                       CHAR16* exit_data);
    EFI_STATUS (*UnloadImage)(EFI_HANDLE image_handle);
    // Fails with EFI_INVALID_PARAMETER when the map has changed since map_key was read, so the
    // caller must call GetMemoryMap again and retry. After success, only runtime services may be
    // used.
    EFI_STATUS (*ExitBootServices)(EFI_HANDLE image_handle, UINTN map_key);

    // miscellaneous
    EFI_STATUS (*GetNextMonotonicCount)(uint64_t* count);
    // Busy-waits for the given number of microseconds.
    EFI_STATUS (*Stall)(UINTN microseconds);
    // Timeout is in seconds, and zero disables the watchdog.
    EFI_STATUS (*SetWatchdogTimer)(UINTN timeout, uint64_t watchdog_code, UINTN data_size,
                                   CHAR16* watchdog_data);

    // drivers
    EFI_STATUS (*ConnectController)(EFI_HANDLE controller, EFI_HANDLE* driver_images,
                                    EFI_DEVICE_PATH_PROTOCOL* remaining_device_path, BOOLEAN recursive);
    EFI_STATUS (*DisconnectController)(EFI_HANDLE controller, EFI_HANDLE driver_image, EFI_HANDLE child);

    // opening and closing protocols
    EFI_STATUS (*OpenProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface,
                               EFI_HANDLE agent, EFI_HANDLE controller, uint32_t attributes);
    EFI_STATUS (*CloseProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent,
                                EFI_HANDLE controller);
    EFI_STATUS (*OpenProtocolInformation)(EFI_HANDLE handle, const EFI_GUID* protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entries, UINTN* count);

    // library services
    EFI_STATUS (*ProtocolsPerHandle)(EFI_HANDLE handle, EFI_GUID*** protocols, UINTN* count);
    // Returns the handles in a pool buffer, which the caller frees with FreePool.
    EFI_STATUS (*LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID* protocol,
                                     void* search_key, UINTN* count, EFI_HANDLE** buffer);
    EFI_STATUS (*LocateProtocol)(const EFI_GUID* protocol, void* registration, void** interface);
    // The variadic arguments are pairs of a GUID pointer and an interface, ended by a null
    // pointer.
    EFI_STATUS (*InstallMultipleProtocolInterfaces)(EFI_HANDLE* handle, ...);
    EFI_STATUS (*UninstallMultipleProtocolInterfaces)(EFI_HANDLE handle, ...);

    // CRC and memory
    EFI_STATUS (*CalculateCrc32)(const void* data, UINTN size, uint32_t* crc32);
    void (*CopyMem)(void* destination, const void* source, UINTN length);
    void (*SetMem)(void* buffer, UINTN size, uint8_t value);
    EFI_STATUS (*CreateEventEx)(uint32_t type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                                const void* notify_context, const EFI_GUID* event_group, EFI_EVENT* event);
};
// arm_layout makes these checks hold trivially where pointers are not 4 bytes, so only the 32-bit
// build checks the offsets.
static_assert(arm_layout(offsetof(EFI_BOOT_SERVICES, RaiseTPL), 24));
static_assert(arm_layout(offsetof(EFI_BOOT_SERVICES, AllocatePages), 32));
static_assert(arm_layout(offsetof(EFI_BOOT_SERVICES, AllocatePool), 44));
static_assert(arm_layout(offsetof(EFI_BOOT_SERVICES, CreateEvent), 52));
static_assert(arm_layout(offsetof(EFI_BOOT_SERVICES, CloseEvent), 68));
static_assert(arm_layout(offsetof(EFI_BOOT_SERVICES, HandleProtocol), 88));
static_assert(arm_layout(offsetof(EFI_BOOT_SERVICES, LocateHandle), 100));
static_assert(arm_layout(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable), 108));
static_assert(arm_layout(offsetof(EFI_BOOT_SERVICES, LoadImage), 112));
static_assert(arm_layout(offsetof(EFI_BOOT_SERVICES, ExitBootServices), 128));
static_assert(arm_layout(offsetof(EFI_BOOT_SERVICES, Stall), 136));
static_assert(arm_layout(offsetof(EFI_BOOT_SERVICES, OpenProtocol), 152));
static_assert(arm_layout(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer), 168));
static_assert(arm_layout(offsetof(EFI_BOOT_SERVICES, LocateProtocol), 172));
static_assert(arm_layout(offsetof(EFI_BOOT_SERVICES, CalculateCrc32), 184));
static_assert(arm_layout(offsetof(EFI_BOOT_SERVICES, CreateEventEx), 196));
// 44 pointer slots of 4 bytes after the 24-byte header give 24 + 176 = 200.
static_assert(arm_layout(sizeof(EFI_BOOT_SERVICES), 200));
