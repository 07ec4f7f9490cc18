// What the test kernel reports of the UEFI stub's periphery, found through
// the device tree it received: the TPM event log and the load options' and
// initial RAM disk's measurements, the random seed, the screen description,
// and the command registers of the PCI functions in the configuration space
// the tree describes. One "key=value" line each; nothing when absent.
#pragma once

#include <stdint.h>

#include "report_line.hpp"

void report_uefi_periphery(line_buffer& b, uint32_t device_tree);
