#!/usr/bin/env python3
"""Files the UEFI stub loads for the kernel, on UEFI firmware (AAVMF32 under qemu-system-arm).

Three routes: the firmware starts the image itself (-kernel, with -initrd
for its LoadFile2 initial RAM disk), its console on the serial line; the
parent application starts it from a FAT volume that also holds the
scenario's files, read through the firmware's own file system; or the
firmware's shell starts it from such a volume through startup.nsh. When the boot
gets through, the test kernel reports what it received: the initial RAM
disk's base, size and CRC-32 from its configuration table, and the device
tree's model.

  uefi_file_scenarios.py --build BUILD_DIR NAME    run one scenario
  uefi_file_scenarios.py --list                   list the scenarios
"""
import os
import shutil
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
import unsound_trees  # noqa: E402
from boot_scenarios import Build, Run as KernelRun, scenario_table, expect, expect_report, parse_report, read  # noqa: E402
from uefi_road_scenarios import boot_aavmf, boot_aavmf_from_volume, expect_in_order, subdirectory  # noqa: E402
from uefi_scenarios import Run, leveled, main, run_firmware, start_firmware  # noqa: E402

SCENARIOS, scenario = scenario_table()


EFI_LOAD_ERROR = 0x80000001
ARCH = "armv7-a"
MODEL = "quarn,dtb-file-test"


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def initrd_bytes(size, seed):
    """Bytes that no shift or truncation turns into one another."""
    return bytes((i * 7 + seed + (i >> 8)) & 0xFF for i in range(size))


def tree_file(work):
    src = os.path.join(work, "tree.dts")
    out = os.path.join(work, "tree.dtb")
    with open(src, "w") as f:
        f.write('/dts-v1/;\n/ {\n  model = "%s";\n  #address-cells = <2>;\n  #size-cells = <2>;\n'
                '  memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x40000000>; };\n};\n' % MODEL)
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", out, src], check=True)
    return read(out)


def boot_direct(build, work, append, initrd=None):
    """The firmware starts the image itself, offering initrd (bytes) through LoadFile2."""
    path = None
    if initrd is not None:
        path = os.path.join(work, "initrd.bin")
        with open(path, "wb") as f:
            f.write(initrd)
    return boot_aavmf(work, os.path.join(build, "image-" + ARCH, "test-kernel.img"), append, initrd=path)


def boot_through_parent(build, work, options, files):
    """The parent starts the image with these load options; the kernel's run."""
    proc, serial = start_firmware(build, work, [Run(options)], files=files)
    text = proc.stdout.decode(errors="replace")
    return KernelRun(proc.returncode, parse_report(text), "", text + serial)


def expect_lines(console, lines):
    """The stub printed these leveled messages one after another."""
    wanted = "".join(leveled(line) for line in lines)
    expect(wanted in console, "the console lacks %r:\n%s" % (wanted, console))


def expect_initrd(run, build, data):
    expect_report(run, Build(build, ARCH), initrd_size=len(data), initrd_crc=crc(data))


@scenario("uefi_initrd_from_load_file2_reaches_the_kernel")
def _(build, work):
    # The firmware also appends " initrd=initrd" to the options; its own
    # device path comes first, so no file is opened.
    data = initrd_bytes(300000, 1)
    boot = boot_direct(build, work, "console=ttyAMA0", initrd=data)
    expect_initrd(boot, build, data)
    expect_in_order(boot.stub_lines(), ["Loaded initrd from QUARN_EFI_INITRD_MEDIA_GUID device path"])
    expect("command line option" not in boot.serial, "a file was read as well:\n" + boot.serial)


@scenario("uefi_noinitrd_leaves_the_firmware_initrd_alone")
def _(build, work):
    boot = boot_direct(build, work, "noinitrd", initrd=initrd_bytes(1000, 2))
    expect_report(boot, Build(build, ARCH), initrd="none")
    expect("Loaded initrd" not in boot.serial, "an initrd was loaded:\n" + boot.serial)


@scenario("uefi_initrd_missing_file_boots_without_initrd")
def _(build, work):
    boot = boot_direct(build, work, "initrd=missing")
    expect_report(boot, Build(build, ARCH), initrd="none")
    expect_in_order(boot.stub_lines(), ["ERROR: Failed to open file: missing", "ERROR: Failed to load initrd: 0x8000000e"])


