#!/usr/bin/env python3
"""The UEFI stub's periphery on the real firmware (AAVMF32 under
qemu-system-arm): the TPM event log and measurements with a software TPM,
the random seed from a generator fed with known bytes and from the
"RandomSeed" variable, the screen description of the ramfb modes chosen by
"video=efifb:", and PCI bus masters stopped before the exit from boot
services.

The firmware starts the image as its kernel (-kernel, -append); the boot
goes through to the test kernel, which reports what it found through its
device tree (test_kernel/uefi_periphery_checks.cpp) and ends QEMU.

  uefi_periphery_scenarios.py --build BUILD_DIR NAME    run one scenario
  uefi_periphery_scenarios.py --list                   list the scenarios
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import threading
import time

import boot_scenarios
import qemu_watch
from boot_scenarios import QEMU, ScenarioFailed, expect, parse_report, read
from uefi_road_scenarios import AAVMF_CODE, AAVMF_VARS, STUB_PREFIX

SWTPM = "swtpm"

RANDOM_SEED_GUID = "1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B"
KEY_PROMPT = "Press any key to continue (or wait 10 seconds)"
SHELL_PROMPT = "any other key to continue"
BUS_MASTER = 0x0004


# ---------------------------------------------------------------- running the firmware

class Boot:
    def __init__(self, status, report, serial, semihosting, after_prompt):
        self.status = status
        self.report = report
        self.serial = serial            # the firmware console, escape sequences removed
        self.semihosting = semihosting  # the test kernel's report
        self.after_prompt = after_prompt  # seconds from the key prompt to the stub's next message, if both came

    def value(self, key):
        expect(key in self.report, "the test kernel reported no %s:\n%s\n%s" % (key, self.semihosting, self.serial))
        return self.report[key]

    def number(self, key):
        return int(self.value(key), 16)


def fresh_variables(work):
    path = os.path.join(work, "vars.fd")
    if not os.path.exists(path):
        shutil.copy(AAVMF_VARS, path)  # the firmware writes to its variables
    return path


def run_firmware(work, devices, kernel=None, append=None, initrd=None, volume=None, key_at=None, give_up_at=None):
    """One firmware run on its own copy of the variables (kept across the
    runs of a scenario). key_at: text of the console after which one key is
    sent on the serial line; give_up_at: text that shows the run has failed."""
    semihosting = os.path.join(work, "semihosting.txt")
    if os.path.exists(semihosting):
        os.remove(semihosting)
    args = [QEMU, "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-m", "1024", "-display", "none",
            "-monitor", "none", "-serial", "stdio", "-parallel", "none", "-nic", "none", "-no-reboot",
            "-semihosting-config", "enable=on,target=native,chardev=semihosting",
            "-chardev", "file,id=semihosting,path=" + semihosting,
            "-drive", "if=pflash,format=raw,readonly=on,file=" + AAVMF_CODE,
            "-drive", "if=pflash,format=raw,file=" + fresh_variables(work)]
    if kernel:
        args += ["-kernel", kernel, "-append", append or ""] + (["-initrd", initrd] if initrd else [])
    if volume:
        args += ["-drive", "file=fat:rw:%s,format=raw,if=none,id=volume" % volume,
                 "-device", "virtio-blk-device,drive=volume", "-boot", "menu=on,splash-time=0"]
    args += devices
    qemu = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = bytearray()
    reader = threading.Thread(target=lambda: [output.extend(chunk) for chunk in iter(lambda: qemu.stdout.read1(4096), b"")])
    reader.start()
    started = time.monotonic()
    prompt_at = answered_at = None
    hung = None
    try:
        while qemu.poll() is None:
            if give_up_at and give_up_at.encode() in output:
                time.sleep(0.5)  # the rest of the story
                break
            if key_at and prompt_at is None and key_at.encode() in output:
                prompt_at, prompt_end = time.monotonic(), output.index(key_at.encode()) + len(key_at)
                qemu.stdin.write(b"x")
                qemu.stdin.flush()
            if prompt_at and answered_at is None and STUB_PREFIX.encode() in output[prompt_end:]:
                answered_at = time.monotonic()
            qemu_watch.check(qemu, started)
            time.sleep(qemu_watch.POLL_SECONDS)
    except qemu_watch.Hung as stopped:
        hung = stopped
    qemu_watch.end(qemu)
    reader.join()
    serial = re.sub(r"\x1b\[[0-9;?=]*[A-Za-z]", "", output.decode(errors="replace"))
    report_text = read(semihosting).decode(errors="replace") if os.path.exists(semihosting) else ""
    if hung:
        raise ScenarioFailed("the firmware run did not end: %s\n%s\n%s" % (hung, serial[-3000:], report_text))
    return Boot(qemu.returncode, parse_report(report_text), serial, report_text,
                None if answered_at is None else answered_at - prompt_at)


def boot_kernel(build, work, append, devices=(), key_at=None, initrd=None):
    """The image around the test kernel started by the firmware with these
    load options (and initrd offered through its LoadFile2 device path); the
    test kernel must have run and passed its checks."""
    # Should the image return, the firmware goes on to its shell.
    boot = run_firmware(work, list(devices), kernel=build.image().path, append=append, initrd=initrd,
                        key_at=key_at, give_up_at="EFI Internal Shell")
    expect(boot.report.get("verdict") == "pass" and boot.status == 0,
           "the test kernel did not pass (QEMU status %d):\n%s\n%s" % (boot.status, boot.serial[-3000:],
                                                                      boot.semihosting))
    return boot


def run_shell_script(work, lines, devices=()):
    """The firmware's shell running a startup script, then switching off."""
    volume = os.path.join(work, "shell-volume")
    os.makedirs(volume, exist_ok=True)
    with open(os.path.join(volume, "startup.nsh"), "w", newline="\r\n") as f:
        f.write("\n".join(list(lines) + ["reset -s"]) + "\n")
    return run_firmware(work, list(devices), volume=volume, key_at=SHELL_PROMPT)


