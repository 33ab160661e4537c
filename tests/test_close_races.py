"""Close on one thread while others read, write or replace the configuration,
or close the session too.

The races run in a child process where the simulated library makes freed
lists inaccessible, so that a read or write of one kills the process; the
ordered cases hold a call inside the library to set up each overlap."""

import gc
import json
import os
import time

import pytest

from simctl import CHILD_LIMIT, WAIT_LIMIT, child_prelude

# What a wrapper or view that loses the race to Close raises: ValueError
# "... (released)".
RELEASED = ["ValueError", True]

RACES = child_prelude("json", "threading", time_limit=CHILD_LIMIT) + """
sim.ZADSIM_GuardFreedLists(1)

ACCESSES = {
    "session read": ("M", lambda d: d.SamplingRate),
    "session write": ("M", lambda d: setattr(d, "SamplingRate", 512)),
    "channel read": ("M", lambda d: d.Channels[3].Acquire),
    "channel write": ("K", lambda d: setattr(d.Channels[3], "Acquire", 1)),
    "config read": ("K", lambda d: d.Configs[0].Channels[1].Enabled),
    "view read": ("T", lambda d: d.CommonGround[1]),
    "view write": ("T", lambda d: d.CommonGround.__setitem__(slice(0, 2), [0, 1])),
    "text": ("T", lambda d: str(d)),
}
THIRD = {
    "none": None,
    "GetConfiguration": lambda d: d.GetConfiguration(),
    "SetConfiguration": lambda d: d.SetConfiguration(),
}


def outcome(error):
    return [type(error).__name__, "released" in str(error)]


def repeat(action, d, stop, go, seen):
    go.set()
    while not stop.is_set():
        try:
            action(d)
            seen["ok"] = seen.get("ok", 0) + 1
        except Exception as error:
            key = json.dumps(outcome(error))
            seen[key] = seen.get(key, 0) + 1


def counters():
    return simctl.counters(ffi, sim)


third = THIRD[sys.argv[1]]
report = {}
for name, (selector, action) in ACCESSES.items():
    reader_seen, third_seen, leaks = {}, {}, []
    for _ in range(int(sys.argv[2])):
        before = counters()
        d = w.ZAD(selector)
        stop = threading.Event()
        threads = []
        for act, seen in [(action, reader_seen), (third, third_seen)]:
            if act is not None:
                go = threading.Event()
                seen_now = {}
                thread = threading.Thread(target=repeat, args=(act, d, stop, go, seen_now))
                thread.start()
                go.wait(simctl.WAIT_LIMIT)
                threads.append((thread, seen_now, seen))
        d.Close()
        stop.set()
        gets = 0
        for thread, seen_now, seen in threads:
            thread.join(simctl.WAIT_LIMIT)
            assert not thread.is_alive()
            for key, count in seen_now.items():
                seen[key] = seen.get(key, 0) + count
            if seen is third_seen and sys.argv[1] == "GetConfiguration":
                # One that refuses the list Close handed back made it first.
                refused = json.dumps(outcome(ValueError("released")))
                gets = seen_now.get("ok", 0) + seen_now.get(refused, 0)
        after = counters()
        # Each GetConfiguration leaves the list before it to the program;
        # Close frees the last one.
        leaks.append([after.openConnections, after.liveAllocations - before.liveAllocations - gets,
                      after.refusedFrees - before.refusedFrees])
        del d
    report[name] = {"reader": reader_seen, "third": third_seen, "leaks": leaks}
print(json.dumps(report))
"""

# What the methods that lose the race raise, as after Close: the handle
# cell None (TypeError), the name pointers gone (IndexError), the flags
# released (ValueError); GetConfiguration holds Close off only while the
# library replaces the list, so a Close while it reads the new one leaves it
# refusing (ValueError).
ALLOWED_THIRD = {
    "none": set(),
    "GetConfiguration": {("TypeError", False), ("ValueError", True)},
    "SetConfiguration": {("TypeError", False), ("IndexError", False), ("ValueError", True)},
}


