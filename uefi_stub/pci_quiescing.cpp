// Not built yet: no device is stopped.
#include "pci_quiescing.hpp"

void stop_pci_bus_masters() {}
