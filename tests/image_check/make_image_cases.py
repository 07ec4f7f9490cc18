#!/usr/bin/env python3
"""Runs tools/make-image on one case and judges the outcome.

    make_image_cases.py CASE --make-image PATH --build DIR --kernel-dir DIR
                        --work DIR --arch ARCH [checker options...]

Good cases must succeed, print the three-line summary with the true sizes,
and build an image that check_image.py passes for ARCH, which checks the
core the command chose. Bad cases must fail with a message naming the
problem and leave no image behind: a wrong command line with status 2 and
the usage after the message, anything else with status 1. Asked for help,
the command prints the usage on stdout, builds nothing and exits with 0.
Three good cases run the command another way: make_target and
make_target_raw through `make image`, and build_tree_elsewhere with --build
naming a tree of its own, from which the core, the device-tree library and
the payload builder must all come, and where the image goes by default.
"""
import argparse
import os
import re
import stat
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from check_image import kernel_zero_data_from_elf  # noqa: E402
TOO_LARGE = 4294967297  # one byte more than the 32-bit trailer counts

ELF_ENTRY, ELF_SHOFF, ELF_SHNUM = 24, 32, 48


def edited_elf(work, name, edit):
    """A copy of the test kernel's ELF file with its header edited."""
    def make(names):
        data = bytearray(open(names["elf"], "rb").read())
        edit(data)
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path
    return make


def strip_section_headers(data):
    # Zero data then come from the program headers alone.
    struct.pack_into("<I", data, ELF_SHOFF, 0)
    struct.pack_into("<HH", data, ELF_SHNUM, 0, 0)  # and the string-table index


def shorter_than_a_word(work):
    def make(names):
        path = os.path.join(work, "three-bytes.bin")
        with open(path, "wb") as f:
            f.write(open(names["bin"], "rb").read()[:3])
        return path
    return make


# Kernels a case makes for itself, by the name its arguments use.
def case_inputs(work):
    return {
        "elf_no_sections": edited_elf(work, "no-sections.elf", strip_section_headers),
        "elf_entry_past_start": edited_elf(work, "entry-4.elf", lambda d: struct.pack_into("<I", d, ELF_ENTRY, 4)),
        "elf_thumb_entry": edited_elf(work, "thumb-entry.elf", lambda d: struct.pack_into("<I", d, ELF_ENTRY, 1)),
        "three_bytes": shorter_than_a_word(work),
    }


# name: (make-image arguments, checker arguments for a good case or the
# message a bad case must print). {elf}, {bin}, {work}, {arch} and the names
# of case_inputs are filled in.
CASES = {
    "elf": (["--kernel", "{elf}", "--arch", "{arch}"], ["--kernel-elf", "{elf}"]),
    "options_with_equals_signs": (["--kernel={bin}", "--bss=0x4000", "--arch={arch}"], ["--bss", "0x4000"]),
    "make_target": (["KERNEL={elf}", "ARCH={arch}"], ["--kernel-elf", "{elf}"]),
    "make_target_raw": (["KERNEL={bin}", "BSS=0x4000", "ARCH={arch}"], ["--bss", "0x4000"]),
    "build_tree_elsewhere": (["--kernel", "{elf}", "--arch", "{arch}"], ["--kernel-elf", "{elf}"]),
    "raw": (["--kernel", "{bin}", "--bss", "0x4000", "--arch", "{arch}"], ["--bss", "0x4000"]),
    # The same program headers as the test kernel's file, so the same zero data.
    "elf_without_section_headers": (["--kernel", "{elf_no_sections}"], ["--kernel-elf", "{elf}"]),
    "raw_shorter_than_a_word": (["--kernel", "{three_bytes}", "--bss", "0"], ["--bss", "0"]),
    # Built as given, since the first byte may be the way in, with a warning.
    "elf_entry_not_first_byte_warned": (["--kernel", "{elf_entry_past_start}"], ["--kernel-elf", "{elf}"]),
    "elf_thumb_entry_warned": (["--kernel", "{elf_thumb_entry}"], ["--kernel-elf", "{elf}"]),
    "missing_file": (["--kernel", "{work}/no-such-kernel"], r"no-such-kernel: no such file"),
    "not_arm_elf": (["--kernel", "/bin/ls"], r"/bin/ls: not a 32-bit little-endian ARM ELF file"),
    "raw_without_bss": (["--kernel", "{bin}"],
                        r"raw kernel binary needs the size of its zero-initialised data"),
    "too_large": (["--kernel", "{work}/too-large.bin", "--bss", "0"],
                  r"too-large.bin: the kernel is too large for the 32-bit size trailer"),
    "unknown_arch": (["--kernel", "{elf}", "--arch", "armv8-a"],
                     r"ARCH must be armv7-a, armv5te or armv4, not 'armv8-a'"),
    "no_kernel_given": ([], r"no kernel given \(--kernel FILE\)"),
    "unknown_option": (["--kernel", "{elf}", "--kernal", "{elf}"], r"unrecognized option '--kernal'"),
    "option_without_its_value": (["--kernel"], r"option '--kernel' requires an argument"),
    # After "--" nothing is an option, and the command takes no other argument.
    "double_dash_ends_the_options": (["--kernel", "{elf}", "--", "--help"], r"unexpected argument '--help'"),
    "help": (["--kernel", "{elf}", "--help"], None),
    "short_help": (["-h"], None),
}

