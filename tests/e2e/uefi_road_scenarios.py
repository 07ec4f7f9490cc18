#!/usr/bin/env python3
"""The UEFI road end to end: the image started by UEFI firmware boots the test
kernel.

AAVMF32 starts the image straight from QEMU's -kernel with -append as its
load options; u-boot's UEFI implementation (bootefi) starts it from a FAT
volume, with and without the virtualisation extensions, so that the stub
also meets HYP mode with the HYP MMU on. The stub's messages are read from
the serial line, the test kernel's report from semihosting; the test kernel
ends QEMU with status 0 only when its own checks held, the UEFI ones among
them (test_kernel/uefi_checks.hpp). One scenario watches the image's link
addresses through QEMU's gdb stub while the stub runs.

  uefi_road_scenarios.py --build BUILD_DIR NAME    run one scenario
  uefi_road_scenarios.py --list                   list the scenarios
"""
import os
import re
import shutil
import struct
import sys
import time
import zlib

import boot_scenarios
from boot_scenarios import expect, read, run_qemu

AAVMF_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"

FLASH_BANK = 64 << 20
UBOOT_ENV = 0x40000           # the environment u-boot reads from flash bank 1
UBOOT_LOAD_AT = 0x40200000

KERNEL_BASE_ALIGNMENT = 0x200000
KERNEL_OFFSET = 0x8000
ARENA_SIZE = 0x10000
BX_LR = 0xE12FFF1E

STUB_PREFIX = "EFI stub: "


class Boot:
    """One boot: QEMU's status, the serial line (the firmware's console),
    the test kernel's report and how long it took."""

    def __init__(self, run, serial, seconds):
        self.status = run.status
        self.report = run.report
        self.semihosting = run.semihosting
        self.gdb = run.gdb
        self.serial = serial
        self.seconds = seconds

    def stub_lines(self):
        """The stub's messages without their prefix (the firmware's escape
        sequences may precede the first)."""
        return [line.split(STUB_PREFIX, 1)[1].strip() for line in self.serial.splitlines() if STUB_PREFIX in line]


def subdirectory(work, name):
    path = os.path.join(work, name)
    os.makedirs(path)
    return path


def start_qemu(work, machine, devices, gdb_commands=None, kernel=None):
    serial = os.path.join(work, "serial.txt")
    started = time.monotonic()
    run = run_qemu(machine, "cortex-a15", "1024", devices, work, gdb_commands, kernel, serial="file:" + serial)
    seconds = time.monotonic() - started
    return Boot(run, read(serial).decode(errors="replace") if os.path.exists(serial) else "", seconds)


def aavmf_flash(work):
    variables = os.path.join(work, "vars.fd")
    shutil.copy(AAVMF_VARS, variables)  # the firmware may write to its variables
    return ["-drive", "if=pflash,format=raw,readonly=on,file=" + AAVMF_CODE,
            "-drive", "if=pflash,format=raw,file=" + variables]


def boot_aavmf(work, image, append, gdb_commands=None, initrd=None):
    """initrd: a file the firmware offers through its LoadFile2 device path."""
    return start_qemu(work, "virt", aavmf_flash(work) + ["-append", append] + (["-initrd", initrd] if initrd else []),
                      gdb_commands, kernel=image)


def boot_aavmf_from_volume(work, volume):
    """The firmware with a FAT volume of the directory volume and no image of
    QEMU's: its shell runs the volume's startup.nsh after a 5 s countdown.
    The boot manager's own wait is skipped: under load it can stall there."""
    return start_qemu(work, "virt", aavmf_flash(work) + [
        "-drive", "file=fat:rw:%s,format=raw,if=none,id=volume" % volume, "-device", "virtio-blk-device,drive=volume",
        "-boot", "menu=on,splash-time=0"])


def uboot_environment(path, variables):
    """Flash bank 1 as u-boot reads its environment: a CRC-32 of the rest,
    then NUL-terminated name=value pairs and one more NUL."""
    body = b"".join(b"%s=%s\0" % (k.encode(), v.encode()) for k, v in variables.items()) + b"\0"
    body = body.ljust(UBOOT_ENV - 4, b"\0")
    with open(path, "wb") as f:
        f.write(struct.pack("<I", zlib.crc32(body)) + body)
        f.truncate(FLASH_BANK)


def boot_uboot(work, image, bootargs, virtualization):
    volume = subdirectory(work, "volume")
    shutil.copy(image, os.path.join(volume, "quarn.efi"))
    environment = os.path.join(work, "env.fd")
    uboot_environment(environment, {
        "bootdelay": "0",
        "bootcmd": "virtio scan; load virtio 0:1 0x%x quarn.efi; setenv bootargs %s; bootefi 0x%x"
                   % (UBOOT_LOAD_AT, bootargs, UBOOT_LOAD_AT)})
    return start_qemu(work, "virt,virtualization=on" if virtualization else "virt",
                ["-bios", UBOOT, "-drive", "if=pflash,unit=1,format=raw,file=" + environment,
                 "-drive", "file=fat:rw:%s,format=raw,if=none,id=volume" % volume,
                 "-device", "virtio-blk-device,drive=volume"])


