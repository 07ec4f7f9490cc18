#!/usr/bin/env python3
"""Checks a built boot image against the rules of its layout.

    check_image.py IMAGE --kernel BYTES (--kernel-elf ELF | --bss SIZE)
                   [--unpack-file PATH] [--readobj PATH] [--objdump PATH]

IMAGE is the raw image; IMAGE.elf beside it is its link output (with
--emit-relocs and all symbols), from which every address is taken. BYTES is
the kernel as a loader places it; its zero-initialised data size comes from
the kernel's ELF file or from --bss, as the image was built. Prints one line
per check group and exits 0 only when every group passes.
"""
import argparse
import lzma
import re
import struct
import subprocess
import sys
import tempfile
import zlib

import cpu_cache_rows

HEADERS_SIZE = 0x1000
STACK_SIZE = 0x1000
ARENA_SIZE = 0x10000
KERNEL_OFFSET = 0x8000
EARLY_CACHE_MARGIN = 0x104000
NOP_HINT = 0xE320F000

SHT_PROGBITS, SHT_SYMTAB, SHT_NOBITS, SHT_REL = 1, 2, 8, 9
SHT_ARM_ATTRIBUTES = 0x70000003
SHF_ALLOC = 2
STT_OBJECT, STT_FUNC = 1, 2
SHN_ABS = 0xFFF1
PT_LOAD = 1

# Relocation types that put an absolute address into the image. Only
# R_ARM_ABS32 is allowed, and only in the fields listed in check_absolute.
ABSOLUTE_RELOCATIONS = {
    2: "R_ARM_ABS32", 5: "R_ARM_ABS16", 6: "R_ARM_ABS12", 8: "R_ARM_ABS8",
    38: "R_ARM_TARGET1", 43: "R_ARM_MOVW_ABS_NC", 44: "R_ARM_MOVT_ABS",
    47: "R_ARM_THM_MOVW_ABS_NC", 48: "R_ARM_THM_MOVT_ABS",
}

# The start-up code in its order.
STARTUP_ORDER = [
    "boot_core_entry", "choose_kernel_address", "relocation_reentry", "relocate_above_kernel",
    "fixup_and_zero", "unpack_and_enter", "layout_words", "enable_caches", "build_section_map",
    "mmu_enable_tail", "run_cpu_cache_op", "cpu_cache_table", "disable_caches", "clean_caches",
    "kernel_entry_vectors", "jump_to_kernel", "hyp_mmu_off_then_jump", "uefi_handoff_entry",
]
# Where the routines that cpu_cache_table names lie: after their operation's
# entry and before the next part of the cache code.
CACHE_ROUTINE_ZONES = [
    (2, "enable_caches", "build_section_map"),
    (3, "disable_caches", "clean_caches"),
    (4, "clean_caches", "kernel_entry_vectors"),
]
CPU_CACHE_ROW_SIZE = 20
# The operation word of "none": a return.
RETURN_WORDS = {0xE12FFF1E, 0xE1A0F00E}  # bx lr; mov pc, lr (ARMv4)
# Code the kernel may overwrite: all of it lies below fixup_and_zero.
OVERWRITABLE = {"boot_image_header", "image_entry", "boot_core_entry", "choose_kernel_address",
                "relocation_reentry", "relocate_above_kernel"}
# Ordinary routines, placed after the start-up code.
ORDINARY = ["halt_with_message", "hyp_trap_vectors", "firmware_entry"]

# Symbols every image's ELF file carries.
REQUIRED_SYMBOLS = [
    "boot_image_header", "image_entry", "halt_with_message", "hyp_trap_vectors", "firmware_entry",
    "image_extension_table", "kernel_payload_start", "payload_size_trailer", "kernel_payload_end",
    "text_end", "global_offset_table", "global_offset_table_end", "image_file_end",
    "zero_data_start", "zero_data_end", "stack_top", "arena_start", "arena_end", "arena_cursor",
    "arena_live_blocks", "crc32_table", "__stack_chk_guard", "kernel_zero_data_size",
] + STARTUP_ORDER

GOT_SYMBOLS = ["kernel_payload_start", "kernel_payload_end", "arena_start", "arena_end",
               "arena_cursor", "arena_live_blocks", "crc32_table", "halt_with_message",
               "__stack_chk_guard"]
ZERO_DATA_SYMBOLS = ["arena_start", "arena_end", "arena_cursor", "arena_live_blocks",
                     "crc32_table"]


def align(value, to):
    return (value + to - 1) // to * to


def show(value):
    return hex(value) if isinstance(value, int) else repr(value)


class Failures(list):
    def expect(self, field, expected, found):
        if expected != found:
            self.append(f"{field}: expected {show(expected)}, found {show(found)}")

    def require(self, condition, message):
        if not condition:
            self.append(message)


