"""What the CPU executes in the cache and MMU routines, read from QEMU's
execution log and held against the expected operations of each routine
(cache_operations.py).

QEMU models no caches, so a read-back cannot show a cache or TLB operation;
its log of executed instructions can. With -singlestep every instruction is
a block of its own, and -d exec,cpu,nochain logs each one as it runs with the
registers and flags it starts from; -dfilter keeps the log to the routines'
code (at every address the image runs from) and to the instructions the
operations return to. Each logged instruction is decoded from the image: a
coprocessor 15 access whose condition holds is an operation with its operand
(written, or read back from the next instruction's registers), ISB, DSB and
DMB are barriers, a store gives its address and a load its address and the
word read, and anything that writes the program status registers is
recorded to fail. Operations on consecutive addresses at one stride (cache
lines, entries, the map's words, a walk of reads) collapse into one walk:
first, last and count, and the words a walk of loads read.
"""
import os
import re

# Coprocessor 15 accesses by (opc1, CRn, CRm, opc2). Those marked False take
# no operand, and the routines write 0 to them.
CP15 = {
    (0, 0, 0, 0): ("main ID", True),
    (0, 0, 0, 1): ("cache type", True),
    (0, 0, 1, 4): ("ID_MMFR0", True),
    (0, 0, 1, 5): ("ID_MMFR1", True),
    (0, 0, 2, 4): ("ID_ISAR4", True),
    (0, 1, 0, 0): ("control register", True),
    (0, 2, 0, 0): ("TTBR0 / data cacheable bits", True),
    (0, 2, 0, 1): ("instruction cacheable bits", True),
    (0, 2, 0, 2): ("TTBCR", True),
    (0, 3, 0, 0): ("DACR / bufferable bits", True),
    (0, 5, 0, 0): ("data access permissions", True),
    (0, 5, 0, 1): ("instruction access permissions", True),
    (0, 6, 7, 0): ("region 7, data", True),
    (0, 6, 7, 1): ("region 7, instruction", True),
    (0, 7, 0, 0): ("invalidate unified cache", False),
    (0, 7, 5, 0): ("invalidate instruction cache", False),
    (0, 7, 5, 4): ("CP15 ISB", False),
    (0, 7, 5, 6): ("invalidate branch predictor", False),
    (0, 7, 6, 0): ("invalidate data cache", False),
    (0, 7, 7, 0): ("invalidate both caches", False),
    (0, 7, 10, 4): ("drain write buffer", False),
    (0, 7, 14, 0): ("clean and invalidate data cache", False),
    (0, 7, 14, 1): ("clean and invalidate line by address", True),
    (0, 7, 14, 2): ("clean and invalidate entry by index", True),
    (0, 7, 14, 3): ("test, clean and invalidate", True),
    (0, 7, 15, 0): ("clean and invalidate unified cache", False),
    (0, 8, 7, 0): ("invalidate TLBs", False),
}
# The operations whose operands are addresses or indices that a routine
# walks; loads and stores walk too.
WALKED = {"clean and invalidate line by address", "clean and invalidate entry by index", "load", "store"}
BARRIERS = {0x4: "DSB", 0x5: "DMB", 0x6: "ISB"}
PSR_KEPT = 0x1FF   # mode, state, asynchronous abort, IRQ and FIQ masks
PC = 15


# ---------------------------------------------------------------- the log

def trace_arguments(path, ranges):
    """QEMU arguments that log every instruction executed in ranges, a list
    of (start, size), with the registers it starts from."""
    return ["-singlestep", "-d", "exec,cpu,nochain", "-D", path,
            "-dfilter", ",".join("0x%x+0x%x" % r for r in ranges)]


class Step:
    """One executed instruction: its address, the registers and the
    program status register it starts from."""
    __slots__ = ("pc", "r", "psr")

    def __init__(self, pc, r, psr):
        self.pc, self.r, self.psr = pc, r, psr


