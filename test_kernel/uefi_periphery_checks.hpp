// What the test kernel reports of the UEFI stub's periphery: the TPM event
// log with the SHA-256 digests of the stub's tagged events (in the copied
// log and in the firmware's final-events table), the random seed, the
// screen description, and the command registers of the PCI functions in the
// configuration space that the device tree describes. One "key=value" line
// each; nothing for what is absent.
#pragma once

#include <stdint.h>

#include "report_line.hpp"
#include "uefi_tables.hpp"

void report_uefi_periphery(line_buffer& b, uint32_t tree, const memory_map& map, uint32_t system_table);
