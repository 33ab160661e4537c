"""Many sessions in a row, each opened, configured, acquired from, queried
and closed: nothing the library hands out stays live, and the Python heap
stays flat once the first rounds have filled the caches.

Each run is measured in a fresh interpreter: tracemalloc counts every
thread's allocations, and a test runner's own threads (those of
pytest-xdist, which receive the next tests while this one runs) would be
counted with the session's.

bench/bench_long_run.py runs the same round for minutes and reports RSS.
"""

import json
import os

import pytest

# Rounds are counted per session kind so that each test takes a few seconds
# under tracemalloc, which slows every allocation down.
WARM_UP = 10
SETTLE = 20
ROUNDS = {"LR-TV": 80, "LR-MX": 8, "LR-CS": 30, "LR-TV,LR-MX,LR-CS": 6}
# Room for what the interpreter itself moves between two readings (free
# lists, the type cache); a leak of one small object per round over 80
# rounds stays below it, one of a wrapper or a buffer does not.
TOLERANCE = 48 * 1024

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

RUN = """
import gc, json, sys, tracemalloc
sys.path.insert(0, {tests_dir!r})
import long_run, simctl
from qelt_zad.lib import qelt_zad_wrapper as w

ffi, lib = simctl.load({sim_path!r})
lib.ZADSIM_Reset()
long_run.add_devices(lib, ffi)
lib.ZADSIM_SetPacing(0)
assert w.Initialize(zad_dll={sim_path!r}) is True

def live():
    counters = ffi.new("ZADSIM_COUNTERS *")
    lib.ZADSIM_GetCounters(counters)
    return [counters.liveAllocations, counters.openConnections, counters.openSessions]

def rounds(count, check=False):
    for _ in range(count):
        long_run.one_round(w, {names!r})
        lib.ZADSIM_ClearLog()
        if check and live() != [0, 0, 0]:
            return live()
    return live()

report = {{"warmed": rounds({warm_up})}}
tracemalloc.start()
rounds({settle})
gc.collect()
settled = tracemalloc.get_traced_memory()[0]
report["rounds"] = rounds({rounds}, check=True)
gc.collect()
report["growth"] = tracemalloc.get_traced_memory()[0] - settled
tracemalloc.stop()
report["open_devices"] = len(w.OpenDevices)
counters = ffi.new("ZADSIM_COUNTERS *")
lib.ZADSIM_GetCounters(counters)
report["refused_frees"] = counters.refusedFrees
print(json.dumps(report))
"""


@pytest.mark.parametrize("names", list(ROUNDS))
def test_rounds_leave_nothing_behind(run_python, sim_path, names):
    code = RUN.format(
        tests_dir=TESTS_DIR,
        sim_path=sim_path,
        names=names,
        warm_up=WARM_UP,
        settle=SETTLE,
        rounds=ROUNDS[names],
    )
    result = run_python(code, env={"ZAD_LIBRARY": None, "MORLINK_DIR": None})
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout.splitlines()[-1])
    # Live allocations, connections and sessions: none after any round.
    assert report["warmed"] == [0, 0, 0]
    assert report["rounds"] == [0, 0, 0]
    growth = report["growth"]
    assert growth < TOLERANCE, f"{growth} bytes more after {ROUNDS[names]} rounds"
    assert report["open_devices"] == 0
    assert report["refused_frees"] == 0