class Elf:
    """The few parts of a 32-bit little-endian ELF file the checks need."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 1 or d[5] != 1:
            raise ValueError(f"{path}: not a 32-bit little-endian ELF file")
        phoff, shoff = struct.unpack_from("<II", d, 28)
        phentsize, phnum, shentsize, shnum, shstrndx = struct.unpack_from("<HHHHH", d, 42)
        self.segments = [struct.unpack_from("<8I", d, phoff + i * phentsize) for i in range(phnum)]
        self.sections = []
        for i in range(shnum):
            name, type_, flags, addr, offset, size, link, info, _, entsize = \
                struct.unpack_from("<10I", d, shoff + i * shentsize)
            self.sections.append(dict(name=name, type=type_, flags=flags, addr=addr, offset=offset,
                                      size=size, link=link, info=info, entsize=entsize))
        names = self.sections[shstrndx]
        for s in self.sections:
            s["name"] = self._string(names, s["name"])
        self.symbols = {}
        self.all_symbols = []
        for s in self.sections:
            if s["type"] != SHT_SYMTAB:
                continue
            strings = self.sections[s["link"]]
            for at in range(s["offset"], s["offset"] + s["size"], 16):
                name, value, size, info, _, shndx = struct.unpack_from("<IIIBBH", d, at)
                sym = dict(name=self._string(strings, name), value=value, size=size,
                           type=info & 0xF, bind=info >> 4, shndx=shndx)
                self.all_symbols.append(sym)
                if sym["name"] and (sym["name"] not in self.symbols or sym["bind"] != 0):
                    self.symbols[sym["name"]] = sym

    def _string(self, section, offset):
        start = section["offset"] + offset
        return self.data[start:self.data.index(b"\0", start)].decode()

    def relocations(self):
        """(offset, type, symbol name) of every relocation against a loaded section."""
        for s in self.sections:
            if s["type"] != SHT_REL or not self.sections[s["info"]]["flags"] & SHF_ALLOC:
                continue
            for at in range(s["offset"], s["offset"] + s["size"], 8):
                offset, info = struct.unpack_from("<II", self.data, at)
                sym = self.all_symbols[info >> 8]
                yield offset, info & 0xFF, sym["name"] or self.sections[sym["shndx"]]["name"]


def kernel_zero_data_from_elf(path):
    """Zero-initialised data above the loaded bytes, from the program headers."""
    loads = [p for p in Elf(path).segments if p[0] == PT_LOAD]
    bytes_end = max(p[2] + p[4] for p in loads if p[4])
    return max(p[2] + p[5] for p in loads) - bytes_end


class Image:
    def __init__(self, path, elf):
        with open(path, "rb") as f:
            self.data = f.read()
        self.path = path
        self.elf = elf
        s = self.sym
        # Every size follows from the layout of the link.
        self.text_end = align(s("kernel_payload_end"), 0x1000)
        self.data_start = self.text_end
        data_index = next(i for i, sec in enumerate(self.elf.sections) if sec["name"] == ".data")
        contents_end = max([s("global_offset_table_end")] +
                           [sym["value"] + sym["size"] for sym in self.elf.all_symbols
                            if sym["shndx"] == data_index and sym["type"] == STT_OBJECT])
        self.data_contents_end = contents_end
        self.file_end = align(contents_end, 0x200)
        self.zero_start = self.file_end
        self.zero_end = s("zero_data_end")
        self.stack_top = self.zero_end + STACK_SIZE
        self.data_virtual_size = align(self.stack_top + ARENA_SIZE - self.data_start, 0x200)
        self.size_of_image = self.data_start + self.data_virtual_size

    def sym(self, name):
        if name not in self.elf.symbols:
            raise KeyError(f"symbol {name} missing from the ELF file")
        return self.elf.symbols[name]["value"]

    def word(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]


# ---- check groups: each returns its failures, and may add notes ----

def check_layout(img, args, notes):
    f = Failures()
    s = img.sym
    f.expect("file size", img.file_end, len(img.data))
    f.expect("image_file_end", img.file_end, s("image_file_end"))
    f.expect("text_end", img.text_end, s("text_end"))
    f.expect("global_offset_table (start of .data)", img.data_start, s("global_offset_table"))
    f.expect("zero_data_start (end of the file)", img.zero_start, s("zero_data_start"))
    f.expect("stack_top", img.stack_top, s("stack_top"))
    f.expect("stack_top % 8", 0, img.stack_top % 8)
    for sec in img.elf.sections:
        if sec["type"] == SHT_NOBITS and sec["flags"] & SHF_ALLOC and sec["size"]:
            f.require(img.zero_start <= sec["addr"] and sec["addr"] + sec["size"] <= img.zero_end,
                      f"{sec['name']} [{sec['addr']:#x}, {sec['addr'] + sec['size']:#x}) outside the "
                      f"zero-initialised data [{img.zero_start:#x}, {img.zero_end:#x})")
    for name in ZERO_DATA_SYMBOLS:
        f.require(img.zero_start <= s(name) < img.zero_end,
                  f"{name} at {s(name):#x} outside the zero-initialised data")
    f.expect("size of crc32_table", 0x400, img.elf.symbols["crc32_table"]["size"])
    # The checks that read the ELF file hold for the image only if it is the
    # ELF file's contents.
    for sec in img.elf.sections:
        if sec["type"] != SHT_NOBITS and sec["flags"] & SHF_ALLOC:
            linked = img.elf.data[sec["offset"]:sec["offset"] + sec["size"]]
            f.require(img.data[sec["addr"]:sec["addr"] + sec["size"]] == linked,
                      f"the file differs from the ELF file's {sec['name']}")
    return f


def check_header_words(img, args, notes):
    f = Failures()
    expected = [0xE2255A4D, 0xE2255A4D] + [0xE1A00000] * 6 + [
        0xEA0003F6, 0x016F2818, 0, img.file_end, 0x04030201, 0x45454545,
        img.sym("image_extension_table"), 0x40]
    for i, value in enumerate(expected):
        f.expect(f"word {4 * i:#04x}", value, img.word(4 * i))
    f.expect("endianness bytes", b"\x01\x02\x03\x04", img.data[0x30:0x34])
    f.expect("image_entry", 0x20, img.sym("image_entry"))
    f.expect("boot_core_entry", HEADERS_SIZE, img.sym("boot_core_entry"))
    return f


def check_header_instructions(img, args, notes):
    """The first nine words as a disassembler reads them: two identical
    exclusive-ors of r5, six moves of r0 to itself, the branch to the core."""
    f = Failures()
    out = disassemble(img, args, 0, 0x24)
    found = [" ".join(m.group(2).split()) for m in
             re.finditer(r"^\s*([0-9a-f]+):\s+(?:[0-9a-f]{2} ){4}\s*([^@\n]*)", out, re.M)]
    wanted = ["eor r5, r5, #315392"] * 2 + ["mov r0, r0"] * 6 + ["b 0x1000 <boot_core_entry>"]
    f.expect("instructions", wanted, found)
    return f


# ---- the architecture of the code ----

# What the linked ELF file's build attributes give for each architecture: the
# CPU_arch value and, for ARMv7-A, the profile ("A"). The link's first object,
# the boot core's header, sets them.
ARCH_ATTRIBUTES = {"armv7-a": (10, ord("A")), "armv5te": (4, None), "armv4": (1, None)}
ARCH_ORDER = ["armv4", "armv5te", "armv7-a"]
ARCH_TRIPLES = {"armv4": "armv4-none-eabi", "armv5te": "armv5te-none-eabi", "armv7-a": "armv7a-none-eabi"}
# A decoder that knows every instruction any of the cores may hold.
FULL_DECODER = ("armv7a-none-eabi", "+virtualization,+mp,+trustzone")
# Instructions that only a later processor reaches, in a core for any
# architecture: the HYP-mode ones (HYP mode needs the virtualization
# extensions) and the ARMv7 barriers of the routines that the CPU table picks
# for ARMv7 cores alone; and the no-op hint, which earlier cores execute as
# nothing.
LATER_CPU_ONLY = {"eret", "hvc", "isb", "dsb", "dmb", "nop"}
# Routines that run in HYP mode alone, whatever they hold.
HYP_MODE_ROUTINES = {"hyp_trap_handler"}
# The device-tree library comes from Debian's armel package, built for
# ARMv5TE: in an ARMv4 image its code is held to that.
LIBRARY_ARCH = "armv5te"
INSTRUCTION_LINE = re.compile(r"^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} ){2,4})\s*(\S*)\s*([^@\n]*)")
MAP_INPUT_LINE = re.compile(r"^\s*([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\d+\s+(\S+)\(\S+\):\(\S+\)$")


def code_instructions(img, args, triple, features=None):
    """{address: (word, mnemonic, operands, routine)} of the code before the
    payload, as the decoder for triple reads it."""
    out = disassemble(img, args, 0, img.sym("kernel_payload_start"), triple, features)
    found, routine = {}, None
    for line in out.splitlines():
        m = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if m:
            if not m.group(1).startswith("$"):  # mapping symbols name no routine
                routine = m.group(1)
            continue
        m = INSTRUCTION_LINE.match(line)
        if m:
            word = int("".join(reversed(m.group(2).split())), 16)
            found[int(m.group(1), 16)] = (word, m.group(3), m.group(4).strip(), routine)
    return found


def library_ranges(img):
    """[start, end) of each input section that the link map gives to libfdt.a."""
    ranges = []
    with open(img.path + ".map") as f:
        for line in f:
            m = MAP_INPUT_LINE.match(line)
            if m and m.group(3).rsplit("/", 1)[-1] == "libfdt.a":
                start = int(m.group(1), 16)
                ranges.append((start, start + int(m.group(2), 16)))
    return ranges


def later_cpu_only(mnemonic, operands, routine):
    return (mnemonic in LATER_CPU_ONLY or routine in HYP_MODE_ROUTINES
            or mnemonic in ("msr", "mrs") and "_hyp" in operands)


def is_pre_v6_multiply(word):
    # The decoder reads multiplies only in their ARMv6 form; the earlier
    # cores have the same words.
    return (word >> 24) & 0xF == 0 and (word >> 4) & 0xF == 9


def check_architecture(img, args, notes):
    """The core the image carries is built for its architecture: the build
    attributes name it, and the code holds no instruction that it lacks,
    outside what only a later processor runs."""
    f = Failures()
    attributes = run([args.readobj, "--arch-specific", img.path + ".elf"])
    tags = {m.group(2): (int(m.group(1), 0), m.group(3).strip()) for m in
            re.finditer(r"Value: (\S+)\n\s*TagName: (\w+)\n\s*Description: (.*)", attributes)}
    arch, profile = ARCH_ATTRIBUTES[args.arch]
    for tag, wanted in (("CPU_arch", arch), ("CPU_arch_profile", profile)):
        if wanted is not None:
            found = tags.get(tag)
            f.require(found and found[0] == wanted, f"the build attributes give {tag} "
                      f"{found[1] if found else 'none'}, not that of {args.arch}")

    full = code_instructions(img, args, *FULL_DECODER)
    unknown = sorted(at for at, i in full.items() if i[1] == "<unknown>")
    f.require(not unknown, f"{len(unknown)} words of code are no ARMv7-A instruction: "
              + ", ".join(f"{at:#x} in {full[at][3]}" for at in unknown[:5]))
    library = library_ranges(img)
    library_arch = max(args.arch, LIBRARY_ARCH, key=ARCH_ORDER.index)
    narrow = {arch: code_instructions(img, args, ARCH_TRIPLES[arch]) for arch in {args.arch, library_arch}}
    lacking = []
    for at, (word, mnemonic, operands, routine) in sorted(full.items()):
        held_to = library_arch if any(lo <= at < hi for lo, hi in library) else args.arch
        if narrow[held_to].get(at, (0, "<unknown>"))[1] == "<unknown>" and mnemonic != "<unknown>" \
                and not later_cpu_only(mnemonic, operands, routine) and not is_pre_v6_multiply(word):
            lacking.append(f"{mnemonic} at {at:#x} in {routine}")
    f.require(not lacking, f"{len(lacking)} instructions that {args.arch} lacks: " + ", ".join(lacking[:6]))
    notes.append(f"{args.arch}, {len(full)} instructions")
    return f


def check_pe_signature(img, args, notes):
    f = Failures()
    f.expect("bytes 0-1", b"MZ", img.data[:2])
    at = img.word(0x3C)
    f.expect(f"signature at {at:#x}", b"PE\0\0", img.data[at:at + 4])
    return f


def pe_fields(img):
    """(name, offset, struct format, expected value, name printed by llvm-readobj)."""
    fields = [
        ("Machine", 0x44, "H", 0x01C2, "ImageFileHeader.Machine"),
        ("NumberOfSections", 0x46, "H", 2, "ImageFileHeader.SectionCount"),
        ("TimeDateStamp", 0x48, "I", 0, "ImageFileHeader.TimeDateStamp"),
        ("PointerToSymbolTable", 0x4C, "I", 0, "ImageFileHeader.PointerToSymbolTable"),
        ("NumberOfSymbols", 0x50, "I", 0, "ImageFileHeader.SymbolCount"),
        ("SizeOfOptionalHeader", 0x54, "H", 0x90, "ImageFileHeader.OptionalHeaderSize"),
        ("Characteristics", 0x56, "H", 0x0306, "ImageFileHeader.Characteristics"),
        ("Magic", 0x58, "H", 0x010B, "ImageOptionalHeader.Magic"),
        ("MajorLinkerVersion", 0x5A, "B", 2, "ImageOptionalHeader.MajorLinkerVersion"),
        ("MinorLinkerVersion", 0x5B, "B", 20, "ImageOptionalHeader.MinorLinkerVersion"),
        ("SizeOfCode", 0x5C, "I", img.text_end - HEADERS_SIZE, "ImageOptionalHeader.SizeOfCode"),
        ("SizeOfInitializedData", 0x60, "I", img.data_virtual_size,
         "ImageOptionalHeader.SizeOfInitializedData"),
        ("SizeOfUninitializedData", 0x64, "I", 0, "ImageOptionalHeader.SizeOfUninitializedData"),
        ("AddressOfEntryPoint", 0x68, "I", img.sym("firmware_entry"),
         "ImageOptionalHeader.AddressOfEntryPoint"),
        ("BaseOfCode", 0x6C, "I", HEADERS_SIZE, "ImageOptionalHeader.BaseOfCode"),
        ("BaseOfData", 0x70, "I", img.data_start, "ImageOptionalHeader.BaseOfData"),
        ("ImageBase", 0x74, "I", 0, "ImageOptionalHeader.ImageBase"),
        ("SectionAlignment", 0x78, "I", 0x1000, "ImageOptionalHeader.SectionAlignment"),
        ("FileAlignment", 0x7C, "I", 0x200, "ImageOptionalHeader.FileAlignment"),
        ("MajorOperatingSystemVersion", 0x80, "H", 0, "ImageOptionalHeader.MajorOperatingSystemVersion"),
        ("MinorOperatingSystemVersion", 0x82, "H", 0, "ImageOptionalHeader.MinorOperatingSystemVersion"),
        ("MajorImageVersion", 0x84, "H", 3, "ImageOptionalHeader.MajorImageVersion"),
        ("MinorImageVersion", 0x86, "H", 0, "ImageOptionalHeader.MinorImageVersion"),
        ("MajorSubsystemVersion", 0x88, "H", 0, "ImageOptionalHeader.MajorSubsystemVersion"),
        ("MinorSubsystemVersion", 0x8A, "H", 0, "ImageOptionalHeader.MinorSubsystemVersion"),
        ("Win32VersionValue", 0x8C, "I", 0, None),
        ("SizeOfImage", 0x90, "I", img.size_of_image, "ImageOptionalHeader.SizeOfImage"),
        ("SizeOfHeaders", 0x94, "I", HEADERS_SIZE, "ImageOptionalHeader.SizeOfHeaders"),
        ("CheckSum", 0x98, "I", 0, None),
        ("Subsystem", 0x9C, "H", 10, "ImageOptionalHeader.Subsystem"),
        ("DllCharacteristics", 0x9E, "H", 0, "ImageOptionalHeader.Characteristics"),
        ("SizeOfStackReserve", 0xA0, "I", 0, "ImageOptionalHeader.SizeOfStackReserve"),
        ("SizeOfStackCommit", 0xA4, "I", 0, "ImageOptionalHeader.SizeOfStackCommit"),
        ("SizeOfHeapReserve", 0xA8, "I", 0, "ImageOptionalHeader.SizeOfHeapReserve"),
        ("SizeOfHeapCommit", 0xAC, "I", 0, "ImageOptionalHeader.SizeOfHeapCommit"),
        ("LoaderFlags", 0xB0, "I", 0, None),
        ("NumberOfRvaAndSizes", 0xB4, "I", 6, "ImageOptionalHeader.NumberOfRvaAndSize"),
    ]
    for i, table in enumerate(["Export", "Import", "Resource", "Exception", "Certificate",
                               "BaseRelocation"]):
        for j, part in enumerate(["RVA", "Size"]):
            fields.append((f"{table}Table{part}", 0xB8 + 8 * i + 4 * j, "I", 0,
                           f"ImageOptionalHeader.DataDirectory.{table}Table{part}"))
    sections = [
        (".text", img.text_end - HEADERS_SIZE, HEADERS_SIZE, img.text_end - HEADERS_SIZE,
         HEADERS_SIZE, 0x60000020),
        (".data", img.data_virtual_size, img.data_start, img.file_end - img.data_start,
         img.data_start, 0xC0000040),
    ]
    for i, (name, vsize, vaddr, raw, pointer, flags) in enumerate(sections):
        at, key = 0xE8 + 40 * i, f"Section{i + 1}."
        fields += [
            (f"{name} Name", at, "8s", name.encode().ljust(8, b"\0"), key + "Name"),
            (f"{name} VirtualSize", at + 8, "I", vsize, key + "VirtualSize"),
            (f"{name} VirtualAddress", at + 12, "I", vaddr, key + "VirtualAddress"),
            (f"{name} SizeOfRawData", at + 16, "I", raw, key + "RawDataSize"),
            (f"{name} PointerToRawData", at + 20, "I", pointer, key + "PointerToRawData"),
            (f"{name} PointerToRelocations", at + 24, "I", 0, key + "PointerToRelocations"),
            (f"{name} PointerToLinenumbers", at + 28, "I", 0, key + "PointerToLineNumbers"),
            (f"{name} NumberOfRelocations", at + 32, "H", 0, key + "RelocationCount"),
            (f"{name} NumberOfLinenumbers", at + 34, "H", 0, key + "LineNumberCount"),
            (f"{name} Characteristics", at + 36, "I", flags, key + "Characteristics"),
        ]
    return fields


def check_pe_headers(img, args, notes):
    f = Failures()
    for name, offset, fmt, expected, _ in pe_fields(img):
        f.expect(name, expected, struct.unpack_from("<" + fmt, img.data, offset)[0])
    return f


def check_fill(img, args, notes):
    """The gaps the layout fills with zero."""
    f = Failures()
    f.expect("word 0x138", NOP_HINT, img.word(0x138))
    f.expect("word 0x13c", NOP_HINT, img.word(0x13C))
    gaps = [(0x140, HEADERS_SIZE, "after the headers"),
            (img.sym("kernel_payload_end"), img.text_end, "after the trailer"),
            (img.data_contents_end, img.file_end, "after the initialised data")]
    for start, end, what in gaps:
        nonzero = [at for at in range(start, end) if img.data[at]]
        if nonzero:
            first = nonzero[0]
            f.append(f"bytes {start:#x}-{end - 1:#x} ({what}): expected zero, found "
                     f"{len(nonzero)} non-zero bytes, the first {img.data[first]:#04x} at {first:#x}")
    return f


def check_pe_extent(img, args, notes):
    f = Failures()
    size = struct.unpack_from("<I", img.data, 0x90)[0]
    # The firmware allocates the declared image and nothing past it: the
    # decoder's arena above the stack must be part of it.
    f.require(size >= img.stack_top + ARENA_SIZE,
              f"SizeOfImage {size:#x} does not cover the arena end {img.stack_top + ARENA_SIZE:#x}")
    return f


def readobj_values(text):
    """Flattens llvm-readobj's nested output into {"Block.Key": value}."""
    values, path, section = {}, [], 0
    for line in text.splitlines():
        line = line.strip()
        m = re.match(r"^(\w+) ([{\[])(?: \((0x[0-9A-Fa-f]+)\))?$", line)
        if m:
            name = m.group(1)
            if name == "Section":
                section += 1
                name = f"Section{section}"
            if name == "Sections":
                continue
            if m.group(3):
                values[".".join(path + [name])] = int(m.group(3), 16)
            path.append(name)
            continue
        if line in ("}", "]"):
            if path:
                path.pop()
            continue
        m = re.match(r"^(\w+): (.*)$", line)
        if not m:
            continue
        key, value = ".".join(path + [m.group(1)]), m.group(2)
        if m.group(1) == "Name" and path and path[-1].startswith("Section"):
            raw = re.search(r"\(([0-9A-F ]+)\)$", value)
            values[key] = bytes.fromhex(raw.group(1)) if raw else value.encode()
            continue
        paren = re.search(r"\((0x[0-9A-Fa-f]+)\)$", value)
        try:
            values[key] = int(paren.group(1), 16) if paren else int(value, 0)
        except ValueError:
            values[key] = value
    return values


