#include "pci_quiescing.hpp"

#include "console.hpp"
#include "firmware_access.hpp"

namespace {

EFI_PCI_IO_PROTOCOL* pci_io_of(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL* pci = nullptr;
    if (efi_is_error(handle_protocol(handle, &pci)))
        return nullptr;
    return pci;
}

bool read_config_word(EFI_PCI_IO_PROTOCOL* pci, uint32_t offset, uint16_t* word)
{
    return !efi_is_error(pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, word));
}

// A display controller of any sub-class keeps its driver, so that the
// framebuffer the kernel is told about stays alive.
void disconnect_off_bus_zero(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handle);
    if (pci == nullptr)
        return;
    UINTN segment, bus, device, function;
    if (efi_is_error(pci->GetLocation(pci, &segment, &bus, &device, &function)) || bus == 0)
        return;
    uint16_t class_word;
    if (!read_config_word(pci, pci_class_word_offset, &class_word) || class_word >> 8 == pci_class_display)
        return;
    (void)boot_services()->DisconnectController(handle, nullptr, nullptr);
}

void stop_bridge_bus_master(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handle);
    if (pci == nullptr)
        return;
    uint16_t class_word, command;
    if (!read_config_word(pci, pci_class_word_offset, &class_word) || class_word != pci_class_word_bridge ||
        !read_config_word(pci, pci_command_offset, &command) || (command & pci_command_bus_master) == 0)
        return;
    command &= static_cast<uint16_t>(~pci_command_bus_master);
    if (efi_is_error(pci->Pci.Write(pci, EfiPciIoWidthUint16, pci_command_offset, 1, &command)))
        stub_log(LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
}

}  // namespace

void stop_pci_bus_masters()
{
    const EFI_GUID* guid = &protocol_guid<EFI_PCI_IO_PROTOCOL>;
    UINTN size = 0;
    EFI_STATUS status = boot_services()->LocateHandle(ByProtocol, guid, nullptr, &size, nullptr);
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
        return;
    if (status != EFI_BUFFER_TOO_SMALL) {
        stub_log(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }
    void* pci_handle = nullptr;
    if (efi_is_error(boot_services()->AllocatePool(EfiLoaderData, size, &pci_handle))) {
        stub_log(LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    auto* handles = static_cast<EFI_HANDLE*>(pci_handle);
    status = boot_services()->LocateHandle(ByProtocol, guid, nullptr, &size, handles);
    if (efi_is_error(status)) {
        stub_log(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    } else {
        const UINTN count = size / sizeof(EFI_HANDLE);
        // Every driver lets go before the first bridge stops forwarding.
        for (UINTN i = 0; i < count; ++i)
            disconnect_off_bus_zero(handles[i]);
        for (UINTN i = 0; i < count; ++i)
            stop_bridge_bus_master(handles[i]);
    }
    (void)boot_services()->FreePool(pci_handle);
}