# ---------------------------------------------------------------- expectations

# What the stub says on the way to the hand-off, in this order.
ROAD = ["Booting Quarn Kernel...", "Entering in %s mode with MMU enabled", "Using DTB from configuration table",
        "Exiting boot services..."]


def expect_in_order(lines, wanted):
    at = 0
    for line in lines:
        if at < len(wanted) and line == wanted[at]:
            at += 1
    expect(at == len(wanted), "the stub's messages %r do not hold %r in this order" % (lines, wanted))


def image_region(image, boot):
    """Where the firmware loaded the image: its loader-code region in the
    kernel's memory map, as (start, bytes)."""
    size = struct.unpack_from("<I", image.data, 0x90)[0]
    pages = (size + 0xFFF) // 0x1000
    regions = [(int(a, 16), int(n, 16) * 0x1000) for a, n in re.findall(r"(0x[0-9a-f]+)\+(0x[0-9a-f]+)",
                                                                          boot.report.get("loader_code", ""))
               if int(n, 16) == pages]
    expect(len(regions) == 1, "the image's region is not one of %s" % boot.report.get("loader_code"))
    return regions[0]


def expect_uefi_kernel(build, boot, command_line, mode, runtime_virtual):
    """The stub's messages in order, none at error level, and the test
    kernel entered as the UEFI road promises."""
    lines = boot.stub_lines()
    expect_in_order(lines, [ROAD[0], ROAD[1] % mode.upper()] + ROAD[2:])
    errors = [l for l in lines if l.startswith("ERROR")]
    expect(not errors, "the stub reported errors: %r" % errors)
    r = boot.report
    expect(r.get("verdict") == "pass" and boot.status == 0,
           "the test kernel's checks failed (status %d):\n%s" % (boot.status, boot.semihosting))
    expect(int(r["crc"], 16) == build.kernel_crc(), "the kernel's bytes differ from the kernel file's")
    expect(r.get("uefi_verdict") == "pass", "the UEFI checks failed:\n" + boot.semihosting)
    for key, want in (("r0", 0), ("r1", 0xFFFFFFFF)):
        expect(int(r[key], 16) == want, "%s = %s" % (key, r[key]))
    expect(r["mode"] == mode, "the kernel was entered in %s mode, expected %s" % (r["mode"], mode))
    expect(int(r["address"], 16) % KERNEL_BASE_ALIGNMENT == KERNEL_OFFSET,
           "the kernel runs at %s, not 0x8000 above a 2 MiB boundary" % r["address"])
    expect(r["device_tree"] == "yes" and int(r["tree_size"], 16) < 0x200000, "r2 is not the packed kernel tree")
    args = bytes.fromhex(r["bootargs"]).decode() if r["bootargs"] != "none" else ""
    expect(args == command_line, "bootargs %r, expected %r" % (args, command_line))
    expect(r["runtime_virtual"] == runtime_virtual,
           "runtime regions %s, expected %s" % (r["runtime_virtual"], runtime_virtual))
    # The CPU-state table: the state the stub met, and at the hand-off the mode the kernel got.
    entry_mode = int(r["entry_cpsr"], 16) & 0x1F
    expect(entry_mode == (0x1A if mode == "hyp" else 0x13), "entry_cpsr %s" % r["entry_cpsr"])
    expect(int(r["entry_sctlr"], 16) & 1, "the table records the MMU off at entry: %s" % r["entry_sctlr"])
    # The control register the stub read just before the hand-off (HSCTLR in
    # HYP mode), whole at the kernel as the boot core changes it: with the
    # MMU on, no enable routine runs on this core, only the clean and the
    # disable; in HYP mode the hand-over turns the HYP MMU off instead.
    handoff = int(r["handoff_sctlr"], 16)
    key, want = (("hsctlr", boot_scenarios.hsctlr_kept_in_hyp(handoff)) if mode == "hyp" else
                 ("sctlr", boot_scenarios.control_at_kernel(17, handoff, enabled=False)))
    expect(int(r[key], 16) == want, "%s %s at the kernel, expected %#x from %#x at the hand-off"
           % (key, r[key], want, handoff))
    # The decoder's arena lay in the memory the firmware allocated for the image.
    image = build.image()
    load, size = image_region(image, boot)
    expect(image.sym("stack_top") + ARENA_SIZE <= size,
           "the image's 0x%x bytes at 0x%x end below its arena's end 0x%x"
           % (size, load, load + image.sym("stack_top") + ARENA_SIZE))
    print("     boot to the kernel in %.2f s" % boot.seconds)


# ---------------------------------------------------------------- scenarios

SCENARIOS, scenario = boot_scenarios.scenario_table()


