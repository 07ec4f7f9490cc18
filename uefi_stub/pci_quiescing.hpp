// Stops PCI devices from mastering the bus before the exit from boot services.
#pragma once

// Disconnects the drivers of the devices off bus 0 (sparing VGA display
// controllers) and clears bus mastering on every PCI-to-PCI bridge. Reports
// its own failures; the boot goes on whatever happens.
void stop_pci_bus_masters();
