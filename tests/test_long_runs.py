"""Many sessions in a row, each opened, configured, acquired from, queried
and closed: nothing the library hands out stays live, and the Python heap
stays flat once the first rounds have filled the caches.

bench/bench_long_run.py runs the same round for minutes and reports RSS.
"""

import gc
import tracemalloc

import pytest

import long_run

# Rounds are counted per session kind so that each test takes a few seconds
# under tracemalloc, which slows every allocation down.
WARM_UP = 10
SETTLE = 5
ROUNDS = {"LR-TV": 80, "LR-MX": 8, "LR-CS": 30, "LR-TV,LR-MX,LR-CS": 6}
# Room for what the interpreter itself moves between two readings (free
# lists, the type cache); a leak of one small object per round over 80
# rounds stays below it, one of a wrapper or a buffer does not.
TOLERANCE = 48 * 1024


@pytest.fixture
def long_devices(sim):
    long_run.add_devices(sim.lib, sim.ffi)
    sim.lib.ZADSIM_SetPacing(0)


def live(sim):
    counters = sim.counters()
    return counters.liveAllocations, counters.openConnections, counters.openSessions


@pytest.mark.parametrize("names", list(ROUNDS))
def test_rounds_leave_nothing_behind(initialised, sim, long_devices, names):
    w = initialised
    for _ in range(WARM_UP):
        long_run.one_round(w, names)
        sim.lib.ZADSIM_ClearLog()
    assert live(sim) == (0, 0, 0)
    tracemalloc.start()
    try:
        for _ in range(SETTLE):
            long_run.one_round(w, names)
            sim.lib.ZADSIM_ClearLog()
        gc.collect()
        settled = tracemalloc.get_traced_memory()[0]
        for _ in range(ROUNDS[names]):
            long_run.one_round(w, names)
            sim.lib.ZADSIM_ClearLog()
            assert live(sim) == (0, 0, 0)
        gc.collect()
        end = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert end - settled < TOLERANCE, f"{end - settled} bytes more after {ROUNDS[names]} rounds"
    assert w.OpenDevices == {}
    assert sim.counters().refusedFrees == 0
