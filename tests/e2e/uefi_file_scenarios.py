#!/usr/bin/env python3
"""Files named in the load options, on UEFI firmware (AAVMF32 under qemu-system-arm).

The parent application starts the image from a FAT volume that also holds
the scenario's files, so "initrd=" names are read through the firmware's own
file system, device-path text conversion and file protocol.

  uefi_file_scenarios.py --build BUILD_DIR NAME    run one scenario
  uefi_file_scenarios.py --list                   list the scenarios
"""
import sys

from boot_scenarios import expect
from uefi_scenarios import BOOTING, EFI_UNSUPPORTED, Run, expect_console, leveled, main, run_firmware

SCENARIOS = {}


def scenario(name):
    def register(f):
        SCENARIOS[name] = f
        return f
    return register


FILES = {"initrd-a": b"first initrd file\n", "boot/initrd-b": b"second initrd file\n"}


def unfinished(r):
    expect(r.status == EFI_UNSUPPORTED, "the image returned 0x%x, expected EFI_UNSUPPORTED" % r.status)


@scenario("uefi_initrd_missing_file_reports_not_found")
def _(build, work):
    [r] = run_firmware(build, work, [Run("initrd=missing")], files=FILES)
    expect_console(r, BOOTING + leveled("ERROR: Failed to open file: missing\n") +
                   leveled("ERROR: Failed to load initrd: 0x8000000e\n"))
    unfinished(r)


@scenario("uefi_initrd_directory_refused")
def _(build, work):
    [r] = run_firmware(build, work, [Run("initrd=boot")], files=FILES)
    expect_console(r, BOOTING + leveled("ERROR: Named file is a directory\n") +
                   leveled("ERROR: Failed to load initrd: 0x8000000f\n"))
    unfinished(r)


@scenario("uefi_noinitrd_opens_no_file")
def _(build, work):
    [r] = run_firmware(build, work, [Run("noinitrd initrd=missing")], files=FILES)
    expect_console(r, BOOTING)
    unfinished(r)


if __name__ == "__main__":
    sys.exit(main(SCENARIOS, __doc__))
