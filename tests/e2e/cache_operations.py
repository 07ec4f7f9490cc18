"""The operations each cache and MMU routine must execute, routine by
routine, in order, as the design gives them; held against an execution
trace (cache_trace.py) by held().

Each routine is a generator over a Cpu (the registers at the operation's
entry and where its code runs). It yields what must come next: a write with
its operand, a read (the value the processor returned is sent back into the
generator, so that what follows can depend on it, as the routine's does), a
barrier, or a walk over addresses. Operations that take no operand are
written with 0."""
import os
import sys

from cache_trace import (OPERATIONS, PSR_KEPT, Event, Walk, held, operations, read_log, return_offsets,
                         routine_ranges, trace_arguments)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "image_check"))
import cpu_cache_rows  # noqa: E402

SECTION_MAP_SIZE = 0x4000
# One register each, whose meaning depends on the kind of processor.
TTBR0 = DATA_CACHEABLE = "TTBR0 / data cacheable bits"
DACR = BUFFERABLE = "DACR / bufferable bits"
Z_FLAG = 0x4   # in the four flags that a read into APSR_nzcv leaves


def read(name):
    return Event("read", name)


def write(name, value=0):
    return Event("write", name, value)


def barrier(name):
    return Event("barrier", name)


class Cpu:
    """What an operation starts from: the registers at its entry, the
    address its code runs at, the image."""

    def __init__(self, image, base, entry):
        self.image, self.base, self.r = image, base, entry.r
        self.deferred = bool(entry.r[4] & 1)

    def at(self, symbol):
        return self.base + self.image.sym(symbol)

    @property
    def map_address(self):
        return ((self.r[4] & ~1) - SECTION_MAP_SIZE) & ~0x3FFF


# ---------------------------------------------------------------- shared steps

def search(cpu, offset):
    """run_cpu_cache_op: the main ID read once, then the rows from the first,
    ID value and mask of each (the table's words as the design gives them),
    up to the first that matches; returns the routine the row names for the
    operation."""
    midr = yield read("main ID")
    table = cpu.at("cpu_cache_table")
    for i, row in enumerate(cpu_cache_rows.ROWS):
        yield Walk("load", table + 20 * i, table + 20 * i + 4, 2, data=row[:2])
        if (midr ^ row[0]) & row[1] == 0:
            return midr, row[offset]


def set_control_bits(bits):
    value = yield read("control register")
    yield write("control register", value | bits)


def isb_after_cp15ben(cpu):
    """The barrier after enabling the CP15 barriers: the ISB instruction
    where ID_ISAR4 says the processor has it, else the CP15 barrier (ARMv6
    processors of the CPUID scheme undefine the instruction)."""
    isar4 = yield read("ID_ISAR4")
    if isar4 & 0xF0000:
        yield barrier("ISB")
    else:
        yield write("CP15 ISB")


def enable_cp15_barriers(cpu):
    value = yield read("control register")
    if not value & 0x20:
        yield write("control register", value | 0x20)
        yield from isb_after_cp15ben(cpu)


def build_section_map(cpu, attributes):
    """The map's 4096 entries in order, then the entries of the sections
    that hold the running image's code (up to at least the section after
    build_section_map's own, never past the last entry), again."""
    at = cpu.map_address
    yield Walk("store", at, at + 4 * 4095, 4096)
    first = cpu.at("boot_core_entry") >> 20
    last = max((cpu.at("image_code_end") - 1) >> 20, (cpu.at("build_section_map") >> 20) + 1)
    last = min(last, 4095)
    yield Walk("store", at + 4 * first, at + 4 * last, last - first + 1)


def mmu_enable_tail(cpu, value):
    yield write(TTBR0, cpu.map_address)
    yield write(DACR, 0xFFFFFFFF)
    yield write("control register", value | 0xD)
    yield read("control register")


# ---------------------------------------------------------------- enable routines

def mmu_map_enable(cpu):
    yield from build_section_map(cpu, 0x1E)
    yield write("drain write buffer")
    yield write("invalidate TLBs")
    value = yield read("control register")
    yield from mmu_enable_tail(cpu, value | 0x5030)
    yield write("invalidate TLBs")