REGISTER = re.compile(r"R(\d\d)=([0-9a-f]{8})")


def read_log(path):
    """The steps of a QEMU log, in order. A breakpoint logs its instruction
    twice, once when the debugger stops there and once when it runs (with
    whatever the debugger changed): the last of such a pair is the one that
    ran. No routine branches to itself, so nothing else repeats an address."""
    steps, regs = [], {}
    if not os.path.exists(path):
        return steps
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("R"):
                regs.update((int(n), int(v, 16)) for n, v in REGISTER.findall(line))
            elif line.startswith("PSR="):
                r = [regs.get(i, 0) for i in range(16)]
                step = Step(r[PC], r, int(line[4:12], 16))
                if steps and steps[-1].pc == step.pc:
                    steps[-1] = step
                else:
                    steps.append(step)
                regs = {}
    return steps


# ---------------------------------------------------------------- decoding

def condition_holds(cond, psr):
    n, z, c, v = (psr >> 31) & 1, (psr >> 30) & 1, (psr >> 29) & 1, (psr >> 28) & 1
    return bool([z, not z, c, not c, n, not n, v, not v, c and not z, not c or z, n == v, n != v,
                 not z and n == v, z or n != v, True][cond])


def shifted(value, kind, amount, carry):
    value &= 0xFFFFFFFF
    if kind == 0:
        return (value << amount) & 0xFFFFFFFF
    if kind == 1:
        return value >> amount if amount else 0
    if kind == 2:
        amount = amount or 32
        return ((value - (1 << 32) if value >> 31 else value) >> min(amount, 31)) & 0xFFFFFFFF
    if amount == 0:   # RRX
        return (carry << 31) | (value >> 1)
    return ((value >> amount) | (value << (32 - amount))) & 0xFFFFFFFF


def register_value(step, n):
    return (step.pc + 8) & 0xFFFFFFFF if n == PC else step.r[n]


def decode(word, step, following):
    """The event of one executed instruction, or None: (kind, name, value)
    for kind "write", "read", "barrier", "load", "store" and "status"."""
    cond = word >> 28
    if cond == 0xF:
        if word & 0xFFFFFF00 == 0xF57FF000 and (word >> 4) & 0xF in BARRIERS:
            return ("barrier", BARRIERS[(word >> 4) & 0xF], None)
        if word & 0xFFF1FE20 == 0xF1000000 or word & 0xFE500000 in (0xF8400000, 0xF8100000):
            return ("status", "CPS, SRS or RFE", word)
        return None
    if not condition_holds(cond, step.psr):
        return None
    if word & 0x0F000010 == 0x0E000010 and (word >> 8) & 0xF == 15:
        key = ((word >> 21) & 7, (word >> 16) & 0xF, word & 0xF, (word >> 5) & 7)
        name = CP15.get(key, ("p15, %d, c%d, c%d, %d" % key, True))[0]
        rt = (word >> 12) & 0xF
        if not word & (1 << 20):
            return ("write", name, register_value(step, rt))
        if following is None:
            return ("read", name, None)
        return ("read", name, following.psr >> 28 if rt == PC else following.r[rt])
    if word & 0x0FB000F0 == 0x01200000 or word & 0x0FB00000 == 0x03200000 and word & 0x000F0000:
        return ("status", "MSR", word)
    if word & 0x0E508000 == 0x08508000 or word == (cond << 28) | 0x0160006E:
        return ("status", "LDM with the saved status, or ERET", word)
    if word & 0x0C100000 == 0x00100000 and (word >> 12) & 0xF == PC and word & 0x0F900000 != 0x01000000:
        return ("status", "data processing into pc with S", word)
    if word & 0x0E000000 == 0x08000000:
        return ("status", "LDM or STM", word)
    if word & 0x0C000000 == 0x04000000 and not (word & (1 << 25) and word & 0x10):
        rn = (word >> 16) & 0xF
        if word & (1 << 20) and rn == PC:
            return None   # a literal: part of the code
        if word & (1 << 25):
            offset = shifted(step.r[word & 0xF], (word >> 5) & 3, (word >> 7) & 0x1F, (step.psr >> 29) & 1)
        else:
            offset = word & 0xFFF
        base = register_value(step, rn)
        address = (base + (offset if word & (1 << 23) else -offset)) & 0xFFFFFFFF if word & (1 << 24) else base
        if not word & (1 << 20):
            return ("store", "store", address)
        rt = (word >> 12) & 0xF
        return ("load", "load", address, following.r[rt] if following is not None and rt != PC else None)
    if word & 0x0E000090 == 0x00000090 and word & 0x60:
        return ("status", "halfword or doubleword transfer", word)
    return None