CLOSING_VALUE = child_prelude("json") + """
sim.ZADSIM_GuardFreedLists(1)


class ClosingNumber:
    # The layer asks the value for its number while it stores it.
    def __init__(self, session):
        self.session = session

    def __int__(self):
        self.session.Close()
        return 1

    __index__ = __int__


seen = []
for selector, write in [
    ("M", lambda d, v: setattr(d, "SamplingRate", v)),
    ("K", lambda d, v: setattr(d.Channels[1], "Acquire", v)),
    ("T", lambda d, v: d.CommonGround.__setitem__(0, v)),
    ("T", lambda d, v: d.CommonGround.__setitem__(slice(0, 2), [0, v])),
]:
    d = w.ZAD(selector)
    try:
        write(d, ClosingNumber(d))
        seen.append("stored")
    except ValueError as error:
        seen.append(str(error))
print(json.dumps(seen))
"""


def test_a_value_that_closes_the_session_while_it_is_stored(run_python):
    result = run_python_with_args(run_python, CLOSING_VALUE, [])
    assert result.returncode == 0, result.stderr[-3000:]
    seen = json.loads(result.stdout)
    assert len(seen) == 4 and all("released" in outcome for outcome in seen), seen


def run_python_with_args(run_python, code, args):
    """The snippet with `sys.argv[1:]` set to `args`; a fault ends it as a
    fault, also under a sanitizer."""
    prefix = f"import sys\nsys.argv[1:] = {args!r}\n"
    options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "handle_segv=0"]))
    return run_python(prefix + code, env={"ASAN_OPTIONS": options})


@pytest.mark.parametrize("third", ["none", "GetConfiguration", "SetConfiguration"])
def test_close_while_others_use_the_configuration(run_python, third):
    result = run_python_with_args(run_python, RACES, [third, "20"])
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout)
    for name, seen in report.items():
        reader = {tuple(json.loads(key)) for key in seen["reader"] if key != "ok"}
        allowed = {tuple(RELEASED)}
        if third == "GetConfiguration" and name == "config read":
            # GetConfiguration makes `Configs` a new empty list before it
            # fills it, so `Configs[0]` may find none meanwhile.
            allowed.add(("IndexError", False))
        assert reader <= allowed, (name, seen["reader"])
        third_errors = {tuple(json.loads(key)) for key in seen["third"] if key != "ok"}
        assert third_errors <= ALLOWED_THIRD[third], (name, seen["third"])
        assert all(leak == [0, 0, 0] for leak in seen["leaks"]), (name, seen["leaks"])


TWO_CLOSES = child_prelude("json", "threading", time_limit=CHILD_LIMIT) + """
sim.ZADSIM_GuardFreedLists(1)
seen = {}
for _ in range(int(sys.argv[2])):
    d = w.ZAD(sys.argv[1])
    both = threading.Barrier(2, timeout=simctl.WAIT_LIMIT)

    def close():
        both.wait()
        try:
            outcome = repr(d.Close())
        except Exception as error:
            outcome = f"{type(error).__name__}: {error}"
        seen[outcome] = seen.get(outcome, 0) + 1

    other = threading.Thread(target=close)
    other.start()
    close()
    other.join(simctl.WAIT_LIMIT)
    assert not other.is_alive()
    cell = ffi.new("ZADSIM_COUNTERS *")
    sim.ZADSIM_GetCounters(cell)
    key = f"left {cell[0].openConnections} {cell[0].liveAllocations} {cell[0].refusedFrees}"
    seen[key] = seen.get(key, 0) + 1
print(json.dumps(seen))
"""


@pytest.mark.parametrize("selector", ["M", "TV-0001,MX-0001,CS-0001"])
def test_two_closes_at_once(run_python, selector):
    result = run_python_with_args(run_python, TWO_CLOSES, [selector, "80"])
    assert result.returncode == 0, result.stderr[-3000:]
    assert json.loads(result.stdout) == {"None": 160, "left 0 0 0": 80}


# Ordered overlaps: one call held inside the library while another thread
# comes in.


