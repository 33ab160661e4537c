"""Long run: the tests' session round (tests/long_run.py: open, configure,
acquire blocks with a callback, query, close) over and over for a while,
cycling through a Torva, a Merix, a Cassel and a session of all three, on
the simulator running as fast as it can.

Reports the process's resident set size (RSS) at the start (after a short
warm-up), every minute, and at the end, with the rounds done and the
simulator's live allocations. The simulator's call log is cleared after
every round, so that it does not count as growth.

    python bench/bench_long_run.py [--seconds N]   (default 600)

Run from the repository on an installed build.
"""

import argparse
import gc
import os
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))
os.environ.setdefault("QELT_ZAD_SKIP_AUTOINIT", "1")

import long_run  # noqa: E402  the tests' round
import simctl  # noqa: E402  the tests' way to the control API

WARM_UP_ROUNDS = 20


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=600)
    args = parser.parse_args()

    from qelt_zad.lib import qelt_zad_wrapper as w

    ffi, lib = simctl.load()
    lib.ZADSIM_Reset()
    lib.ZADSIM_SetPacing(0)
    long_run.add_devices(lib, ffi)
    assert w.Initialize(zad_dll=simctl.library_path())
    counters = ffi.new("ZADSIM_COUNTERS *")

    def one(i):
        long_run.one_round(w, long_run.SESSIONS[i % len(long_run.SESSIONS)])
        lib.ZADSIM_ClearLog()

    for i in range(WARM_UP_ROUNDS):
        one(i)
    gc.collect()
    start_rss = rss_kib()
    print(f"start: RSS {start_rss} KiB after {WARM_UP_ROUNDS} warm-up rounds", flush=True)

    began = time.monotonic()
    next_report = began + 60
    rounds = 0
    while time.monotonic() - began < args.seconds:
        one(rounds)
        rounds += 1
        if time.monotonic() >= next_report:
            next_report += 60
            print(f"{time.monotonic() - began:6.0f} s: {rounds} rounds, RSS {rss_kib()} KiB", flush=True)
    gc.collect()
    end_rss = rss_kib()
    lib.ZADSIM_GetCounters(counters)
    elapsed = time.monotonic() - began
    print(
        f"end: {rounds} rounds in {elapsed:.0f} s, RSS {end_rss} KiB "
        f"({end_rss - start_rss:+d} KiB), live allocations {counters.liveAllocations}, "
        f"open connections {counters.openConnections}"
    )
    w.OpenDevices.clear()
    w.Uninitialize()


if __name__ == "__main__":
    main()
