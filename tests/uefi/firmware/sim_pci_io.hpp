// A simulated PCI function behind the PCI I/O protocol: its location, its
// class word and its command register. Configuration space answers 16-bit
// accesses of one word at the class word and the command register.
//
// Calls are logged as "PciIo.GetLocation", "PciIo.Pci.Read" (offset) and
// "PciIo.Pci.Write" (offset, value), each with the function's handle first.
#pragma once

#include <vector>

#include "sim_device.hpp"

namespace sim {

struct pci_function {
    uint32_t bus;
    uint16_t class_word;  // base class in the high byte
    uint16_t command;
    uint32_t device = 0;
    uint32_t function = 0;
};

class pci_device {
public:
    pci_device(firmware& fw, pci_function config);
    pci_device(const pci_device&) = delete;
    pci_device& operator=(const pci_device&) = delete;

    pci_function config;
    EFI_HANDLE handle;
    EFI_PCI_IO_PROTOCOL* protocol;

    // Whether DisconnectController was called for this function's handle.
    bool disconnected() const;

private:
    EFI_STATUS access(bool write, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset, UINTN count, void* buffer);
    firmware& fw;
};

}  // namespace sim
