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

KEEP_WORK=1 keeps a scenario's work directory (its logs, trees and gdb
commands) and prints where it is.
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

import cache_operations
import cache_trace
import qemu_watch

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "fixtures"))
import unsound_trees  # noqa: E402
QEMU = "qemu-system-arm"
GDB = "gdb-multiarch"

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
SVC_MASKED_MASK, SVC_ALL_MASKED = 0x1DF, 0x1D3   # mode, A, I, F bits: supervisor mode, all three masked
PSR_A = 0x100
SVC_MODE_CONTROL = 0xD3   # the low byte the line's switch to supervisor mode writes
# The program status bits that say how the CPU runs: mode, state, the three
# masks, endianness, if-then state; not the condition flags, Q and GE, which
# ordinary code changes.
PSR_CONTROL = 0x07F0FFFF


class ScenarioFailed(Exception):
    pass


# ---------------------------------------------------------------- build products

class Build:
    def __init__(self, build_dir, arch):
        self.root = build_dir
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
        self.symbols, self.sizes = {}, {}
        nm = subprocess.run(["llvm-nm-14", "-S", path + ".elf"], stdout=subprocess.PIPE, text=True,
                            check=True).stdout
        for line in nm.splitlines():
            parts = line.split()
            if len(parts) in (3, 4):
                self.symbols[parts[-1]] = int(parts[0], 16)
                self.sizes[parts[-1]] = int(parts[1], 16) if len(parts) == 4 else 0

    def sym(self, name):
        return self.symbols[name]

    def size(self, name):
        return self.sizes[name]

    def unpacked_size(self):
        at = self.sym("payload_size_trailer")
        return struct.unpack_from("<I", self.data, at)[0]

    def words(self, start, end):
        """The linked words from link address start to end (exclusive)."""
        return list(struct.unpack_from("<%dI" % ((end - start) // 4), self.data, start))

    def got(self):
        """The global offset table's entries as linked."""
        return self.words(self.sym("global_offset_table"), self.sym("global_offset_table_end"))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def read_text(path):
    return read(path).decode(errors="replace") if os.path.exists(path) else ""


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


# The stand-in's parameter block, word by word after its "QLDR" tag.
STANDIN_FIELDS = ["image", "offset", "mode", "r1", "r2", "flags", "requests", "sctlr_clear", "sctlr_set",
                  "fill_at", "fill_bytes", "r0", "tables", "guard_point", "guard_restore", "ram_start",
                  "ram_result", "ttbcr", "hsctlr_set"]
FLAG_UNMASK, FLAG_SERVE, FLAG_DIRTY_HYP, FLAG_HANDOFF, FLAG_MMU_ON = 1, 2, 4, 8, 16
FILL_PATTERN = 0xFEEDFACE


def standin_file(build, work, image_at, offset=0, mode="svc", r1=0, r2=0, unmask=True, serve_requests=False,
                 dirty_hyp=False, sctlr_clear=0, sctlr_set=0, ttbcr=0, hsctlr_set=0, aborts_masked=True, fill=(0, 0),
                 handoff=None):
    """A copy of the stand-in with its parameters filled in. Outside HYP
    mode, aborts_masked gives the asynchronous-abort mask at the entry (a
    reset masks them); hsctlr_set, the HYP control bits set at the entry
    when QEMU resets into HYP mode. handoff, when given, makes it call
    uefi_handoff_entry (at offset) with r0 = kernel, r1, r2: a dict with
    kernel, mmu_on, tables and optionally guard, the image offsets of the
    stack guard's two routines and the RAM-start search."""
    flags = ((FLAG_UNMASK if unmask else 0) | (FLAG_SERVE if serve_requests else 0)
             | (FLAG_DIRTY_HYP if dirty_hyp else 0))
    params = dict(image=image_at, offset=offset, mode=MODES[mode] | (PSR_A if aborts_masked else 0), r1=r1, r2=r2,
                  sctlr_clear=sctlr_clear, sctlr_set=sctlr_set, ttbcr=ttbcr, hsctlr_set=hsctlr_set, fill_at=fill[0],
                  fill_bytes=fill[1])
    if handoff:
        flags |= FLAG_HANDOFF | (FLAG_MMU_ON if handoff.get("mmu_on") else 0)
        params.update(r0=handoff["kernel"], tables=handoff.get("tables", 0))
        if handoff.get("guard"):
            params.update(zip(["guard_point", "guard_restore", "ram_start"], handoff["guard"]))
    params["flags"] = flags
    blob = bytearray(build.standin)
    at = blob.index(b"QLDR") + 4
    struct.pack_into("<%dI" % len(STANDIN_FIELDS), blob, at, *[params.get(f, 0) for f in STANDIN_FIELDS])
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


def run_qemu(machine, cpu, memory, devices, work, gdb_commands=None, kernel=None, serial="null"):
    log = os.path.join(work, "semihosting.txt")
    args = [QEMU, "-M", machine, "-cpu", cpu, "-m", memory, "-display", "none", "-monitor", "none",
            "-serial", serial, "-parallel", "none", "-nic", "none", "-no-reboot",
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
    # Both write to files, so that nothing waits on a full pipe while QEMU is watched.
    qemu_log, gdb_log = os.path.join(work, "qemu.txt"), os.path.join(work, "gdb.txt")
    with open(qemu_log, "wb") as out:
        qemu = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, env=env)
    gdb = None
    try:
        if gdb_commands is not None:
            script = os.path.join(work, "commands.gdb")
            with open(script, "w") as f:
                f.write("set pagination off\nset confirm off\n")
                f.write("target remote 127.0.0.1:%d\n" % port)
                f.write("\n".join(gdb_commands) + "\n")
            with open(gdb_log, "wb") as out:
                gdb = subprocess.Popen([GDB, "-q", "-batch", "-nx", "-x", script], stdout=out,
                                       stderr=subprocess.STDOUT)
            qemu_watch.wait_until(qemu, lambda: gdb.poll() is not None)
        qemu_watch.wait_until(qemu, lambda: qemu.poll() is not None)
    except qemu_watch.Hung as hung:
        raise ScenarioFailed("%s\n%s" % (hung, read_text(gdb_log) if gdb else ""))
    finally:
        qemu_watch.end(gdb, qemu)
    gdb_output = read_text(gdb_log) if gdb else ""
    out = read(qemu_log)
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


def cp15(name):
    """A gdb expression for a system register as the running code sees it.
    On the bare machine, cores with the security extensions run in the Secure
    state, whose copy of a banked register gdb calls NAME_S; NAME is then the
    Non-secure copy, which nothing here writes. Reads 0 where neither exists."""
    return "($_isvoid($%s_S) ? ($_isvoid($%s) ? 0 : $%s) : $%s_S)" % (name, name, name, name)


def gdb_stop_lines(output):
    return [l for l in output.splitlines() if l.startswith("STOP ")]


def stop_and_dump(addresses, dumps):
    """gdb commands: stop at the first of addresses, print the pc and the
    words of each (address, count) dump, then let the boot finish."""
    return ["hbreak *0x%x" % a for a in addresses] + ["continue"] + report_stop(dumps)


def report_stop(dumps):
    """gdb commands: print the pc and the dumps where the CPU stopped, then
    let the boot finish."""
    cmds = ['printf "STOP pc %x\\n", $pc']
    for addr, count in dumps:
        cmds.append('printf "DUMP 0x%x\\n"' % addr)
        cmds.append("x/%dwx 0x%x" % (count, addr))
    return cmds + ["delete", "continue"]


def stop_and_dump_once_moved(jump, entry, before, after, dumps):
    """stop_and_dump for an image that moves itself to a copy overlapping
    the place it ran from: until the jump at jump takes the CPU to the
    copy's entry, only the addresses before are watched, so that code of the
    first image lying where the copy's after addresses will be cannot stop
    the boot before the move; from the copy's entry on, those of after."""
    cmds = ["hbreak *0x%x" % a for a in [jump] + before]
    cmds += ["continue", "if $pc == 0x%x" % jump, "  delete", "  stepi", "  if $pc == 0x%x" % entry]
    cmds += ["    hbreak *0x%x" % a for a in after]
    cmds += ["    continue", "  end", "end"]
    return cmds + report_stop(dumps)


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


def gdb_trace(points, watch_reads=()):
    """gdb commands: at each (address, tag, expressions) print "TRACE tag"
    and the expressions' values, every time it is reached, and go on; a read
    of the word at any (address, tag) in watch_reads prints "TRACE tag pc".
    The boot runs to its end."""
    cmds = []
    for addr, tag, exprs in points:
        cmds += ["hbreak *0x%x" % addr, "commands", "silent",
                 'printf "TRACE %s%s\\n"%s' % (tag, " %x" * len(exprs), "".join(", " + e for e in exprs)),
                 "continue", "end"]
    for addr, tag in watch_reads:
        cmds += ["rwatch *(unsigned int *)0x%x" % addr, "commands", "silent",
                 'printf "TRACE %s %%x\\n", $pc' % tag, "continue", "end"]
    return cmds + ["continue"]


def traces(output, tag=None):
    """[(tag, [values])] of the TRACE lines, in the order they were printed."""
    found = []
    for line in output.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0] == "TRACE" and (tag is None or parts[1] == tag):
            found.append((parts[1], [int(v, 16) for v in parts[2:]]))
    return found


def instruction_in(image, word, start, end):
    """Link address of the first instruction word in [start, end)."""
    found = [at for at in range(image.sym(start), image.sym(end), 4)
             if struct.unpack_from("<I", image.data, at)[0] == word]
    expect(found, "no instruction %#010x between %s and %s" % (word, start, end))
    return found[0]


def calls_to(image, routine, start, end):
    """Link addresses just after each BL (of any condition) to routine in
    [start, end): where the calls return to."""
    target = image.sym(routine)
    found = []
    for at in range(image.sym(start), image.sym(end), 4):
        w = struct.unpack_from("<I", image.data, at)[0]
        if (w >> 24) & 0xF == 0xB and w >> 28 != 0xF:
            offset = w & 0xFFFFFF
            offset -= (1 << 24) if offset & 0x800000 else 0
            if at + 8 + 4 * offset == target:
                found.append(at + 4)
    return found


# ---------------------------------------------------------------- scenarios

def scenario_table():
    """A table {name: (function, arch)} for main, and the decorator that
    fills it; also for the scripts that import this one."""
    table = {}

    def scenario(name, arch="armv7-a"):
        def register(f):
            table[name] = (f, arch)
            return f
        return register
    return table, scenario


SCENARIOS, scenario = scenario_table()


@scenario("boot_virt_qemu_loader")
def _(build, work):
    run = run_qemu("virt", "cortex-a15", "1024", [], work, kernel=build.image().path)
    expect_report(run, build, r0=0, r1=0xFFFFFFFF, r2=0x48000000, address=0x40008000, mode="svc",
                  irq="masked", fiq="masked", device_tree="yes")


@scenario("boot_virt_qemu_loader_raw_kernel")
def _(build, work):
    run = run_qemu("virt", "cortex-a15", "1024", [], work, kernel=build.image("test-kernel-raw").path)
    expect_report(run, build, r0=0, r1=0xFFFFFFFF, r2=0x48000000, address=0x40008000, mode="svc")


def elf_kernel(path, segments, entry):
    """A 32-bit ARM ELF file of (paddr, vaddr, bytes, memsz) load segments,
    in the order given, without section headers."""
    header_size, segment_header_size = 52, 32
    at = -(-(header_size + segment_header_size * len(segments)) // 0x1000) * 0x1000
    headers, contents = b"", b""
    for paddr, vaddr, data, memsz in segments:
        headers += struct.pack("<8I", 1, at + len(contents), vaddr, paddr, len(data), memsz, 7, 4)
        contents += data
    ident = b"\x7fELF\x01\x01\x01" + bytes(9)
    elf = ident + struct.pack("<HHIIIIIHHHHHH", 2, 40, 1, entry, header_size, 0, 0x5000000, header_size,
                              segment_header_size, len(segments), 40, 0, 0) + headers
    with open(path, "wb") as f:
        f.write(elf.ljust(at, b"\0") + contents)


def made_image(build, work, kernel=None):
    """A kernel (the test kernel's ELF file by default) in an image that
    tools/make-image builds as a user would: given the build tree and the
    architecture, and left to choose the core, the device-tree library and
    the payload builder itself."""
    path = os.path.join(work, "made.img")
    kernel = kernel or os.path.join(build.dir, "test_kernel.elf")
    subprocess.run([os.path.join(SOURCE_DIR, "tools", "make-image"), "--quiet", "--build", build.root,
                    "--arch", build.arch, "--kernel", kernel, "--out", path], check=True)
    return Image(path)


@scenario("boot_virt_elf_kernel_of_segments_with_a_gap_unpacked_as_placed")
def _(build, work):
    # The test kernel linked high (vaddr above paddr) and a second segment,
    # listed first, 64 KiB past its end with zero data of its own that only
    # its memory size tells: the kernel address must hold the bytes as an ELF
    # loader places them, gap zeroed, and the image must record the zero data.
    base = 0xC0000000
    data = bytes(range(256)) * 16
    second = (len(build.kernel) + 0x1FFFF) & ~0xFFFF
    elf = os.path.join(work, "kernel.elf")
    elf_kernel(elf, [(second, base + second, data, len(data) + 0x3000),
                     (0, base, build.kernel, len(build.kernel))], base)
    path = made_image(build, work, elf).path
    table = struct.unpack_from("<I", read(path), 0x38)[0]
    zero_data = struct.unpack_from("<I", read(path), table + 12)[0]
    expect(zero_data == 0x3000, "the extension table gives 0x%x bytes of zero data, not 0x3000" % zero_data)
    placed = build.kernel.ljust(second, b"\0") + data
    seen = os.path.join(work, "placed.bin")
    cmds = ["hbreak *0x40008000", "continue",
            "dump binary memory %s 0x40008000 0x%x" % (seen, 0x40008000 + len(placed)), "delete", "continue"]
    run = run_qemu("virt", "cortex-a15", "1024", [], work, gdb_commands=cmds, kernel=path)
    expect(os.path.exists(seen) and read(seen) == placed,
           "the kernel's memory at entry differs from the segments as placed:\n" + run.gdb)
    expect_report(run, build, r0=0, r1=0xFFFFFFFF, address=0x40008000, mode="svc")


@scenario("boot_virt_hyp_qemu_loader")
def _(build, work):
    image = build.image()
    run = run_qemu("virt,virtualization=on", "cortex-a15", "1024", [], work, kernel=image.path)
    vectors = boot_plan(image, 0x40010000, VIRT_RAM)["running_load"] + image.sym("kernel_entry_vectors")
    expect_report(run, build, r0=0, r1=0xFFFFFFFF, r2=0x48000000, address=0x40008000, mode="hyp",
                  hyp_mmu="off", hyp_dcache="off", hsctlr=0, hvbar=vectors)


def standin_boot(build, work, image, image_at, machine="virt", cpu="cortex-a15", memory="1024",
                 tree=None, extra=(), gdb_commands=None, standin_at=STANDIN_AT, tree_at=TREE_AT, trace=None,
                 **entry):
    """trace, when given, lists the addresses the image runs from (where it
    was loaded, and where it moves itself): the cache operations executed
    there are checked against their routines' expected operations, and
    run.cache lists them."""
    devices = loader(standin_file(build, work, image_at, **entry), standin_at)
    devices += ["-device", "loader,addr=0x%x,cpu-num=0" % standin_at]
    devices += loader(image.path, image_at)
    if tree:
        devices += loader(tree, tree_at)
    devices += list(extra)
    log = os.path.join(work, "cache_trace.log")
    if trace:
        devices += cache_operations.trace_for(image, trace, log)
    run = run_qemu(machine, cpu, memory, devices, work, gdb_commands=gdb_commands)
    if trace:
        run.cache = cache_operations.cache_work(image, trace, log)
        bad = [c for c in run.cache if c.problems]
        expect(not bad, "cache operations differ from their routines':\n" + "\n".join(
            "%r, entered with r0 %#x, r1 %#x, r4 %#x:\n  %s" % (c, c.entry.r[0], c.entry.r[1], c.entry.r[4],
                                                               "\n  ".join(c.problems)) for c in bad))
    return run


def expect_cache_work(run, wanted):
    """The operations the trace saw, in order: (operation, routine the row
    chose, caches_deferred)."""
    got = [(c.name, c.routine, c.deferred) for c in run.cache]
    expect(got == wanted, "cache operations %s, expected %s" % (got, wanted))


@scenario("standin_entry_at_0")
def _(build, work):
    run = standin_boot(build, work, build.image(), 0x41000000, offset=0, r1=0xA5E, r2=0)
    expect_report(run, build, r0=0, r1=0xA5E, r2=0, address=0x40008000, mode="svc", device_tree="no")


@scenario("standin_entry_at_0x20")
def _(build, work):
    run = standin_boot(build, work, build.image(), 0x41000000, offset=0x20, r1=0xA5E, r2=0)
    expect_report(run, build, r0=0, r1=0xA5E, r2=0, address=0x40008000, mode="svc", device_tree="no")


def expect_line_status(run, entry_cpsr):
    """boot_mode_record, the status at the entry, whole in the kernel's SPSR;
    the kernel's CPSR as the switch to supervisor mode left it: mode and IRQ
    and FIQ masks from its control byte, every other control bit (the
    asynchronous-abort mask among them) as at the entry."""
    spsr, cpsr = int(run.report["spsr"], 16), int(run.report["cpsr"], 16)
    expect(spsr == entry_cpsr, "boot_mode_record %#x, the CPSR at the entry %#x" % (spsr, entry_cpsr))
    want = (entry_cpsr & ~0xFF | SVC_MODE_CONTROL) & PSR_CONTROL
    expect(cpsr & PSR_CONTROL == want, "CPSR %#x at the kernel, expected control bits %#x (%#x at the entry)"
           % (cpsr, want, entry_cpsr))


def mode_scenario(mode, aborts_masked):
    @scenario("standin_entry_in_%s_mode" % mode)
    def _(build, work):
        load = 0x41000000
        run = standin_boot(build, work, build.image(), load, mode=mode, r1=0x1234, r2=0x5678,
                           serve_requests=(mode == "usr"), aborts_masked=aborts_masked,
                           gdb_commands=gdb_trace([(load, "entry", ["$cpsr"])]))
        expect_report(run, build, r1=0x1234, r2=0x5678, address=0x40008000, mode="svc", irq="masked",
                      fiq="masked")
        entry = traces(run.gdb, "entry")
        expect(entry and bool(entry[0][1][0] & PSR_A) == aborts_masked,
               "the image was not entered with the asynchronous-abort mask %s:\n%s"
               % ("set" if aborts_masked else "clear", run.gdb))
        expect_line_status(run, entry[0][1][0])


# Both settings of the asynchronous-abort mask, which the switch keeps.
for m, masked in (("usr", True), ("svc", False), ("sys", True), ("fiq", False), ("irq", True), ("abt", False),
                  ("und", True)):
    mode_scenario(m, masked)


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


def loader_tree_scenario(name, edit, kernel):
    """A tree in r2 whose declared bank of 128 MiB from the start of RAM ends
    below the guess, with a usable range inside it, edited by edit. The
    kernel lands at the range's start when the search reads the tree, 0x8000
    above the guess when the tree is not used, and at the bank's start when
    the range is lost; the test kernel must read the tree to its end too."""
    @scenario(name)
    def _(build, work):
        path = device_tree(work, [(VIRT_RAM, 0x8000000)], usable=(0x44100000, 0x1000000))
        with open(path, "rb") as f:
            tree = edit(f.read())
        with open(path, "wb") as f:
            f.write(tree)
        run = standin_boot(build, work, build.image(), 0x49000000, tree=path, r2=TREE_AT)
        expect_report(run, build, address=kernel, r2=TREE_AT, device_tree="yes", uefi="no")


LOADER_GUESS_KERNEL = 0x48008000
loader_tree_scenario("standin_loader_tree_intact_gives_the_usable_range", lambda t: t, 0x44208000)
# The library would walk this property's tag for ever.
loader_tree_scenario("standin_loader_tree_with_a_length_fffffff4_gives_the_guess",
                     lambda t: unsound_trees.with_property_length(t, "first", 0xFFFFFFF4), LOADER_GUESS_KERNEL)
# The library returns this length as -4, which must not be read as a huge one.
loader_tree_scenario("standin_loader_tree_with_a_reg_of_length_fffffffc_gives_the_guess",
                     lambda t: unsound_trees.with_property_length(t, "reg", 0xFFFFFFFC), LOADER_GUESS_KERNEL)


def got_dump(image, running_load):
    """The (address, count) dump of the running image's global offset table
    and the word on either side of it."""
    return running_load + image.sym("global_offset_table") - 4, len(image.got()) + 2


def expect_got_fixed_up(run, image, running_load):
    """The table of the image running at running_load carries the load
    displacement exactly once, and its two neighbours keep their linked
    values, which a fix-up that starts a word early or stops a word late
    changes. Before the table lies the zero padding that ends .text; after it
    .data goes on with the UEFI boot stub's variables, which nothing on the
    boot-loader road writes. A neighbour in the zero data would prove
    nothing: its clearing after the fix-up would hide a stray write."""
    start, end = image.sym("global_offset_table"), image.sym("global_offset_table_end")
    expect(end + 4 <= image.sym("image_file_end"),
           "the word after the global offset table is not the file's: a stray write there would be cleared")
    at, count = got_dump(image, running_load)
    words = parse_dumps(run.gdb).get(at, [])
    expect(len(words) == count, "no dump of the global offset table at 0x%x:\n%s" % (at, run.gdb))
    before, after = image.words(start - 4, start)[0], image.words(end, end + 4)[0]
    expect(words[0] == before, "the word before the global offset table, at 0x%x, holds 0x%x, linked 0x%x: "
           "the fix-up began a word early" % (at, words[0], before))
    expect(words[-1] == after, "the word after the global offset table, at 0x%x, holds 0x%x, linked 0x%x: "
           "the fix-up ran a word past the table's end" % (at + 4 * (count - 1), words[-1], after))
    expect(words[1:-1] == [(v + running_load) & 0xFFFFFFFF for v in image.got()],
           "global pointers of the running image: %s, expected the linked ones + 0x%x"
           % ([hex(v) for v in words[1:-1]], running_load))


def boundary_scenario(name, image_name, ram_start, load_of, relocates):
    """Loads the image where the overlap test is at a boundary, and checks
    from inside the boot whether the image moved itself and whether the global
    pointers then carry the displacement exactly once, their neighbours none."""
    @scenario(name)
    def _(build, work):
        image = build.image(image_name)
        load = load_of(image)
        plan = boot_plan(image, load, ram_start)
        expect(plan["relocates"] == relocates, "the layout does not give the boundary this scenario needs")
        tree = device_tree(work, [(VIRT_RAM, 0x40000000)], usable=(ram_start, 0x8000000))
        unpack = image.sym("unpack_kernel_payload")
        in_place, moved = load + unpack, plan["running_load"] + unpack
        dumps = [got_dump(image, plan["running_load"])]
        if relocates:
            # The copy overlaps the image it came from, whose RAM-start search
            # may run where the copy's unpack step will lie.
            jump = load + instruction_in(image, MOV_PC_R0, "relocate_above_kernel", "fixup_and_zero")
            cmds = stop_and_dump_once_moved(jump, plan["running_load"] + image.sym("relocation_reentry"),
                                            [in_place], [moved, in_place], dumps)
        else:
            cmds = stop_and_dump([in_place], dumps)
        run = standin_boot(build, work, image, load, tree=tree, r2=TREE_AT, gdb_commands=cmds)
        pc = stopped_pc(run.gdb)
        expect(pc == (moved if relocates else in_place),
               "unpacking ran at 0x%x; expected %s" % (pc, "a copy at 0x%x" % moved if relocates else "in place"))
        expect_got_fixed_up(run, image, plan["running_load"])
        expect_report(run, build, address=plan["kernel"], r2=TREE_AT)


RAM_B = 0x44000000
MOV_PC_R0 = 0xE1A0F000     # mov pc, r0: the jump into the moved copy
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
            'printf "STOP pc %x\\n", $pc', 'printf "HVBAR %x\\n", $VBAR_EL2', 'printf "CPSR %x\\n", $cpsr',
            "delete", "continue"]
    run = standin_boot(build, work, image, load, machine="virt,virtualization=on", tree=tree, r1=7, r2=TREE_AT,
                       gdb_commands=cmds)
    stopped_pc(run.gdb)
    hvbar = re.search(r"HVBAR ([0-9a-f]+)", run.gdb)
    want = plan["running_load"] + image.sym("hyp_trap_vectors")
    expect(hvbar and int(hvbar.group(1), 16) == want,
           "HYP vector base %s before the copy, expected 0x%x" % (hvbar and hvbar.group(1), want))
    cpsr = re.search(r"CPSR ([0-9a-f]+)", run.gdb)
    expect(cpsr and int(cpsr.group(1), 16) & SVC_MASKED_MASK == SVC_ALL_MASKED,
           "CPSR %s in the line: expected supervisor mode, IRQ, FIQ and asynchronous aborts masked"
           % (cpsr and cpsr.group(1)))
    expect_report(run, build, r1=7, r2=TREE_AT, address=plan["kernel"], mode="hyp", hyp_mmu="off")
    vectors = plan["running_load"] + image.sym("kernel_entry_vectors")
    expect(int(run.report["hvbar"], 16) == vectors,
           "HVBAR %s at the kernel, expected the copy's kernel_entry_vectors at 0x%x" % (run.report["hvbar"], vectors))


@scenario("standin_load_displacement_zero")
def _(build, work):
    # RAM at 0 on the bare machine: the image runs where it was linked.
    image = build.image()
    tree = device_tree(work, [(0, 0x20000000)], usable=(0x1000000, 0x1000000))
    plan = boot_plan(image, 0, 0x1000000)
    expect(not plan["relocates"], "layout does not give an unmoved image at 0")
    cmds = stop_and_dump([image.sym("unpack_kernel_payload")], [got_dump(image, 0)])
    tree_at = 0x2000000
    run = standin_boot(build, work, image, 0, machine="none", tree=tree, gdb_commands=cmds, standin_at=0x100000,
                       tree_at=tree_at, r2=tree_at)
    stopped_pc(run.gdb)
    expect_got_fixed_up(run, image, 0)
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


@scenario("make_image_armv7_a_boots_on_cortex_a15_with_a_device_tree")
def _(build, work):
    run = run_qemu("virt", "cortex-a15", "1024", [], work, kernel=made_image(build, work).path)
    expect_report(run, build, r0=0, r1=0xFFFFFFFF, r2=0x48000000, address=0x40008000, mode="svc",
                  device_tree="yes")


@scenario("make_image_armv5te_boots_on_arm926_with_a_device_tree", arch="armv5te")
def _(build, work):
    tree = device_tree(work, [(0, 128 << 20)])
    run = standin_boot(build, work, made_image(build, work), NONE_IMAGE_AT, machine="none", cpu="arm926",
                       memory="128", tree=tree, tree_at=NONE_TREE_AT, standin_at=0x100000, r1=0x183,
                       r2=NONE_TREE_AT)
    expect_report(run, build, r0=0, r1=0x183, r2=NONE_TREE_AT, address=0x8000, mode="svc", device_tree="yes")


@scenario("make_image_armv4_boots_on_sa1100_without_a_tree", arch="armv4")
def _(build, work):
    run = standin_boot(build, work, made_image(build, work), NONE_IMAGE_AT, machine="none", cpu="sa1100",
                       memory="16", standin_at=0x100000, r1=0x4, r2=0)
    expect_report(run, build, r0=0, r1=0x4, r2=0, address=0x8000, mode="svc", device_tree="no")


# ---------------------------------------------------------------- inside the boot-loader road

@scenario("standin_stack_guard_read_at_run_time_during_search")
def _(build, work):
    # The RAM-start search calls the device-tree library before the fix-up;
    # the library reads its stack guard through the global offset table, and
    # must find it at its run-time address, never at its link address.
    image = build.image()
    load = 0x41000000
    guard = image.sym("__stack_chk_guard")
    tree = device_tree(work, [(VIRT_RAM, 0x40000000)])
    cmds = gdb_trace([], watch_reads=[(guard, "linked"), (load + guard, "run_time")])
    run = standin_boot(build, work, image, load, tree=tree, r2=TREE_AT, gdb_commands=cmds)
    expect_report(run, build, address=0x40008000, r2=TREE_AT)
    linked = traces(run.gdb, "linked")
    expect(not linked, "the stack guard was read at its link address %#x from %s"
           % (guard, ", ".join("%#x" % v[0] for _, v in linked)))
    expect(traces(run.gdb, "run_time"), "the device-tree library never read the stack guard:\n" + run.gdb)


def cache_decision_scenario(name, kernel_from, early):
    """Loads the image so that the kernel address meets an edge of the early
    cache test, and sees through gdb which way it went: enable_caches before
    the fix-up with caches_deferred clear, or after it with the bit set."""
    @scenario(name)
    def _(build, work):
        image = build.image()
        kernel = RAM_B + KERNEL_OFFSET
        load = kernel_from(image, kernel)
        plan = boot_plan(image, load, RAM_B)
        here = load + image.sym("early_cache_test")
        bound = load + image.sym("zero_data_end") + EARLY_CACHE_MARGIN - 8
        expect((here >= kernel or kernel >= bound) == early, "the layout does not give the edge this scenario needs")
        loads = sorted({load, plan["running_load"]})
        points = [(at + image.sym(sym), sym, ["$r4"]) for at in loads for sym in ("enable_caches", "fixup_and_zero")]
        # Up to the unpack: the kernel then overwrites the image where it first lay.
        points.append((plan["running_load"] + image.sym("unpack_kernel_payload"), "unpack", []))
        tree = device_tree(work, [(VIRT_RAM, 0x40000000)], usable=(RAM_B, 0x8000000))
        run = standin_boot(build, work, image, load, tree=tree, r2=TREE_AT, gdb_commands=gdb_trace(points))
        expect_report(run, build, address=kernel, r2=TREE_AT)
        found = [tag for tag, _ in traces(run.gdb)] + ["unpack"]
        # The two copies overlap, so a breakpoint of one can be reached by
        # other code of the other (the first copy's RAM-start search, say);
        # both routines are only ever entered with r4 = the kernel address
        # and its deferral bit, so other hits are not calls of them.
        order = [(tag, v[0]) for tag, v in traces(run.gdb)[:found.index("unpack")] if v[0] & ~1 == kernel]
        wanted = ([("enable_caches", kernel), ("fixup_and_zero", kernel)] if early else
                  [("fixup_and_zero", kernel | 1), ("enable_caches", kernel)])
        expect(order == wanted, "%s: %s, expected %s" % ("early" if early else "deferred",
                                                         [(t, hex(v)) for t, v in order],
                                                         [(t, hex(v)) for t, v in wanted]))


def at_the_test(delta):
    """A load address at which the early cache test runs delta bytes above the kernel address."""
    return lambda image, kernel: kernel + delta - image.sym("early_cache_test")


def at_the_bound(delta):
    """A load address at which the kernel address lies delta bytes above the bound."""
    return lambda image, kernel: kernel - delta - image.sym("zero_data_end") - EARLY_CACHE_MARGIN + 8


cache_decision_scenario("standin_caches_early_kernel_at_the_test", at_the_test(0), True)
cache_decision_scenario("standin_caches_early_kernel_8_below_the_test", at_the_test(8), True)
cache_decision_scenario("standin_caches_deferred_kernel_8_above_the_test", at_the_test(-8), False)
cache_decision_scenario("standin_caches_early_kernel_at_the_bound", at_the_bound(0), True)
cache_decision_scenario("standin_caches_early_kernel_8_above_the_bound", at_the_bound(8), True)
cache_decision_scenario("standin_caches_deferred_kernel_8_below_the_bound", at_the_bound(-8), False)


@scenario("standin_relocation_copy_and_cleans")
def _(build, work):
    # The copy's destination and everything above the file start as a
    # pattern; at the copy's relocation_reentry the copied stretch must equal
    # its source exactly, to its last 32-byte block and not beyond. The two
    # cleans get the copy's range and the kernel's, and keep r4-r8 and sp.
    image = build.image()
    kernel = RAM_B + KERNEL_OFFSET
    # Just low enough that the copy lies wholly above the file, which the
    # pattern can then fill.
    load = (kernel + image.unpacked_size() + RELOCATION_GAP - 0x100 - image.sym("zero_data_start")) & ~0xFFF
    plan = boot_plan(image, load, RAM_B)
    expect(plan["relocates"], "the layout does not make the image move")
    src = (load + image.sym("relocation_reentry")) & ~31
    file_end = load + image.sym("zero_data_start")
    length = (file_end - src + 31) & ~31
    dest = plan["running_load"] - load + src
    expect(dest >= file_end, "the copy overlaps its source; the pattern would not show a short copy")
    copy = os.path.join(work, "copy.bin")
    kept = ["$r4", "$r5", "$r6", "$r7", "$r8", "$sp"]
    points = [(plan["running_load"] + image.sym("clean_caches"), "clean", ["$r0", "$r1"] + kept),
              (load + image.sym("clean_caches"), "clean", ["$r0", "$r1"] + kept)]
    points += [(load + at, "back", kept) for at in calls_to(image, "clean_caches", "relocate_above_kernel",
                                                            "fixup_and_zero")]
    points += [(plan["running_load"] + at, "back", kept) for at in calls_to(image, "clean_caches", "unpack_and_enter",
                                                                             "layout_words")]
    cmds = ["hbreak *0x%x" % (plan["running_load"] + image.sym("relocation_reentry")), "commands", "silent",
            "dump binary memory %s 0x%x 0x%x" % (copy, dest, dest + length + 32), "continue", "end"]
    tree = device_tree(work, [(VIRT_RAM, 0x40000000)], usable=(RAM_B, 0x8000000))
    run = standin_boot(build, work, image, load, tree=tree, r2=TREE_AT, fill=(file_end, dest + length + 64 - file_end),
                       gdb_commands=cmds + gdb_trace(points))
    expect_report(run, build, address=plan["kernel"], r2=TREE_AT)
    expect(os.path.exists(copy), "the copy never ran:\n" + run.gdb)
    pattern = struct.pack("<I", FILL_PATTERN)
    source = image.data[src - load:] + pattern * ((src + length - file_end) // 4)
    got = read(copy)
    first_bad = next((i for i in range(length) if got[i] != source[i]), None)
    expect(first_bad is None, "the copy differs from its source from byte %#x of %#x"
           % (first_bad or 0, length))
    expect(got[length:] == pattern * 8, "the copy wrote past its last 32-byte block")
    found = traces(run.gdb)
    calls = [v for tag, v in found if tag == "clean"]
    backs = [v for tag, v in found if tag == "back"]
    stack_top = plan["running_load"] + image.sym("stack_top")
    wanted = [(dest, stack_top), (kernel, kernel + image.unpacked_size())]
    expect([tuple(c[:2]) for c in calls] == wanted, "clean_caches ranges %s, expected %s"
           % ([tuple(map(hex, c[:2])) for c in calls], [tuple(map(hex, w)) for w in wanted]))
    expect(len(backs) == 2 and all(b == c[2:] for b, c in zip(backs, calls)),
           "r4-r8 and sp across clean_caches: %s before, %s after"
           % ([list(map(hex, c[2:])) for c in calls], [list(map(hex, b)) for b in backs]))


# What the stand-in puts into the HYP registers (loader_standin.S), and the
# PL1 control bits the HYP stub must clear (ITD, SED, WXN, UWXN) or set
# (CP15 barrier enable).
DIRTY_HYP = dict(HCR=0x00080038, CPTR_EL2=0x80100C00, HSTR_EL2=0x00008004, VPIDR=0x12345678, VMPIDR=0x80000F0F)
HDCR_TRAPS = 0xFE0
SCTLR_TIDIED = (1 << 7) | (1 << 8) | (1 << 19) | (1 << 20)


def tidied_by_hyp_stub(sctlr):
    """The PL1 control register as the HYP stub leaves it: the tidied bits
    clear, the CP15 barriers enabled."""
    return (sctlr | SCTLR_CP15BEN) & ~SCTLR_TIDIED
# HYP control bits: MMU, alignment checks, data cache, CP15 barriers, IT and
# SETEND disables, instruction cache, write-implies-execute-never, fast
# interrupts, big-endian exceptions, exceptions in Thumb state; and those
# that read as one where a core fixes them.
HSCTLR_M, HSCTLR_A, HSCTLR_C, HSCTLR_CP15BEN, HSCTLR_ITD, HSCTLR_SED = 0x1, 0x2, 0x4, 0x20, 0x80, 0x100
HSCTLR_I, HSCTLR_WXN, HSCTLR_FI, HSCTLR_EE, HSCTLR_TE = 0x1000, 0x80000, 0x200000, 0x2000000, 0x40000000
HSCTLR_RES1 = 0x30C50818
# Set before a HYP-mode entry with the HYP MMU off: the stub's HSCTLR 0
# must clear them all.
HSCTLR_CLEARED_BY_STUB = (HSCTLR_RES1 | HSCTLR_A | HSCTLR_C | HSCTLR_CP15BEN | HSCTLR_ITD | HSCTLR_SED | HSCTLR_I
                          | HSCTLR_WXN | HSCTLR_FI | HSCTLR_EE | HSCTLR_TE)


def hsctlr_kept_in_hyp(at_call):
    """The HYP control register a kernel entered on the hand-off road in HYP
    mode with the HYP MMU on gets from the caller's: exceptions in ARM state
    from the entry, HYP MMU and data cache off from the hand-over, nothing
    else changed; but the CP15 barriers, which the entry enables for the
    cache operations it runs in HYP mode, stay enabled."""
    return (at_call | HSCTLR_CP15BEN) & ~(HSCTLR_M | HSCTLR_C | HSCTLR_TE)


def hyp_stub_scenario(name, machine, cpu, gic):
    """Reset in HYP mode, the stand-in leaves traps and values in the HYP
    registers that a reset does not give, and sets every HYP control bit
    the stub clears; the kernel, entered back in HYP mode, finds them as the
    HYP stub leaves them, the vector base at the hand-over's vectors,
    boot_mode_record the status at the entry, and the PL1 control register
    as the stub tidied it and the cache operations changed it."""
    @scenario(name)
    def _(build, work):
        image = build.image()
        load = 0x41000000
        regs = list(DIRTY_HYP) + ["MDCR_EL2", "SCTLR", "SCTLR_EL2", "cpsr"]
        cmds = gdb_trace([(load, "entry", ["$" + r for r in regs])])
        run = standin_boot(build, work, image, load, machine=machine, cpu=cpu, r1=7, r2=0, dirty_hyp=True,
                           sctlr_clear=SCTLR_CLEARED_AT_ENTRY,
                           sctlr_set=SCTLR_TIDIED | ENABLE_CONTROL["mmu_cpuid_enable"][1] | SCTLR_SET_AT_ENTRY,
                           hsctlr_set=HSCTLR_CLEARED_BY_STUB, gdb_commands=cmds)
        expect_report(run, build, r1=7, mode="hyp", hyp_mmu="off")
        found = traces(run.gdb, "entry")
        expect(found, "the image was never entered:\n" + run.gdb)
        entry = dict(zip(regs, found[0][1]))
        for reg, value in list(DIRTY_HYP.items()) + [("SCTLR_EL2", HSCTLR_CLEARED_BY_STUB)]:
            expect(entry[reg] & value == value,
                   "%s %#x at entry: the stand-in's %#x did not stick" % (reg, entry[reg], value))
        expect(entry["MDCR_EL2"] & HDCR_TRAPS == HDCR_TRAPS, "HDCR %#x at entry" % entry["MDCR_EL2"])
        got = {k: int(v, 16) for k, v in run.report.items() if re.match(r"^0x[0-9a-f]+$", v)}
        expect(got["hsctlr"] == 0, "HSCTLR %#x at entry, %#x at the kernel: the stub writes 0"
               % (entry["SCTLR_EL2"], got["hsctlr"]))
        vectors = boot_plan(image, load, VIRT_RAM)["running_load"] + image.sym("kernel_entry_vectors")
        expect(got["hvbar"] == vectors,
               "HVBAR %#x at the kernel, kernel_entry_vectors at %#x" % (got["hvbar"], vectors))
        expect(got["spsr_svc"] == entry["cpsr"], "boot_mode_record %#x, the CPSR at the entry %#x"
               % (got["spsr_svc"], entry["cpsr"]))
        expect(got["hcr"] == 0 and got["hstr"] == 0 and got["hcptr"] == 0,
               "HCR %#x, HSTR %#x, HCPTR %#x at the kernel: traps left" % (got["hcr"], got["hstr"], got["hcptr"]))
        expect(got["hdcr"] == entry["MDCR_EL2"] & 0x1F, "HDCR %#x at the kernel, expected only the counter field %#x"
               % (got["hdcr"], entry["MDCR_EL2"] & 0x1F))
        expect(got["vpidr"] == got["midr"] and got["vmpidr"] == got["mpidr"],
               "VPIDR %#x, VMPIDR %#x at the kernel; the real IDs are %#x, %#x"
               % (got["vpidr"], got["vmpidr"], got["midr"], got["mpidr"]))
        stuck = entry["SCTLR"] & SCTLR_TIDIED == SCTLR_TIDIED and not entry["SCTLR"] & SCTLR_CP15BEN
        want = control_at_kernel(17, tidied_by_hyp_stub(entry["SCTLR"]))
        expect(stuck and got["sctlr"] == want,
               "SCTLR %#x at entry, %#x at the kernel, expected %#x: the stub clears bits %#x and sets bit 5, "
               "the cache operations change what they change, nothing else" % (entry["SCTLR"], got["sctlr"], want,
                                                                               SCTLR_TIDIED))
        expect(("ich_hcr" in got) == gic, "GIC system registers %s" % ("missing" if gic else "reported"))
        if gic:
            expect(got["ich_hcr"] == 0 and got["icc_hsre"] & 9 == 9,
                   "ICH_HCR %#x, ICC_HSRE %#x at the kernel" % (got["ich_hcr"], got["icc_hsre"]))


hyp_stub_scenario("standin_hyp_stub_clears_non_reset_state", "virt,virtualization=on", "cortex-a15", gic=False)
hyp_stub_scenario("standin_hyp_stub_gic_system_registers", "virt,virtualization=on,gic-version=3", "max", gic=True)


# ---------------------------------------------------------------- caches and MMU by CPU type
# The table's rows as the design gives them, shared with the image checker,
# which compares them with the table linked into each image.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "image_check"))
import cpu_cache_rows  # noqa: E402

SCTLR_M, SCTLR_C, SCTLR_W, SCTLR_BIT4, SCTLR_CP15BEN, SCTLR_I = 0x1, 0x4, 0x8, 0x10, 0x20, 0x1000
SCTLR_RR, SCTLR_U = 0x4000, 0x400000
# Control bits that the boot runs with, set at entry so that a routine that
# clears them shows: alignment checks (which rows 16 and 17 clear), branch
# prediction and high vectors (which no routine changes).
SCTLR_SET_AT_ENTRY = 0x2 | 0x800 | 0x2000
MAP_ATTRIBUTES = {"mmu_map_enable": 0x1E, "mmu_map_enable_unaligned": 0x1E, "mmu_map_enable_flush_first": 0x1E,
                  "mmu_cpuid_enable": 0x0E}
CLEARS_WRITE_BUFFER = {"mmu_disable_flush_all", "mpu_split_disable", "mpu_unified_disable"}
LEAVES_ICACHE_BIT = {None, "mpu_unified_enable"}   # enable routines that do not set bit 12
# The control-register bits each enable routine sets and clears, and those
# each disable routine clears.
ENABLE_CONTROL = {None: (0, 0), "mmu_map_enable": (0x503D, 0), "mmu_map_enable_unaligned": (0x40503D, 0x2),
                  "mmu_map_enable_flush_first": (0x100D, 0), "mmu_cpuid_enable": (0x40503C, 0x10000002),
                  "mpu_split_enable": (0x102D, 0), "mpu_unified_enable": (0xD, 0)}
DISABLE_CONTROL = {None: 0, "mmu_disable_flush_all": 0xD, "mmu_cpuid_disable": 0x5, "mpu_split_disable": 0xD,
                   "mpu_unified_disable": 0xD}
# The control bits a clean routine sets: row 17's enables the CP15 barriers it uses.
CLEAN_CONTROL = {"clean_range_by_line": SCTLR_CP15BEN}
# What the stand-in clears at the entry, so that the enable routines'
# setting them shows: write buffer, bit 4, instruction cache, CP15 barriers,
# round-robin replacement, unaligned-access model.
SCTLR_CLEARED_AT_ENTRY = SCTLR_W | SCTLR_BIT4 | SCTLR_I | SCTLR_CP15BEN | SCTLR_RR | SCTLR_U


def control_at_kernel(row, entry_sctlr, enabled=True):
    """The whole control register the kernel gets from entry_sctlr through
    the row's routines: its enable routine's bits, when the boot core turns
    the caches on itself, those its clean routine sets, and its disable
    routine's."""
    _, _, enable, disable, clean = cpu_cache_rows.ROWS[row]
    sets, clears = ENABLE_CONTROL[enable] if enabled else (0, 0)
    return (entry_sctlr | sets | CLEAN_CONTROL.get(clean, 0)) & ~clears & ~DISABLE_CONTROL[disable]
# The domain access the map-building routines give: every domain manager, or
# on the CPUID scheme domain 0, that of the map, client, so that its
# execute-never bits count.
MAP_DOMAINS = {"mmu_map_enable": 0xFFFFFFFF, "mmu_map_enable_unaligned": 0xFFFFFFFF,
               "mmu_map_enable_flush_first": 0xFFFFFFFF, "mmu_cpuid_enable": 0xFFFFFFFD}
TTBCR_EAE_N_PD0 = 0x80000017   # long descriptors, TTBR1 for the high addresses, no walks through TTBR0
TTBCR_PD1 = 0x20               # no walks through TTBR1, which the enable keeps
CLEAN_LINE_R0 = 0xEE070F3E   # mcr p15, 0, r0, c7, c14, 1: clean and invalidate a line by address


def section_map_model(image, kernel, attributes, running_load):
    """The 4096 entries that build_section_map writes below the kernel address
    while the image's code runs at running_load: identity sections, cacheable
    with the attributes inside the 256 MiB window from the map's address
    rounded down to 256 KiB (none when the window wraps), and over every
    section of the running image's code up to at least the one after
    build_section_map's own; uncached and execute-never elsewhere."""
    w = ((kernel - SECTION_MAP_SIZE) & ~0x3FFF) & ~0x3FFFF
    e = (w + 0x10000000) & 0xFFFFFFFF
    entries = [(i << 20) | (0xC02 | attributes if w <= (i << 20 | 0xC12) <= e else 0xC12) for i in range(4096)]
    first = (running_load + image.sym("boot_core_entry")) >> 20
    last = max((running_load + image.sym("image_code_end") - 1) >> 20,
               ((running_load + image.sym("build_section_map")) >> 20) + 1)
    for i in range(first, min(last, 4095) + 1):
        entries[i] = (i << 20) | 0xC02 | attributes
    return entries


def map_fill(kernel):
    """The 16 KiB where the map goes, for the stand-in to fill first."""
    return ((kernel - SECTION_MAP_SIZE) & ~0x3FFF, SECTION_MAP_SIZE)


def expect_map(run, wanted):
    """The test kernel's runs of the 16 KiB below it, entry by entry."""
    text = run.report.get("map", "none")
    got = []
    if text != "none":
        for part in text.split(","):
            first, rest = part.split("+")
            count, bits = rest.split(":")
            got += [((int(first, 16) + k) << 20) | int(bits, 16) for k in range(int(count, 16))]
    expect(len(got) == 4096, "no section map below the kernel address (map=%s)" % text)
    bad = [i for i in range(4096) if got[i] != wanted[i]]
    expect(not bad, "section map: %d entries differ from the model, the first %s" % (
        len(bad), ", ".join("%#x: %#010x not %#010x" % (i, got[i], wanted[i]) for i in bad[:4])))


def expect_no_map(run):
    crc = zlib.crc32(struct.pack("<I", FILL_PATTERN) * (SECTION_MAP_SIZE // 4))
    expect(int(run.report.get("map_crc", "0"), 16) == crc,
           "the 16 KiB below the kernel address were written (map=%s)" % run.report.get("map"))


def expect_cpu_state(run, row, entry, image, kernel, running_load, vmsa=True):
    """What the row's routines leave for the kernel, beyond the test kernel's
    own checks (MMU and data cache off): the write-buffer bit as the disable
    routine leaves it, the instruction-cache bit as the enable routine set it
    and no disable cleared it, and every other control bit as the two
    routines set and clear it; the map, with its translation registers, or
    the protection regions the enable routine built, and nothing written
    below the kernel address otherwise. entry holds the control register
    and TTBCR at the image's entry, and the translation registers at the
    kernel's, as cpu_trace_points traced them."""
    _, _, enable, disable, _ = cpu_cache_rows.ROWS[row]
    entry_sctlr = entry["sctlr"]
    sctlr = int(run.report["sctlr"], 16)
    want_w = 0 if disable in CLEARS_WRITE_BUFFER else SCTLR_W if disable else entry_sctlr & SCTLR_W
    expect(sctlr & SCTLR_W == want_w, "write-buffer bit %d at the kernel, expected %d (SCTLR %#x, at entry %#x)"
           % (sctlr & SCTLR_W and 1, want_w and 1, sctlr, entry_sctlr))
    want_i = entry_sctlr & SCTLR_I if enable in LEAVES_ICACHE_BIT else SCTLR_I
    expect(sctlr & SCTLR_I == want_i, "instruction-cache bit %d at the kernel, expected %d (SCTLR %#x, at entry %#x)"
           % (sctlr & SCTLR_I and 1, want_i and 1, sctlr, entry_sctlr))
    want = control_at_kernel(row, entry_sctlr)
    expect(sctlr == want, "control register %#x at the kernel, expected %#x: bits %#x differ (%#x at entry)"
           % (sctlr, want, sctlr ^ want, entry_sctlr))
    attributes = MAP_ATTRIBUTES.get(enable) if vmsa else None
    if attributes:
        expect_map(run, section_map_model(image, kernel, attributes, running_load))
        map_at = (kernel - SECTION_MAP_SIZE) & ~0x3FFF
        expect(entry["ttbr0"] & 0xFFFFFFFF == map_at and entry["dacr"] == MAP_DOMAINS[enable],
               "TTBR0 %#x, DACR %#x at the kernel; expected the map at %#x, DACR %#x"
               % (entry["ttbr0"], entry["dacr"], map_at, MAP_DOMAINS[enable]))
        if enable == "mmu_cpuid_enable":
            expect(entry["ttbcr"] & TTBCR_EAE_N_PD0 and entry["ttbcr_kernel"] == entry["ttbcr"] & ~TTBCR_EAE_N_PD0,
                   "TTBCR %#x at entry, %#x at the kernel: EAE, N and PD0 must be cleared, the rest kept"
                   % (entry["ttbcr"], entry["ttbcr_kernel"]))
    else:
        expect_no_map(run)
    regions = {"mpu_split_enable": dict(mpu_region7_data=0x3F, mpu_region7_insn=0x3F, mpu_data_cacheable=0x80,
                                        mpu_insn_cacheable=0x80, mpu_bufferable=0x80, mpu_data_access=0xC000,
                                        mpu_insn_access=0xC000),
               "mpu_unified_enable": dict(mpu_region7_data=0x3F, mpu_data_cacheable=0x80, mpu_bufferable=0x80,
                                          mpu_data_access=0xC000)}.get(enable, {})
    for key, want in regions.items():
        got = run.report.get(key)
        expect(got is not None and int(got, 16) == want, "%s: expected %#x, reported %s" % (key, want, got))


def cpu_trace_points(image_at, kernel):
    """gdb trace points for expect_cpu_state: the control register and TTBCR
    at the image's entry, the translation registers at the kernel's."""
    return [(image_at, "entry", [cp15("SCTLR"), cp15("TTBCR")]),
            (kernel, "kernel", [cp15("TTBR0_EL1"), cp15("DACR"), cp15("TTBCR")])]


def cpu_trace_values(run):
    found = dict(traces(run.gdb))
    expect("entry" in found and "kernel" in found, "the image or the kernel was never entered:\n" + run.gdb)
    return dict(zip(["sctlr", "ttbcr", "ttbr0", "dacr", "ttbcr_kernel"], found["entry"] + found["kernel"]))


NONE_RAM = "16"
NONE_IMAGE_AT = 0x200000
NONE_TREE_AT = 0xF00000


def gdb_set(points, once=()):
    """gdb commands: at each (address, assignments) set them and go on; at
    those in once, only the first time the address is reached."""
    cmds = []
    for addr, assignments, kind in [p + ("hbreak",) for p in points] + [p + ("thbreak",) for p in once]:
        cmds += ["%s *0x%x" % (kind, addr), "commands", "silent"] + ["set var %s" % a for a in assignments]
        cmds += ["continue", "end"]
    return cmds


TEST_CLEAN = 0xEE17FF7E    # mrc p15, 0, APSR_nzcv, c7, c14, 3: the test of clean_by_test_loop
PSR_Z = 0x40000000
LARGEST_LINE = 4 << 15   # what the cache type register's line field can give


def reads_of(image, register):
    """Link addresses of the unconditional reads of register (named as the
    trace names it) in the cache and MMU routines, each with the number of
    the core register it reads into."""
    found = set()
    for routine in cache_operations.traced_routines():
        start = image.sym(routine)
        for at in range(start, start + image.size(routine), 4):
            w = struct.unpack_from("<I", image.data, at)[0]
            key = ((w >> 21) & 7, (w >> 16) & 0xF, w & 0xF, (w >> 5) & 7)
            if (w & 0xFF100F10 == 0xEE100F10 and (w >> 12) & 0xF != 15
                    and cache_trace.CP15.get(key, (None,))[0] == register):
                found.add((at, (w >> 12) & 0xF))
    expect(found, "no read of %s in the cache and MMU routines" % register)
    return sorted(found)


def cpu_scenario(name, cpu, arch, row, vmsa=True, deferred=False, reads=None, clean_start=None, clean_end=None,
                 image_at=None, ram=NONE_RAM):
    """Boots the image on the bare machine with the stand-in: RAM at 0 (from
    the device tree, or the guess where ARMv4 cores get no tree), the image
    at 2 MiB, so the caches go on at once; or, deferred, at 0, where the
    kernel goes, so that the image moves itself with the caches still off,
    cleans the copy deferred and turns the caches on after the fix-up. The
    stand-in clears the write-buffer, bit 4, instruction-cache, CP15-barrier,
    round-robin and unaligned-model bits, which the enable routines set, and
    sets the control bits that the row's enable routine clears (alignment
    checks, TEX remap) and those no routine may clear (SCTLR_SET_AT_ENTRY),
    on the CPUID scheme with VMSA also the TTBCR fields
    it must clear and PD1, which it keeps, so that what the routines do to
    them shows; it fills the 16 KiB below the kernel address, so that a map,
    or none, shows too. Every cache operation is held against its routine's
    expected operations in the execution trace. QEMU's test, clean and
    invalidate finds no dirty line at once; the first test of a boot is made
    to say a line was left, so that the loop must test again.
    reads, {register: gdb expression}, replaces what every read of the
    register in the cache and MMU routines gives (named as the trace names
    it: "cache type", "ID_MMFR0", ...), in the core register it read into,
    just after the read. clean_start, an address, and clean_end, a gdb
    expression, replace the start and the end of the kernel's clean; a walk
    that wraps past the top of the address space then cleans the line at 0,
    which the trace shows, and the boot ends at its next line. image_at, the
    load address from the image, in ram MiB of RAM at 0: the kernel goes
    0x8000 above the load address rounded down to 128 MiB."""
    @scenario(name, arch=arch)
    def _(build, work):
        image = build.image()
        load = image_at(image) if image_at else 0 if deferred else NONE_IMAGE_AT
        kernel = (load & ~0x7FFFFFF) + KERNEL_OFFSET
        plan = boot_plan(image, load, kernel - KERNEL_OFFSET)
        expect(plan["relocates"] == deferred, "the layout does not give the path this scenario needs")
        running = plan["running_load"]
        tree = None if arch == "armv4" else device_tree(work, [(0, int(ram) << 20)])
        _, _, enable, disable, clean = cpu_cache_rows.ROWS[row]
        cpuid = enable == "mmu_cpuid_enable"
        points = cpu_trace_points(load, kernel)
        changes, once = [], []
        if clean == "clean_by_test_loop":
            once.append((running + instruction_in(image, TEST_CLEAN, "clean_by_test_loop", "clean_flush_all") + 4,
                         ["$cpsr = $cpsr & ~0x%x" % PSR_Z]))
        for register, value in (reads or {}).items():
            changes += [(running + at + 4, ["$r%d = %s" % (rd, value)]) for at, rd in reads_of(image, register)]
        # The only clean of an early boot that does not move.
        clean_range = (["$r0 = 0x%x" % clean_start] if clean_start is not None else []) + (
            ["$r1 = " + clean_end] if clean_end else [])
        if clean_range:
            changes.append((running + image.sym("clean_caches"), clean_range))
        stops = []   # a line below the first, other than 0, only a wrapped walk reaches
        if clean_start is not None and clean_start >= LARGEST_LINE:
            line_op = instruction_in(image, CLEAN_LINE_R0, "clean_range_by_line", "clean_by_reading")
            stops = ["hbreak *0x%x if $r0 != 0 && (unsigned int) $r0 < 0x%x" % (running + line_op,
                                                                                clean_start - LARGEST_LINE),
                     "commands", "silent", "kill", "end"]
        run = standin_boot(build, work, image, load, machine="none", cpu=cpu, memory=ram, tree=tree,
                           tree_at=NONE_TREE_AT, standin_at=0x100000, r1=0x4D4, r2=NONE_TREE_AT if tree else 0,
                           gdb_commands=gdb_set(changes, once) + stops + gdb_trace(points),
                           sctlr_clear=SCTLR_CLEARED_AT_ENTRY,
                           sctlr_set=ENABLE_CONTROL[enable][1] | SCTLR_SET_AT_ENTRY,
                           ttbcr=TTBCR_EAE_N_PD0 | TTBCR_PD1 if cpuid and vmsa else 0, fill=map_fill(kernel),
                           trace=sorted({load, running}))
        expect_report(run, build, r0=0, r1=0x4D4, r2=NONE_TREE_AT if tree else 0, address=kernel, mode="svc")
        midr = int(run.report["midr"], 16)
        expect(cpu_cache_rows.row_for(midr) == row, "main ID %#x reaches row %s, not row %d"
               % (midr, cpu_cache_rows.row_for(midr), row))
        expect_cpu_state(run, row, cpu_trace_values(run), image, kernel, running, vmsa)
        work_done = [("enable_caches", enable, False), ("clean_caches", clean, False), ("disable_caches", disable, False)]
        expect_cache_work(run, ([("clean_caches", clean, True)] if deferred else []) + work_done)
    _.cpu_table_path = (row, deferred)   # what cpu_rows_reached.py counts


# Every QEMU model that reaches a row, built for the architecture it needs.
for model, model_arch, model_row in [
        ("arm926", "armv5te", 5), ("arm946", "armv5te", 4), ("arm1026", "armv5te", 15),
        ("arm1136", "armv5te", 16), ("arm1136-r2", "armv5te", 16), ("arm1176", "armv5te", 17),
        ("arm11mpcore", "armv5te", 17), ("sa1100", "armv4", 7), ("sa1110", "armv4", 8), ("ti925t", "armv4", 13),
        ("pxa250", "armv5te", 14), ("pxa255", "armv5te", 14), ("pxa260", "armv5te", 14), ("pxa261", "armv5te", 14),
        ("pxa262", "armv5te", 14), ("pxa270", "armv5te", 14), ("pxa270-a1", "armv5te", 14),
        ("pxa270-b0", "armv5te", 14), ("pxa270-b1", "armv5te", 14), ("pxa270-c0", "armv5te", 14),
        ("pxa270-c5", "armv5te", 14), ("cortex-a7", "armv7-a", 17), ("cortex-a8", "armv7-a", 17),
        ("cortex-a9", "armv7-a", 17), ("cortex-a15", "armv7-a", 17), ("max", "armv7-a", 17)]:
    cpu_scenario("cpu_%s_row%d_%s" % (model.replace("-", "_"), model_row, model_arch.replace("-", "")),
                 model, model_arch, model_row)
# No VMSA: the caches go on, the MMU stays off and no map is written.
cpu_scenario("cpu_cortex_r5_row17_no_map_armv7a", "cortex-r5", "armv7-a", 17, vmsa=False)

# Rows no model reaches, on a model whose cache operations suit the row. Row
# 6 runs on a model that has row 15's test-and-clean, so that row 15 chosen
# in its place would show as a map; row 9 on one without it, so that row 11
# chosen in its place would stop on an undefined instruction.
for host, host_arch, host_row, midr in [
        ("cortex-a15", "armv7-a", 0, 0x410F0000), ("arm926", "armv5te", 1, 0x41007100),
        ("arm926", "armv5te", 2, 0x41807200), ("arm946", "armv5te", 3, 0x41007400),
        ("arm1026", "armv5te", 6, 0x41867000), ("pxa250", "armv5te", 9, 0x56056900),
        ("arm926", "armv5te", 10, 0x56158000), ("arm926", "armv5te", 11, 0x56050000),
        ("arm926", "armv5te", 12, 0x66015261), ("arm926", "armv5te", 18, 0x42040000)]:
    cpu_scenario("cpu_row%d_midr_%08x_on_%s_%s" % (host_row, midr, host.replace("-", "_"), host_arch.replace("-", "")),
                 "%s,midr=0x%x" % (host, midr), host_arch, host_row)

# The deferred path of every row with a clean routine: the copy's clean runs
# before the caches go on, then the early path's three operations follow.
for host, midr, host_arch, host_row in [
        ("arm946", 0x41007400, "armv5te", 3), ("arm946", None, "armv5te", 4), ("arm926", None, "armv5te", 5),
        ("sa1100", None, "armv4", 7), ("sa1110", None, "armv4", 8), ("pxa250", 0x56056900, "armv5te", 9),
        ("arm926", 0x56158000, "armv5te", 10), ("arm926", 0x56050000, "armv5te", 11),
        ("arm926", 0x66015261, "armv5te", 12), ("ti925t", None, "armv4", 13), ("pxa250", None, "armv5te", 14),
        ("arm1026", None, "armv5te", 15), ("arm1136", None, "armv5te", 16), ("cortex-a15", None, "armv7-a", 17)]:
    cpu_scenario("cpu_row%d_deferred%s_on_%s_%s" % (host_row, "_midr_%08x" % midr if midr else "",
                                                    host.replace("-", "_"), host_arch.replace("-", "")),
                 host + (",midr=0x%x" % midr if midr else ""), host_arch, host_row, deferred=True)

# clean_by_reading where the cache type register says what the models' do
# not: none at all (the read gives the main ID: 64 KiB in 32-byte steps), and
# size field 3 with the 1.5 multiplier and 32-byte lines (bits 20:18 = 3,
# bit 14, bits 13:12 = 2: 12 KiB in 32-byte steps), with bit 21 beside the
# size field set, which takes no part in it.
cpu_scenario("cpu_pxa250_row14_clean_by_reading_without_cache_type_armv5te", "pxa250", "armv5te", 14,
             reads={"cache type": "$r9"})
cpu_scenario("cpu_pxa250_row14_clean_by_reading_cache_type_bit_14_armv5te", "pxa250", "armv5te", 14,
             reads={"cache type": "0x%x" % (1 << 21 | 3 << 18 | 1 << 14 | 2 << 12)})
# And the mirror: the three fields clear, every other bit set (the
# instruction side's fields too, which equal the data side's on the models).
cpu_scenario("cpu_pxa250_row14_clean_by_reading_cache_type_fields_clear_armv5te", "pxa250", "armv5te", 14,
             reads={"cache type": "0x%x" % (~(7 << 18 | 1 << 14 | 3 << 12) & 0xFFFFFFFF)})
# Its reads from just below 2 GiB to above it, compared unsigned.
cpu_scenario("cpu_pxa250_row14_clean_by_reading_across_2gib_armv5te", "pxa250", "armv5te", 14,
             image_at=lambda im: (0x7FFFC000 - im.sym("clean_by_reading")) & ~0xFFF, ram="2112")
# Row 17's routines decide on ID-register fields that the models' values
# cannot tell from other bits: on every model ID_MMFR1 bits 19:16 are zero
# exactly where bits 11:8 are, ID_MMFR0 bits 3:0 where bits 31:28 and 3:0
# together are, ID_ISAR4 bits 19:16 where bits 23:16 are, and the cache type
# register's line field stays below 8 with bit 20 clear. Each field is read
# here once with its top bit alone, once clear with every other bit set.
# Alone: VMSA and a map, the ISB instruction, 1 KiB lines; ID_MMFR1's field
# (in a boot of its own, as it leaves the lines unread), the whole-cache
# clean. Clear: no VMSA and the MMU left off, the CP15 barrier, the walk by
# line in 4-byte lines.
ID_FIELDS = {"ID_MMFR0": 0xF, "ID_MMFR1": 0xF0000, "ID_ISAR4": 0xF0000, "cache type": 0xF0000}


def field_alone(register):
    mask = ID_FIELDS[register]
    return "0x%x" % (1 << (mask.bit_length() - 1))


def field_clear(register):
    return "0x%x" % (~ID_FIELDS[register] & 0xFFFFFFFF)


cpu_scenario("cpu_cortex_a15_row17_id_fields_alone_armv7a", "cortex-a15", "armv7-a", 17,
             reads={r: field_alone(r) for r in ("ID_MMFR0", "ID_ISAR4", "cache type")})
cpu_scenario("cpu_cortex_a15_row17_whole_cache_clean_from_id_mmfr1_field_alone_armv7a", "cortex-a15", "armv7-a", 17,
             reads={"ID_MMFR1": field_alone("ID_MMFR1")})
cpu_scenario("cpu_cortex_a15_row17_id_fields_clear_among_set_bits_armv7a", "cortex-a15", "armv7-a", 17, vmsa=False,
             reads={r: field_clear(r) for r in ID_FIELDS})
# clean_range_by_line over an empty range, one that ends below its start,
# and one that ends on a line.
cpu_scenario("cpu_cortex_a15_row17_clean_of_an_empty_range_armv7a", "cortex-a15", "armv7-a", 17, clean_end="$r0")
cpu_scenario("cpu_cortex_a15_row17_clean_of_a_range_ending_below_its_start_armv7a", "cortex-a15", "armv7-a", 17,
             clean_end="$r0 - 0x40")
cpu_scenario("cpu_cortex_a15_row17_clean_to_a_line_end_armv7a", "cortex-a15", "armv7-a", 17,
             clean_end="$r0 + 0x1000")
# A range whose last line is the topmost of the address space: the walk
# ends there and does not wrap to 0.
cpu_scenario("cpu_cortex_a15_row17_clean_to_the_topmost_line_armv7a", "cortex-a15", "armv7-a", 17,
             clean_start=0xFFFFFF28, clean_end="0xFFFFFFFF")


def map_scenario(name, ram_start, ram_mb, image_at_of, note, trace=False):
    """A boot with the stand-in on a VMSA core (cortex-a15, row 17) with the
    RAM start from the device tree, checking the map below the kernel
    address entry by entry against the model; with trace, also the cache
    operations in the execution trace."""
    @scenario(name)
    def _(build, work):
        image = build.image()
        load = image_at_of(image)
        note(image, load)
        kernel = ram_start + KERNEL_OFFSET
        tree = device_tree(work, [(VIRT_RAM, ram_mb << 20)], usable=(ram_start, VIRT_RAM + (ram_mb << 20) - ram_start))
        run = standin_boot(build, work, image, load, memory=str(ram_mb), tree=tree, r2=TREE_AT,
                           fill=map_fill(kernel), trace=[load] if trace else None)
        expect_report(run, build, address=kernel, r2=TREE_AT)
        expect_map(run, section_map_model(image, kernel, 0x0E, load))


def no_note(image, load):
    pass


# RAM at 2 GiB, a multiple of 256 MiB: the window is the first 256 MiB of RAM.
map_scenario("standin_map_window_from_ram_start_at_2gib", 0x80000000, 2048, lambda im: 0x81000000, no_note)
# The kernel in the topmost 256 MiB: the window wraps and holds no section;
# only the image's own sections are cacheable.
map_scenario("standin_map_window_wraps_in_topmost_256mib", 0xF0000000, 3072, lambda im: 0x41000000, no_note)
# The image in the topmost 1 MiB: the section after build_section_map's has
# no entry, and nothing is written past the map's last.
map_scenario("standin_map_image_in_topmost_mib", VIRT_RAM, 3072, lambda im: 0xFFF00000, no_note, trace=True)


def across_last_boundary(image):
    """A load address at which the image's code begins in the next-to-last
    1 MiB and build_section_map lies in the last."""
    return (0xFFF00000 - image.sym("build_section_map") + 0xFF) & ~0xFF


def expect_code_across_last_boundary(image, load):
    expect(load + image.sym("boot_core_entry") < 0xFFF00000 <= load + image.sym("build_section_map"),
           "the layout does not put the last 1 MiB boundary between the image's first code and the map's")


# The image's code across that boundary: both sections are cacheable, the
# last one too although the section after it has no entry.
map_scenario("standin_map_image_code_across_the_last_mib_boundary", VIRT_RAM, 3072, across_last_boundary,
             expect_code_across_last_boundary)


def across_boundary(image):
    """A load address more than 256 MiB above the RAM start at which a 1 MiB
    boundary falls between the return from the early enable_caches and
    build_section_map: code that runs with the MMU on lies in the section
    below the one of build_section_map."""
    boundary = 0x50100000
    return (boundary - image.sym("build_section_map") + 0xFF) & ~0xFF


def expect_boundary_inside_code(image, load):
    back = calls_to(image, "enable_caches", "choose_kernel_address", "relocation_reentry")
    expect(len(back) == 1 and load + back[0] < 0x50100000 <= load + image.sym("build_section_map"),
           "the layout does not put the 1 MiB boundary between the early enable's return and the map's code")


# Outside the window every section but those of the running image's code is
# execute-never, which row 17 honours (domain 0 client): the start-up line
# must go on running after the early enable.
map_scenario("standin_image_outside_window_code_across_1mib_boundary", VIRT_RAM, 1024, across_boundary,
             expect_boundary_inside_code)


@scenario("cpu_arm11mpcore_relocation_clean_before_caches_armv5te", arch="armv5te")
def _(build, work):
    # ARMv6 with the CPUID scheme resets with SCTLR 0 and undefines the ISB
    # instruction. Loaded where the kernel goes, the image defers the caches
    # and moves itself, and its clean after the copy sets the CP15-barrier
    # bit with the caches still off, deferred as it is.
    image = build.image()
    tree = device_tree(work, [(0, int(NONE_RAM) << 20)])
    plan = boot_plan(image, 0, 0)
    expect(plan["relocates"], "the layout does not make the image move")
    back = calls_to(image, "clean_caches", "relocate_above_kernel", "fixup_and_zero")
    cmds = gdb_trace([(image.sym("clean_caches"), "clean", ["$r4", cp15("SCTLR")])]
                     + [(at, "back", [cp15("SCTLR")]) for at in back])
    run = standin_boot(build, work, image, 0, machine="none", cpu="arm11mpcore", memory=NONE_RAM, tree=tree,
                       tree_at=NONE_TREE_AT, standin_at=0x100000, r2=NONE_TREE_AT, gdb_commands=cmds,
                       trace=[0, plan["running_load"]])
    cleans = traces(run.gdb, "clean")
    expect(cleans and cleans[0][1][0] & 1 and not cleans[0][1][1] & SCTLR_CP15BEN,
           "the first clean did not run deferred with the CP15-barrier bit clear: %s" % cleans)
    backs = traces(run.gdb, "back")
    expect(backs and backs[0][1][0] & SCTLR_CP15BEN,
           "the deferred clean left the CP15-barrier bit clear: %s" % backs)
    expect_report(run, build, address=KERNEL_OFFSET, r2=NONE_TREE_AT)
    expect_cache_work(run, [("clean_caches", "clean_range_by_line", True), ("enable_caches", "mmu_cpuid_enable", False),
                            ("clean_caches", "clean_range_by_line", False), ("disable_caches", "mmu_cpuid_disable", False)])


# ---------------------------------------------------------------- the UEFI hand-off entry
# The stand-in calls uefi_handoff_entry as the UEFI boot stub will, in the
# four states the entry handles (handoff_caller.S), on virt's cortex-a15.

HANDOFF_IMAGE_AT = 0x41000000
HANDOFF_TREE_AT = TREE_AT + 0x28   # within a cache line: the clean must still cover it all
HANDOFF_TABLES = STANDIN_AT + 0x10000
KERNEL_BASE = 0x40200000   # the stub's 2 MiB-aligned kernel base
# HYP control bits that the entry must keep, set before the caller turns
# the HYP MMU, caches and Thumb exceptions on (handoff_caller.S); the CP15
# barriers stay disabled, for the entry to enable.
HSCTLR_KEPT_BY_HANDOFF = HSCTLR_RES1 | HSCTLR_A | HSCTLR_ITD | HSCTLR_SED | HSCTLR_FI


def handoff_control_bits(hyp, mmu_on):
    """The stand-in's (sctlr_clear, sctlr_set, hsctlr_set) before the call:
    with the MMU off, the PL1 control bits the enable routine sets clear and
    those it clears set, and in HYP mode the bits the stub tidies and every
    HYP control bit it clears; with the MMU on, where the caller's map and
    caches stay, the CP15 barriers disabled and bits no routine changes set."""
    if mmu_on:
        return SCTLR_CP15BEN, SCTLR_SET_AT_ENTRY, HSCTLR_KEPT_BY_HANDOFF if hyp else 0
    return (SCTLR_CLEARED_AT_ENTRY, ENABLE_CONTROL["mmu_cpuid_enable"][1] | SCTLR_SET_AT_ENTRY
            | (SCTLR_TIDIED if hyp else 0), HSCTLR_CLEARED_BY_STUB if hyp else 0)


def handoff_scenario(name, hyp, mmu_on, kernel=KERNEL_BASE + KERNEL_OFFSET, library_before=False,
                     tree_at=HANDOFF_TREE_AT, memory="1024"):
    """Enters in HYP mode with IRQ, FIQ and asynchronous aborts unmasked, or
    in supervisor mode with IRQ and FIQ masked, with that mode's MMU and
    caches on behind the caller's identity map or off. The kernel gets r0 =
    0, r1 = 0xFFFFFFFF and the tree in r2, in the mode of the entry's table.
    Seen through gdb: the three cleans (the entry's own stretch, the tree,
    the kernel), and the HYP vector base, mode and masks at the fix-up; the
    CP15 barriers that the cleans and the disable use enabled in the HYP
    control register whenever they run in HYP mode, where the caller leaves
    them disabled. The control register the kernel gets, and in HYP mode
    the HYP one, are compared whole with the caller's (handoff_control_bits)
    as the entry, the stub and the cache operations change them; the
    program status too, but for the condition flags. With library_before
    the caller first runs the device-tree library between the stack guard's
    two routines, as the stub does, under a read watch on the guard's link
    address, and the global pointers must come out of the fix-up exactly
    linked + displacement."""
    @scenario(name)
    def _(build, work):
        image = build.image()
        load = HANDOFF_IMAGE_AT
        tree = device_tree(work, [(VIRT_RAM, 0x40000000)])
        tree_size = os.path.getsize(tree)
        size = image.unpacked_size()
        handoff = dict(kernel=kernel, mmu_on=mmu_on, tables=HANDOFF_TABLES)
        if library_before:
            handoff["guard"] = [image.sym(n) for n in ("point_stack_guard_entry_at_run_time",
                                                       "restore_stack_guard_entry_as_linked",
                                                       "ram_start_from_device_tree")]
        got_at, n = load + image.sym("global_offset_table"), len(image.got())
        line_op = instruction_in(image, CLEAN_LINE_R0, "clean_range_by_line", "clean_by_reading")
        points = [(load + image.sym("uefi_handoff_entry"), "call",
                   ["$cpsr", "$SCTLR"] + (["$SCTLR_EL2"] if hyp else [])),
                  (load + image.sym("clean_caches"), "clean", ["$r0", "$r1", "$r4"]),
                  (load + line_op, "line", ["$r0"]),
                  (load + image.sym("fixup_and_zero"), "fixup",
                   ["$r4", "$cpsr"] + (["$VBAR_EL2", "$SCTLR_EL2"] if hyp else [])),
                  (load + image.sym("unpack_kernel_payload"), "got", ["*(unsigned *)0x%x" % (got_at + 4 * i)
                                                                     for i in range(n)])]
        if hyp:  # one instruction in: gdb runs the commands of one breakpoint per stop
            points += [(load + image.sym(op) + 4, "barriers", ["$cpsr", "$SCTLR_EL2"])
                       for op in ("clean_caches", "disable_caches")]
        cmds = gdb_trace(points, watch_reads=[(image.sym("__stack_chk_guard"), "read")] if library_before else ())
        sctlr_clear, sctlr_set, hsctlr_set = handoff_control_bits(hyp, mmu_on)
        run = standin_boot(build, work, image, load, machine="virt,virtualization=on" if hyp else "virt",
                           memory=memory, tree=tree, tree_at=tree_at, mode="hyp" if hyp else "svc", unmask=hyp,
                           offset=image.sym("uefi_handoff_entry"), r1=tree_at, r2=tree_size, handoff=handoff,
                           sctlr_clear=sctlr_clear, sctlr_set=sctlr_set, hsctlr_set=hsctlr_set,
                           fill=map_fill(kernel), gdb_commands=cmds, trace=[load])
        expect_report(run, build, r0=0, r1=0xFFFFFFFF, r2=tree_at, address=kernel, mode="hyp" if hyp else "svc")

        deferred = 0 if mmu_on else 1
        line = ("clean_caches", "clean_range_by_line", False)
        expect_cache_work(run, [line, line[:2] + (not mmu_on,)] + ([] if mmu_on else [
            ("enable_caches", "mmu_cpuid_enable", False)]) + [line, ("disable_caches", "mmu_cpuid_disable", False)])
        stretch = (load + image.sym("run_cpu_cache_op"), load + image.sym("uefi_handoff_end"), kernel)
        wanted = [stretch, (tree_at, tree_at + tree_size, kernel | deferred),
                  (kernel, kernel + size, kernel)]
        cleans = [tuple(v) for _, v in traces(run.gdb, "clean")]
        expect(cleans == wanted, "clean_caches (start, end, r4): %s, expected %s"
               % ([tuple(map(hex, c)) for c in cleans], [tuple(map(hex, c)) for c in wanted]))
        fixup = traces(run.gdb, "fixup")
        expect(len(fixup) == 1, "fixup_and_zero reached %d times" % len(fixup))
        r4, cpsr, hvbar, hsctlr = (fixup[0][1] + [None, None])[:4]
        expect(r4 == kernel | deferred, "r4 %#x at the fix-up, expected %#x" % (r4, kernel | deferred))
        call = traces(run.gdb, "call")
        expect(len(call) == 1, "uefi_handoff_entry reached %d times" % len(call))
        call_cpsr, call_sctlr, call_hsctlr = (call[0][1] + [None])[:3]
        expect(call_sctlr & sctlr_set == sctlr_set and not call_sctlr & sctlr_clear
               and (not hyp or call_hsctlr & hsctlr_set == hsctlr_set),
               "the caller's control bits did not stick: SCTLR %#x, HSCTLR %s" % (call_sctlr, call_hsctlr))
        kernel_sctlr = int(run.report["sctlr"], 16)
        want = control_at_kernel(17, tidied_by_hyp_stub(call_sctlr) if hyp and not mmu_on else call_sctlr,
                                 enabled=not mmu_on)
        expect(kernel_sctlr == want, "SCTLR %#x at the call, %#x at the kernel, expected %#x"
               % (call_sctlr, kernel_sctlr, want))
        if hyp:
            kernel_hsctlr = int(run.report["hsctlr"], 16)
            want = hsctlr_kept_in_hyp(call_hsctlr) if mmu_on else 0
            expect(kernel_hsctlr == want, "HSCTLR %#x at the call, %#x at the kernel, expected %#x"
                   % (call_hsctlr, kernel_hsctlr, want))
            expect(int(run.report["hvbar"], 16) == load + image.sym("kernel_entry_vectors"),
                   "HVBAR %s at the kernel" % run.report["hvbar"])
        in_hyp = [v for _, v in traces(run.gdb, "barriers") if v[0] & 0x1F == MODES["hyp"]]
        expect(not hyp or in_hyp and all(h & SCTLR_CP15BEN for _, h in in_hyp),
               "cache operations in HYP mode with HSCTLR %s: the CP15 barriers must be enabled there"
               % [hex(h) for _, h in in_hyp])
        if hyp and mmu_on:
            want = (call_hsctlr | HSCTLR_CP15BEN) & ~HSCTLR_TE
            expect(hvbar == load + image.sym("kernel_entry_vectors") and hsctlr == want
                   and cpsr & PSR_CONTROL == call_cpsr & PSR_CONTROL and cpsr & SVC_MASKED_MASK == MODES["hyp"],
                   "at the fix-up: HVBAR %#x, HSCTLR %#x, CPSR %#x; expected kernel_entry_vectors, HSCTLR %#x "
                   "(exceptions in ARM state), HYP mode with the caller's masks (none) and control bits (%#x)"
                   % (hvbar, hsctlr, cpsr, want, call_cpsr))
        elif hyp:
            want = (call_cpsr & ~0x1F | SVC_ALL_MASKED) & PSR_CONTROL
            expect(hvbar == load + image.sym("hyp_trap_vectors") and cpsr & PSR_CONTROL == want,
                   "at the fix-up: HVBAR %#x, CPSR %#x; expected hyp_trap_vectors, supervisor mode with IRQ, FIQ "
                   "and asynchronous aborts masked, the other control bits as at the call: %#x" % (hvbar, cpsr, want))
            expect(run.report["spsr_svc"] == "0x%08x" % MODES["hyp"],
                   "boot_mode_record %s, expected the HYP mode number alone" % run.report["spsr_svc"])
        else:
            spsr, kernel_cpsr = int(run.report["spsr"], 16), int(run.report["cpsr"], 16)
            expect(spsr & PSR_CONTROL == kernel_cpsr & PSR_CONTROL == cpsr & PSR_CONTROL == call_cpsr & PSR_CONTROL,
                   "boot_mode_record %#x, CPSR %#x at the call, %#x at the fix-up and %#x at the kernel: the caller's "
                   "mode, masks and other control bits throughout" % (spsr, call_cpsr, cpsr, kernel_cpsr))
        # The tree's clean, line by line (64 bytes on this core): every line
        # that holds a byte of it, the first and the last too, when the MMU is on.
        lines = [v[0] for _, v in traces(run.gdb, "line")
                 if tree_at - 64 < v[0] < tree_at + tree_size + 64]
        wanted_lines = list(range(tree_at & ~63, tree_at + tree_size, 64)) if mmu_on else []
        expect(lines == wanted_lines, "the tree's lines cleaned: %s, expected %s"
               % (list(map(hex, lines)), list(map(hex, wanted_lines))))
        if mmu_on:
            expect_no_map(run)
        else:
            expect_map(run, section_map_model(image, kernel, 0x0E, load))
        got = [v for _, v in traces(run.gdb, "got")]
        expect(got == [[(v + load) & 0xFFFFFFFF for v in image.got()]],
               "global pointers after the fix-up: %s" % [list(map(hex, g)) for g in got])
        reads = traces(run.gdb, "read")
        expect(not reads, "the stack guard was read at its link address from %s"
               % ", ".join("%#x" % v[0] for _, v in reads))


handoff_scenario("handoff_hyp_mmu_on_stays_in_hyp", hyp=True, mmu_on=True)
handoff_scenario("handoff_hyp_mmu_off_via_hyp_stub", hyp=True, mmu_on=False)
handoff_scenario("handoff_svc_mmu_on_keeps_firmware_map", hyp=False, mmu_on=True, library_before=True)
handoff_scenario("handoff_svc_mmu_off_builds_map", hyp=False, mmu_on=False)
# A kernel address 0x9000 above a 2 MiB boundary: the map still starts 0x4000
# above it and ends below the kernel.
handoff_scenario("handoff_svc_mmu_off_kernel_at_base_plus_0x9000", hyp=False, mmu_on=False,
                 kernel=KERNEL_BASE + 0x9000)
# A map 0x44000 above a 2 MiB boundary: the window starts at the map's address
# rounded down to 256 KiB, 0x40000 above the boundary, so that the section at
# the boundary lies outside it and the one 256 MiB above inside.
handoff_scenario("handoff_svc_mmu_off_window_from_256kib_below_the_map", hyp=False, mmu_on=False,
                 kernel=KERNEL_BASE + 0x48000)
# A kernel address 0x2000 above a 256 KiB boundary: the map lies below the
# boundary, and the window starts from the map's address, at the 2 MiB
# boundary below, not from the kernel's; the section at the 2 MiB boundary
# lies inside it and the one 256 MiB above outside.
handoff_scenario("handoff_svc_mmu_off_window_from_the_map_not_the_kernel", hyp=False, mmu_on=False,
                 kernel=KERNEL_BASE + 0x42000)
# A tree across 2 GiB, within a line on either side: the line walk compares
# unsigned and cleans it whole.
handoff_scenario("handoff_svc_mmu_on_tree_across_2gib_cleaned_whole", hyp=False, mmu_on=True,
                 tree_at=0x80000000 - 0x80 + 0x28, memory="2048")


# ---------------------------------------------------------------- main

def main(scenarios=SCENARIOS, doc=__doc__, prefix="boot-"):
    """Lists or runs one of scenarios ({name: (function, arch)}); also for
    the scripts that import this one."""
    p = argparse.ArgumentParser(description=doc.splitlines()[0])
    p.add_argument("--build", default="build")
    p.add_argument("--list", action="store_true")
    p.add_argument("name", nargs="?")
    a = p.parse_args()
    if a.list or not a.name:
        for name, (_, arch) in scenarios.items():
            print(name, arch)
        return 0
    if a.name not in scenarios:
        print("no scenario %s" % a.name, file=sys.stderr)
        return 2
    f, arch = scenarios[a.name]
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        f(Build(a.build, arch), work)
    except ScenarioFailed as e:
        print("FAIL %s: %s" % (a.name, e))
        return 1
    finally:
        if os.environ.get("KEEP_WORK"):
            print("work directory %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("ok   %s" % a.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