def check_pe_readobj(img, args, notes):
    """A PE/COFF reader of its own parses the headers and reads the same values."""
    f = Failures()
    proc = subprocess.run([args.readobj, "--file-headers", "--sections", img.path],
                          capture_output=True, text=True)
    f.expect("llvm-readobj status", 0, proc.returncode)
    f.require(not proc.stderr.strip(), f"llvm-readobj said: {proc.stderr.strip()}")
    values = readobj_values(proc.stdout)
    f.expect("DOSHeader.Magic", "MZ", values.get("DOSHeader.Magic"))
    f.expect("DOSHeader.AddressOfNewExeHeader", img.word(0x3C),
             values.get("DOSHeader.AddressOfNewExeHeader"))
    f.require("Section3.Name" not in values, "llvm-readobj lists more than two sections")
    for name, offset, fmt, _, key in pe_fields(img):
        if key:
            f.expect(f"{name} as llvm-readobj reads it",
                     struct.unpack_from("<" + fmt, img.data, offset)[0], values.get(key))
    return f


def check_startup_order(img, args, notes):
    f = Failures()
    syms = img.elf.symbols
    for a, b in zip(STARTUP_ORDER, STARTUP_ORDER[1:]):
        f.require(syms[a]["value"] < syms[b]["value"],
                  f"{b} ({syms[b]['value']:#x}) not after {a} ({syms[a]['value']:#x})")
    unpack = syms["unpack_and_enter"]
    f.expect("layout_words (directly after unpack_and_enter)",
             unpack["value"] + unpack["size"], img.sym("layout_words"))
    fixup = img.sym("fixup_and_zero")
    handoff = syms["uefi_handoff_entry"]
    startup_end = handoff["value"] + handoff["size"]
    cache_code = (img.sym("enable_caches"), img.sym("kernel_entry_vectors"))
    listed = set(STARTUP_ORDER)
    functions = [s for s in img.elf.all_symbols if s["type"] == STT_FUNC]
    for s in functions:
        at, name = s["value"], s["name"]
        if at < fixup and name not in OVERWRITABLE:
            f.append(f"{name} at {at:#x} lies below fixup_and_zero ({fixup:#x}), "
                     "where the kernel may overwrite it")
        elif (HEADERS_SIZE <= at < startup_end and name not in listed
              and not cache_code[0] <= at < cache_code[1]):
            f.append(f"{name} at {at:#x} lies inside the start-up code")
        if at + s["size"] > img.sym("image_extension_table"):
            f.append(f"{name} at {at:#x} lies in the read-only data")
    for name in ORDINARY:
        f.require(img.sym(name) >= startup_end,
                  f"{name} at {img.sym(name):#x} lies before the end of the start-up code")
    return f