def load_options_bytes(append):
    """The load options as the firmware hands over -append: one UTF-16 unit
    for each byte of the text's UTF-8, and the NUL counted."""
    return b"".join(bytes([byte, 0]) for byte in append.encode("utf-8") + b"\0")


# ---------------------------------------------------------------- devices

class SoftwareTpm:
    """A TPM 2.0 of swtpm's, for one firmware run at a time."""

    def __init__(self, work):
        self.state = os.path.join(work, "tpm")
        os.makedirs(self.state, exist_ok=True)
        self.socket = os.path.join(self.state, "control")
        self.process = None

    def __enter__(self):
        self.process = subprocess.Popen([SWTPM, "socket", "--tpm2", "--tpmstate", "dir=" + self.state,
                                         "--ctrl", "type=unixio,path=" + self.socket, "--terminate"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started = time.monotonic()
        while not os.path.exists(self.socket) and self.process.poll() is None \
                and time.monotonic() - started < qemu_watch.BACKSTOP_SECONDS:
            time.sleep(qemu_watch.POLL_SECONDS)
        expect(os.path.exists(self.socket), "swtpm did not start (status %s)" % self.process.poll())
        return ["-chardev", "socket,id=tpm-control,path=" + self.socket,
                "-tpmdev", "emulator,id=tpm,chardev=tpm-control", "-device", "tpm-tis-device,tpmdev=tpm"]

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(timeout=60)  # it ends at once on the signal
        finally:
            qemu_watch.end(self.process)
        os.remove(self.socket) if os.path.exists(self.socket) else None


def known_random_bytes(work, size=65536):
    """A file of bytes that no generator would give twice: SHA-256 chained."""
    path = os.path.join(work, "random.bin")
    data = bytearray()
    block = b"quarn random seed"
    while len(data) < size:
        block = hashlib.sha256(block).digest()
        data += block
    with open(path, "wb") as f:
        f.write(data[:size])
    return path, bytes(data[:size])


def generator_devices(path, bus="device"):
    return ["-object", "rng-random,filename=%s,id=rng" % path, "-device", "virtio-rng-%s,rng=rng" % bus]


RAMFB = ["-device", "ramfb"]


# ---------------------------------------------------------------- scenarios

SCENARIOS, scenario = boot_scenarios.scenario_table()


def expect_digest(boot, key, data):
    want = hashlib.sha256(data).hexdigest()
    got = [v for k, v in boot.report.items() if k.startswith(key + "_")]
    expect(got, "the test kernel found no %s event:\n%s" % (key, boot.semihosting))
    expect(all(v == want for v in got), "%s: reported %s, the host's SHA-256 is %s" % (key, got, want))


@scenario("uefi_tpm_event_log_published_with_the_load_options_measured_into_pcr_9")
def _(build, work):
    # The load options are measured before the log is copied, so their event
    # is in the copy; one logged after the copy would be in the firmware's
    # final-events table, which the kernel reads too.
    append = "console=ttyAMA0 root=/dev/vda quarn.tpm=\u00e9"
    with SoftwareTpm(work) as tpm:
        boot = boot_kernel(build, work, append, tpm)
    expect(boot.number("tpm_log_format") == 2, "the log is not crypto-agile:\n" + boot.semihosting)
    expect(boot.number("tpm_log_size") > 0, "the log is empty")
    expect_digest(boot, "tpm_load_options_sha256", load_options_bytes(append))
    expect(not any(k.startswith("tpm_initrd") for k in boot.report), "an initrd was measured without one")


@scenario("uefi_tpm_initrd_from_the_firmware_measured_after_the_log_copy")
def _(build, work):
    # Measured after the log was copied, its event is in the final-events
    # table; the firmware adds " initrd=initrd" to the load options.
    path, data = known_random_bytes(work, 12345)
    with SoftwareTpm(work) as tpm:
        boot = boot_kernel(build, work, "quiet", tpm, initrd=path)
    expect(boot.number("initrd_size") == len(data), "no initial RAM disk:\n" + boot.semihosting)
    expect("tpm_initrd_sha256_final" in boot.report, "no initrd event in the final-events table:\n"
           + boot.semihosting)
    expect_digest(boot, "tpm_initrd_sha256", data)
    expect_digest(boot, "tpm_load_options_sha256", load_options_bytes("quiet initrd=initrd"))


@scenario("uefi_no_tpm_no_event_log_table")
def _(build, work):
    boot = boot_kernel(build, work, "quiet")
    expect(not any(k.startswith("tpm_") for k in boot.report), "TPM tables without a TPM:\n" + boot.semihosting)


@scenario("uefi_random_seed_holds_the_generator_bytes")
def _(build, work):
    path, data = known_random_bytes(work)
    boot = boot_kernel(build, work, "quiet", generator_devices(path))
    expect(boot.number("rng_seed_size") == 32, "seed size %s" % boot.value("rng_seed_size"))
    seed = bytes.fromhex(boot.value("rng_seed"))
    expect(seed in data, "the seed %s is not from the generator's file" % seed.hex())


@scenario("uefi_random_seed_variable_taken_then_gone_on_the_next_boot")
def _(build, work):
    path, data = known_random_bytes(work)
    stored = bytes(range(0xA0, 0xA0 + 24))
    shell = run_shell_script(work, ["setvar RandomSeed -guid %s -nv -bs =%s" % (RANDOM_SEED_GUID, stored.hex().upper())])
    expect("RandomSeed" in shell.serial and "rror" not in shell.serial, "the shell did not set the variable:\n"
           + shell.serial[-2000:])
    first = boot_kernel(build, work, "quiet", generator_devices(path))
    seed = bytes.fromhex(first.value("rng_seed"))
    expect(first.number("rng_seed_size") == 32 + len(stored) and seed[32:] == stored and seed[:32] in data,
           "the first boot's seed %s is not the generator's 32 bytes and the variable's" % seed.hex())
    second = boot_kernel(build, work, "quiet", generator_devices(path))
    expect(second.number("rng_seed_size") == 32, "the variable was still there on the next boot: seed %s"
           % second.value("rng_seed"))
    shell = run_shell_script(work, ["dmpstore RandomSeed -guid %s" % RANDOM_SEED_GUID])
    expect("DataSize" not in shell.serial, "the variable is still stored:\n" + shell.serial[-2000:])


def expect_screen(boot, width, height, line_length, colours="08100808080008" "18"):
    got = (boot.number("screen_width"), boot.number("screen_height"), boot.number("screen_depth"),
           boot.number("screen_line_length"), boot.value("screen_colours"))
    want = (width, height, 32, line_length, colours)
    expect(got == want, "screen %s, expected %s" % (got, want))
    expect(boot.number("screen_kind") == 0x70 and boot.number("screen_features") == 1, "screen kind or features")
    expect(boot.number("screen_size") == line_length * height, "screen size")
    expect(boot.number("screen_base") != 0, "no framebuffer base")


# name, load options, and the width, height and line length described.
RAMFB_MODES = (
    ("uefi_ramfb_default_mode_described", "quiet", 800, 600, 3200),
    ("uefi_ramfb_mode_number_set_and_described", "quiet video=efifb:mode=2", 1024, 768, 4096),
    ("uefi_ramfb_resolution_set_and_described", "quiet video=efifb:640x480-bgr", 640, 480, 2560),
    ("uefi_ramfb_resolution_of_any_format_set_and_described", "quiet video=efifb:1024x768", 1024, 768, 4096),
)
for name, options, *screen in RAMFB_MODES:
    scenario(name)(lambda build, work, options=options, screen=screen:
                   expect_screen(boot_kernel(build, work, options, RAMFB), *screen))


@scenario("uefi_ramfb_mode_list_waits_for_a_key_on_the_serial_line")
def _(build, work):
    # Not quiet: the stub's next message, a few firmware calls after the wait,
    # tells when the wait ended, whatever the rest of the boot takes.
    boot = boot_kernel(build, work, "video=efifb:list", RAMFB, key_at=KEY_PROMPT)
    listing = ("Available graphics modes are 0-2\r\n  * = current mode\r\n  - = unusable mode\r\n"
               "Mode   0   : Resolution 640x480-bgr\r\nMode   1 * : Resolution 800x600-bgr\r\n"
               "Mode   2   : Resolution 1024x768-bgr\r\n\r\n" + KEY_PROMPT + "\r\n")
    expect(listing in boot.serial, "no mode listing on the console:\n" + boot.serial[-2000:])
    expect(boot.after_prompt is not None and boot.after_prompt < 5,
           "the key did not end the wait (the stub's next message %s s after the prompt)" % boot.after_prompt)
    expect_screen(boot, 800, 600, 3200)


def pci_functions(boot):
    """{(bus, device, function): (ids, class, command)} from the report."""
    out = {}
    for key, value in boot.report.items():
        m = re.match(r"^pci_([0-9a-f]{2})_([0-9a-f]{2})_([0-9a-f])$", key)
        if m:
            ids, klass, command = (int(v, 16) for v in value.split("/"))
            out[tuple(int(g, 16) for g in m.groups())] = (ids, klass, command)
    return out


# virtio-rng-pci behind a PCIe root port, so that it lies on bus 1.
PCI_RNG = ["-device", "pcie-root-port,id=rootport,chassis=1", "-device", "virtio-rng-pci,bus=rootport"]


def bridge_and_generator(boot):
    functions = pci_functions(boot)
    bridges = [f for f in functions.values() if f[1] == 0x0604]
    generators = [f for at, f in functions.items() if at[0] == 1 and f[0] & 0xFFFF == 0x1AF4]
    expect(len(bridges) == 1 and len(generators) == 1,
           "expected one bridge and one generator behind it:\n" + boot.semihosting)
    return bridges[0], generators[0]


@scenario("uefi_pci_bus_mastering_off_with_disable_early_pci_dma")
def _(build, work):
    boot = boot_kernel(build, work, "quiet efi=disable_early_pci_dma", PCI_RNG)
    bridge, generator = bridge_and_generator(boot)
    expect(not bridge[2] & BUS_MASTER, "the bridge's command register is 0x%04x" % bridge[2])
    expect(not generator[2] & BUS_MASTER, "the generator's command register is 0x%04x" % generator[2])


@scenario("uefi_pci_bus_mastering_left_on_without_the_option")
def _(build, work):
    boot = boot_kernel(build, work, "quiet", PCI_RNG)
    bridge, generator = bridge_and_generator(boot)
    expect(bridge[2] & BUS_MASTER and generator[2] & BUS_MASTER,
           "bus mastering is off without the option: bridge 0x%04x, generator 0x%04x" % (bridge[2], generator[2]))


if __name__ == "__main__":
    sys.exit(boot_scenarios.main(SCENARIOS, __doc__, "uefi-periphery-"))
