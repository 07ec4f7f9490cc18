#!/usr/bin/env python3
"""Instructions the ARM build executes to unpack a kernel, counted exactly.

Builds an image around the decoded content of PAYLOAD.xz as a raw kernel,
boots it with QEMU's own loader on virt under deterministic instruction
counting (record mode), and reads the count through QEMU's gdb stub at the
image's first instruction and at the kernel's first instruction. Between the
two lie the boot core's start-up (with its self-relocation) and the decode,
which is nearly all of it. Prints one line; prints why and exits 0 when it
cannot measure, as a benchmark must not fail the suite.

  usage: arm_instruction_count.py BUILD_DIR PAYLOAD.xz [--arch ARCH] [--core LIB] [--report FILE]
  --core names another build of the boot core library to measure (before/after).
"""
import argparse
import lzma
import os
import re
import socket
import subprocess
import sys
import tempfile

RAM = 0x40000000
IMAGE_AT = RAM + 0x10000   # where -kernel puts a raw file on virt
KERNEL_AT = RAM + 0x8000   # start of RAM + the kernel offset
RUN_SECONDS = 300


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def count(build, payload, arch, core, work):
    kernel = os.path.join(work, "kernel.bin")
    with open(payload, "rb") as f, open(kernel, "wb") as out:
        out.write(lzma.decompress(f.read()))
    size = os.path.getsize(kernel)
    image = os.path.join(work, "count.img")
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    subprocess.run([os.path.join(top, "tools", "make-image"), "--quiet", "--build", build, "--arch", arch,
                    "--kernel", kernel, "--bss", "0x1000", "--out", image] + (["--core", core] if core else []),
                   check=True)
    port = free_port()
    qemu = subprocess.Popen(
        ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "1024", "-display", "none",
         "-monitor", "none", "-serial", "null", "-parallel", "none", "-nic", "none", "-no-reboot",
         "-icount", "shift=0,rr=record,rrfile=" + os.path.join(work, "replay.bin"),
         "-kernel", image, "-S", "-gdb", "tcp:127.0.0.1:%d" % port],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=dict(os.environ, QEMU_AUDIO_DRV="none"))
    try:
        commands = ["set pagination off", "set confirm off", "target remote 127.0.0.1:%d" % port,
                    "hbreak *0x%x" % IMAGE_AT, "continue", "monitor info replay",
                    "delete", "hbreak *0x%x" % KERNEL_AT, "continue", "monitor info replay", "kill"]
        gdb = subprocess.run(["gdb-multiarch", "-q", "-batch", "-nx"] + sum((["-ex", c] for c in commands), []),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=RUN_SECONDS)
    finally:
        qemu.kill()
        qemu.communicate()
    counts = [int(n) for n in re.findall(r"instruction count = (\d+)", gdb.stdout)]
    if len(counts) != 2:
        raise RuntimeError("no instruction counts from gdb:\n" + gdb.stdout)
    return counts[1] - counts[0], size


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("payload")
    parser.add_argument("--arch", default="armv7-a")
    parser.add_argument("--core")
    parser.add_argument("--report")
    args = parser.parse_args()
    name = os.path.basename(args.payload)
    try:
        with tempfile.TemporaryDirectory() as work:
            instructions, size = count(args.build, args.payload, args.arch, args.core, work)
        mib = size / (1 << 20)
        line = "ARM %s, %s (%.1f MiB): %d instructions image entry to kernel entry, %.0f per decoded MiB\n" % (
            args.arch, name, mib, instructions, instructions / mib)
    except (OSError, subprocess.SubprocessError, RuntimeError, lzma.LZMAError) as e:
        line = "ARM %s, %s: not measured (%s)\n" % (args.arch, name, str(e).splitlines()[0] if str(e) else e)
    sys.stdout.write(line)
    if args.report:
        with open(args.report, "a") as f:
            f.write(line)


if __name__ == "__main__":
    main()
