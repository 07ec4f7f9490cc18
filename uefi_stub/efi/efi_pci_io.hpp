// The PCI I/O protocol that the firmware installs on each PCI function.
#pragma once

#include "efi_base.hpp"

// Size of each access. The count counts elements of this width, so EfiPciIoWidthUint32 with count
// 4 moves 16 bytes.
enum EFI_PCI_IO_PROTOCOL_WIDTH : uint32_t {
    EfiPciIoWidthUint8 = 0,
    EfiPciIoWidthUint16 = 1,
    EfiPciIoWidthUint32 = 2,
    EfiPciIoWidthUint64 = 3,
};

// Direction of a DMA mapping: BusMasterRead for memory the device reads, BusMasterWrite for memory
// it writes, CommonBuffer for memory both sides use at once.
enum EFI_PCI_IO_PROTOCOL_OPERATION : uint32_t {
    EfiPciIoOperationBusMasterRead = 0,
    EfiPciIoOperationBusMasterWrite = 1,
    EfiPciIoOperationBusMasterCommonBuffer = 2,
};

// Get and Supported report attribute bits through result; Set, Enable and Disable change them.
enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : uint32_t {
    EfiPciIoAttributeOperationGet = 0,
    EfiPciIoAttributeOperationSet = 1,
    EfiPciIoAttributeOperationEnable = 2,
    EfiPciIoAttributeOperationDisable = 3,
    EfiPciIoAttributeOperationSupported = 4,
};

// Declared ahead so the function-pointer types below can take the protocol as self.
struct EFI_PCI_IO_PROTOCOL;

using EFI_PCI_IO_PROTOCOL_POLL_IO_MEM = EFI_STATUS (*)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                                       uint8_t bar, uint64_t offset, uint64_t mask, uint64_t value,
                                                       uint64_t delay, uint64_t* result);
using EFI_PCI_IO_PROTOCOL_IO_MEM = EFI_STATUS (*)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                                  uint8_t bar, uint64_t offset, UINTN count, void* buffer);
using EFI_PCI_IO_PROTOCOL_CONFIG = EFI_STATUS (*)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                                  uint32_t offset, UINTN count, void* buffer);

struct EFI_PCI_IO_PROTOCOL_ACCESS {
    EFI_PCI_IO_PROTOCOL_IO_MEM Read;
    EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};

// Access to the function's configuration space; offset is a byte offset into it, such as
// pci_command_offset.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    EFI_PCI_IO_PROTOCOL_CONFIG Read;
    EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
    // Repeats a read at the given bar and offset until (read & mask) == value or the delay runs
    // out, and returns the last read in result.
    EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
    EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS Io;
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    EFI_STATUS (*CopyMem)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint8_t destination_bar,
                          uint64_t destination_offset, uint8_t source_bar, uint64_t source_offset, UINTN count);
    // Map may shorten *bytes to what it could map. The device uses device_address, and the mapping
    // token must later go to Unmap.
    EFI_STATUS (*Map)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_OPERATION operation, void* host_address,
                      UINTN* bytes, EFI_PHYSICAL_ADDRESS* device_address, void** mapping);
    EFI_STATUS (*Unmap)(EFI_PCI_IO_PROTOCOL* self, void* mapping);
    EFI_STATUS (*AllocateBuffer)(EFI_PCI_IO_PROTOCOL* self, uint32_t type, uint32_t memory_type, UINTN pages,
                                 void** host_address, uint64_t attributes);
    EFI_STATUS (*FreeBuffer)(EFI_PCI_IO_PROTOCOL* self, UINTN pages, void* host_address);
    EFI_STATUS (*Flush)(EFI_PCI_IO_PROTOCOL* self);
    EFI_STATUS (*GetLocation)(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus, UINTN* device, UINTN* function);
    EFI_STATUS (*Attributes)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation,
                             uint64_t attributes, uint64_t* result);
    EFI_STATUS (*GetBarAttributes)(EFI_PCI_IO_PROTOCOL* self, uint8_t bar, uint64_t* supports, void** resources);
    EFI_STATUS (*SetBarAttributes)(EFI_PCI_IO_PROTOCOL* self, uint64_t attributes, uint8_t bar, uint64_t* offset,
                                   uint64_t* length);
    // A copy of the function's option ROM: RomSize bytes at RomImage.
    uint64_t RomSize;
    void* RomImage;
};
// Offsets pinned so the record lines up with the firmware's.
static_assert(arm_layout(offsetof(EFI_PCI_IO_PROTOCOL, Pci), 24));
static_assert(arm_layout(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation), 56));
static_assert(arm_layout(offsetof(EFI_PCI_IO_PROTOCOL, RomSize), 72));
static_assert(arm_layout(offsetof(EFI_PCI_IO_PROTOCOL, RomImage), 80));
static_assert(arm_layout(sizeof(EFI_PCI_IO_PROTOCOL), 88));

template <>
inline constexpr EFI_GUID protocol_guid<EFI_PCI_IO_PROTOCOL> = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};

// Configuration-space words of every PCI function.
constexpr uint32_t pci_command_offset = 0x04;
constexpr uint32_t pci_class_word_offset = 0x0A;  // sub-class in the low byte, base class in the high byte
// Bit 2 of the command word enables bus-master DMA. Clearing it from a command of 0x0007 leaves
// 0x0003, so the function stops issuing DMA while I/O and memory decoding stay on.
constexpr uint16_t pci_command_bus_master = 0x0004;
