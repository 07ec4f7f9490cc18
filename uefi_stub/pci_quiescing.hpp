// Stopping early PCI DMA before the exit from boot services: the firmware's
// drivers leave the PCI devices behind bridges, and the bridges stop
// forwarding their bus-master cycles.
#pragma once

#include <stdint.h>

#include "efi/efi.hpp"

constexpr uint16_t pci_class_display = 0x03;       // base class: every display controller
constexpr uint16_t pci_class_word_bridge = 0x0604;  // PCI-to-PCI bridge

// Disconnects every driver from the PCI functions off bus 0 but display
// controllers, then clears bus mastering on every PCI-to-PCI bridge. Errors
// are printed; the boot goes on whatever happens.
void stop_pci_bus_masters();