def mmu_map_enable_unaligned(cpu):
    value = yield read("control register")
    yield write("control register", value & ~0x2 | 0x400000)
    yield from mmu_map_enable(cpu)


def mmu_map_enable_flush_first(cpu):
    yield from build_section_map(cpu, 0x1E)
    yield write("invalidate both caches")
    yield write("drain write buffer")
    yield write("invalidate TLBs")
    value = yield read("control register")
    yield from mmu_enable_tail(cpu, value | 0x1000)
    yield write("invalidate TLBs")


def mmu_cpuid_enable(cpu):
    yield from enable_cp15_barriers(cpu)
    vmsa = (yield read("ID_MMFR0")) & 0xF
    if vmsa:
        yield from build_section_map(cpu, 0x0E)
    yield write("drain write buffer")
    if vmsa:
        yield write("invalidate TLBs")
    value = yield read("control register")
    value = (value & ~0x10000000 | 0x5000 | 0x3C) & ~0x2 | 0x400000 | (1 if vmsa else 0)
    if vmsa:
        ttbcr = yield read("TTBCR")
        yield write(TTBR0, cpu.map_address)
        yield write(DACR, 0xFFFFFFFD)
        yield write("TTBCR", ttbcr & ~0x80000017)
    yield write("CP15 ISB")
    yield write("control register", value)
    yield read("control register")
    yield write("CP15 ISB")


def mpu_split_enable(cpu):
    yield write("region 7, data", 0x3F)
    yield write("region 7, instruction", 0x3F)
    yield write(DATA_CACHEABLE, 0x80)
    yield write("instruction cacheable bits", 0x80)
    yield write(BUFFERABLE, 0x80)
    yield write("instruction access permissions", 0xC000)
    yield write("data access permissions", 0xC000)
    yield write("drain write buffer")
    yield write("invalidate instruction cache")
    yield write("invalidate data cache")
    yield from set_control_bits(0x102D)
    yield write("invalidate instruction cache")
    yield write("invalidate data cache")


def mpu_unified_enable(cpu):
    yield write("region 7, data", 0x3F)
    yield write(DATA_CACHEABLE, 0x80)
    yield write(BUFFERABLE, 0x80)
    yield write("data access permissions", 0xC000)
    yield write("invalidate unified cache")
    yield from set_control_bits(0xD)
    yield write("invalidate unified cache")


# ---------------------------------------------------------------- disable routines

def clear_control_bits(bits):
    value = yield read("control register")
    yield write("control register", value & ~bits)


def mmu_disable_flush_all(cpu):
    yield from clear_control_bits(0xD)
    yield write("invalidate both caches")
    yield write("invalidate TLBs")


def mmu_cpuid_disable(cpu):
    yield from clear_control_bits(0x5)
    yield write("invalidate TLBs")
    yield write("invalidate branch predictor")
    yield write("drain write buffer")
    yield write("CP15 ISB")


def mpu_split_disable(cpu):
    yield from clear_control_bits(0xD)
    yield write("drain write buffer")
    yield write("invalidate data cache")
    yield write("invalidate instruction cache")


def mpu_unified_disable(cpu):
    yield from clear_control_bits(0xD)
    yield write("invalidate unified cache")


# ---------------------------------------------------------------- clean routines

