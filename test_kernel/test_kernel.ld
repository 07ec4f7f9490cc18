/* The test kernel: linked at 0 and built position independent. The last word
 * of its loaded bytes holds the CRC-32 of all the bytes before it, written by
 * the build. */
OUTPUT_ARCH(arm)
ENTRY(test_kernel_start)

SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.data .data.*)
        . = ALIGN(4);
        test_kernel_crc_word = .;
        LONG(0)
    }
    test_kernel_loaded_end = .;
    .bss (NOLOAD) : {
        *(.bss .bss.* COMMON)
        . = ALIGN(8);
        . += 0x1000;
        test_kernel_stack_top = .;
    }
    .got : { *(.got .got.plt) }
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}
ASSERT(SIZEOF(.got) == 0, "the test kernel must not need a global offset table")
