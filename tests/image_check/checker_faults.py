#!/usr/bin/env python3
"""Shows that check_image.py catches faults: each case damages a copy of a
good image in one place and the named check group must fail on it; and the
good image, said to be built for another architecture, fails the
architecture group.

    checker_faults.py IMAGE --kernel BYTES --work DIR --arch ARCH [checker options...]
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from check_image import ARCH_ORDER, GROUPS, Elf  # noqa: E402


def put(offset, value):
    return lambda data, sym: struct.pack_into("<I", data, offset(sym), value(data, sym))


def word(data, at):
    return struct.unpack_from("<I", data, at)[0]


def swap_rows(a, b):
    """Swaps the ID values and masks of two rows of cpu_cache_table."""
    def damage(data, sym):
        at = sym["cpu_cache_table"]
        ra, rb = at + 20 * a, at + 20 * b
        data[ra:ra + 8], data[rb:rb + 8] = data[rb:rb + 8], data[ra:ra + 8]
    return damage


# (what is damaged, the group that must fail, the damage)
FAULTS = [
    ("header magic", "header words", put(lambda s: 0x24, lambda d, s: 0x016F2819)),
    ("branch at 0x20 one word short", "header instructions",
     put(lambda s: 0x20, lambda d, s: 0xEA0003F5)),
    ("PE signature offset", "pe signature", put(lambda s: 0x3C, lambda d, s: 0x44)),
    ("SizeOfImage stops at the stack top", "pe headers",
     put(lambda s: 0x90, lambda d, s: s["stack_top"])),
    ("base relocation directory", "pe headers", put(lambda s: 0xE4, lambda d, s: 8)),
    ("gap after the headers", "zero fill", put(lambda s: 0x800, lambda d, s: 1)),
    ("layout word 5", "layout words",
     put(lambda s: s["layout_words"] + 20, lambda d, s: word(d, s["layout_words"] + 20) + 8)),
    ("extension terminator", "extension table",
     put(lambda s: s["image_extension_table"] + 24, lambda d, s: 1)),
    ("KLSZ kernel zero data", "extension table",
     put(lambda s: s["image_extension_table"] + 12,
         lambda d, s: word(d, s["image_extension_table"] + 12) + 8)),
    ("trailer", "payload trailer",
     put(lambda s: s["payload_size_trailer"], lambda d, s: word(d, s["payload_size_trailer"]) - 1)),
    ("a byte inside the stream", "payload xz (unpack-file)",
     lambda d, s: d.__setitem__(s["kernel_payload_start"] + 64, d[s["kernel_payload_start"] + 64] ^ 1)),
    ("a byte inside the stream", "payload xz (python lzma)",
     lambda d, s: d.__setitem__(s["kernel_payload_start"] + 64, d[s["kernel_payload_start"] + 64] ^ 1)),
    ("global offset table entry", "global offset table",
     put(lambda s: s["global_offset_table"], lambda d, s: word(d, s["global_offset_table"]) + 4)),
    ("rows 9 and 11 in each other's place", "cpu cache table", swap_rows(9, 11)),
    ("row 17's clean a return", "cpu cache table",
     put(lambda s: s["cpu_cache_table"] + 17 * 20 + 16, lambda d, s: 0xE12FFF1E)),
    ("a plain return after the control-register read-back", "mmu enable tail",
     put(lambda s: s["mmu_enable_block"] + 8, lambda d, s: 0xE12FFF1E)),
    # lda r0, [r0]: a load-acquire, which came with ARMv8.
    ("a later architecture's instruction in the halt", "architecture",
     put(lambda s: s["halt_with_message"], lambda d, s: 0xE1900C9F)),
]


def failed_groups(output):
    """The groups of the FAIL lines; the longest group name that starts a
    line is its group ("layout words" rather than "layout")."""
    names = sorted((name for name, _ in GROUPS), key=len, reverse=True)
    return {next((n for n in names if line[5:].startswith(n + " ")), None)
            for line in output.splitlines() if line.startswith("FAIL ")}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("image")
    p.add_argument("--kernel", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--arch", required=True, choices=ARCH_ORDER)
    args, checker_options = p.parse_known_args()
    os.makedirs(args.work, exist_ok=True)
    with open(args.image, "rb") as f:
        good = f.read()
    symbols = {name: s["value"] for name, s in Elf(args.image + ".elf").symbols.items()}
    damaged = os.path.join(args.work, "damaged.img")
    shutil.copyfile(args.image + ".elf", damaged + ".elf")

    def caught(image, arch, group):
        out = subprocess.run([sys.executable, os.path.join(HERE, "check_image.py"), image,
                              "--kernel", args.kernel, "--arch", arch] + checker_options,
                             capture_output=True, text=True).stdout
        return group in failed_groups(out)

    missed = 0
    for what, group, damage in FAULTS:
        data = bytearray(good)
        damage(data, symbols)
        with open(damaged, "wb") as f:
            f.write(data)
        found = caught(damaged, args.arch, group)
        missed += not found
        print(f"{'ok  ' if found else 'MISS'} {what}: {group}")
    for other in ARCH_ORDER:
        if other != args.arch:
            found = caught(args.image, other, "architecture")
            missed += not found
            print(f"{'ok  ' if found else 'MISS'} the image said to be built for {other}: architecture")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
