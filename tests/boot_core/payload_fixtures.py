#!/usr/bin/env python3
"""Build-time inputs of the unpack-step tests.

  payload_fixtures.py kernel OUT          a raw stand-in kernel
  payload_fixtures.py flip IN OUT         the payload with one stream byte changed
  payload_fixtures.py magic IN OUT        the payload with a wrong stream magic
"""
import struct
import sys


def kernel():
    # ARM words with plenty of BL instructions, so that the branch converter
    # has work, then text; the odd tail is not a whole instruction.
    out = bytearray()
    state = 12345
    for i in range(3072):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        if i % 3 == 0:
            word = 0xEB000000 | ((i * 37) & 0xFFFFFF)
        else:
            word = 0xE0000000 | (state >> 12 & 0x0FFFF0FF)
        out += struct.pack("<I", word)
    out += b"Quarn test kernel; nothing of it runs. " * 100
    out += b"\x01\x02\x03"
    return bytes(out)


def main():
    mode = sys.argv[1]
    if mode == "kernel":
        data = kernel()
    else:
        data = bytearray(open(sys.argv[2], "rb").read())
        stream_length = len(data) - 4
        if mode == "flip":
            data[stream_length // 2] ^= 0x10
        elif mode == "magic":
            data[0] ^= 0x01
        else:
            sys.exit("unknown mode " + mode)
    open(sys.argv[-1], "wb").write(data)


if __name__ == "__main__":
    main()
