/* The parent application: linked at 0, the PE/COFF headers in the first
 * 0x1000 bytes, then code and constants, then data and zero data. */
OUTPUT_ARCH(arm)
ENTRY(parent_entry)

SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.pe.headers))
        . = 0x1000;
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(0x1000);
    } =0
    parent_data_start = .;
    .data : {
        *(.data .data.*)
        parent_got_start = .;
        *(.got .got.plt)
        parent_got_end = .;
        . = ALIGN(0x200);
    }
    parent_file_end = .;
    .bss (NOLOAD) : {
        *(.bss .bss.* COMMON)
    }
    parent_bss_end = .;

    parent_size_of_code = parent_data_start - 0x1000;
    parent_data_raw_size = parent_file_end - parent_data_start;
    parent_data_virtual_size = ALIGN(parent_bss_end - parent_data_start, 0x200);
    parent_size_of_image = ALIGN(parent_data_start + parent_data_virtual_size, 0x1000);

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.interp) *(.dynamic) }
}

ASSERT(parent_got_end == parent_got_start, "the parent must reach its data relative to the program counter")
