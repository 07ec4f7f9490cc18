/* Fixed constants of the image layout and of the boot core's register
 * contract, shared by the assembly and the C++ sources. */
#ifndef QUARN_IMAGE_LAYOUT_H
#define QUARN_IMAGE_LAYOUT_H

#define IMAGE_HEADERS_SIZE   0x1000      /* header, PE/COFF headers, zero fill */
#define KERNEL_OFFSET        0x8000      /* kernel address above the start of RAM */
#define ARENA_SIZE           0x10000     /* decoder working memory above the stack */
#define SECTION_MAP_SIZE     0x4000
#define RAM_GUESS_MASK       0xF8000000  /* running address rounded down to 128 MiB */
#define RELOCATION_GAP       0x900
#define EARLY_CACHE_MARGIN   0x104000    /* section map and arena clear of the image */

#define MODE_MASK            0x1F
#define MODE_HYP             0x1A
#define SVC_MODE_CONTROL     0xD3        /* SVC, IRQ and FIQ masked, ARM state */
#define PSR_A_BIT            0x100       /* asynchronous abort mask */

#define SEMIHOSTING_SVC          0x123456
#define SEMIHOSTING_ENTER_SVC    0x17

#endif
