/* image_extension_table: records for boot loaders, ended by a zero word. The
 * one record, KLSZ, tells where the unpacked size lies and what memory the
 * kernel and the boot core need. Boot loaders read it; the UEFI stub reads
 * word 3 to check that the kernel fits the memory it reserves. */

#include "image_layout.h"

    .section .rodata.image_extension_table, "a", %progbits
    .p2align 2
    .globl image_extension_table
image_extension_table:
size_tag_record:
    .long   6                           @ words in this record
    .ascii  "KLSZ"
    .long   payload_size_trailer        @ file offset of the unpacked size
    .long   kernel_zero_data_size       @ the kernel's own zero data, above it
    .long   KERNEL_OFFSET               @ kernel_offset
    .long   ARENA_SIZE                  @ arena_size
    .long   0                           @ end of the table
    .size image_extension_table, . - image_extension_table
