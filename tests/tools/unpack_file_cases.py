#!/usr/bin/env python3
"""Runs unpack-file on one case and judges what it prints and its exit status.

    unpack_file_cases.py CASE --unpack-file PATH --work DIR
    unpack_file_cases.py --list

Each case names the files (made here with the xz command, or edited from
them) and the arguments; unpack-file must print one line per file, in
order, with the decoded size and CRC-32 of a good file or the reason a file
is refused, and end with the case's exit status: 0 when every file decodes,
1 when any is refused, 2 for a wrong command line, 3 when a file cannot be
read.
"""
import argparse
import os
import re
import subprocess
import sys
import zlib

ALL_DECODED, REFUSED, USAGE, UNREADABLE = 0, 1, 2, 3

# Decoded contents by name; each is written as an XZ file name.xz.
CONTENTS = {
    "text": b"the quick brown fox jumps over the lazy dog\n" * 300,
    "empty": b"",
    "blocks": bytes((i * 7 + i // 251) & 0xFF for i in range(20000)),
}
LIMIT_EDGE = len(CONTENTS["text"])


def good(name):
    data = CONTENTS[name]
    return rf"{re.escape(name)}\.xz: {len(data)} bytes, CRC-32 {zlib.crc32(data):08x}"


def refused(file, message):
    return re.escape(file) + ": " + re.escape(message)


CORRUPT = "XZ-compressed data is corrupt"
BAD_MAGIC = "Input is not in the XZ format (wrong magic bytes)"
UNSUPPORTED = "Input was encoded with settings that are not supported by this XZ decoder"

# name: (arguments, the lines stdout must hold in order, exit status, what
# stderr must say). Files are named relative to the work directory.
CASES = {
    "good_files_each_get_their_size_and_crc": (
        ["text.xz", "empty.xz", "blocks.xz", "trailer.xz"],
        [good("text"), good("empty"), good("blocks"),
         rf"trailer\.xz: {LIMIT_EDGE} bytes, CRC-32 {zlib.crc32(CONTENTS['text']):08x}"], ALL_DECODED, None),
    "refused_files_among_good_ones_fail_the_run": (
        ["text.xz", "corrupt.xz", "blocks.xz", "not-xz.xz", "crc64.xz", "truncated.xz", "empty-file.xz"],
        [good("text"), refused("corrupt.xz", CORRUPT), good("blocks"), refused("not-xz.xz", BAD_MAGIC),
         refused("crc64.xz", UNSUPPORTED), refused("truncated.xz", CORRUPT), refused("empty-file.xz", CORRUPT)],
        REFUSED, None),
    "one_refused_file_alone_fails_the_run": (["corrupt.xz"], [refused("corrupt.xz", CORRUPT)], REFUSED, None),
    "a_file_exactly_at_the_limit_decodes": (
        ["--limit", str(LIMIT_EDGE), "text.xz"], [good("text")], ALL_DECODED, None),
    # blocks.xz decodes to more than the pages the limit takes: a decoder not
    # held to the limit writes past them.
    "files_past_the_limit_are_refused": (
        ["text.xz", "--limit", str(LIMIT_EDGE - 1), "empty.xz", "blocks.xz"],
        [refused("text.xz", f"decodes to more than the limit of {LIMIT_EDGE - 1} bytes"), good("empty"),
         refused("blocks.xz", f"decodes to more than the limit of {LIMIT_EDGE - 1} bytes")], REFUSED, None),
    "a_missing_file_is_unreadable_and_the_others_still_run": (
        ["text.xz", "no-such-file.xz", "corrupt.xz"],
        [good("text"), r"no-such-file\.xz: cannot read: No such file or directory",
         refused("corrupt.xz", CORRUPT)], UNREADABLE, None),
    "no_file_given": ([], [], USAGE, r"unpack-file: no file given\nusage: unpack-file"),
    "an_unknown_option": (["--limits", "5", "text.xz"], [], USAGE, r"unknown option '--limits'\nusage:"),
    "limit_without_a_size": (["text.xz", "--limit"], [], USAGE, r"--limit needs a size"),
    "limit_out_of_range": (["--limit", "4294967296", "text.xz"], [], USAGE,
                           r"--limit takes a size from 1 to 4294967295"),
    "limit_not_a_number": (["--limit", "12k", "text.xz"], [], USAGE, r"--limit takes a size from 1 to 4294967295"),
    "limit_negative": (["--limit", "-1", "text.xz"], [], USAGE, r"--limit takes a size from 1 to 4294967295"),
}


def xz(data, *options):
    return subprocess.run(["xz", "--format=xz", "--stdout", *options], input=data, capture_output=True,
                          check=True).stdout


def make_files(work):
    files = {name + ".xz": xz(data, "--check=crc32") for name, data in CONTENTS.items()}
    # Several blocks: no single block's check gives the CRC-32 of the whole.
    files["blocks.xz"] = xz(CONTENTS["blocks"], "--check=crc32", "--block-size=4096")
    text = files["text.xz"]
    files["trailer.xz"] = text + LIMIT_EDGE.to_bytes(4, "little")  # as the image carries its payload
    middle = bytearray(text)
    middle[len(middle) // 2] ^= 0x40
    files["corrupt.xz"] = bytes(middle)
    files["not-xz.xz"] = b"#!/bin/sh\necho not a stream\n"
    files["crc64.xz"] = xz(CONTENTS["text"], "--check=crc64")
    files["truncated.xz"] = text[:len(text) - 20]
    files["empty-file.xz"] = b""
    for name, data in files.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("case", nargs="?")
    p.add_argument("--list", action="store_true")
    p.add_argument("--unpack-file")
    p.add_argument("--work")
    a = p.parse_args()
    if a.list:
        print("\n".join(CASES))
        return 0
    if a.case not in CASES or not a.unpack_file or not a.work:
        p.error("a case of --list, --unpack-file and --work are needed")
    os.makedirs(a.work, exist_ok=True)
    make_files(a.work)
    args, lines, status, stderr = CASES[a.case]
    proc = subprocess.run([a.unpack_file] + args, cwd=a.work, capture_output=True, text=True)
    print("$ unpack-file", " ".join(args))
    print(proc.stdout + proc.stderr, end="")
    problems = []
    if proc.returncode != status:
        problems.append(f"exit status {proc.returncode}, expected {status}")
    printed = proc.stdout.splitlines()
    if len(printed) != len(lines) or not all(re.fullmatch(w, g) for w, g in zip(lines, printed)):
        problems.append("stdout is not the lines\n  " + "\n  ".join(lines or ["(nothing)"]))
    if stderr and not re.search(stderr, proc.stderr):
        problems.append(f"no message matching '{stderr}' on stderr")
    if not stderr and proc.stderr:
        problems.append("something on stderr")
    for problem in problems:
        print("FAIL", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