def operation_routine(img, at):
    """The routine that the operation word at `at` branches to, or None for a
    return; the word must be one or the other."""
    w = img.word(at)
    if w in RETURN_WORDS:
        return None
    if w & 0xFF000000 != 0xEA000000:
        return f"not a branch or a return: {w:#010x}"
    offset = w & 0xFFFFFF
    target = at + 8 + ((offset - (1 << 24) if offset & 0x800000 else offset) << 2)
    names = [s["name"] for s in img.elf.all_symbols if s["type"] == STT_FUNC and s["value"] == target]
    return names[0] if names else f"a branch to {target:#x}, no routine there"


def cpu_cache_rows_of(img):
    """The rows of cpu_cache_table as linked: value, mask and the three routines."""
    at = img.sym("cpu_cache_table")
    return [(img.word(row), img.word(row + 4)) + tuple(operation_routine(img, row + o) for o in (8, 12, 16))
            for row in range(at, at + CPU_CACHE_ROW_SIZE * len(cpu_cache_rows.ROWS), CPU_CACHE_ROW_SIZE)]


def check_cpu_cache_table(img, args, notes):
    """The table's rows and their routines, the row each main ID value gets,
    and the routines in the part of the cache code of their operation."""
    f = Failures()
    f.expect("size of cpu_cache_table", CPU_CACHE_ROW_SIZE * len(cpu_cache_rows.ROWS),
             img.elf.symbols["cpu_cache_table"]["size"])
    rows = cpu_cache_rows_of(img)
    for i, (linked, wanted) in enumerate(zip(rows, cpu_cache_rows.ROWS)):
        f.expect(f"row {i}", tuple(show(v) for v in wanted), tuple(show(v) for v in linked))
    for midr, row, what in cpu_cache_rows.CHOICES:
        f.expect(f"row for {midr:#010x} ({what})", row, cpu_cache_rows.row_for(midr, rows))
    for column, start, end in CACHE_ROUTINE_ZONES:
        for name in {r[column] for r in rows if r[column] and r[column] in img.elf.symbols}:
            f.require(img.sym(start) <= img.sym(name) < img.sym(end),
                      f"{name} at {img.sym(name):#x} outside [{start}, {end})")
    return f