class Held:
    """Runs calls on helper threads, each joined within bounds; holds and
    releases a library function."""

    def __init__(self, sim, start_call):
        self.sim = sim
        self.start_call = start_call
        self.threads = []

    def start(self, call):
        thread, outcome = self.start_call(call)
        self.threads.append(thread)
        return thread, outcome

    def hold(self, function):
        self.sim.lib.ZADSIM_BlockCall(function.encode())

    def wait_held(self, function):
        deadline = time.monotonic() + WAIT_LIMIT
        while self.sim.lib.ZADSIM_BlockedCount(function.encode()) != 1:
            assert time.monotonic() < deadline, f"{function} was never called"
            time.sleep(0.001)

    def release(self, function):
        self.sim.lib.ZADSIM_ReleaseCall(function.encode())

    def finish(self, thread, outcome):
        thread.join(WAIT_LIMIT)
        assert not thread.is_alive()
        if "error" in outcome:
            raise outcome["error"]
        return outcome["result"]


@pytest.fixture
def held(sim, started):
    helper = Held(sim, started)
    yield helper
    sim.lib.ZADSIM_Reset()  # releases every held call
    for thread in helper.threads:
        thread.join(WAIT_LIMIT)


def refused(action):
    with pytest.raises(ValueError, match="released"):
        action()


@pytest.mark.parametrize("free_fails", [False, True])
@pytest.mark.parametrize("selector", ["T", "K"])
def test_nothing_reaches_a_list_being_handed_back(initialised, open_session, sim, held,
                                                  selector, free_fails):
    d = open_session(selector)
    first, channel = d.Configs[0], d.Channels[2]
    view = d.CommonGround if selector == "T" else None
    rate = d.SamplingRate
    if free_fails:
        sim.fail("ZAD_FreeConfigurationList", message=b"still busy")
    held.hold("ZAD_FreeConfigurationList")
    closing = held.start(d.Close)
    held.wait_held("ZAD_FreeConfigurationList")
    refused(lambda: d.SamplingRate)
    refused(lambda: setattr(d, "SamplingRate", 512))
    refused(lambda: first.NumberOfScans)
    refused(lambda: channel.Acquire)
    refused(lambda: setattr(channel, "Acquire", 0))
    assert first._to_python() == {"DeviceType": first.DeviceType}
    if view is not None:
        refused(lambda: view[0])
        refused(lambda: view.__setitem__(0, 1))
    # These wait for Close, and then find it done or failed.
    getting = held.start(d.GetConfiguration)
    setting = held.start(d.SetConfiguration)
    held.release("ZAD_FreeConfigurationList")
    if free_fails:
        with pytest.raises(initialised.ZADError, match="still busy"):
            held.finish(*closing)
        # The connection is gone: the calls that need it find the session
        # closed and pass nothing to the library. The list is still the
        # session's: every read and write of it goes on.
        with pytest.raises(TypeError):
            held.finish(*getting)
        with pytest.raises(IndexError):
            held.finish(*setting)
        assert d.SamplingRate == rate and first.NumberOfScans == d.NumberOfScans
        channel.Acquire = channel.Acquire
        if view is not None:
            view[0] = view[0]
        return
    assert held.finish(*closing) is None
    with pytest.raises(TypeError):
        held.finish(*getting)
    with pytest.raises(IndexError):
        held.finish(*setting)
    counters = sim.counters()
    assert (counters.openConnections, counters.liveAllocations, counters.refusedFrees) == (0, 0, 0)


