"""An ending of the client library that Uninitialize held back.

With no session registered, Uninitialize still leaves the library
initialised while a session the program holds has a connection through it,
or while another thread has a call in it. The ending is then owed: a later
Uninitialize, the one at exit too, makes it once nothing holds the library.
A registry that held sessions never ends the library.
"""

import gc
import time

import pytest

import simctl
from conftest import close_by
from simctl import WAIT_LIMIT


def ending(sim):
    """ZAD_Uninitialize calls so far, and whether the library is initialised."""
    return sim.counters().uninitializeCalls, bool(sim.lib.ZADSIM_IsInitialized())


def assert_nothing_left(sim):
    counters = sim.counters()
    assert counters.callsOutsideInitialized == 0 and counters.refusedFrees == 0
    assert counters.openConnections == 0 and counters.liveAllocations == 0


def forget_a_session(w):
    """Opens the Torva and drops its registry entry; the program keeps it."""
    d = w.ZAD("T")
    del w.OpenDevices[list(w.OpenDevices)[0]]
    return d


@pytest.mark.parametrize("how", ["Close", "finaliser"])
def test_an_ending_held_back_for_a_session_is_made_later(initialised, sim, how):
    w = initialised
    held = {"d": forget_a_session(w)}
    w.Uninitialize()
    assert ending(sim) == (0, True)
    # Still held: nothing yet.
    w.Uninitialize()
    assert ending(sim) == (0, True)
    close_by(how, held, "d")
    assert ending(sim) == (0, True)
    w.Uninitialize()
    assert ending(sim) == (1, False)
    # Made once.
    w.Uninitialize()
    assert ending(sim) == (1, False)
    assert_nothing_left(sim)


@pytest.mark.parametrize(
    "function, call",
    [
        ("ZAD_Connect", lambda w: w.ZAD("M")),
        ("ZAD_GetConnectedDevices", lambda w: w.ConnectedDevices()),
    ],
    ids=["open", "ConnectedDevices"],
)
def test_an_ending_held_back_for_a_call_in_flight_is_made_later(initialised, sim, started, function, call):
    w = initialised
    sim.lib.ZADSIM_BlockCall(function.encode())
    try:
        thread, outcome = started(lambda: call(w))
        deadline = time.monotonic() + WAIT_LIMIT
        while sim.lib.ZADSIM_BlockedCount(function.encode()) < 1:
            assert time.monotonic() < deadline and thread.is_alive(), outcome
            time.sleep(0.001)
        for _ in range(2):
            w.Uninitialize()
            assert ending(sim) == (0, True)
    finally:
        sim.lib.ZADSIM_ReleaseCall(function.encode())
        thread.join(WAIT_LIMIT)
    assert not thread.is_alive()
    # The open found no registry and its session was closed; the device list
    # goes back before the library ends.
    outcome.clear()
    gc.collect()
    w.Uninitialize()
    assert ending(sim) == (1, False)
    assert_nothing_left(sim)


@pytest.mark.parametrize("registered", [False, True], ids=["none registered", "one registered"])
def test_an_owed_ending_stays_owed_over_a_new_initialize(initialised, sim, sim_path, registered):
    w = initialised
    d = forget_a_session(w)
    w.Uninitialize()
    assert w.Initialize(zad_dll=sim_path) is True
    if registered:
        e = w.ZAD("M")
        w.Uninitialize()
        assert ending(sim) == (0, True)
        e.Close()
    d.Close()
    w.Uninitialize()
    assert ending(sim) == (1, False)
    w.Uninitialize()
    assert ending(sim) == (1, False)
    assert sim.counters().initializeCalls == 2
    assert_nothing_left(sim)


def test_a_registry_that_held_a_session_does_not_end_the_library(initialised, sim):
    w = initialised
    d = w.ZAD("T")
    w.Uninitialize()
    d.Close()
    w.Uninitialize()
    assert ending(sim) == (0, True)


# One allocation fails inside Uninitialize; whatever it left, the next
# Uninitialize ends the library exactly once.
ALLOCATION_FAILURE = """
_testcapi.set_nomemory({n}, {n} + 1)
try:
    w.Uninitialize()
    failure = None
except BaseException as error:
    failure = error
finally:
    _testcapi.remove_mem_hooks()
print(type(failure).__name__, w.OpenDevices is None)
w.Uninitialize()
c = simctl.counters(ffi, sim)
print(c.uninitializeCalls, sim.ZADSIM_IsInitialized(), c.callsOutsideInitialized)
"""


def test_an_ending_after_an_allocation_failure_is_made_later(run_python):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "set_nomemory"):
        pytest.skip("this interpreter cannot fail allocations")
    prelude = simctl.child_prelude("_testcapi", time_limit=simctl.CHILD_LIMIT, initialize="assert")
    seen = set()
    for n in range(100):
        result = run_python(prelude + ALLOCATION_FAILURE.format(n=n))
        assert result.returncode == 0, result.stderr[-3000:]
        first, second = result.stdout.splitlines()[-2:]
        assert second == "1 0 0", (n, first)
        seen.add(first)
        if first.startswith("NoneType"):
            break
    else:
        pytest.fail("Uninitialize never ran without an allocation failure")
    # Some failure came after the registry was let go.
    assert "MemoryError True" in seen


EXIT_PRELUDE = f"""
import atexit, faulthandler, sys, threading, time
faulthandler.dump_traceback_later({simctl.CHILD_LIMIT}, exit=True)
sys.path.insert(0, {simctl.TESTS_DIR!r})
import simctl
ffi, sim = simctl.load()
sim.ZADSIM_Reset()
def report():
    c = simctl.counters(ffi, sim)
    print("ended", c.uninitializeCalls, sim.ZADSIM_IsInitialized(), c.callsOutsideInitialized)
# Registered before Initialize registers Uninitialize, so it runs after it.
atexit.register(report)
from qelt_zad.lib import qelt_zad_wrapper as w
assert w.Initialize(zad_dll=simctl.library_path())
"""

FORGOTTEN = """
d = w.ZAD("T")
del w.OpenDevices[list(w.OpenDevices)[0]]
w.Uninitialize()
"""

CALL_IN_FLIGHT = f"""
sim.ZADSIM_BlockCall(b"ZAD_GetConnectedDevices")
thread = threading.Thread(target=w.ConnectedDevices)
thread.start()
deadline = time.monotonic() + {WAIT_LIMIT}
while sim.ZADSIM_BlockedCount(b"ZAD_GetConnectedDevices") < 1:
    assert time.monotonic() < deadline
    time.sleep(0.001)
w.Uninitialize()
sim.ZADSIM_ReleaseCall(b"ZAD_GetConnectedDevices")
thread.join({WAIT_LIMIT})
assert not thread.is_alive()
"""


@pytest.mark.parametrize(
    "body, expected",
    [
        (FORGOTTEN + "d.Close()", "ended 1 0 0"),
        (FORGOTTEN + "del d", "ended 1 0 0"),
        (CALL_IN_FLIGHT, "ended 1 0 0"),
        # A session kept until exit keeps the library initialised.
        (FORGOTTEN, "ended 0 1 0"),
    ],
    ids=["closed", "finalised", "call in flight", "kept until exit"],
)
def test_an_ending_held_back_is_made_at_exit(run_python, body, expected):
    result = run_python(EXIT_PRELUDE + body)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.splitlines()[-1:] == [expected]