# ---------------------------------------------------------------- operations

class Walk:
    """Consecutive operations of one name on addresses at one stride; for
    loads also the words they read (data)."""
    __slots__ = ("name", "first", "last", "count", "data")

    def __init__(self, name, first, last=None, count=1, data=()):
        self.name, self.first = name, first
        self.last = first if last is None else last
        self.count, self.data = count, list(data)

    def __eq__(self, other):
        return (isinstance(other, Walk) and (self.name, self.first, self.last, self.count)
                == (other.name, other.first, other.last, other.count))

    def __repr__(self):
        read = ""
        if 0 < len(self.data) <= 2:
            read = " = " + ", ".join("?" if d is None else "%#x" % d for d in self.data)
        if self.count == 1:
            return "%s %#x%s" % (self.name, self.first, read)
        return "%s %#x..%#x (%d)%s" % (self.name, self.first, self.last, self.count, read)


class Event:
    __slots__ = ("kind", "name", "value")

    def __init__(self, kind, name, value=None):
        self.kind, self.name, self.value = kind, name, value

    def __eq__(self, other):
        return (isinstance(other, Event) and (self.kind, self.name, self.value)
                == (other.kind, other.name, other.value))

    def __repr__(self):
        if self.kind == "barrier":
            return self.name
        if self.kind == "read":
            return "read %s (%s)" % (self.name, "?" if self.value is None else "%#x" % self.value)
        if self.kind == "write" and self.value is not None:
            return "%s %s %#x" % ("write" if CP15_OPERAND.get(self.name, True) else "op", self.name, self.value)
        return "%s %s %s" % (self.kind, self.name, "%#x" % self.value if isinstance(self.value, int) else "")


CP15_OPERAND = {name: operand for name, operand in CP15.values()}


def collapse(events):
    """Walks out of consecutive events on addresses at one stride."""
    out, stride = [], None
    for kind, name, value, *data in events:
        last = out[-1] if out else None
        if name in WALKED and isinstance(last, Walk) and last.name == name:
            step = (value - last.last) & 0xFFFFFFFF
            if last.count == 1 or step == stride:
                stride = step
                last.last, last.count = value, last.count + 1
                last.data += data
                continue
        if name in WALKED:
            out.append(Walk(name, value, data=data))
            stride = None
        else:
            out.append(Event(kind, name, value))
    return out


class Operation:
    """One call of enable_caches, disable_caches or clean_caches: the steps
    from its entry to the instruction it returned to, and their events."""

    def __init__(self, name, base, steps, events, returned):
        self.name, self.base = name, base
        self.entry, self.steps, self.events = steps[0], steps, events
        self.returned = returned   # the step it returned to, or None

    @property
    def exit(self):
        return self.returned or self.steps[-1]

    @property
    def deferred(self):
        return self.name == "clean_caches" and bool(self.entry.r[4] & 1)

    def __repr__(self):
        return "%s at %#x" % (self.name, self.entry.pc)


OPERATIONS = ("enable_caches", "disable_caches", "clean_caches")