@pytest.mark.parametrize("function", ["ZAD_GetConfiguration", "ZAD_SetConfiguration"])
def test_close_waits_for_a_call_that_uses_the_list(initialised, open_session, sim, held, function):
    d = open_session("M")
    method = d.GetConfiguration if function == "ZAD_GetConfiguration" else d.SetConfiguration
    sim.lib.ZADSIM_ClearLog()
    held.hold(function)
    using = held.start(method)
    held.wait_held(function)
    closing = held.start(d.Close)
    closing[0].join(0.3)  # time for Close to come in; it must not go ahead
    assert "ZAD_Disconnect" not in sim.calls()
    held.release(function)
    assert held.finish(*using) is None
    assert held.finish(*closing) is None
    assert sim.calls()[-3:] == [function, "ZAD_Disconnect", "ZAD_FreeConfigurationList"]
    refused(lambda: d.Configs[0].SamplingRate)
    counters = sim.counters()
    # A new list leaves the one before it to the program.
    lists = 1 if function == "ZAD_GetConfiguration" else 0
    assert (counters.openConnections, counters.liveAllocations, counters.refusedFrees) == (0, lists, 0)


@pytest.mark.parametrize("function", ["ZAD_Disconnect", "ZAD_FreeConfigurationList"])
def test_a_second_close_meanwhile_does_nothing(initialised, open_session, sim, held, function):
    d = open_session("TV-0001,MX-0001")
    held.hold(function)
    first = held.start(d.Close)
    held.wait_held(function)
    second = held.start(d.Close)
    second[0].join(0.3)  # time for the second to come in; it must wait
    held.release(function)
    assert held.finish(*first) is None and held.finish(*second) is None
    assert sim.calls()[-2:] == ["ZAD_Disconnect", "ZAD_FreeConfigurationList"]
    assert sim.calls().count("ZAD_Disconnect") == 1
    counters = sim.counters()
    assert (counters.openConnections, counters.liveAllocations, counters.refusedFrees) == (0, 0, 0)


# Uninitialize on one thread while another's call, which no session's
# connection accounts for yet or any more, is inside the library: the
# library stays initialised under it, so the call returns to a live library
# and what it made is handed back; a later Uninitialize ends it.
# The open then finds no registry (it was emptied), and its session, which
# nothing holds, is closed by its finaliser.
NO_REGISTRY = """TypeError("'NoneType' object does not support item assignment")"""


@pytest.mark.parametrize(
    "function, call, expected",
    [
        ("ZAD_Connect", lambda w, d: w.ZAD("M"), NO_REGISTRY),
        ("ZAD_GetConnectedDevices", lambda w, d: w.ConnectedDevices(), "returned"),
        ("ZAD_FreeConnectedDevicesList", lambda w, d: w.ConnectedDevices().__del__(), "returned"),
        ("ZAD_FreeConfigurationList", lambda w, d: d.Close(), "returned"),
    ],
    ids=["open", "ConnectedDevices", "its hand-back", "Close"],
)
def test_uninitialize_leaves_a_call_in_flight_a_live_library(
    initialised, sim, function, call, expected
):
    import threading

    w = initialised
    # A session that holds its connection would keep the library anyway.
    d = w.ZAD("T") if function == "ZAD_FreeConfigurationList" else None
    sim.lib.ZADSIM_BlockCall(function.encode())
    outcome = []

    def run():
        try:
            call(w, d)
            outcome.append("returned")
        except BaseException as error:  # noqa: BLE001 - reported to the main thread
            outcome.append(repr(error))

    worker = threading.Thread(target=run)
    worker.start()
    try:
        deadline = time.monotonic() + WAIT_LIMIT
        while sim.lib.ZADSIM_BlockedCount(function.encode()) < 1:
            assert time.monotonic() < deadline and worker.is_alive(), outcome
            time.sleep(0.001)
        w.OpenDevices.clear()
        w.Uninitialize()
        assert sim.lib.ZADSIM_IsInitialized()
    finally:
        sim.lib.ZADSIM_ReleaseCall(function.encode())
        worker.join(WAIT_LIMIT)
    assert not worker.is_alive() and outcome == [expected]
    gc.collect()
    if d is not None:
        d.Close()
    counters = sim.counters()
    assert counters.callsOutsideInitialized == 0
    assert (counters.openConnections, counters.liveAllocations) == (0, 0)
    w.Initialize(zad_dll=w.g_zad_dll)
    w.Uninitialize()
    assert not sim.lib.ZADSIM_IsInitialized()
