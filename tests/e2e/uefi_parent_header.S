/* The PE/COFF headers of the parent application of the UEFI scenarios, in
 * the image's scheme: linked at 0, file offset = address, no relocations.
 * Sizes come from uefi_parent.ld. */

    .syntax unified
    .section .pe.headers, "a", %progbits

    .ascii  "MZ"
    .org    0x3C
    .long   pe_header                   @ e_lfanew

pe_header:
    .ascii  "PE\0\0"
    .short  0x01C2                      @ Machine: 32-bit ARM (Thumb-capable)
    .short  2                           @ NumberOfSections
    .long   0, 0, 0                     @ time stamp, symbol table, symbols
    .short  optional_header_end - optional_header
    .short  0x0306                      @ executable, no line numbers, 32-bit, no debug
optional_header:
    .short  0x010B                      @ PE32
    .byte   2, 20                       @ linker version
    .long   parent_size_of_code
    .long   parent_data_virtual_size    @ SizeOfInitializedData
    .long   0                           @ SizeOfUninitializedData
    .long   parent_entry                @ AddressOfEntryPoint
    .long   0x1000                      @ BaseOfCode
    .long   parent_data_start           @ BaseOfData
    .long   0                           @ ImageBase
    .long   0x1000                      @ SectionAlignment
    .long   0x200                       @ FileAlignment
    .short  0, 0, 0, 0, 0, 0            @ operating system, image, subsystem versions
    .long   0                           @ Win32VersionValue
    .long   parent_size_of_image
    .long   0x1000                      @ SizeOfHeaders
    .long   0                           @ CheckSum
    .short  10                          @ Subsystem: EFI application
    .short  0                           @ DllCharacteristics
    .long   0, 0, 0, 0                  @ stack and heap reserve and commit
    .long   0                           @ LoaderFlags
    .long   6                           @ NumberOfRvaAndSizes
    .rept 6                             @ no directories, no base relocations
    .long   0, 0
    .endr
optional_header_end:

    .ascii  ".text\0\0\0"
    .long   parent_size_of_code         @ VirtualSize
    .long   0x1000                      @ VirtualAddress
    .long   parent_size_of_code         @ SizeOfRawData
    .long   0x1000                      @ PointerToRawData
    .long   0, 0
    .short  0, 0
    .long   0x60000020                  @ code, execute, read

    .ascii  ".data\0\0\0"
    .long   parent_data_virtual_size
    .long   parent_data_start
    .long   parent_data_raw_size
    .long   parent_data_start
    .long   0, 0
    .short  0, 0
    .long   0xC0000040                  @ initialised data, read, write

/* semihosting_call(operation, argument): the ARM semihosting trap, which
 * QEMU serves without entering the exception. */
    .text
    .arm
    .globl semihosting_call
    .type semihosting_call, %function
semihosting_call:
    push    {r4, lr}
    svc     #0x123456
    pop     {r4, pc}
    .size semihosting_call, . - semihosting_call
