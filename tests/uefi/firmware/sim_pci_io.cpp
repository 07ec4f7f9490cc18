/*
 * Simulates one PCI function. Its GetLocation reports the stored bus, device and function with
 * segment 0. Configuration Read and Write both go through access, which serves one 16-bit word at
 * the command register or the class word straight from config, so a write to the command shows up
 * in config for the test. disconnected checks the firmware's call log instead of keeping state of
 * its own.
 */
#include "sim_pci_io.hpp"

#include <cstring>

#include "sim_internal.hpp"

namespace sim {

pci_device::pci_device(firmware& fw, pci_function config) : config(config), fw(fw) {
    protocol = new_protocol<pci_device, EFI_PCI_IO_PROTOCOL>(fw, this);
    protocol->GetLocation = [](EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus, UINTN* device, UINTN* function) {
        auto& pci = device_of<pci_device>(self);
        if (auto injected = pci.fw.enter({"PciIo.GetLocation", {as_value(pci.handle)}})) return *injected;
        if (!segment || !bus || !device || !function) return pci.fw.finish(EFI_INVALID_PARAMETER);
        *segment = 0;
        *bus = pci.config.bus;
        *device = pci.config.device;
        *function = pci.config.function;
        return pci.fw.finish(EFI_SUCCESS);
    };
    protocol->Pci.Read = [](EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset, UINTN count,
                            void* buffer) {
        return device_of<pci_device>(self).access(false, width, offset, count, buffer);
    };
    protocol->Pci.Write = [](EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset, UINTN count,
                             void* buffer) {
        return device_of<pci_device>(self).access(true, width, offset, count, buffer);
    };
    handle = fw.new_handle();
    fw.install(handle, protocol);
}

EFI_STATUS pci_device::access(bool write, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset, UINTN count,
                              void* buffer) {
    // The handle and offset go first in the log; for a write the value is added before enter, so
    // it is logged even when the call then fails.
    call c{write ? "PciIo.Pci.Write" : "PciIo.Pci.Read", {as_value(handle), offset}};
    uint16_t value = 0;
    // Only two bytes are taken whatever the width; a write with a null buffer logs 0.
    if (write && buffer) std::memcpy(&value, buffer, sizeof value);
    if (write) c.args.push_back(value);
    if (auto injected = fw.enter(std::move(c))) return *injected;
    // Any other shape is unsupported: a 32-bit read at the command offset, or a 16-bit read of two
    // words, both fail.
    if (width != EfiPciIoWidthUint16 || count != 1 || !buffer) return fw.finish(EFI_UNSUPPORTED);
    uint16_t* reg = offset == pci_command_offset ? &config.command
                    : offset == pci_class_word_offset ? &config.class_word
                                                      : nullptr;
    if (!reg) return fw.finish(EFI_UNSUPPORTED);
    if (write) {
        if (reg != &config.command) return fw.finish(EFI_ACCESS_DENIED);  // the class word is read-only
        *reg = value;
    } else {
        std::memcpy(buffer, reg, sizeof *reg);
    }
    return fw.finish(EFI_SUCCESS);
}

bool pci_device::disconnected() const {
    // The first logged argument is the controller handle; a DisconnectController that did not
    // succeed does not count.
    for (const auto& c : fw.calls_of("DisconnectController"))
        if (c.args.at(0) == as_value(handle) && c.status == EFI_SUCCESS) return true;
    return false;
}

}  // namespace sim
