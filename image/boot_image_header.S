/* The first 0x1000 bytes of the image: the 64-byte boot-image header through
 * which boot loaders enter, and the PE/COFF headers through which UEFI
 * firmware loads the same file. Sizes come from the linker script. */

#include "image_layout.h"

    .syntax unified
    .arm
    .section .image.headers, "ax", %progbits

    .globl boot_image_header
    .type boot_image_header, %function
boot_image_header:
    /* Eight instructions that change nothing, so entry at 0 and at 0x20 are
     * the same. The first two bytes are "MZ": eor r5, r5, #0x4d000, twice. */
    .inst   0xE2255A4D
    .inst   0xE2255A4D
    .rept 6
    .inst   0xE1A00000                  @ mov r0, r0
    .endr
    .globl image_entry
image_entry:
    b       boot_core_entry             @ 0x20
    .long   0x016F2818                  @ 0x24 magic
    .long   0                           @ 0x28 load address: runs anywhere
    .long   image_file_end              @ 0x2C end of the file's contents
    .long   0x04030201                  @ 0x30 endianness
    .long   0x45454545                  @ 0x34 an extension table follows
    .long   image_extension_table       @ 0x38 its file offset
    .long   pe_header                   @ 0x3C PE header (the MS-DOS e_lfanew)
    .size boot_image_header, . - boot_image_header

pe_header:                              @ 0x40
    .ascii  "PE\0\0"
    .short  0x01C2                      @ Machine: 32-bit ARM (Thumb-capable)
    .short  2                           @ NumberOfSections
    .long   0                           @ TimeDateStamp
    .long   0                           @ PointerToSymbolTable
    .long   0                           @ NumberOfSymbols
    .short  optional_header_end - optional_header  @ SizeOfOptionalHeader
    .short  0x0306                      @ executable, no line numbers, 32-bit, no debug
optional_header:                        @ 0x58
    .short  0x010B                      @ PE32
    .byte   2, 20                       @ linker version
    .long   pe_size_of_code
    .long   pe_data_virtual_size        @ SizeOfInitializedData
    .long   0                           @ SizeOfUninitializedData
    .long   firmware_entry              @ AddressOfEntryPoint
    .long   IMAGE_HEADERS_SIZE          @ BaseOfCode
    .long   pe_data_start               @ BaseOfData
    .long   0                           @ ImageBase
    .long   0x1000                      @ SectionAlignment
    .long   0x200                       @ FileAlignment
    .short  0, 0                        @ operating-system version
    .short  3, 0                        @ image version
    .short  0, 0                        @ subsystem version
    .long   0                           @ Win32VersionValue
    .long   pe_size_of_image
    .long   IMAGE_HEADERS_SIZE          @ SizeOfHeaders
    .long   0                           @ CheckSum
    .short  10                          @ Subsystem: EFI application
    .short  0                           @ DllCharacteristics
    .long   0, 0, 0, 0                  @ stack and heap reserve and commit
    .long   0                           @ LoaderFlags
    .long   6                           @ NumberOfRvaAndSizes
    .rept 6                             @ export, import, resource, exception,
    .long   0, 0                        @ certificate, base relocation: none
    .endr
optional_header_end:

section_headers:                        @ 0xE8
    .ascii  ".text\0\0\0"
    .long   pe_size_of_code             @ VirtualSize
    .long   IMAGE_HEADERS_SIZE          @ VirtualAddress
    .long   pe_size_of_code             @ SizeOfRawData
    .long   IMAGE_HEADERS_SIZE          @ PointerToRawData
    .long   0, 0                        @ relocations, line numbers
    .short  0, 0
    .long   0x60000020                  @ code, execute, read

    .ascii  ".data\0\0\0"
    .long   pe_data_virtual_size
    .long   pe_data_start
    .long   pe_data_raw_size
    .long   pe_data_start
    .long   0, 0
    .short  0, 0
    .long   0xC0000040                  @ initialised data, read, write

    .inst   0xE320F000                  @ 0x138: two no-op words
    .inst   0xE320F000
headers_end:
    .if headers_end - boot_image_header != 0x140
    .error "the headers must end at 0x140"
    .endif