# Bad cases whose command line is wrong: status 2 and the usage on stderr.
WRONG_COMMAND_LINES = {"unknown_arch", "no_kernel_given", "unknown_option", "option_without_its_value",
                       "double_dash_ends_the_options"}
USAGE = r"usage: make-image --kernel FILE .*\nExit status: [^\n]*\n[^\n]*\n"


# What a good case must also say on stderr.
WARNINGS = {
    "elf_entry_not_first_byte_warned":
        r"entry-4.elf: warning: the entry point 0x4 is not the kernel's first byte \(0x0\)",
    "elf_thumb_entry_warned": r"thumb-entry.elf: warning: the entry point 0x1 is Thumb code",
}


def build_tree_elsewhere(work, build, arch):
    """A build tree of its own: links to the build's core and device-tree
    library, and a payload builder that leaves a mark before it runs the
    build's. Returns the tree, the mark and the two archives' links."""
    tree = os.path.join(work, "other-build")
    mark = os.path.join(work, "make-payload-ran")
    parts = [f"image-{arch}/libquarn_image.a", "deps/libfdt-armel/libfdt.a"]
    for part in parts:
        os.makedirs(os.path.dirname(os.path.join(tree, part)), exist_ok=True)
        link = os.path.join(tree, part)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(os.path.join(build, part), link)
    os.makedirs(os.path.join(tree, "tools"), exist_ok=True)
    wrapper = os.path.join(tree, "tools", "make-payload")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\ntouch '{mark}'\nexec '{os.path.join(build, 'tools', 'make-payload')}' \"$@\"\n")
    os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IXUSR)
    for stale in (mark, os.path.join(tree, "quarn.img"), os.path.join(tree, "quarn.img.elf")):
        if os.path.exists(stale):
            os.remove(stale)
    return tree, mark, [os.path.join(tree, part) for part in parts]


def kernel_given(args):
    for i, a in enumerate(args):
        if a.startswith(("KERNEL=", "--kernel=")):
            return a.split("=", 1)[1]
        if a == "--kernel":
            return args[i + 1]
    return None