@scenario("uefi_aavmf_boots_the_test_kernel")
def _(build, work):
    line = "console=ttyAMA0 root=/dev/vda quarn.test=1"
    boot = boot_aavmf(work, build.image().path, line)
    expect_uefi_kernel(build, boot, line, "svc", "remapped")


@scenario("uefi_aavmf_novamap_keeps_runtime_addresses_physical")
def _(build, work):
    line = "console=ttyAMA0 efi=novamap"
    boot = boot_aavmf(work, build.image().path, line)
    expect_uefi_kernel(build, boot, line, "svc", "physical")


@scenario("uefi_aavmf_debug_shows_the_kernel_placement")
def _(build, work):
    boot = boot_aavmf(work, build.image().path, "efi=debug")
    expect_uefi_kernel(build, boot, "efi=debug", "svc", "remapped")
    placement = [l for l in boot.stub_lines() if l.startswith("DEBUG: image addr")]
    expect(len(placement) == 1, "no placement message: %r" % boot.stub_lines())
    m = re.match(r"DEBUG: image addr == 0x([0-9a-f]+), reserve_addr == 0x([0-9a-f]+)$", placement[0])
    kernel, reserve = int(m.group(1), 16), int(m.group(2), 16)
    expect(kernel == int(boot.report["address"], 16), "the kernel runs at %s, the stub placed it at 0x%x"
           % (boot.report["address"], kernel))
    expect(kernel - reserve == 0x5000, "reserve_addr 0x%x is not 0x5000 below 0x%x" % (reserve, kernel))


@scenario("uefi_uboot_hyp_mmu_on_enters_the_kernel_in_hyp")
def _(build, work):
    line = "console=ttyAMA0 from_uboot"
    boot = boot_uboot(work, build.image().path, line, virtualization=True)
    expect_uefi_kernel(build, boot, line, "hyp", "remapped")
    r = boot.report
    expect(int(r["entry_sctlr"], 16) & 1 and r["hyp_mmu"] == "off",
           "HSCTLR %s at the stub, HYP MMU %s at the kernel" % (r["entry_sctlr"], r["hyp_mmu"]))


@scenario("uefi_uboot_svc_boots_the_test_kernel")
def _(build, work):
    line = "console=ttyAMA0 from_uboot"
    boot = boot_uboot(work, build.image().path, line, virtualization=False)
    expect_uefi_kernel(build, boot, line, "svc", "remapped")


def link_access_watch(image, load):
    """gdb commands: from the stub's entry on, report every access to the
    image's link addresses of its data, zero-initialised data, stack and
    arena by code running in RAM."""
    start = image.sym("global_offset_table")
    end = image.sym("stack_top") + ARENA_SIZE
    entry = struct.unpack_from("<I", image.data, 0x68)[0]
    return ["hbreak *0x%x" % (load + entry), "continue", "delete",
            "printf \"STUB ENTERED\\n\"",
            "awatch *(char(*)[0x%x])0x%x" % (end - start, start),
            "commands", "silent", "if $pc >= 0x40000000", "printf \"LINK ACCESS pc=0x%x\\n\", $pc", "end",
            "continue", "end",
            "continue"]


@scenario("uefi_stub_never_touches_the_images_link_addresses")
def _(build, work):
    # The firmware loads the same image at the same place every time: the
    # first boot tells where (its loader-code region in the kernel's map).
    image = build.image()
    first = boot_aavmf(subdirectory(work, "first"), image.path, "")
    expect(first.report.get("verdict") == "pass", "the first boot failed:\n" + first.semihosting)
    load, size = image_region(image, first)

    def watched(path, name):
        boot = boot_aavmf(subdirectory(work, name), path, "", gdb_commands=link_access_watch(image, load))
        expect("STUB ENTERED" in boot.gdb, "the stub's entry at 0x%x was not reached:\n%s" % (load, boot.gdb))
        expect(boot.report.get("verdict") == "pass", "the watched boot failed:\n" + boot.semihosting)
        return [int(pc, 16) for pc in re.findall(r"LINK ACCESS pc=(0x[0-9a-f]+)", boot.gdb)]

    accesses = watched(image.path, "watched")
    expect(not accesses, "code at %s read or wrote the image's link addresses"
           % ", ".join(sorted({"0x%x (link 0x%x)" % (pc, pc - load) for pc in accesses})))

    # The watch sees such accesses: without the stack guard's table entry
    # pointed at its run-time address, the device-tree library reads the
    # guard at its link address.
    blob = bytearray(image.data)
    struct.pack_into("<I", blob, image.sym("point_stack_guard_entry_at_run_time"), BX_LR)
    patched = os.path.join(work, "without-remedy.img")
    with open(patched, "wb") as f:
        f.write(blob)
    accesses = watched(patched, "control")
    expect(accesses and all(load <= pc < load + size for pc in accesses),
           "without the remedy the watch saw %r, expected reads from the image's code" % accesses)


if __name__ == "__main__":
    sys.exit(boot_scenarios.main(SCENARIOS, __doc__, "uefi-road-"))
