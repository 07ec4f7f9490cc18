#!/usr/bin/env python3
"""Runs unpack-file over one stream at limits below, at and above the size it
decodes to, and judges the verdict at each.

    unpack_file_limits.py STREAM --unpack-file PATH --work DIR
    unpack_file_limits.py --list

A stream is past the limit only when it decodes to more bytes than the limit
before it ends or is refused; otherwise it gets the decoder's own message, or
its size and CRC-32. How far a stream decodes comes from a reference decoder
(the xz command, counting what it wrote before a failure), except for
streams whose settings the reference supports and this decoder refuses:
their rows give it.
"""
import os
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from unpack_file_cases import BAD_MAGIC, CORRUPT, UNSUPPORTED, case_arguments  # noqa: E402
from make_xz_fixtures import (CHECK_CRC32, Block, random_data, raw_lzma2, stream, text_data,  # noqa: E402
                              xz_command)

FIRST = text_data(8000, seed=21)
SECOND = text_data(5000, seed=22)
TEXT = FIRST + SECOND  # 13,000 bytes


def blocks(parts, sizes=True, edit_last=None, edit=None):
    """A stream of one block per part, its last block edited by edit_last(block)."""
    bs = [Block(raw_lzma2(p), len(p), sizes=sizes) for p in parts]
    if edit_last:
        edit_last(bs[-1])
    return stream(bs, CHECK_CRC32, parts, edit)


def index_claims(unpacked):
    """The one block's index record rewritten; the index CRC-32, padding and
    the footer's backward size follow it."""
    def edit(parts):
        parts["records"] = lambda records: [(unpadded, unpacked) for unpadded, _ in records]
    return blocks([TEXT], sizes=False, edit=edit)


def block_field(**fields):
    def edit(block):
        for name, value in fields.items():
            setattr(block, name, value)
    return edit


def flip_inside_lzma_data(data):
    # Past the stream header (12), the block header and the chunk's 6 header bytes.
    middle = bytearray(data)
    middle[12 + 12 + 6 + 900] ^= 0x10
    return bytes(middle)


# name: (stream, the message it ends with or None for a good one, how far it
# decodes where the reference decoder cannot tell or None, further limits
# worth trying).
STREAMS = {
    "index_claims_six_billion": (lambda: index_claims(6_000_000_000), CORRUPT, None, [15000, 20000]),
    "index_claims_more": (lambda: index_claims(20000), CORRUPT, None, [15000, 19999, 20000]),
    "index_claims_less": (lambda: index_claims(6000), CORRUPT, None, [6000]),
    "bad_check_after_a_good_block": (
        lambda: blocks([FIRST, SECOND], edit_last=block_field(check_edit=1)), CORRUPT, None, [len(FIRST)]),
    "broken_header_after_a_good_block": (
        lambda: blocks([FIRST, SECOND], edit_last=block_field(header_crc_edit=1)), CORRUPT, None, [len(TEXT)]),
    "corrupt_inside_lzma_data": (lambda: flip_inside_lzma_data(blocks([TEXT])), CORRUPT, None, []),
    "broken_block_header": (
        lambda: blocks([TEXT], edit_last=block_field(header_crc_edit=1)), CORRUPT, None, [len(TEXT)]),
    "reserved_block_flags": (
        lambda: blocks([TEXT], edit_last=block_field(flag_edit=0x08)), UNSUPPORTED, None, [len(TEXT)]),
    "not_xz": (lambda: b"#!/bin/sh\necho not a stream\n" * 4, BAD_MAGIC, None, []),
    # Settings the reference decoder supports and this one refuses, before
    # any byte or after the blocks it could decode.
    "crc64_check": (lambda: xz_command(TEXT, "--check=crc64"), UNSUPPORTED, 0, [len(TEXT)]),
    "x86_filter": (lambda: xz_command(TEXT, "--check=crc32", "--x86", "--lzma2"), UNSUPPORTED, 0, [len(TEXT)]),
    "delta_filter_in_the_second_block": (
        lambda: blocks([FIRST, SECOND], edit_last=block_field(filter_bytes=b"\x03\x01\x00\x21\x01\x10")),
        UNSUPPORTED, len(FIRST), [len(TEXT)]),
    # Decoding past the limit: blocks with and without sizes in their headers,
    # stored chunks cut short, and headers that declare less than their block holds.
    "several_blocks": (lambda: xz_command(TEXT * 2, "--check=crc32", "-T1", "--block-size=4096"), None, None,
                       [4096, 5000, 12288]),
    "sizes_in_block_headers": (lambda: blocks([FIRST, SECOND, FIRST]), None, None, [len(FIRST), len(TEXT)]),
    "stored_data_cut_short": (lambda: blocks([random_data(30000)])[:20000], CORRUPT, None, []),
    "block_header_declares_less": (
        lambda: blocks([TEXT], edit_last=block_field(unpacked_field=9000)), CORRUPT, None, [8999, 12999, 13000]),
    "block_header_declares_less_input": (
        lambda: blocks([TEXT], edit_last=block_field(packed_field=len(raw_lzma2(TEXT)) // 2)), CORRUPT, None,
        [3000, 12999, 13000]),
}


def reference(data):
    """What the reference decoder makes of the stream: the bytes it writes
    before it ends or fails (it writes them out before it reports a failure),
    and whether it fails."""
    proc = subprocess.run(["xz", "--decompress", "--stdout", "--single-stream"], input=data, capture_output=True)
    return proc.stdout, proc.returncode != 0


def expected_line(name, limit, decodes_to, message, output):
    if decodes_to > limit:
        return f"{name}: decodes to more than the limit of {limit} bytes"
    if message:
        return f"{name}: {message}"
    return f"{name}: {len(output)} bytes, CRC-32 {zlib.crc32(output):08x}"


def main():
    a = case_arguments(__doc__, STREAMS)
    make, message, decodes_to, more_limits = STREAMS[a.case]
    data = make()
    output, failed = reference(data)
    problems = []
    if decodes_to is None:
        decodes_to = len(output)
        if failed != (message is not None):
            problems.append(f"the reference decoder {'refuses' if failed else 'accepts'} the stream")
    name = a.case + ".xz"
    with open(os.path.join(a.work, name), "wb") as f:
        f.write(data)

    print(f"{name}: {len(data)} bytes, decodes to {decodes_to} bytes" + (f", then: {message}" if message else ""))
    limits = sorted({n for n in [1, decodes_to - 1, decodes_to, decodes_to + 1] + more_limits if n >= 1})
    for limit in limits + [None]:
        args = (["--limit", str(limit)] if limit else []) + [name]
        proc = subprocess.run([a.unpack_file] + args, cwd=a.work, capture_output=True, text=True)
        want = expected_line(name, limit or 1 << 30, decodes_to, message, output)
        status = 1 if message or decodes_to > (limit or 1 << 30) else 0
        got = proc.stdout.rstrip("\n")
        verdict = "ok" if got == want and proc.returncode == status and not proc.stderr else "FAIL"
        print(f"{verdict:4} unpack-file {' '.join(args)}: {got} (exit {proc.returncode})")
        if verdict != "ok":
            problems.append(f"at {'--limit ' + str(limit) if limit else 'the default limit'}: "
                            f"expected '{want}' and exit {status}" + (f", stderr {proc.stderr!r}" if proc.stderr else ""))
    for problem in problems:
        print("FAIL", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