def operations(steps, image, bases, returns):
    """Splits the steps into operations. bases: the load addresses the
    routines ran from, in the order the image ran there; returns: the
    run-time addresses the operations return to, which the log holds one
    instruction of each. A copy of the image runs only once a clean at the
    base before it has cleaned it: until then its addresses hold other code
    of the earlier copy, which the log may show but which is no operation."""
    entries = {base + image.sym(name): (name, base) for base in bases for name in OPERATIONS}
    live = {bases[0]}
    found, current = [], None
    for i, step in enumerate(steps):
        if step.pc in entries and entries[step.pc][1] in live:
            if current is not None:
                found.append(finish(current, image, steps, None))
            current = (entries[step.pc], i)
        elif step.pc in returns and current is not None:
            found.append(finish(current, image, steps, i))
            current = None
            done = found[-1]
            if done.name == "clean_caches":
                live |= {b for b in bases if done.entry.r[0] <= b + image.sym("run_cpu_cache_op") < done.entry.r[1]}
    if current is not None:
        found.append(finish(current, image, steps, None))
    return found


def finish(current, image, steps, returned_at):
    (name, base), first = current
    ran = steps[first:returned_at if returned_at is not None else len(steps)]
    events = []
    for i, step in enumerate(ran):
        at = step.pc - base
        if not 0 <= at < len(image.data) - 3:
            events.append(("status", "ran outside the image", step.pc))
            continue
        word = int.from_bytes(image.data[at:at + 4], "little")
        following = ran[i + 1] if i + 1 < len(ran) else (steps[returned_at] if returned_at is not None else None)
        event = decode(word, step, following)
        if event:
            events.append(event)
    return Operation(name, base, ran, collapse(events), steps[returned_at] if returned_at is not None else None)


def routine_ranges(image, bases, routines, returns):
    """dfilter ranges: each routine at each base, and one instruction at
    each return address."""
    ranges = []
    for base in bases:
        for name in routines:
            ranges.append((base + image.sym(name), image.size(name)))
    return ranges + [(at, 4) for at in sorted(returns)]


def return_offsets(image):
    """Image offsets just after each BL to one of the three operations: the
    instructions they return to."""
    targets = {image.sym(name) for name in OPERATIONS}
    found = []
    for at in range(image.sym("boot_core_entry"), image.sym("image_code_end"), 4):
        word = int.from_bytes(image.data[at:at + 4], "little")
        if (word >> 24) & 0xF == 0xB and word >> 28 != 0xF:
            offset = word & 0xFFFFFF
            offset -= (1 << 24) if offset & 0x800000 else 0
            if at + 8 + 4 * offset in targets:
                found.append(at + 4)
    return found


# ---------------------------------------------------------------- expectations

def same(wanted, got):
    """got matches wanted; a walk of loads whose expectation gives the words
    read must have read them."""
    if isinstance(wanted, Walk) or isinstance(got, Walk):
        return wanted == got and (not wanted.data or wanted.data == got.data)
    if got is None or (wanted.kind, wanted.name) != (got.kind, got.name):
        return False
    return wanted.kind == "read" or wanted.value == got.value


def held(events, expectation):
    """None when events are exactly what the expectation generator yields,
    in order and no more; else what differs, with both lists."""
    wanted, i = [], 0
    try:
        item = next(expectation)
        while True:
            wanted.append(item)
            got = events[i] if i < len(events) else None
            if not same(item, got):
                return differ(i, got if got is not None else "nothing more", item, events, wanted)
            i += 1
            item = expectation.send(got.value if isinstance(got, Event) else None)
    except StopIteration:
        pass
    if i < len(events):
        return differ(i, events[i], "nothing more", events, wanted)
    return None


def differ(i, got, wanted_item, events, wanted, context=6):
    """Where the operations part, with what led there and what followed."""
    def around(items):
        shown = "; ".join(map(repr, items[max(0, i - context):i + context]))
        return ("... " if i > context else "") + (shown or "nothing") + (" ..." if len(items) > i + context else "")
    return "operation %d: executed %s, expected %s\n    executed: %s\n    expected: %s" % (
        i + 1, got, wanted_item, around(events), around(wanted))