def check_mmu_enable_tail(img, args, notes):
    """The control-register write, its read-back and the return that depends
    on the value read lie in one 32-byte-aligned block, the write first."""
    f = Failures()
    s = img.elf.symbols["mmu_enable_tail"]
    out = disassemble(img, args, s["value"], s["value"] + s["size"])
    lines = [(int(at, 16), " ".join(text.split())) for at, text in
             re.findall(r"^\s*([0-9a-f]+):\s+(?:[0-9a-f]{2} ){4}\s*([^@\n]*)", out, re.M)]
    write = [at for at, text in lines if re.match(r"mcr p15, #0, (r\d+), c1, c0, #0$", text)]
    if len(write) != 1:
        f.append(f"{len(write)} control-register writes, expected 1")
        return f
    at = write[0]
    following = [text for a, text in lines if at < a < at + 12]
    f.expect("control-register write % 32", 0, at % 32)
    f.require(len(following) == 2 and re.match(r"mrc p15, #0, (r\d+), c1, c0, #0$", following[0]),
              f"no read-back right after the write: {following}")
    if len(following) == 2:
        reg = following[0].split()[3].rstrip(",")
        f.expect("return after the read-back", f"sub pc, lr, {reg}, lsr #32", following[1])
    return f


def check_vectors(img, args, notes):
    f = Failures()
    for name in ["kernel_entry_vectors", "hyp_trap_vectors"]:
        f.expect(f"{name} % 32", 0, img.sym(name) % 32)
    return f


