"""Waiting for QEMU with limits that a busy machine cannot trip.

A guest that hangs keeps QEMU busy (the fatal halt spins, a loop never ends),
so a run is stopped as hung once QEMU has used HUNG_CPU_SECONDS of CPU time.
A healthy run needs a small part of that, and a busy machine slows QEMU's use
of CPU time exactly as much as it slows the run. A run that hangs without
spinning (a gdb stop that never comes, a wait in the firmware) meets the
clock instead: BACKSTOP_SECONDS, far above the slowest healthy run seen on a
busy machine.
"""
import os
import time

HUNG_CPU_SECONDS = 90
BACKSTOP_SECONDS = 600
POLL_SECONDS = 0.05


class Hung(Exception):
    pass


def cpu_seconds(pid):
    """User and system time of a process and all its threads, 0 once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def check(qemu, started):
    """Raises Hung when QEMU (a Popen) has passed a limit since started (time.monotonic())."""
    if cpu_seconds(qemu.pid) > HUNG_CPU_SECONDS:
        raise Hung("QEMU used %d s of CPU time without finishing" % HUNG_CPU_SECONDS)
    if time.monotonic() - started > BACKSTOP_SECONDS:
        raise Hung("QEMU did not finish within %d s" % BACKSTOP_SECONDS)


def wait_until(qemu, done):
    """Polls until done() holds, QEMU watched all the while."""
    started = time.monotonic()
    while not done():
        check(qemu, started)
        time.sleep(POLL_SECONDS)


def end(*processes):
    """Kills whatever of processes (each a Popen or None) still runs, and reaps it."""
    for process in processes:
        if process and process.poll() is None:
            process.kill()
            process.wait()
