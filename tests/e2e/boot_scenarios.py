#!/usr/bin/env python3
"""End-to-end boots of the image under qemu-system-arm.

Each scenario boots an image around the test kernel, either with QEMU's own
-kernel loader or with the boot-loader stand-in (tests/e2e/loader_standin.S)
placing the image, a device tree and the entry registers itself. The test
kernel reports what it received over semihosting and ends QEMU with status 0
when its own checks held; the scenario then checks its own expectations
against the report. Scenarios that must see inside the boot (relocation,
global pointers, zeroing, the fatal halt) stop the CPU at chosen addresses
through QEMU's gdb stub, on loopback only.

  boot_scenarios.py --build BUILD_DIR NAME    run one scenario
  boot_scenarios.py --list                   list the scenarios
"""
import argparse
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import zlib

QEMU = "qemu-system-arm"
GDB = "gdb-multiarch"
RUN_SECONDS = 30

KERNEL_OFFSET = 0x8000
ARENA_SIZE = 0x10000
SECTION_MAP_SIZE = 0x4000
RELOCATION_GAP = 0x900
EARLY_CACHE_MARGIN = 0x104000
RAM_GUESS_MASK = 0xF8000000

VIRT_RAM = 0x40000000
STANDIN_AT = 0x40100000       # above the tree QEMU keeps at the start of RAM
TREE_AT = 0x42000000
MODES = {"usr": 0x10, "fiq": 0x11, "irq": 0x12, "svc": 0x13, "abt": 0x17, "hyp": 0x1A, "und": 0x1B, "sys": 0x1F}


class ScenarioFailed(Exception):
    pass


# ---------------------------------------------------------------- build products

class Build:
    def __init__(self, build_dir, arch):
        self.dir = os.path.join(build_dir, "image-" + arch)
        self.arch = arch
        self.kernel = read(os.path.join(self.dir, "test_kernel.bin"))
        self.standin = read(os.path.join(self.dir, "loader_standin.bin"))

    def image(self, name="test-kernel"):
        path = os.path.join(self.dir, name + ".img")
        return Image(path)

    def kernel_crc(self):
        """The CRC the test kernel computes over its own loaded bytes."""
        return zlib.crc32(self.kernel[:-4]) & 0xFFFFFFFF