def check_layout_words(img, args, notes):
    f = Failures()
    s = img.sym
    base = s("layout_words")
    word5, word8 = base + 20, base + 32
    expected = [base, img.zero_start, img.zero_end, img.data_start, s("global_offset_table_end"),
                img.stack_top - word5, img.zero_start - word5,
                img.zero_end + EARLY_CACHE_MARGIN - s("relocation_reentry"),
                s("payload_size_trailer") - word8]
    for i, value in enumerate(expected):
        f.expect(f"word {i}", value & 0xFFFFFFFF, img.word(base + 4 * i))
    f.expect("size of layout_words", 36, img.elf.symbols["layout_words"]["size"])
    # Word 7 is added to the pc of its add, which must read relocation_reentry - 8.
    out = disassemble(img, args, s("choose_kernel_address"), s("relocation_reentry"))
    lines = re.findall(r"^\s*([0-9a-f]+):\s+(?:[0-9a-f]{2} ){4}\s*([^\n]*)", out, re.M)
    loads = [(int(at, 16), text) for at, text in lines
             if re.search(rf"^ldr\s+(r\d+), \[pc.*@ 0x{base + 28:x}\b", text)]
    if len(loads) != 1:
        f.append(f"{len(loads)} loads of word 7 in choose_kernel_address, expected 1")
    else:
        reg = loads[0][1].split()[1].rstrip(",")
        adds = [int(at, 16) for at, text in lines
                if int(at, 16) > loads[0][0] and " ".join(text.split()) == f"add {reg}, {reg}, pc"]
        f.require(bool(adds), f"no 'add {reg}, {reg}, pc' after the load of word 7")
        if adds:
            f.expect("pc read by the add of word 7", s("relocation_reentry") - 8, adds[0] + 8)
    return f


