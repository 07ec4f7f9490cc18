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
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from make_xz_fixtures import crc, le32, random_data, varint  # noqa: E402

ALL_DECODED, REFUSED, USAGE, UNREADABLE = 0, 1, 2, 3

# Decoded contents by name; each is written as an XZ file name.xz.
CONTENTS = {
    "text": b"the quick brown fox jumps over the lazy dog\n" * 300,
    "empty": b"",
    "blocks": bytes((i * 7 + i // 251) & 0xFF for i in range(20000)),
    "noise": random_data(150000, seed=36),  # more than one read of a pipe takes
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

# --limit as a user may write it, and the size it means (the text's size,
# one below it, the ends of the range), or None where it is refused.
LIMIT_FORMS = {
    "decimal_with_a_leading_zero": ("0" + str(LIMIT_EDGE), LIMIT_EDGE),
    "decimal_with_a_leading_zero_and_a_digit_octal_lacks": ("0" + str(LIMIT_EDGE - 1), LIMIT_EDGE - 1),
    "many_leading_zeros": ("0" * 20 + str(LIMIT_EDGE), LIMIT_EDGE),
    "hexadecimal": (f"0x{LIMIT_EDGE:x}", LIMIT_EDGE),
    "hexadecimal_in_capitals": (f"0X{LIMIT_EDGE - 1:X}", LIMIT_EDGE - 1),
    "the_largest": ("4294967295", 4294967295),
    "the_largest_in_hexadecimal": ("0xffffffff", 4294967295),
    "one": ("1", 1),
    "zero": ("0", None),
    "zero_in_hexadecimal": ("0x0", None),
    "past_the_largest_in_hexadecimal": ("0x100000000", None),
    "one_past_32_bits": ("0x100000001", None),
    "one_past_64_bits": ("18446744073709551617", None),
    "hexadecimal_without_digits": ("0x", None),
    "hexadecimal_digits_without_0x": ("3ff", None),
    "a_plus_sign": ("+" + str(LIMIT_EDGE), None),
    "a_leading_space": (" " + str(LIMIT_EDGE), None),
    "a_trailing_space": (str(LIMIT_EDGE) + " ", None),
    "an_exponent": ("1e5", None),
}
SIZE_RANGE = "--limit takes a size from 1 to 4294967295"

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
    "the_last_limit_given_counts": (["--limit", "1", "text.xz", f"--limit={LIMIT_EDGE}"], [good("text")],
                                    ALL_DECODED, None),
    # getopt_long moves past a group of letters only after its last one.
    "an_unknown_letter_opening_a_group": (["-xq", "text.xz"], [], USAGE, r"unknown option '-x'\n" + USAGE_TEXT),
    "an_unknown_letter_in_a_group_after_a_file": (["text.xz", "-xq"], [], USAGE,
                                                  r"unknown option '-x'\n" + USAGE_TEXT),
    "an_unknown_letter_ahead_of_help_in_a_group": (["text.xz", "-qh"], [], USAGE, r"unknown option '-q'\n" + USAGE_TEXT),
    "an_unknown_letter_after_a_limit": ([f"--limit={LIMIT_EDGE}", "-l5", "text.xz"], [], USAGE,
                                        r"unknown option '-l'\n" + USAGE_TEXT),
    "an_unknown_long_option_after_files": (["text.xz", "empty.xz", "--nope=3"], [], USAGE,
                                           r"unknown option '--nope'\n" + USAGE_TEXT),
    "help_given_a_value_after_a_file": (["text.xz", "--help=yes"], [], USAGE,
                                        r"option '--help' takes no value\n" + USAGE_TEXT),
    # Whatever follows a stream is not decoded, and does not make the CRC-32:
    # not a second stream, nor bytes that end in an index and footer that hold
    # together and tell of a single block whose check is deadbeef.
    "a_second_stream_is_not_decoded": (["two-streams.xz"], [good("text", "two-streams.xz")], ALL_DECODED, None),
    "a_forged_index_after_the_stream_is_not_read": (
        ["forged-index.xz", "forged-index-and-size.xz"],
        [good("text", "forged-index.xz"), good("text", "forged-index-and-size.xz")], ALL_DECODED, None),
    # /proc gives its files' size as 0: they are read, not taken as empty.
    "a_file_that_gives_its_size_as_0_is_read": (["/proc/self/cmdline"], [refused("/proc/self/cmdline", BAD_MAGIC)],
                                                REFUSED, None),
    # Reading a process's memory from address 0 fails.
    "a_read_that_fails_makes_the_file_unreadable": (
        ["/proc/self/mem", "text.xz"], [r"/proc/self/mem: cannot read: Input/output error", good("text")],
        UNREADABLE, None),
    "a_pipe_that_delivers_its_bytes_in_pieces": (["/dev/stdin"], [good("noise", "/dev/stdin")], ALL_DECODED, None),
    "a_file_larger_than_4_gib_is_refused_unread": (["text.xz", "huge.xz"], [good("text"), refused("huge.xz",
                                                   "larger than 4 GiB")], REFUSED, None),
}
for form, (text, size) in LIMIT_FORMS.items():
    args = ["--limit", text, "text.xz"]
    if size is None:
        CASES["limit_" + form] = (args, [], USAGE, re.escape(SIZE_RANGE) + r"\n" + USAGE_TEXT)
    elif size >= LIMIT_EDGE:
        CASES["limit_" + form] = (args, [good("text")], ALL_DECODED, None)
    else:
        CASES["limit_" + form] = (args, [refused("text.xz", f"decodes to more than the limit of {size} bytes")],
                                  REFUSED, None)

# One run over a file of each outcome, in an order and its reverse, so that
# each outcome comes both before and after each other one: the run's exit
# status is the highest of theirs.
OUTCOMES = {
    "text.xz": (good("text"), ALL_DECODED),
    "not-xz.xz": (refused("not-xz.xz", BAD_MAGIC), REFUSED),
    "blocks.xz": (refused("blocks.xz", f"decodes to more than the limit of {LIMIT_EDGE} bytes"), REFUSED),
    "huge.xz": (refused("huge.xz", "larger than 4 GiB"), REFUSED),
    "no-such-file.xz": (r"no-such-file\.xz: cannot read: No such file or directory", UNREADABLE),
}
for label, names in [("every_outcome", list(OUTCOMES)), ("every_outcome_but_unreadable", list(OUTCOMES)[:-1])]:
    for order, files in [("", names), ("_in_reverse", names[::-1])]:
        CASES[label + order] = ([f"--limit={LIMIT_EDGE}"] + files, [OUTCOMES[f][0] for f in files],
                                max(OUTCOMES[f][1] for f in files), None)

# The file a case's standard input comes from.
STDIN = {"a_pipe_is_read_to_its_end": "text.xz"}
# The file a case's standard input pipe delivers, and the pieces it comes in,
# with a pause before each: smaller than a read, larger, and what is left.
PIPED = {"a_pipe_that_delivers_its_bytes_in_pieces": ("noise.xz", [1, 11, 4000, 70000, 1 << 30])}


def xz(data, *options):
    return subprocess.run(["xz", "--format=xz", "--stdout", *options], input=data, capture_output=True,
                          check=True).stdout


def make_files(work):
    # Noise does not compress: the fastest preset does as well.
    files = {name + ".xz": xz(data, "--check=crc32", "-0" if name == "noise" else "-6")
             for name, data in CONTENTS.items()}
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
    files["two-streams.xz"] = text + files["blocks.xz"]
    files["forged-index.xz"] = text + forged_index_after(text)
    files["forged-index-and-size.xz"] = files["forged-index.xz"] + LIMIT_EDGE.to_bytes(4, "little")
    for name, data in files.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(work, "a-directory"), exist_ok=True)
    with open(os.path.join(work, "huge.xz"), "wb") as f:
        f.write(text)
        f.truncate((1 << 32) + 1)  # sparse: nothing past the stream takes room


def forged_index_after(stream):
    """Bytes that, put after a stream of one block with a CRC-32 check, end
    in an index and footer that hold together and tell of one block ending
    where the stream ends, with deadbeef as its check."""
    index = bytearray(b"\x00" + varint(1) + varint(len(stream) - 8) + varint(len(CONTENTS["text"])))
    index += bytes(-len(index) % 4)
    index += le32(crc(bytes(index)))
    footer = le32(len(index) // 4 - 1) + b"\x00\x01"
    return le32(0xDEADBEEF) + bytes(index) + le32(crc(footer)) + footer + b"YZ"


def deliver(pipe, data, pieces):
    try:
        with os.fdopen(pipe, "wb", buffering=0) as f:
            for size in pieces:
                time.sleep(0.05)
                f.write(data[:size])
                data = data[size:]
    except BrokenPipeError:
        pass  # unpack-file stopped reading: what it printed tells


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
    writer = None
    if a.case in PIPED:
        name, pieces = PIPED[a.case]
        with open(os.path.join(a.work, name), "rb") as f:
            data = f.read()
        stdin, pipe = os.pipe()
        writer = threading.Thread(target=deliver, args=(pipe, data, pieces))
        writer.start()
    proc = subprocess.Popen([a.unpack_file] + args, cwd=a.work, stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    if writer:
        os.close(stdin)  # the pipe is unpack-file's alone: a writer it stops reading from is told so
    out, err = (text.decode() for text in proc.communicate())
    if writer:
        writer.join()
    print("$ unpack-file", " ".join(args))
    print(out + err, end="")
    problems = []
    if proc.returncode != status:
        problems.append(f"exit status {proc.returncode}, expected {status}")
    printed = out.splitlines()
    if isinstance(lines, str):
        if not re.fullmatch(lines, out):
            problems.append(f"stdout does not match '{lines}'")
    elif len(printed) != len(lines) or not all(re.fullmatch(w, g) for w, g in zip(lines, printed)):
        problems.append("stdout is not the lines\n  " + "\n  ".join(lines or ["(nothing)"]))
    if stderr and not re.search(stderr, err):
        problems.append(f"no message matching '{stderr}' on stderr")
    if not stderr and err:
        problems.append("something on stderr")
    for problem in problems:
        print("FAIL", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
