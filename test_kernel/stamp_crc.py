#!/usr/bin/env python3
"""Writes the test kernel's CRC word: the CRC-32 of its loaded bytes before
the last word, into the last word, both in the raw binary and in the ELF file.
  usage: stamp_crc.py KERNEL.elf KERNEL.bin"""
import struct
import sys
import zlib

elf_path, bin_path = sys.argv[1:3]
raw = bytearray(open(bin_path, "rb").read())
crc = zlib.crc32(raw[:-4]) & 0xFFFFFFFF
raw[-4:] = struct.pack("<I", crc)
open(bin_path, "wb").write(raw)

elf = bytearray(open(elf_path, "rb").read())
phoff, = struct.unpack_from("<I", elf, 28)
phentsize, phnum = struct.unpack_from("<HH", elf, 42)
end = None
for i in range(phnum):
    p_type, p_offset, _, _, p_filesz = struct.unpack_from("<IIIII", elf, phoff + i * phentsize)
    if p_type == 1 and p_filesz:
        end = p_offset + p_filesz
elf[end - 4:end] = struct.pack("<I", crc)
open(elf_path, "wb").write(elf)