def extension_records(img):
    """Steps through the extension table by the records' length words.
    Returns the records as (tag, words), the end of the table past its
    terminator (None when it has none), and what went wrong."""
    at, bound = img.word(0x38), img.sym("kernel_payload_start")
    records = []
    while at + 4 <= bound:
        length = img.word(at)
        if length == 0:
            return records, at + 4, None
        if length < 2 or at + 4 * length > bound:
            return records, None, f"record at {at:#x} has length {length} words"
        records.append((img.data[at + 4:at + 8], [img.word(at + 4 * i) for i in range(length)]))
        at += 4 * length
    return records, None, "no terminator before the payload"


def check_extension_table(img, args, notes):
    f = Failures()
    f.expect("offset in header word 0x38", img.sym("image_extension_table"), img.word(0x38))
    records, _, problem = extension_records(img)
    f.require(problem is None, str(problem))
    f.expect("record tags", [b"KLSZ"], [tag for tag, _ in records])
    klsz = next((words for tag, words in records if tag == b"KLSZ"), None)
    if klsz:
        f.expect("KLSZ length", 6, klsz[0])
        got = (klsz + [None] * 6)[2:6]
        f.expect("KLSZ payload_size_trailer", img.sym("payload_size_trailer"), got[0])
        f.expect("KLSZ kernel zero data (as given for the kernel)", args.zero_data, got[1])
        f.expect("KLSZ kernel zero data (symbol kernel_zero_data_size)",
                 img.sym("kernel_zero_data_size"), got[1])
        f.expect("KLSZ kernel_offset", KERNEL_OFFSET, got[2])
        f.expect("KLSZ arena_size", ARENA_SIZE, got[3])
    f.expect("kernel_zero_data_size section", SHN_ABS,
             img.elf.symbols["kernel_zero_data_size"]["shndx"])
    return f


def check_trailer(img, args, notes):
    f = Failures()
    trailer = img.sym("payload_size_trailer")
    f.expect("kernel_payload_end", trailer + 4, img.sym("kernel_payload_end"))
    f.expect("trailer value (kernel size)", len(args.kernel_bytes), img.word(trailer))
    return f


def check_payload_lzma(img, args, notes):
    f = Failures()
    stream = img.data[img.sym("kernel_payload_start"):img.sym("payload_size_trailer")]
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
    try:
        out = decoder.decompress(stream)
    except lzma.LZMAError as e:
        f.append(f"not an XZ stream: {e}")
        return f
    f.require(decoder.eof, "the XZ stream does not end before the trailer")
    f.expect("bytes after the stream", b"", decoder.unused_data)
    f.expect("decoded size", len(args.kernel_bytes), len(out))
    f.expect("decoded CRC-32", zlib.crc32(args.kernel_bytes), zlib.crc32(out))
    return f


def check_payload_unpack_file(img, args, notes):
    """The project's decoder, given the range the unpack step hands it."""
    f = Failures()
    with tempfile.NamedTemporaryFile(suffix=".payload") as tmp:
        tmp.write(img.data[img.sym("kernel_payload_start"):img.sym("kernel_payload_end")])
        tmp.flush()
        proc = subprocess.run([args.unpack_file, tmp.name], capture_output=True, text=True)
    m = re.search(r": (\d+) bytes, CRC-32 ([0-9a-fA-F]{8})$", proc.stdout.strip())
    if proc.returncode or not m:
        f.append(f"unpack-file failed ({proc.returncode}): {(proc.stdout + proc.stderr).strip()}")
        return f
    f.expect("decoded size", len(args.kernel_bytes), int(m.group(1)))
    f.expect("decoded CRC-32", zlib.crc32(args.kernel_bytes), int(m.group(2), 16))
    return f