@scenario("uefi_initrd_files_concatenated_in_order")
def _(build, work):
    # One name with '/' in place of '\', one after "--" and inside quotes:
    # the raw load options count everywhere.
    a, b = initrd_bytes(5000, 3), initrd_bytes(7001, 4)
    run = boot_through_parent(build, work, 'quiet initrd=boot/a -- "x initrd=\\b y"', {"boot/a": a, "b": b})
    expect_initrd(run, build, a + b)


# The scenario volume as the firmware names it (QEMU's one virtio-blk-device
# and its FAT image's partition).
VOLUME_PATH = "VenHw(837DCA9E-E874-4D82-B29A-23FE0E23D1E2,003E000A00000000)/HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)"


@scenario("uefi_initrd_device_path_with_directories_reaches_the_kernel")
def _(build, work):
    # The firmware converts each part between '/' into a node of its own.
    data = initrd_bytes(9000, 5)
    run = boot_through_parent(build, work, "quiet initrd=%s/boot/sub/a" % VOLUME_PATH, {"boot/sub/a": data})
    expect_initrd(run, build, data)


@scenario("uefi_shell_script_boots_with_files_from_the_image_volume")
def _(build, work):
    # The shell passes its whole command line, the program's name first, as
    # the load options.
    volume = subdirectory(work, "volume")
    shutil.copy(os.path.join(build, "image-" + ARCH, "test-kernel.img"), os.path.join(volume, "quarn.efi"))
    data = initrd_bytes(70000, 6)
    os.makedirs(os.path.join(volume, "boot"))
    for path, content in (("boot/initrd.bin", data), ("tree.dtb", tree_file(work))):
        with open(os.path.join(volume, path), "wb") as f:
            f.write(content)
    line = "\\quarn.efi console=ttyAMA0 initrd=boot/initrd.bin dtb=\\tree.dtb"
    with open(os.path.join(volume, "startup.nsh"), "w") as f:
        f.write(line + "\r\n")
    boot = boot_aavmf_from_volume(work, volume)
    expect_report(boot, Build(build, ARCH), initrd_size=len(data), initrd_crc=crc(data), model=MODEL,
                  bootargs=line.encode().hex())


@scenario("uefi_dtb_file_reaches_the_kernel")
def _(build, work):
    # Secure Boot is off in this firmware's variable store.
    run = boot_through_parent(build, work, "dtb=tree.dtb", {"tree.dtb": tree_file(work)})
    expect_report(run, Build(build, ARCH), model=MODEL)


@scenario("uefi_dtb_missing_file_fails_with_load_error")
def _(build, work):
    [r] = run_firmware(build, work, [Run("dtb=missing")])
    expect(r.status == EFI_LOAD_ERROR, "the image returned 0x%x, expected EFI_LOAD_ERROR" % r.status)
    expect_lines(r.console(), ["ERROR: Failed to open file: missing\n", "ERROR: Failed to load device tree!\n"])


@scenario("uefi_dtb_naming_a_directory_fails_with_load_error")
def _(build, work):
    [r] = run_firmware(build, work, [Run("dtb=boot")], files={"boot/tree.dtb": b"not read"})
    expect(r.status == EFI_LOAD_ERROR, "the image returned 0x%x, expected EFI_LOAD_ERROR" % r.status)
    expect_lines(r.console(), ["ERROR: Named file is a directory\n", "ERROR: Failed to load device tree!\n"])


@scenario("uefi_dtb_files_that_do_not_hold_together_fail_with_load_error")
def _(build, work):
    # A property length that once sent the walk back onto its own tag
    # forever, and version-16 names past a strings block declared empty.
    tree = tree_file(work)
    files = {"wraps.dtb": unsound_trees.with_property_length(tree, "middle", 0xFFFFFFF4),
             "renamed.dtb": unsound_trees.of_version_16(tree, 0)}
    runs = run_firmware(build, work, [Run("dtb=" + name) for name in files], files=files)
    for name, r in zip(files, runs):
        expect(r.status == EFI_LOAD_ERROR, "%s: the image returned 0x%x, expected EFI_LOAD_ERROR" % (name, r.status))
        expect_lines(r.console(), ["Using DTB from command line\n", "Exiting boot services...\n",
                                   "ERROR: Device Tree header not valid!\n",
                                   "ERROR: Unable to construct new device tree.\n"])


if __name__ == "__main__":
    sys.exit(main(SCENARIOS, __doc__))