class Image:
    def __init__(self, path):
        self.path = path
        self.data = read(path)
        self.symbols = {}
        nm = subprocess.run(["llvm-nm-14", path + ".elf"], stdout=subprocess.PIPE, text=True, check=True).stdout
        for line in nm.splitlines():
            parts = line.split()
            if len(parts) == 3:
                self.symbols[parts[2]] = int(parts[0], 16)

    def sym(self, name):
        return self.symbols[name]

    def unpacked_size(self):
        at = self.sym("payload_size_trailer")
        return struct.unpack_from("<I", self.data, at)[0]

    def got(self):
        """The global offset table's entries as linked."""
        start, end = self.sym("global_offset_table"), self.sym("global_offset_table_end")
        return list(struct.unpack_from("<%dI" % ((end - start) // 4), self.data, start))


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------- the boot line's arithmetic
# What the start-up line must decide for a given load address and RAM start,
# from the layout of the image: the kernel address with its deferred-caches
# bit, and whether and where the image moves itself.

def boot_plan(image, load, ram_start):
    r4 = ram_start + KERNEL_OFFSET
    here = load + image.sym("early_cache_test")
    bound = load + image.sym("zero_data_end") + EARLY_CACHE_MARGIN - 8
    deferred = not (here >= r4 or r4 >= bound)
    r4_line = r4 | (1 if deferred else 0)
    stack_top = load + image.sym("stack_top")
    size = image.unpacked_size()
    relocates = not (r4_line >= stack_top + ARENA_SIZE + SECTION_MAP_SIZE
                     or r4_line + size <= load + image.sym("fixup_and_zero"))
    running = load
    if relocates:
        dest = (r4_line + size + RELOCATION_GAP) & ~0xFF
        src = (load + image.sym("relocation_reentry")) & ~31
        running = load + dest - src
    return {"kernel": r4, "relocates": relocates, "running_load": running}


# ---------------------------------------------------------------- device trees

def device_tree(work, banks, usable=None, name="tree"):
    """A flattened device tree with 2-cell addresses and sizes."""
    def cells(a, s):
        return "0x%x 0x%x 0x%x 0x%x" % (a >> 32, a & 0xFFFFFFFF, s >> 32, s & 0xFFFFFFFF)
    dts = ["/dts-v1/;", "/ {", "  #address-cells = <2>;", "  #size-cells = <2>;"]
    if usable:
        dts.append("  chosen { quarn,usable-memory-range = <%s>; };" % cells(*usable))
    for i, (a, s) in enumerate(banks):
        dts.append("  memory@%x { device_type = \"memory\"; reg = <%s>; };" % (a, cells(a, s)))
    dts.append("};")
    src = os.path.join(work, name + ".dts")
    out = os.path.join(work, name + ".dtb")
    with open(src, "w") as f:
        f.write("\n".join(dts) + "\n")
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", out, src], check=True)
    return out


# ---------------------------------------------------------------- running QEMU

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def standin_file(build, work, image_at, offset=0, mode="svc", r1=0, r2=0, unmask=True, serve_requests=False):
    blob = bytearray(build.standin)
    at = blob.index(b"QLDR") + 4
    flags = (1 if unmask else 0) | (2 if serve_requests else 0)
    struct.pack_into("<7I", blob, at, image_at, offset, MODES[mode], r1, r2, flags, 0)
    path = os.path.join(work, "standin.bin")
    with open(path, "wb") as f:
        f.write(blob)
    return path


def loader(path, addr):
    return ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (path, addr)]


class Run:
    def __init__(self, status, report, gdb_output, semihosting):
        self.status = status
        self.report = report
        self.gdb = gdb_output
        self.semihosting = semihosting


def run_qemu(machine, cpu, memory, devices, work, gdb_commands=None, kernel=None):
    log = os.path.join(work, "semihosting.txt")
    args = [QEMU, "-M", machine, "-cpu", cpu, "-m", memory, "-display", "none", "-monitor", "none",
            "-serial", "null", "-parallel", "none", "-nic", "none", "-no-reboot",
            "-semihosting-config", "enable=on,target=native,chardev=semihosting",
            "-chardev", "file,id=semihosting,path=" + log]
    if kernel:
        args += ["-kernel", kernel]
    args += devices
    port = None
    if gdb_commands is not None:
        port = free_port()
        args += ["-S", "-gdb", "tcp:127.0.0.1:%d" % port]
    env = dict(os.environ, QEMU_AUDIO_DRV="none")
    qemu = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    gdb_output = ""
    try:
        if gdb_commands is not None:
            script = os.path.join(work, "commands.gdb")
            with open(script, "w") as f:
                f.write("set pagination off\nset confirm off\n")
                f.write("target remote 127.0.0.1:%d\n" % port)
                f.write("\n".join(gdb_commands) + "\n")
            gdb = subprocess.run([GDB, "-q", "-batch", "-nx", "-x", script], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, timeout=RUN_SECONDS)
            gdb_output = gdb.stdout
        out, _ = qemu.communicate(timeout=RUN_SECONDS)
    except subprocess.TimeoutExpired:
        qemu.kill()
        qemu.communicate()
        raise ScenarioFailed("QEMU did not finish within %d s\n%s" % (RUN_SECONDS, gdb_output))
    semihosting = read(log).decode(errors="replace") if os.path.exists(log) else ""
    if out.strip():
        semihosting += "\n[qemu] " + out.decode(errors="replace")
    return Run(qemu.returncode, parse_report(semihosting), gdb_output, semihosting)


def parse_report(text):
    report = {}
    for line in text.splitlines():
        m = re.match(r"^([a-z_0-9]+)=(\S+)$", line.strip())
        if m:
            report[m.group(1)] = m.group(2)
    return report


# ---------------------------------------------------------------- expectations

def expect(cond, what):
    if not cond:
        raise ScenarioFailed(what)


def expect_report(run, build, **fields):
    """The kernel ran, its own checks held, and the report shows fields."""
    expect("verdict" in run.report, "the test kernel did not report:\n" + run.semihosting + run.gdb)
    expect(run.report["verdict"] == "pass" and run.status == 0,
           "the test kernel's checks failed (status %d):\n%s" % (run.status, run.semihosting))
    crc = int(run.report["crc"], 16)
    expect(crc == build.kernel_crc(), "kernel CRC 0x%08x differs from the kernel file's 0x%08x"
           % (crc, build.kernel_crc()))
    for key, want in fields.items():
        got = run.report.get(key)
        if isinstance(want, int):
            got = int(got, 16) if got else None
            expect(got == want, "%s: expected 0x%x, reported %s" % (key, want, run.report.get(key)))
        else:
            expect(got == want, "%s: expected %s, reported %s" % (key, want, got))


def gdb_stop_lines(output):
    return [l for l in output.splitlines() if l.startswith("STOP ")]


def stop_and_dump(addresses, dumps):
    """gdb commands: stop at the first of addresses, print the pc and the
    words of each (address, count) dump, then let the boot finish."""
    cmds = ["hbreak *0x%x" % a for a in addresses]
    cmds.append("continue")
    cmds.append('printf "STOP pc %x\\n", $pc')
    for addr, count in dumps:
        cmds.append('printf "DUMP 0x%x\\n"' % addr)
        cmds.append("x/%dwx 0x%x" % (count, addr))
    cmds += ["delete", "continue"]
    return cmds


def parse_dumps(output):
    """{address: [words]} from the x/Nwx output after each DUMP marker."""
    dumps, current = {}, None
    for line in output.splitlines():
        if line.startswith("DUMP "):
            current = int(line.split()[1], 16)
            dumps[current] = []
        elif current is not None and re.match(r"^0x[0-9a-f]+( <[^>]*>)?:\s", line):
            dumps[current] += [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", line.split(":", 1)[1])]
    return dumps


def stopped_pc(output):
    stops = gdb_stop_lines(output)
    expect(stops, "the CPU never reached a watched address:\n" + output)
    return int(stops[0].split()[2], 16)


# ---------------------------------------------------------------- scenarios

SCENARIOS = {}


def scenario(name, arch="armv7-a"):
    def register(f):
        SCENARIOS[name] = (f, arch)
        return f
    return register


@scenario("boot_virt_qemu_loader")
def _(build, work):
    run = run_qemu("virt", "cortex-a15", "1024", [], work, kernel=build.image().path)
    expect_report(run, build, r0=0, r1=0xFFFFFFFF, r2=0x48000000, address=0x40008000, mode="svc",
                  irq="masked", fiq="masked", device_tree="yes")


@scenario("boot_virt_qemu_loader_raw_kernel")
def _(build, work):
    run = run_qemu("virt", "cortex-a15", "1024", [], work, kernel=build.image("test-kernel-raw").path)
    expect_report(run, build, r0=0, r1=0xFFFFFFFF, r2=0x48000000, address=0x40008000, mode="svc")


@scenario("boot_virt_hyp_qemu_loader")
def _(build, work):
    run = run_qemu("virt,virtualization=on", "cortex-a15", "1024", [], work, kernel=build.image().path)
    expect_report(run, build, r0=0, r1=0xFFFFFFFF, r2=0x48000000, address=0x40008000, mode="hyp",
                  hyp_mmu="off", hyp_dcache="off")


def standin_boot(build, work, image, image_at, machine="virt", cpu="cortex-a15", memory="1024",
                 tree=None, extra=(), gdb_commands=None, standin_at=STANDIN_AT, tree_at=TREE_AT, **entry):
    devices = loader(standin_file(build, work, image_at, **entry), standin_at)
    devices += ["-device", "loader,addr=0x%x,cpu-num=0" % standin_at]
    devices += loader(image.path, image_at)
    if tree:
        devices += loader(tree, tree_at)
    devices += list(extra)
    return run_qemu(machine, cpu, memory, devices, work, gdb_commands=gdb_commands)


@scenario("standin_entry_at_0")
def _(build, work):
    run = standin_boot(build, work, build.image(), 0x41000000, offset=0, r1=0xA5E, r2=0)
    expect_report(run, build, r0=0, r1=0xA5E, r2=0, address=0x40008000, mode="svc", device_tree="no")


@scenario("standin_entry_at_0x20")
def _(build, work):
    run = standin_boot(build, work, build.image(), 0x41000000, offset=0x20, r1=0xA5E, r2=0)
    expect_report(run, build, r0=0, r1=0xA5E, r2=0, address=0x40008000, mode="svc", device_tree="no")


def mode_scenario(mode):
    @scenario("standin_entry_in_%s_mode" % mode)
    def _(build, work):
        run = standin_boot(build, work, build.image(), 0x41000000, mode=mode, r1=0x1234, r2=0x5678,
                           serve_requests=(mode == "usr"))
        expect_report(run, build, r1=0x1234, r2=0x5678, address=0x40008000, mode="svc", irq="masked",
                      fiq="masked")


for m in ("usr", "svc", "sys", "fiq", "irq", "abt", "und"):
    mode_scenario(m)


@scenario("standin_registers_and_tree_passed_through")
def _(build, work):
    tree = device_tree(work, [(VIRT_RAM, 0x40000000)])
    run = standin_boot(build, work, build.image(), 0x41000000, tree=tree, r1=0xCAFEF00D, r2=TREE_AT)
    expect_report(run, build, r0=0, r1=0xCAFEF00D, r2=TREE_AT, device_tree="yes", address=0x40008000)


@scenario("standin_no_device_tree")
def _(build, work):
    # r2 points at ordinary RAM: not a tree, so the start of RAM is the guess.
    run = standin_boot(build, work, build.image(), 0x4A000000, r2=0x43000000)
    expect_report(run, build, r2=0x43000000, device_tree="no", address=0x48008000)


@scenario("standin_ram_start_from_tree")
def _(build, work):
    tree = device_tree(work, [(VIRT_RAM, 0x40000000)], usable=(0x44100000, 0x1000000))
    run = standin_boot(build, work, build.image(), 0x41000000, tree=tree, r2=TREE_AT)
    expect_report(run, build, address=0x44208000)  # usable start rounded up to 2 MiB


def boundary_scenario(name, image_name, ram_start, load_of, relocates):
    """Loads the image where the overlap test is at a boundary, and checks
    from inside the boot whether the image moved itself and whether the global
    pointers then carry the displacement exactly once."""
    @scenario(name)
    def _(build, work):
        image = build.image(image_name)
        load = load_of(image)
        plan = boot_plan(image, load, ram_start)
        expect(plan["relocates"] == relocates, "the layout does not give the boundary this scenario needs")
        tree = device_tree(work, [(VIRT_RAM, 0x40000000)], usable=(ram_start, 0x8000000))
        unpack = image.sym("unpack_kernel_payload")
        got_at = image.sym("global_offset_table")
        n = len(image.got())
        in_place, moved = load + unpack, plan["running_load"] + unpack
        watch = [in_place] if not relocates else [moved, in_place]
        cmds = stop_and_dump(watch, [(plan["running_load"] + got_at, n)])
        run = standin_boot(build, work, image, load, tree=tree, r2=TREE_AT, gdb_commands=cmds)
        pc = stopped_pc(run.gdb)
        expect(pc == (moved if relocates else in_place),
               "unpacking ran at 0x%x; expected %s" % (pc, "a copy at 0x%x" % moved if relocates else "in place"))
        got = parse_dumps(run.gdb).get(plan["running_load"] + got_at, [])
        displacement = plan["running_load"]
        expect(got == [(v + displacement) & 0xFFFFFFFF for v in image.got()],
               "global pointers of the running image: %s, expected the linked ones + 0x%x"
               % ([hex(v) for v in got], displacement))
        expect_report(run, build, address=plan["kernel"], r2=TREE_AT)


RAM_B = 0x44000000
boundary_scenario("standin_kernel_at_stack_top_plus_0x14000", "test-kernel", RAM_B,
                  lambda im: RAM_B + KERNEL_OFFSET - ARENA_SIZE - SECTION_MAP_SIZE - im.sym("stack_top"), False)
boundary_scenario("standin_kernel_8_below_stack_top_plus_0x14000", "test-kernel", RAM_B,
                  lambda im: RAM_B + KERNEL_OFFSET - ARENA_SIZE - SECTION_MAP_SIZE - im.sym("stack_top") + 8, True)
boundary_scenario("standin_kernel_ends_at_fixup", "test-kernel-raw", RAM_B,
                  lambda im: RAM_B + KERNEL_OFFSET + im.unpacked_size() - im.sym("fixup_and_zero"), False)
# The same place, with a kernel one byte longer: it now reaches past fix-up.
boundary_scenario("standin_kernel_ends_one_past_fixup", "test-kernel-plus1", RAM_B,
                  lambda im: RAM_B + KERNEL_OFFSET + im.unpacked_size() - 1 - im.sym("fixup_and_zero"), True)
# The usual case: the image loaded at the start of RAM, where the kernel goes.
boundary_scenario("standin_self_relocation", "test-kernel", RAM_B, lambda im: RAM_B, True)


@scenario("standin_hyp_relocation")
def _(build, work):
    # Reset in HYP mode: the stand-in enters as it is. Before the first block
    # is copied the HYP vectors already point at the stub's vectors in the copy.
    image = build.image()
    load = RAM_B
    plan = boot_plan(image, load, RAM_B)
    expect(plan["relocates"], "layout does not make the image move")
    tree = device_tree(work, [(VIRT_RAM, 0x40000000)], usable=(RAM_B, 0x8000000))
    cmds = ["hbreak *0x%x" % (load + image.sym("copy_blocks")), "continue",
            'printf "STOP pc %x\\n", $pc', 'printf "HVBAR %x\\n", $VBAR_EL2', "delete", "continue"]
    run = standin_boot(build, work, image, load, machine="virt,virtualization=on", tree=tree, r1=7, r2=TREE_AT,
                       gdb_commands=cmds)
    stopped_pc(run.gdb)
    hvbar = re.search(r"HVBAR ([0-9a-f]+)", run.gdb)
    want = plan["running_load"] + image.sym("hyp_trap_vectors")
    expect(hvbar and int(hvbar.group(1), 16) == want,
           "HYP vector base %s before the copy, expected 0x%x" % (hvbar and hvbar.group(1), want))
    expect_report(run, build, r1=7, r2=TREE_AT, address=plan["kernel"], mode="hyp", hyp_mmu="off")


@scenario("standin_load_displacement_zero")
def _(build, work):
    # RAM at 0 on the bare machine: the image runs where it was linked.
    image = build.image()
    tree = device_tree(work, [(0, 0x20000000)], usable=(0x1000000, 0x1000000))
    plan = boot_plan(image, 0, 0x1000000)
    expect(not plan["relocates"], "layout does not give an unmoved image at 0")
    got_at = image.sym("global_offset_table")
    cmds = stop_and_dump([image.sym("unpack_kernel_payload")], [(got_at, len(image.got()))])
    tree_at = 0x2000000
    run = standin_boot(build, work, image, 0, machine="none", tree=tree, gdb_commands=cmds, standin_at=0x100000,
                       tree_at=tree_at, r2=tree_at)
    stopped_pc(run.gdb)
    got = parse_dumps(run.gdb).get(got_at, [])
    expect(got == image.got(), "global pointers changed with displacement 0: %s" % [hex(v) for v in got])
    expect_report(run, build, address=0x1008000)


@scenario("standin_zero_data_cleared")
def _(build, work):
    # Everything above the file (zero data, stack, arena) starts as garbage.
    image = build.image()
    load = 0x41000000
    start = load + image.sym("zero_data_start")
    end = load + image.sym("zero_data_end")
    garbage = os.path.join(work, "garbage.bin")
    with open(garbage, "wb") as f:
        f.write(b"\xAA" * (load + image.sym("stack_top") + ARENA_SIZE - start))
    cmds = stop_and_dump([load + image.sym("unpack_kernel_payload")], [(start, (end - start) // 4 + 16)])
    run = standin_boot(build, work, image, load, extra=loader(garbage, start), gdb_commands=cmds)
    stopped_pc(run.gdb)
    words = parse_dumps(run.gdb).get(start, [])
    n = (end - start) // 4
    expect(len(words) == n + 16 and not any(words[:n]), "zero data not cleared: %s" % [hex(w) for w in words[:n] if w])
    beyond = words[n + 3:]  # the zeroing may pass the end by at most 12 bytes
    expect(all(w == 0xAAAAAAAA for w in beyond), "zeroing wrote more than 12 bytes past the end")
    expect_report(run, build, address=0x40008000)


def fatal_scenario(name, corrupt, message):
    @scenario(name)
    def _(build, work):
        image = build.image()
        blob = bytearray(image.data)
        corrupt(blob, image)
        path = os.path.join(work, "corrupt.img")
        with open(path, "wb") as f:
            f.write(blob)
        load = 0x40010000
        cmds = ["hbreak *0x%x" % (load + image.sym("halt_spin")), "hbreak *0x40008000", "continue",
                'printf "STOP pc %x\\n", $pc', "x/s $r0", "kill"]
        run = run_qemu("virt", "cortex-a15", "1024", [], work, gdb_commands=cmds, kernel=path)
        pc = stopped_pc(run.gdb)
        expect(pc == load + image.sym("halt_spin"), "the corrupt payload reached 0x%x, not the halt" % pc)
        expect('"%s"' % message in run.gdb, "the halt holds another message:\n" + run.gdb)
        expect("verdict" not in run.report, "the kernel ran")


def flip_middle(blob, image):
    start, end = image.sym("kernel_payload_start"), image.sym("payload_size_trailer")
    blob[(start + end) // 2] ^= 0x40


def break_magic(blob, image):
    blob[image.sym("kernel_payload_start")] ^= 0xFF


fatal_scenario("fatal_corrupt_payload_halts", flip_middle, "XZ-compressed data is corrupt")
fatal_scenario("fatal_bad_magic_halts", break_magic, "Input is not in the XZ format (wrong magic bytes)")


@scenario("boot_versatilepb_armv5te", arch="armv5te")
def _(build, work):
    # RAM at 0, the image at 0x10000, boot tags (not a tree) in r2.
    run = run_qemu("versatilepb", "arm926", "128", [], work, kernel=build.image().path)
    expect_report(run, build, r0=0, r1=0x183, r2=0x100, address=0x8000, mode="svc", device_tree="no")


@scenario("boot_none_sa1100_armv4", arch="armv4")
def _(build, work):
    run = standin_boot(build, work, build.image(), 0x200000, machine="none", cpu="sa1100", memory="16",
                       standin_at=0x100000, r1=0x4, r2=0)
    expect_report(run, build, r0=0, r1=0x4, r2=0, address=0x8000, mode="svc")


# ---------------------------------------------------------------- main

def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default="build")
    p.add_argument("--list", action="store_true")
    p.add_argument("name", nargs="?")
    a = p.parse_args()
    if a.list or not a.name:
        for name, (_, arch) in SCENARIOS.items():
            print(name, arch)
        return 0
    if a.name not in SCENARIOS:
        print("no scenario %s" % a.name, file=sys.stderr)
        return 2
    f, arch = SCENARIOS[a.name]
    work = tempfile.mkdtemp(prefix="boot-")
    try:
        f(Build(a.build, arch), work)
    except ScenarioFailed as e:
        print("FAIL %s: %s" % (a.name, e))
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok   %s" % a.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