def clean_range_by_line(cpu):
    yield from enable_cp15_barriers(cpu)
    if not cpu.deferred:
        if (yield read("ID_MMFR1")) & 0xF0000:
            yield write("clean and invalidate data cache")
        elif cpu.r[1] > cpu.r[0]:
            line = 4 << ((yield read("cache type")) >> 16 & 0xF)
            first, last = cpu.r[0] & ~(line - 1), (cpu.r[1] - 1) & ~(line - 1)
            yield Walk("clean and invalidate line by address", first, last, (last - first) // line + 1)
    yield write("drain write buffer")
    yield write("invalidate instruction cache")
    yield write("drain write buffer")
    yield write("CP15 ISB")


def reading_extent(ctr, midr):
    """(bytes, step) that clean_by_reading reads: 64 KiB in 32-byte steps
    without a cache type register, whose read then gives the main ID;
    otherwise twice the data cache that the register's size field gives
    (bits 20:18, times 1.5 with bit 14), in its line length (bits 13:12)."""
    if ctr == midr:
        return 0x10000, 32
    size = 0x400 << (ctr >> 18 & 7)
    return size + (size // 2 if ctr & 1 << 14 else 0), 8 << (ctr >> 12 & 3)


def clean_by_reading(cpu, midr):
    if cpu.deferred:
        return
    size, step = reading_extent((yield read("cache type")), midr)
    start = cpu.at("clean_by_reading") & ~0x3F
    yield Walk("load", start, start + size - step, size // step)
    yield write("invalidate instruction cache")
    yield write("invalidate data cache")
    yield write("drain write buffer")


def clean_by_test_loop(cpu):
    if cpu.deferred:
        return
    while not (yield read("test, clean and invalidate")) & Z_FLAG:
        pass
    yield write("invalidate instruction cache")
    yield write("drain write buffer")


def clean_flush_all(cpu):
    if cpu.deferred:
        return
    yield write("clean and invalidate data cache")
    yield write("invalidate instruction cache")
    yield write("drain write buffer")


def clean_whole_cache(cpu):
    if not cpu.deferred:
        yield write("clean and invalidate data cache")
    yield write("invalidate instruction cache")
    if not cpu.deferred:
        yield write("clean and invalidate unified cache")
    yield write("drain write buffer")


def mpu_split_clean(cpu):
    if cpu.deferred:
        return
    for segment in range(7, -1, -1):
        yield Walk("clean and invalidate entry by index", 63 << 26 | segment << 5, segment << 5, 64)
    yield write("invalidate instruction cache")
    yield write("drain write buffer")


def mpu_unified_clean(cpu):
    if not cpu.deferred:
        yield write("invalidate unified cache")


# ---------------------------------------------------------------- the operations

ROUTINES = {f.__name__: f for f in (
    mmu_map_enable, mmu_map_enable_unaligned, mmu_map_enable_flush_first, mmu_cpuid_enable, mpu_split_enable,
    mpu_unified_enable, mmu_disable_flush_all, mmu_cpuid_disable, mpu_split_disable, mpu_unified_disable,
    clean_range_by_line, clean_by_reading, clean_by_test_loop, clean_flush_all, clean_whole_cache, mpu_split_clean,
    mpu_unified_clean)}
# The operation words' places in a row (cpu_cache_rows.ROWS), and the
# registers each operation keeps for its caller.
ROW_FIELD = {"enable_caches": 2, "disable_caches": 3, "clean_caches": 4}
KEPT = {"enable_caches": (4, 5, 7, 8, 13), "disable_caches": (4, 5, 6, 7, 8, 13),
        "clean_caches": (4, 5, 6, 7, 8, 13)}
# The routines that code outside the three operations' rows also runs
# (everything the trace must log).
HELPERS = ("run_cpu_cache_op", "build_section_map", "mmu_enable_tail")


def expected(operation, cpu, chosen):
    """The whole operation: the search, then the chosen row's routine; the
    routine's name (None for a row that gives none) goes into chosen[0]."""
    midr, routine = yield from search(cpu, ROW_FIELD[operation])
    chosen.append(routine)
    if routine == "clean_by_reading":
        yield from clean_by_reading(cpu, midr)
    elif routine:
        yield from ROUTINES[routine](cpu)


# The routines that turn the MMU on through mmu_enable_tail.
TAIL_USERS = {"mmu_map_enable", "mmu_map_enable_unaligned", "mmu_map_enable_flush_first"}
CONTROL_WRITE, CONTROL_READ = 0x0E010F10, 0x0E110F10   # mcr/mrc p15, 0, rX, c1, c0, 0 without rX


def enable_tail_problems(operation, image):
    """QEMU runs mmu_enable_tail the same however it lies, so the steps
    show its layout: the control-register write starts a 32-byte-aligned
    block where the image runs, its read-back follows, then the return,
    which takes the value read as an operand (so it cannot complete before
    the read)."""
    start = operation.base + image.sym("mmu_enable_tail")
    steps = operation.steps + ([operation.returned] if operation.returned else [])

    def word(step):
        at = step.pc - operation.base
        return int.from_bytes(image.data[at:at + 4], "little")

    writes = [i for i, step in enumerate(steps) if start <= step.pc < start + image.size("mmu_enable_tail")
              and word(step) & 0x0FFF0FFF == CONTROL_WRITE]
    if len(writes) != 1:
        return ["%d control-register writes in mmu_enable_tail, expected 1" % len(writes)]
    i = writes[0]
    at = steps[i].pc
    block = steps[i:i + 4]
    problems = [] if at % 32 == 0 else ["the control-register write at %#x does not start a 32-byte block" % at]
    if len(block) < 4 or [s.pc for s in block[:3]] != [at, at + 4, at + 8]:
        return problems + ["the control-register write at %#x is not followed by its read-back and the return"
                           % at]
    read, ret = word(block[1]), word(block[2])
    rx = (read >> 12) & 0xF
    moves = (ret >> 21) & 0xF in (0xD, 0xF)   # MOV and MVN have no first operand
    operands = ([] if moves else [(ret >> 16) & 0xF]) + ([] if ret & (1 << 25) else [ret & 0xF]) + (
        [(ret >> 8) & 0xF] if not ret & (1 << 25) and ret & 0x90 == 0x10 else [])
    if read & 0x0FFF0FFF != CONTROL_READ:
        problems.append("no read-back of the control register right after its write at %#x" % at)
    elif ret & 0x0C00F000 != 0x0000F000 or rx not in operands or block[3].pc != block[2].r[14]:
        problems.append("the instruction at %#x (%#010x) is no return that takes r%d, the value read back"
                        % (at + 8, ret, rx))
    return problems


class Checked:
    """An operation held against its expectation: which routine it ran,
    whether deferred, and what was wrong (empty when nothing)."""

    def __init__(self, operation, routine, problems):
        self.name, self.routine, self.problems = operation.name, routine, problems
        self.deferred = operation.deferred
        self.entry = operation.entry

    def __repr__(self):
        return "%s -> %s%s" % (self.name, self.routine, " (deferred)" if self.deferred else "")


def check(operation, image):
    """The operation's events against its routine's expected list, and its
    register contract: it returns to lr, keeps the registers its caller
    relies on, leaves r9 = main ID (disable and clean), and never changes the
    mode, the interrupt masks or a status register."""
    entry, out = operation.entry, operation.exit
    cpu = Cpu(image, operation.base, entry)
    chosen, problems = [], []
    mismatch = held(operation.events, expected(operation.name, cpu, chosen))
    if mismatch:
        problems.append(mismatch)
    if chosen and chosen[0] in TAIL_USERS:
        problems += enable_tail_problems(operation, image)
    if operation.returned is None:
        problems.append("never returned to its caller (lr %#x)" % entry.r[14])
    elif operation.returned.pc != entry.r[14]:
        problems.append("returned to %#x, not to lr %#x" % (operation.returned.pc, entry.r[14]))
    changed = ["r%d %#x -> %#x" % (n, entry.r[n], out.r[n]) for n in KEPT[operation.name] if entry.r[n] != out.r[n]]
    if changed:
        problems.append("registers the caller keeps were changed: " + ", ".join(changed))
    midr = next((e.value for e in operation.events if isinstance(e, Event) and e.name == "main ID"), None)
    if operation.name != "enable_caches" and operation.returned and out.r[9] != midr:
        problems.append("r9 %#x on return, not the main ID %s" % (out.r[9], midr and "%#x" % midr))
    psr = {s.psr & PSR_KEPT for s in operation.steps + ([out] if operation.returned else [])}
    if len(psr) > 1:
        problems.append("mode or interrupt masks changed: %s" % ", ".join("%#x" % p for p in sorted(psr)))
    return Checked(operation, chosen[0] if chosen else "?", problems)


def traced_routines():
    return OPERATIONS + HELPERS + ("cpu_cache_table",) + tuple(ROUTINES)


def return_addresses(image, bases):
    """Where the operations return to, at every base the image runs from."""
    return {base + at for base in bases for at in return_offsets(image)}


def trace_for(image, bases, path):
    """QEMU arguments that log the cache work of the image running at bases
    (its load address, and where it moves itself) into path."""
    return trace_arguments(path, routine_ranges(image, bases, traced_routines(), return_addresses(image, bases)))


def cache_work(image, bases, path):
    """Every operation the log at path holds, checked."""
    return [check(op, image) for op in operations(read_log(path), image, bases, return_addresses(image, bases))]
