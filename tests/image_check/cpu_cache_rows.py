"""The CPU-type table of the cache and MMU code as the design gives it, and
the row that a main ID value reaches. The image checker compares it with the
table linked into each image; the boot scenarios take from it what each
processor must see at kernel entry."""

# (ID value, ID mask, enable, disable, clean); None is an operation that returns at once.
ROWS = [
    (0x41000000, 0xff00f000, None, None, None),
    (0x41007000, 0xfff8fe00, None, None, None),
    (0x41807200, 0xffffff00, "mmu_map_enable", "mmu_disable_flush_all", None),
    (0x41007400, 0xff00ff00, "mpu_unified_enable", "mpu_unified_disable", "mpu_unified_clean"),
    (0x41009400, 0xff00ff00, "mpu_split_enable", "mpu_split_disable", "mpu_split_clean"),
    (0x41069260, 0xff0ffff0, "mmu_map_enable", "mmu_disable_flush_all", "clean_by_test_loop"),
    (0x00007000, 0x0000f000, None, None, None),
    (0x4401a100, 0xffffffe0, "mmu_map_enable", "mmu_disable_flush_all", "clean_by_reading"),
    (0x6901b110, 0xfffffff0, "mmu_map_enable", "mmu_disable_flush_all", "clean_by_reading"),
    (0x56056900, 0xffffff00, "mmu_map_enable", "mmu_disable_flush_all", "clean_by_reading"),
    (0x56158000, 0xfffff000, "mmu_map_enable", "mmu_disable_flush_all", "clean_by_test_loop"),
    (0x56050000, 0xff0f0000, "mmu_map_enable", "mmu_disable_flush_all", "clean_by_test_loop"),
    (0x66015261, 0xff01fff1, "mmu_map_enable_flush_first", "mmu_disable_flush_all", "clean_flush_all"),
    (0x00020000, 0x000f0000, "mmu_map_enable", "mmu_disable_flush_all", "clean_by_reading"),
    (0x00050000, 0x000f0000, "mmu_map_enable", "mmu_disable_flush_all", "clean_by_reading"),
    (0x00060000, 0x000f0000, "mmu_map_enable", "mmu_disable_flush_all", "clean_by_test_loop"),
    (0x0007b000, 0x000ff000, "mmu_map_enable_unaligned", "mmu_disable_flush_all", "clean_whole_cache"),
    (0x000f0000, 0x000f0000, "mmu_cpuid_enable", "mmu_cpuid_disable", "clean_range_by_line"),
    (0x00000000, 0x00000000, None, None, None),
]

# Main ID values and the row each must reach: every QEMU model, the values
# the boot scenarios put in with midr=, and the overlaps that the row order
# decides.
CHOICES = [
    (0x41069265, 5, "arm926"),
    (0x41059461, 4, "arm946"),
    (0x4106A262, 15, "arm1026"),
    (0x4117B363, 16, "arm1136"),
    (0x4107B362, 16, "arm1136-r2"),
    (0x410FB767, 17, "arm1176"),
    (0x410FB022, 17, "arm11mpcore"),
    (0x4401A11B, 7, "sa1100"),
    (0x6901B119, 8, "sa1110"),
    (0x54029252, 13, "ti925t"),
    (0x69052100, 14, "pxa250"),
    (0x69052D00, 14, "pxa255"),
    (0x69052903, 14, "pxa260"),
    (0x69052D05, 14, "pxa261"),
    (0x69052D06, 14, "pxa262"),
    (0x69054110, 14, "pxa270, pxa270-a0"),
    (0x69054117, 14, "pxa270-c5"),
    (0x410FC075, 17, "cortex-a7"),
    (0x410FC080, 17, "cortex-a8"),
    (0x410FC090, 17, "cortex-a9"),
    (0x414FC0F0, 17, "cortex-a15"),
    (0x411FC153, 17, "cortex-r5"),
    (0x411FD070, 17, "max"),
    (0x410F0000, 0, "implementer 0x41, bits 15:12 = 0: row 0 before the CPUID scheme"),
    (0x41060123, 0, "implementer 0x41, bits 15:12 = 0: row 0 before architecture 6"),
    (0x41007100, 1, "row 1: parts 0x700 to 0x71f"),
    (0x41807200, 2, "row 2"),
    (0x41007400, 3, "row 3: unified protection unit"),
    (0x41867000, 6, "architecture 6 with bits 15:12 = 7: row 6, not row 15"),
    (0x56056900, 9, "rows 9 and 11 both match: row 9"),
    (0x56056912, 9, "rows 9 and 11 both match: row 9"),
    (0x56158000, 10, "row 10"),
    (0x56050000, 11, "row 11"),
    (0x66015261, 12, "row 12"),
    (0x42040000, 18, "architecture 4 of implementer 0x42: the last row"),
]


def row_for(midr, rows=ROWS):
    """The first row that matches: (main ID XOR value) AND mask is 0."""
    for i, row in enumerate(rows):
        if (midr ^ row[0]) & row[1] == 0:
            return i
    return None
