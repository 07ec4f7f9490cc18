#!/usr/bin/env python3
"""The boot image started by UEFI firmware (AAVMF32 under qemu-system-arm).

Each scenario boots the firmware from a FAT volume that holds the parent
application (tests/e2e/uefi_parent.cpp) as the default boot file and the
image as \\quarn.img. The parent starts the image with the load options of
the scenario's plan, records exactly what the image prints and the status it
returns, reports that on the serial line and ends QEMU; the scenario checks
the report.

  uefi_scenarios.py --build BUILD_DIR NAME    run one scenario
  uefi_scenarios.py --list                   list the scenarios
"""
import os
import re
import shutil
import struct
import subprocess
import sys

import boot_scenarios
import qemu_watch
from boot_scenarios import ScenarioFailed, expect, read

QEMU = "qemu-system-arm"
FIRMWARE_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
FIRMWARE_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"

PARENT_MAGIC = b"QUEFIPAR"
MAX_RUNS = 4
OPTION_UNITS = 4096

PAGE = 4096


def utf16_units(text):
    """The UTF-16 units of text; lone surrogates (written as \\udxxx) pass as they are."""
    data = text.encode("utf-16-le", "surrogatepass")
    return list(struct.unpack("<%dH" % (len(data) // 2), data))


def leveled(text):
    """What a leveled message of the stub looks like on the console: its
    level prefix gone, "EFI stub: " before it, each line feed after a CR."""
    return "EFI stub: " + text.replace("\n", "\r\n")


# ---------------------------------------------------------------- the parent's plan

class Run:
    """One start of the image: the load options as UTF-16 units with their
    terminating 0 counted in the size, as the firmware passes a command line;
    before it, the pages the parent takes (where the previous copy was)."""

    def __init__(self, options="", pages_before=0, at_previous_base=False):
        self.units = utf16_units(options) + [0]
        self.pages_before = pages_before
        self.at_previous_base = at_previous_base


def plan_parent(parent, runs):
    blob = bytearray(parent)
    at = blob.index(PARENT_MAGIC) + len(PARENT_MAGIC)
    expect(len(runs) <= MAX_RUNS, "too many runs")
    units = []
    struct.pack_into("<I", blob, at, len(runs))
    for i, run in enumerate(runs):
        struct.pack_into("<4I", blob, at + 4 + 16 * i, run.pages_before, int(run.at_previous_base), len(units),
                         2 * len(run.units))
        units += run.units
    expect(len(units) <= OPTION_UNITS, "the load options do not fit the parent's plan")
    struct.pack_into("<%dH" % len(units), blob, at + 4 + 16 * MAX_RUNS, *units)
    return bytes(blob)


# ---------------------------------------------------------------- running the firmware

class Result:
    def __init__(self):
        self.taken = None
        self.load = None
        self.base = None
        self.size = None
        self.outputs = []   # each OutputString call of the image, as text
        self.status = None

    def console(self):
        return "".join(self.outputs)


def decode_units(hex_text):
    data = bytes.fromhex(hex_text)
    units = struct.unpack(">%dH" % (len(data) // 2), data)
    return struct.pack("<%dH" % len(units), *units).decode("utf-16-le", "surrogatepass")


def start_firmware(build_dir, work, runs, image_name="test-kernel", files=None):
    """Boots the firmware with the parent and the image on a FAT volume, with
    files more for it ({path relative to its root: bytes}), to the end of
    QEMU. Returns QEMU's process (its output holds the test kernel's
    semihosting report, when the boot got that far) and the serial line."""
    image_dir = os.path.join(build_dir, "image-armv7-a")
    volume = os.path.join(work, "volume")
    os.makedirs(os.path.join(volume, "EFI", "BOOT"))
    for path, data in (files or {}).items():
        os.makedirs(os.path.dirname(os.path.join(volume, path)), exist_ok=True)
        with open(os.path.join(volume, path), "wb") as f:
            f.write(data)
    with open(os.path.join(volume, "EFI", "BOOT", "BOOTARM.EFI"), "wb") as f:
        f.write(plan_parent(read(os.path.join(image_dir, "uefi_parent.efi")), runs))
    shutil.copy(os.path.join(image_dir, image_name + ".img"), os.path.join(volume, "quarn.img"))
    variables = os.path.join(work, "vars.fd")
    shutil.copy(FIRMWARE_VARS, variables)  # the firmware may write to its variables
    serial = os.path.join(work, "serial.txt")
    args = [QEMU, "-M", "virt", "-cpu", "cortex-a15", "-m", "1024", "-display", "none", "-monitor", "none",
            "-serial", "file:" + serial, "-parallel", "none", "-nic", "none", "-no-reboot",
            "-semihosting-config", "enable=on,target=native",
            "-drive", "if=pflash,format=raw,readonly=on,file=" + FIRMWARE_CODE,
            "-drive", "if=pflash,format=raw,file=" + variables,
            "-drive", "file=fat:rw:%s,format=raw,if=none,id=volume" % volume,
            "-device", "virtio-blk-device,drive=volume",
            "-boot", "menu=on,splash-time=0"]
    with open(os.path.join(work, "qemu.txt"), "wb") as out:
        proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
    try:
        qemu_watch.wait_until(proc, lambda: proc.poll() is not None)
    except qemu_watch.Hung as hung:
        raise ScenarioFailed("the firmware run did not end: %s\n%s" % (hung, tail(serial)))
    finally:
        qemu_watch.end(proc)
    done = subprocess.CompletedProcess(args, proc.returncode, stdout=read(os.path.join(work, "qemu.txt")))
    return done, read(serial).decode(errors="replace") if os.path.exists(serial) else ""


def run_firmware(build_dir, work, runs, image_name="test-kernel", files=None):
    proc, text = start_firmware(build_dir, work, runs, image_name, files)
    expect("QP done" in text and proc.returncode == 0,
           "the parent did not finish (QEMU status %d):\n%s%s" % (proc.returncode, "\n".join(text.splitlines()[-40:]),
                                                                 proc.stdout.decode(errors="replace")))
    results = {}
    for line in text.splitlines():
        m = re.match(r"^QP (\d+) (\w+) ?(.*)$", line.strip())
        if not m:
            continue
        r = results.setdefault(int(m.group(1)), Result())
        what, rest = m.group(2), m.group(3)
        if what == "out":
            r.outputs.append(decode_units(rest))
        elif what == "base":
            r.base, r.size = (int(v, 16) for v in rest.split())
        elif what in ("taken", "load", "status"):
            setattr(r, what, int(rest, 16))
        elif what == "overflow":
            raise ScenarioFailed("the parent's record overflowed")
    out = [results.get(i + 1) for i in range(len(runs))]
    for i, r in enumerate(out):
        expect(r is not None and r.load == 0, "run %d: the firmware did not load the image:\n%s" % (i + 1, text))
        expect(r.status is not None, "run %d: no status reported:\n%s" % (i + 1, text))
    return out


def tail(path, lines=40):
    if not os.path.exists(path):
        return ""
    return "\n".join(read(path).decode(errors="replace").splitlines()[-lines:]) + "\n"


def expect_console(result, wanted):
    expect(result.console() == wanted,
           "the image printed %r\nexpected %r" % (result.console(), wanted))


# ---------------------------------------------------------------- scenarios

SCENARIOS, scenario = boot_scenarios.scenario_table()


BOOTING = leveled("Booting Quarn Kernel...\n")

# The stub returns to the parent only when the boot fails. The scenarios that
# judge what it prints and returns for a command line start an image whose
# kernel does not fit the stub's reservation: it is refused with these
# messages right after the command line has been applied.
OVERSIZED = "test-kernel-oversized"
RESERVATION_ROOM = 0x2000000 - 0x5000
EFI_BAD_BUFFER_SIZE = 0x80000004


def refused(build):
    need = os.path.getsize(os.path.join(build, "image-armv7-a", "test_kernel.bin")) + 0x2000000
    return (leveled("ERROR: Uncompressed kernel needs 0x%x bytes, its memory holds 0x%x\n" % (need, RESERVATION_ROOM))
            + leveled("ERROR: Failed to relocate kernel\n"))


@scenario("uefi_boot_message_at_information_level")
def _(build, work):
    [r] = run_firmware(build, work, [Run("console=ttyAMA0 root=/dev/vda")], OVERSIZED)
    expect(r.outputs[:2] == ["EFI stub: ", "Booting Quarn Kernel...\r\n"], "the image printed %r" % r.outputs)


@scenario("uefi_quiet_hides_the_information_message")
def _(build, work):
    [r] = run_firmware(build, work, [Run("quiet")], OVERSIZED)
    expect_console(r, refused(build))


@scenario("uefi_efi_debug_after_quiet_shows_it_again")
def _(build, work):
    # Options act in command-line order: debug (verbosity 10) after quiet (4).
    quiet_then_debug, debug_then_quiet = run_firmware(build, work, [Run("quiet efi=debug"), Run("efi=debug quiet")],
                                                      OVERSIZED)
    expect_console(quiet_then_debug, BOOTING + refused(build))
    expect_console(debug_then_quiet, refused(build))


@scenario("uefi_overlong_command_line_cut_with_its_message")
def _(build, work):
    # 1020 letters, a space and "quiet": the line reaches 1024 bytes, is cut at
    # the space, and so loses "quiet".
    [r] = run_firmware(build, work, [Run("a" * 1020 + " quiet")], OVERSIZED)
    expect_console(r, leveled("ERROR: Command line is too long: truncated to 1020 bytes\n") + BOOTING + refused(build))


@scenario("uefi_non_ascii_command_line_converted_exactly")
def _(build, work):
    # The byte count of the cut shows the UTF-8 sizes (2, 3 and 4 bytes, and 3
    # for the lone surrogate that becomes U+FFFD); "quiet" takes effect only
    # if U+00E0 became C3 A0, whose A0 byte separates tokens.
    head = "\u00fc\u20ac\U0001F600\ud800\u00e0quiet"
    [r] = run_firmware(build, work, [Run(head + " " + "\u20ac" * 400)], OVERSIZED)
    size = len(head.encode("utf-8", "surrogatepass"))
    expect(size == 19, "the scenario's own arithmetic")
    expect_console(r, leveled("ERROR: Command line is too long: truncated to %d bytes\n" % size) + refused(build))


@scenario("uefi_oversized_kernel_refused_with_bad_buffer_size")
def _(build, work):
    [r] = run_firmware(build, work, [Run("")], OVERSIZED)
    expect(r.status == EFI_BAD_BUFFER_SIZE, "the image returned 0x%x, expected EFI_BAD_BUFFER_SIZE" % r.status)
    expect_console(r, BOOTING + refused(build))


@scenario("uefi_stub_runs_at_two_load_addresses")
def _(build, work):
    # The first copy returns and is unloaded; the parent then takes pages
    # where it was, so the second copy is loaded elsewhere: the stub must
    # reach its data relative to where it runs.
    pages = 0x11
    first, second = run_firmware(build, work, [Run("quiet efi=debug"),
                                               Run("quiet efi=debug", pages_before=pages, at_previous_base=True)],
                                 OVERSIZED)
    expect(second.taken == first.base, "the parent could not take the pages at 0x%x" % first.base)
    expect(second.base >= first.base + pages * PAGE or second.base + second.size <= first.base,
           "the second copy at 0x%x overlaps the pages taken at 0x%x" % (second.base, first.base))
    for r in (first, second):
        expect(r.status == EFI_BAD_BUFFER_SIZE, "the copy at 0x%x returned 0x%x" % (r.base, r.status))
        expect_console(r, BOOTING + refused(build))


# ---------------------------------------------------------------- main

def main(scenarios=SCENARIOS, doc=__doc__):
    """Lists or runs one of scenarios, whose functions take the build
    directory itself; also for the scripts that import this one."""
    in_root = {name: (lambda build, work, f=f: f(build.root, work), arch)
               for name, (f, arch) in scenarios.items()}
    return boot_scenarios.main(in_root, doc, "uefi-")


if __name__ == "__main__":
    sys.exit(main())
