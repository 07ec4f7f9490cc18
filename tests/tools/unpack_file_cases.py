#!/usr/bin/env python3
"""Runs unpack-file on one case and judges what it prints and its exit status.

    unpack_file_cases.py CASE --unpack-file PATH --work DIR
    unpack_file_cases.py --list

Each case names the files (made here with the xz command, or edited from
them) and the arguments; unpack-file must print one line per file, in
order, with the decoded size and CRC-32 of a good file or the reason a file
is refused, or the usage when asked for help, and end with the case's exit
status: 0 when every file decodes, 1 when any is refused, 2 for a wrong
command line, 3 when a file cannot be read.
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


def good(name, file=None):
    """The line for a good file, name.xz unless it is another file of the same contents."""
    data = CONTENTS[name]
    return rf"{re.escape(file or name + '.xz')}: {len(data)} bytes, CRC-32 {zlib.crc32(data):08x}"


def refused(file, message):
    return re.escape(file) + ": " + re.escape(message)


CORRUPT = "XZ-compressed data is corrupt"
BAD_MAGIC = "Input is not in the XZ format (wrong magic bytes)"
UNSUPPORTED = "Input was encoded with settings that are not supported by this XZ decoder"

# What the usage says, on stdout when asked for, on stderr after a wrong command line.
USAGE_TEXT = r"usage: unpack-file \[--limit BYTES\] \[--\] FILE\.\.\.\n(  .*\n)+"

# name: (arguments, the lines stdout must hold in order or a pattern for the
# whole of it, exit status, what stderr must say). Files are named relative
# to the work directory.
CASES = {
    "good_files_each_get_their_size_and_crc": (
        ["text.xz", "empty.xz", "blocks.xz", "trailer.xz"],
        [good("text"), good("empty"), good("blocks"), good("text", "trailer.xz")], ALL_DECODED, None),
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
    "limit_given_with_an_equals_sign": (
        [f"--limit={LIMIT_EDGE - 1}", "text.xz", "empty.xz"],
        [refused("text.xz", f"decodes to more than the limit of {LIMIT_EDGE - 1} bytes"), good("empty")],
        REFUSED, None),
    # After "--" a name that begins with '-' is a file, and so is "--limit".
    "double_dash_ends_the_options": (
        [f"--limit={LIMIT_EDGE}", "--", "-text.xz", "--limit"],
        [good("text", "-text.xz"), r"--limit: cannot read: No such file or directory"], UNREADABLE, None),
    "a_directory_is_unreadable": (
        ["text.xz", "a-directory", "corrupt.xz"],
        [good("text"), r"a-directory: cannot read: Is a directory", refused("corrupt.xz", CORRUPT)], UNREADABLE,
        None),
    "a_path_through_a_file_is_unreadable": (
        ["text.xz/inner.xz"], [r"text\.xz/inner\.xz: cannot read: Not a directory"], UNREADABLE, None),
    # A pipe gives no size: it is read to its end, not taken as empty.
    "a_pipe_is_read_to_its_end": (["/dev/stdin"], [good("text", "/dev/stdin")], ALL_DECODED, None),
    "help_prints_the_usage_on_stdout": (["--help"], USAGE_TEXT, ALL_DECODED, None),
    "short_help_prints_the_usage_and_decodes_nothing": (["text.xz", "-h", "corrupt.xz"], USAGE_TEXT, ALL_DECODED,
                                                        None),
    "no_file_given": ([], [], USAGE, r"unpack-file: no file given\n" + USAGE_TEXT),
    "an_unknown_option": (["--limits", "5", "text.xz"], [], USAGE, r"unknown option '--limits'\n" + USAGE_TEXT),
    "an_unknown_short_option": (["-x", "text.xz"], [], USAGE, r"unknown option '-x'\n" + USAGE_TEXT),
    "help_given_a_value": (["--help=yes"], [], USAGE, r"option '--help' takes no value\n" + USAGE_TEXT),
    "limit_without_a_size": (["text.xz", "--limit"], [], USAGE, r"--limit needs a size\n" + USAGE_TEXT),
    "limit_out_of_range": (["--limit", "4294967296", "text.xz"], [], USAGE,
                           r"--limit takes a size from 1 to 4294967295"),
    "limit_not_a_number": (["--limit", "12k", "text.xz"], [], USAGE, r"--limit takes a size from 1 to 4294967295"),
    "limit_negative": (["--limit", "-1", "text.xz"], [], USAGE, r"--limit takes a size from 1 to 4294967295"),
    "limit_empty_after_the_equals_sign": (["--limit=", "text.xz"], [], USAGE,
                                          r"--limit takes a size from 1 to 4294967295"),
}

# The file a case's standard input comes from.
STDIN = {"a_pipe_is_read_to_its_end": "text.xz"}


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
    files["-text.xz"] = text
    for name, data in files.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(work, "a-directory"), exist_ok=True)


def case_arguments(doc, names):
    """The command line of this script and of unpack_file_limits.py: a name
    of names (as a.case) with --unpack-file and --work, or --list, which
    prints the names and exits."""
    p = argparse.ArgumentParser(description=doc.splitlines()[0])
    p.add_argument("case", nargs="?")
    p.add_argument("--list", action="store_true")
    p.add_argument("--unpack-file")
    p.add_argument("--work")
    a = p.parse_args()
    if a.list:
        print("\n".join(names))
        sys.exit(0)
    if a.case not in names or not a.unpack_file or not a.work:
        p.error("a name of --list, --unpack-file and --work are needed")
    os.makedirs(a.work, exist_ok=True)
    return a


def main():
    a = case_arguments(__doc__, CASES)
    make_files(a.work)
    args, lines, status, stderr = CASES[a.case]
    stdin = open(os.path.join(a.work, STDIN[a.case]), "rb") if a.case in STDIN else subprocess.DEVNULL
    proc = subprocess.run([a.unpack_file] + args, cwd=a.work, stdin=stdin, capture_output=True)
    proc.stdout, proc.stderr = proc.stdout.decode(), proc.stderr.decode()
    print("$ unpack-file", " ".join(args))
    print(proc.stdout + proc.stderr, end="")
    problems = []
    if proc.returncode != status:
        problems.append(f"exit status {proc.returncode}, expected {status}")
    printed = proc.stdout.splitlines()
    if isinstance(lines, str):
        if not re.fullmatch(lines, proc.stdout):
            problems.append(f"stdout does not match '{lines}'")
    elif len(printed) != len(lines) or not all(re.fullmatch(w, g) for w, g in zip(lines, printed)):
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