def check_global_offset_table(img, args, notes):
    f = Failures()
    start, end = img.sym("global_offset_table"), img.sym("global_offset_table_end")
    f.expect("size % 4", 0, (end - start) % 4)
    entries = [img.word(at) for at in range(start, end - end % 4, 4)]
    wanted = {name: img.sym(name) for name in GOT_SYMBOLS}
    for name, address in wanted.items():
        f.require(entries.count(address) == 1,
                  f"{name} ({address:#x}) appears {entries.count(address)} times")
    extra = [e for e in entries if e not in wanted.values()]
    f.require(not extra, "unexpected entries: " + ", ".join(hex(e) for e in extra))
    return f


def check_absolute(img, args, notes):
    """Absolute addresses are wrong once the image runs elsewhere; they may
    stand only in fields that nothing in the image reads or that the start-up
    line turns into run-time addresses itself."""
    f = Failures()
    table = img.word(0x38)
    _, table_end, problem = extension_records(img)
    if table_end is None:
        f.append(f"the extension table's extent is unknown: {problem}")
        table_end = table
    words = img.sym("layout_words")
    allowed = [(0, 0x140), (table, table_end), (words, words + 20)]
    bad = [f"{ABSOLUTE_RELOCATIONS[t]} at {off:#x} ({name})"
           for off, t, name in img.elf.relocations() if t in ABSOLUTE_RELOCATIONS
           and not (t == 2 and any(lo <= off and off + 4 <= hi for lo, hi in allowed))]
    f.require(not bad, "absolute addresses: " + "; ".join(bad))
    return f


GROUPS = [
    ("file layout", check_layout),
    ("header words", check_header_words),
    ("header instructions", check_header_instructions),
    ("architecture", check_architecture),
    ("pe signature", check_pe_signature),
    ("pe headers", check_pe_headers),
    ("zero fill", check_fill),
    ("pe extent", check_pe_extent),
    ("pe llvm-readobj", check_pe_readobj),
    ("start-up order", check_startup_order),
    ("cpu cache table", check_cpu_cache_table),
    ("mmu enable tail", check_mmu_enable_tail),
    ("vectors", check_vectors),
    ("layout words", check_layout_words),
    ("extension table", check_extension_table),
    ("payload trailer", check_trailer),
    ("payload xz (python lzma)", check_payload_lzma),
    ("payload xz (unpack-file)", check_payload_unpack_file),
    ("global offset table", check_global_offset_table),
    ("absolute relocations", check_absolute),
]


def disassemble(img, args, start, stop, triple=None, features=None):
    """Disassembles the image file's own bytes, placed into a copy of the ELF
    file for the symbols and the instruction set. A triple given replaces the
    instruction set that the build attributes name, which are then hidden."""
    elf = bytearray(img.elf.data)
    shoff, shentsize = struct.unpack_from("<I", elf, 32)[0], struct.unpack_from("<H", elf, 46)[0]
    for i, sec in enumerate(img.elf.sections):
        if sec["type"] != SHT_NOBITS and sec["flags"] & SHF_ALLOC:
            elf[sec["offset"]:sec["offset"] + sec["size"]] = \
                img.data[sec["addr"]:sec["addr"] + sec["size"]].ljust(sec["size"], b"\0")
        if triple and sec["type"] == SHT_ARM_ATTRIBUTES:
            struct.pack_into("<I", elf, shoff + i * shentsize + 4, SHT_PROGBITS)
    options = ([f"--triple={triple}"] if triple else []) + ([f"--mattr={features}"] if features else [])
    with tempfile.NamedTemporaryFile(suffix=".elf") as tmp:
        tmp.write(elf)
        tmp.flush()
        return run([args.objdump, "-d", "-C", f"--start-address={start:#x}", f"--stop-address={stop:#x}"]
                   + options + [tmp.name])


def run(command):
    proc = subprocess.run(command, capture_output=True, text=True)
    if proc.returncode:
        raise RuntimeError(f"{command[0]} failed: {proc.stderr.strip()}")
    return proc.stdout


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("image")
    p.add_argument("--kernel", required=True, help="the kernel's loaded bytes")
    zero = p.add_mutually_exclusive_group(required=True)
    zero.add_argument("--kernel-elf", help="the kernel's ELF file, for its zero-initialised data")
    zero.add_argument("--bss", type=lambda v: int(v, 0), help="the kernel's zero-initialised data")
    p.add_argument("--arch", required=True, choices=ARCH_ORDER, help="the architecture it was built for")
    p.add_argument("--unpack-file", default="unpack-file")
    p.add_argument("--readobj", default="llvm-readobj-14")
    p.add_argument("--objdump", default="llvm-objdump-14")
    args = p.parse_args()
    with open(args.kernel, "rb") as f:
        args.kernel_bytes = f.read()
    args.zero_data = kernel_zero_data_from_elf(args.kernel_elf) if args.kernel_elf else args.bss

    print(f"{args.image}:")
    elf = Elf(args.image + ".elf")
    missing = [name for name in REQUIRED_SYMBOLS if name not in elf.symbols]
    if missing:
        print("FAIL symbols missing from the ELF file: " + ", ".join(missing))
        return 1
    img = Image(args.image, elf)
    failed = 0
    for name, check in GROUPS:
        notes = []
        try:
            failures = check(img, args, notes)
        except Exception as e:  # a group that cannot run fails, the rest go on
            failures = [f"{type(e).__name__}: {e}"]
        if failures:
            failed += 1
            print(f"FAIL {name} " + "; ".join(failures))
        else:
            print(f"ok   {name}" + (f" ({'; '.join(notes)})" if notes else ""))
    print(f"{len(GROUPS) - failed} of {len(GROUPS)} check groups pass")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
