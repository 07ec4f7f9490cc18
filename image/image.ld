/* The boot image: linked at 0, position independent, no relocations. File
 * offset = link address. The order inside .text is part of the format: the
 * start-up line, its layout words, the cache code, the hand-over and the
 * UEFI hand-off entry first, so that everything needed after the kernel
 * address is chosen lies at or above fixup_and_zero. */

OUTPUT_ARCH(arm)
ENTRY(boot_image_header)

STACK_SIZE = 0x1000;
ARENA_SIZE = 0x10000;

SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.image.headers))
        . = 0x1000;
        KEEP(*(.text.startup_line))
        KEEP(*(.text.caches_mmu.enable))
        KEEP(*(.text.caches_mmu.section_map))
        KEEP(*(.text.caches_mmu.table))
        KEEP(*(.text.caches_mmu.disable))
        KEEP(*(.text.caches_mmu.clean))
        KEEP(*(.text.kernel_handover))
        KEEP(*(.text.uefi_handoff))
        *(.text .text.*)
        . = ALIGN(4);
        image_code_end = .;
        KEEP(*(.rodata.image_extension_table))
        *(.rodata .rodata.*)
        KEEP(*(.kernel_payload))
        . = ALIGN(0x1000);
    } =0    /* the gaps are zero, not the linker's trap filler */
    text_end = .;

    .data : {
        global_offset_table = .;
        *(.got)
        global_offset_table_end = .;
        *(.got.plt)
        *(.data .data.*)
        . = ALIGN(0x200);
    }
    image_file_end = .;

    .bss (NOLOAD) : {
        zero_data_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(8);
        zero_data_end = .;
    }
    stack_top = zero_data_end + STACK_SIZE;

    /* The PE/COFF sizes: .data's virtual size runs to the arena's end. UEFI
     * firmware allocates no memory past the declared image and hands it to
     * anyone (runtime data lies directly above the image on some), so the
     * declared image covers the zero data, the stack and the arena. */
    pe_size_of_code = text_end - 0x1000;
    pe_data_start = ADDR(.data);
    pe_data_raw_size = image_file_end - ADDR(.data);
    pe_data_virtual_size = ALIGN(stack_top + ARENA_SIZE - ADDR(.data), 0x200);
    pe_size_of_image = ADDR(.data) + pe_data_virtual_size;

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.interp) *(.dynamic) }
}

ASSERT(global_offset_table_end > global_offset_table, "no global offset table")