def archives_linked(out):
    """The archives that the link map names as inputs."""
    with open(out + ".map") as f:
        return {m.group(1) for m in re.finditer(r"\s(\S+\.a)\(\S+\):\(", f.read())}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=CASES)
    p.add_argument("--make-image", required=True)
    p.add_argument("--build", required=True)
    p.add_argument("--kernel-dir", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--arch", default="armv7-a")
    args, checker_options = p.parse_known_args()

    os.makedirs(args.work, exist_ok=True)
    names = dict(elf=os.path.join(args.kernel_dir, "test_kernel.elf"),
                 bin=os.path.join(args.kernel_dir, "test_kernel.bin"), work=args.work, arch=args.arch)
    image_args, expect = CASES[args.case]
    for name, make in case_inputs(args.work).items():
        if any("{%s}" % name in a for a in image_args + (expect if isinstance(expect, list) else [])):
            names[name] = make(names)
    out = os.path.join(args.work, "quarn.img")
    for stale in (out, out + ".elf"):
        if os.path.exists(stale):
            os.remove(stale)
    given = [a.format(**names) for a in image_args]
    env = None
    if args.case.startswith("make_target"):
        # The build is done; make must not redo it, nor install anything.
        top = os.path.dirname(os.path.dirname(args.make_image))
        command = ["make", "--no-print-directory", "-C", top, "-o", "build", "image", f"BUILD={args.build}",
                   f"OUT={out}"] + given
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    elif args.case == "build_tree_elsewhere":
        tree, mark, parts = build_tree_elsewhere(args.work, args.build, args.arch)
        out = os.path.join(tree, "quarn.img")  # the default output, in the tree given
        command = [args.make_image, "--build", tree] + given
    else:
        command = [args.make_image, "--build", args.build, "--out", out] + given

    sparse = os.path.join(args.work, "too-large.bin")
    try:
        if args.case == "too_large":
            subprocess.run(["truncate", "-s", str(TOO_LARGE), sparse], check=True)
        proc = subprocess.run(command, capture_output=True, text=True, env=env)
    finally:
        if os.path.exists(sparse):
            os.remove(sparse)
    print("$", " ".join(command))
    print(proc.stdout + proc.stderr, end="")

    if expect is None:
        problems = []
        if proc.returncode != 0:
            problems.append(f"make-image exited with {proc.returncode}")
        if not re.fullmatch(USAGE, proc.stdout, re.DOTALL):
            problems.append("stdout is not the usage")
        if proc.stderr:
            problems.append("something on stderr")
        if os.path.exists(out):
            problems.append(f"{out} was written")
        for problem in problems:
            print("FAIL", problem)
        return 1 if problems else 0

    if isinstance(expect, str):
        problems = []
        status, after = (2, "\n" + USAGE) if args.case in WRONG_COMMAND_LINES else (1, "")
        if proc.returncode != status:
            problems.append(f"make-image exited with {proc.returncode}, not {status}")
        if not re.search(expect + after, proc.stderr, re.DOTALL):
            problems.append(f"no message matching '{expect}' on stderr" +
                            (", followed by the usage" if status == 2 else ""))
        if os.path.exists(out):
            problems.append(f"{out} was written")
        for problem in problems:
            print("FAIL", problem)
        return 1 if problems else 0

    if proc.returncode:
        print(f"FAIL make-image exited with {proc.returncode}")
        return 1
    if args.case == "build_tree_elsewhere":
        problems = [] if os.path.exists(mark) else [f"{tree}/tools/make-payload did not run"]
        if not os.path.exists(out):
            problems.append(f"no image at {out}, the default output in the tree given")
        elif (linked := archives_linked(out)) != set(parts):
            problems.append("the link took " + ", ".join(sorted(linked)) + ", not " + ", ".join(parts))
        for problem in problems:
            print("FAIL", problem)
        if problems:
            return 1
    warning = WARNINGS.get(args.case)
    if warning and not re.search(warning, proc.stderr):
        print(f"FAIL no warning matching '{warning}' on stderr")
        return 1
    kernel = kernel_given(given)
    raw = expect[0] == "--bss"
    loaded = kernel if raw else names["bin"]  # the bytes a loader places
    zero_data = int(expect[1], 0) if raw else kernel_zero_data_from_elf(expect[1].format(**names))
    summary = [
        rf"^kernel +{re.escape(kernel)}: {os.path.getsize(loaded)} bytes, "
        rf"{zero_data} bytes zero-initialised$",
        r"^payload +[0-9]+ bytes \(XZ stream and size trailer\)",
        rf"^image +{re.escape(out)}: {os.path.getsize(out)} bytes, for {re.escape(args.arch)}$",
    ]
    lines = proc.stdout.splitlines()
    if len(lines) != 3 or not all(re.search(r, line) for r, line in zip(summary, lines)):
        print("FAIL the summary is not the three lines", *summary, sep="\n  ")
        return 1
    checker = [sys.executable, os.path.join(HERE, "check_image.py"), out, "--kernel", loaded]
    checker += [a.format(**names) for a in expect] + ["--arch", args.arch] + checker_options
    return subprocess.run(checker).returncode


if __name__ == "__main__":
    sys.exit(main())
