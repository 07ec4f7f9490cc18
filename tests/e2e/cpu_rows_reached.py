#!/usr/bin/env python3
"""Fails when a row of the CPU table has no boot scenario, or a row with a
clean routine none for its deferred form (the copy's clean before the
caches go on). Read from the scenarios boot_scenarios.py registers, which
boot a row with cpu_scenario; runs no QEMU."""
import sys

import boot_scenarios
import cpu_cache_rows


def unreached(scenarios, rows):
    """(row, deferred) of every path that no scenario boots."""
    reached = {getattr(f, "cpu_table_path", None) for f, _ in scenarios.values()}
    wanted = [(i, deferred) for i, row in enumerate(rows) for deferred in ((False, True) if row[4] else (False,))]
    return [path for path in wanted if path not in reached]


def main():
    missing = unreached(boot_scenarios.SCENARIOS, cpu_cache_rows.ROWS)
    for row, deferred in missing:
        print("row %d of the CPU table has no %s scenario" % (row, "deferred" if deferred else "early"))
    if not missing:
        print("ok   every row of the CPU table has a scenario, and each row with a clean routine a deferred one")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
