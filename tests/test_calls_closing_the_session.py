"""Python code that a per-device call runs (a value's conversion hooks, a
sequence's item lookup) and that closes the session, on the same thread or
on another one that it starts and waits for.

The library must never receive the connection handle or a device-name
buffer of a session that is closed: the Close runs at once, and the call
then sees the session closed and raises what a call on a closed session
raises. A Close on another thread that the hook waits for must not wait for
the call in turn. Each case runs in a child process with guarded freed
lists, and with freed heap memory overwritten, so that a freed name buffer
shows in the simulator's log."""

import json
import os
import sys

import pytest

from simctl import CHILD_LIMIT, child_prelude

CLOSING_CALLS = child_prelude("json", "threading", "gc", time_limit=CHILD_LIMIT) + """
sim.ZADSIM_GuardFreedLists(1)
form, how = sys.argv[1], sys.argv[2]
d = None


class Closing:
    # A number whose first conversion closes the session, here or on a thread
    # it starts and waits for (bounded).
    def __init__(self, value):
        self.value = value
        self.closed = None

    def close(self):
        if self.closed is not None:
            return
        if how == "same thread":
            d.Close()
            self.closed = True
            return
        closer = threading.Thread(target=d.Close)
        closer.start()
        closer.join(simctl.WAIT_LIMIT)
        self.closed = not closer.is_alive()

    def __int__(self):
        self.close()
        return self.value

    __index__ = __int__

    def __float__(self):
        self.close()
        return float(self.value)


class ClosingItems(list):
    # A sequence whose item lookup closes the session first.
    def __init__(self, items, closing):
        super().__init__(items)
        self.closing = closing

    def __getitem__(self, index):
        self.closing.close()
        return list.__getitem__(self, index)


FORMS = {
    # The session's selector, the number the value converts to, the call.
    "SetNetworkChannel": ("K", 11, lambda d, v: d.SetNetworkChannel(v)),
    "GetImpedanceEx": ("M", 1, lambda d, v: d.GetImpedanceEx(v, False, True)),
    "GetImpedanceEx box": ("M", 1, lambda d, v: d.GetImpedanceEx(0, v, True)),
    "SetAsyncDigitalOutputs": (
        "T",
        1,
        lambda d, v: d.SetAsyncDigitalOutputs([[{"ChannelNumber": v, "Direction": 1, "Value": 1}]]),
    ),
    "GetImpedance": ("M", 1, lambda d, v: d.GetImpedance([v] + [1] * 255)),
    "SetScaling dict": ("T", 1, lambda d, v: d.SetScaling([{"Offset": [v] * 16}])),
    "SetScaling entry": ("T", 1, lambda d, v: d.SetScaling(ClosingItems(d.GetScaling(), v))),
}


def counters():
    return simctl.counters(ffi, sim)


before = counters()
selector, number, call = FORMS[form]
d = w.ZAD(selector)
handle = d._connectionHandle[0]
names = {name.decode() for name in d.Serials}
value = Closing(number)
try:
    call(d, value)
    outcome = "returned"
except Exception as error:
    outcome = f"{type(error).__name__}: {error}"

total = sim.ZADSIM_GetLog(ffi.NULL, 0)
log = ffi.new("ZADSIM_CALL[]", total)
sim.ZADSIM_GetLog(log, total)
calls = []
for entry in log:
    function = ffi.string(entry.function).decode()
    device = ffi.string(entry.device).decode("latin-1")
    calls.append([function, device, entry.result, entry.args[0] if entry.nargs else None])
disconnected = [i for i, c in enumerate(calls) if c[0] == "ZAD_Disconnect"]
# A call that names a device names one of the session's, and no call made
# after the session's disconnect passes its handle.
per_device = [c for c in calls if c[0].split("_")[1] in ("TORVA", "MERIX", "CASSEL")]
bad_names = [c for c in per_device if c[1] not in names]
failed = [c for c in calls if c[2] != 0]
later = calls[disconnected[0] + 1:] if disconnected else []
after_close = [c for c in later if c[0] != "ZAD_FreeConfigurationList" and c[3] == handle]
closed = value.closed

del d, value
gc.collect()
after = counters()
print(json.dumps({
    "outcome": outcome,
    "closed": closed,
    "bad_names": bad_names,
    "failed": failed,
    "after_close": after_close,
    "disconnects": len(disconnected),
    "left": [after.openConnections, after.liveAllocations - before.liveAllocations,
             after.refusedFrees - before.refusedFrees],
}))
"""

FORMS = [
    "SetNetworkChannel",
    "GetImpedanceEx",
    "GetImpedanceEx box",
    "SetAsyncDigitalOutputs",
    "GetImpedance",
    "SetScaling dict",
    "SetScaling entry",
]


def run_child(run_python, code, args):
    """`code` with `sys.argv[1:]` set to `args`. Python's objects come from
    the C allocator, which overwrites freed memory (0xa5); a fault ends the
    child as a fault, also under a sanitizer."""
    prefix = f"import sys\nsys.argv[1:] = {args!r}\n"
    options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "handle_segv=0"]))
    env = {"ASAN_OPTIONS": options, "PYTHONMALLOC": "malloc", "MALLOC_PERTURB_": "165"}
    return run_python(prefix + code, env=env)


@pytest.mark.parametrize("how", ["same thread", "another thread"])
@pytest.mark.parametrize("form", FORMS)
def test_a_call_whose_python_code_closes_the_session(run_python, form, how):
    result = run_child(run_python, CLOSING_CALLS, [form, how])
    assert result.returncode == 0, result.stderr[-3000:]
    seen = json.loads(result.stdout)
    # The Close ran at once, and the call then found the session closed.
    assert seen["closed"] is True and seen["outcome"] == "IndexError: list index out of range", seen
    assert seen["bad_names"] == [] and seen["failed"] == [] and seen["after_close"] == [], seen
    assert seen["disconnects"] == 1 and seen["left"] == [0, 0, 0], seen


HELD_NAME = child_prelude("json", "threading", "gc", "time", time_limit=CHILD_LIMIT) + """
sim.ZADSIM_SetNetworkChannel(b"CS-0001", 11)
d = w.ZAD("K")
outcome = {}


def get():
    try:
        outcome["result"] = d.GetNetworkChannel()
    except Exception as error:
        outcome["error"] = f"{type(error).__name__}: {error}"


sim.ZADSIM_ClearLog()
sim.ZADSIM_BlockCall(b"ZAD_CASSEL_GetNetworkChannel")
caller = threading.Thread(target=get)
caller.start()
deadline = time.monotonic() + simctl.WAIT_LIMIT
while sim.ZADSIM_BlockedCount(b"ZAD_CASSEL_GetNetworkChannel") != 1:
    assert time.monotonic() < deadline, "the call never came"
    time.sleep(0.001)
# The session's lists of names let go of every buffer while the library has
# one of them.
d._serials = []
d._p_serials = []
gc.collect()
# Memory freed just now goes to the next allocations of its size.
reused = [ffi.new("char[32]", b"X" * 31) for _ in range(64)]
sim.ZADSIM_ReleaseCall(b"ZAD_CASSEL_GetNetworkChannel")
caller.join(simctl.WAIT_LIMIT)
assert not caller.is_alive()
log = ffi.new("ZADSIM_CALL[1]")
sim.ZADSIM_GetLog(log, 1)
outcome["logged"] = ffi.string(log[0].device).decode("latin-1")
d.Close()
cell = ffi.new("ZADSIM_COUNTERS *")
sim.ZADSIM_GetCounters(cell)
outcome["left"] = [cell.openConnections, cell.liveAllocations, cell.refusedFrees]
print(json.dumps(outcome))
"""


def test_a_call_holds_the_name_buffer_the_library_has(run_python):
    result = run_child(run_python, HELD_NAME, [])
    assert result.returncode == 0, result.stderr[-3000:]
    seen = json.loads(result.stdout)
    assert seen == {"result": [11], "logged": "CS-0001", "left": [0, 0, 0]}, seen


COLLECTED = child_prelude("json", "gc", time_limit=CHILD_LIMIT) + """
sim.ZADSIM_GuardFreedLists(1)
selector, method = sys.argv[1], sys.argv[2]
d = None


class Countdown:
    # Garbage in a cycle: each collection that finds it makes the next one,
    # until the last closes the session (as a clean-up handler might).
    def __init__(self, left):
        self.left = left
        self.cycle = self

    def __del__(self):
        if self.left <= 1:
            d.Close()
        else:
            Countdown(self.left - 1)


def counters():
    return simctl.counters(ffi, sim)


bad, outcomes = [], set()
for left in range(1, int(sys.argv[3]) + 1):
    d = w.ZAD(selector)
    handle = d._connectionHandle[0]
    names = {name.decode() for name in d.Serials}
    sim.ZADSIM_ClearLog()
    Countdown(left)
    gc.set_threshold(1, 1, 1)
    try:
        getattr(d, method)()
        outcomes.add("returned")
    except Exception as error:
        outcomes.add(type(error).__name__)
    gc.set_threshold(700, 10, 10)
    gc.collect()
    d.Close()
    total = sim.ZADSIM_GetLog(ffi.NULL, 0)
    log = ffi.new("ZADSIM_CALL[]", total)
    sim.ZADSIM_GetLog(log, total)
    for entry in log:
        function = ffi.string(entry.function).decode()
        device = ffi.string(entry.device).decode("latin-1")
        per_device = function.split("_")[1] in ("TORVA", "MERIX", "CASSEL")
        if entry.result != 0 or per_device and device not in names:
            bad.append([left, function, device, entry.result])
after = counters()
print(json.dumps({"bad": bad, "outcomes": sorted(outcomes),
                  "left": [after.openConnections, after.liveAllocations, after.refusedFrees]}))
"""


@pytest.mark.parametrize(
    "selector, method",
    [("K", "GetNetworkChannel"), ("T", "GetScaling"), ("M", "GetBandpassFilters")],
)
def test_a_finaliser_that_closes_the_session_during_a_call(run_python, selector, method):
    # A collection at any allocation of the call: on an interpreter that
    # collects there, the finaliser's Close comes at every point in turn.
    result = run_child(run_python, COLLECTED, [selector, method, "80"])
    assert result.returncode == 0, result.stderr[-3000:]
    seen = json.loads(result.stdout)
    assert seen["bad"] == [] and seen["left"] == [0, 0, 0], seen
    assert "returned" in seen["outcomes"] and len(seen["outcomes"]) > 1, seen


ACQUISITION_START = child_prelude("json", "threading", "gc", time_limit=CHILD_LIMIT) + """
# A clean-up that the collector runs on the acquisition's worker thread
# closes the session at its kth collection there, for every k up to the
# acquisition's last: its start, poll and stop calls then find the session
# closed, and never give the library the handle the disconnect ended. A
# `_chk` of Python's own makes the worker poll through the layer.
dead = []
if sys.argv[1] == "through the layer":
    checked = w._chk
    w._chk = lambda result: checked(result)
for k in range(1, 61):
    d = w.ZAD("T")
    handle = d._connectionHandle[0]
    seen = [0]

    def clean_up(phase, info):
        if phase != "start" or threading.current_thread() is threading.main_thread():
            return
        seen[0] += 1
        if seen[0] == k:
            d.Close()

    sim.ZADSIM_ClearLog()
    gc.callbacks.append(clean_up)
    gc.set_threshold(1, 1, 1)
    try:
        d.GetData(8, more=lambda samples: False)
    except Exception:
        pass
    finally:
        gc.set_threshold(700, 10, 10)
        gc.callbacks.clear()
    d.Close()
    total = sim.ZADSIM_GetLog(ffi.NULL, 0)
    log = ffi.new("ZADSIM_CALL[]", total)
    sim.ZADSIM_GetLog(log, total)
    calls = [(ffi.string(entry.function).decode(), entry.nargs and entry.args[0]) for entry in log]
    names = [name for name, _ in calls]
    if "ZAD_Disconnect" in names:
        after = calls[names.index("ZAD_Disconnect") + 1:]
        dead += [[k, name] for name, first in after if first == handle and name != "ZAD_FreeConfigurationList"]
cell = ffi.new("ZADSIM_COUNTERS *")
sim.ZADSIM_GetCounters(cell)
print(json.dumps({"dead": dead, "open": cell.openConnections}))
"""


@pytest.mark.parametrize("poll", ["native", "through the layer"])
def test_a_clean_up_that_closes_the_session_as_the_acquisition_starts(run_python, poll):
    result = run_child(run_python, ACQUISITION_START, [poll])
    assert result.returncode == 0, result.stderr[-4000:]
    report = json.loads(result.stdout.splitlines()[-1])
    assert report == {"dead": [], "open": 0}


SUBCLASS_HOOK = child_prelude("json", "threading", time_limit=CHILD_LIMIT) + """
sim.ZADSIM_GuardFreedLists(1)
how, call = sys.argv[1], sys.argv[2]


class Logged(w.ZAD):
    # A subclass whose attribute hook closes the session once it is armed.
    armed = False
    waited = None

    def __getattribute__(self, name):
        value = object.__getattribute__(self, name)
        if name == "_connectionHandle" and type(self).armed:
            type(self).armed = False
            if how == "same thread":
                self.Close()
            else:
                closer = threading.Thread(target=self.Close)
                closer.start()
                closer.join(simctl.WAIT_LIMIT)
                type(self).waited = not closer.is_alive()
        return value


d = Logged("K")
handle = d._connectionHandle[0]
sim.ZADSIM_ClearLog()
Logged.armed = True
calls = {"GetNetworkChannel": lambda: d.GetNetworkChannel(), "GetDataInfo": lambda: d.GetDataInfo(100),
         "GetConfiguration": lambda: d.GetConfiguration(), "Close": lambda: d.Close()}
try:
    calls[call]()
    outcome = "returned"
except Exception as error:
    outcome = type(error).__name__
total = sim.ZADSIM_GetLog(ffi.NULL, 0)
log = ffi.new("ZADSIM_CALL[]", total)
sim.ZADSIM_GetLog(log, total)
calls = [[ffi.string(e.function).decode(), e.result] for e in log]
d.Close()
cell = ffi.new("ZADSIM_COUNTERS *")
sim.ZADSIM_GetCounters(cell)
print(json.dumps({"calls": calls, "waited": Logged.waited, "open": cell.openConnections,
                  "refused": cell.refusedFrees}))
"""


@pytest.mark.parametrize("call", ["GetNetworkChannel", "GetDataInfo", "GetConfiguration", "Close"])
@pytest.mark.parametrize("how", ["same thread", "another thread"])
def test_a_subclass_attribute_hook_runs_outside_the_session_lock(run_python, how, call):
    # The session's own cells are read where nothing may run Python code: a
    # subclass's __getattribute__ is not consulted there, so it neither
    # closes the session under a call nor waits for a Close that waits for it.
    result = run_child(run_python, SUBCLASS_HOOK, [how, call])
    assert result.returncode == 0, result.stderr[-4000:]
    report = json.loads(result.stdout.splitlines()[-1])
    assert [result for _, result in report["calls"]] == [0] * len(report["calls"])
    assert report["waited"] in (None, True)
    assert (report["open"], report["refused"]) == (0, 0)


# A clean-up that closes the session when the collector runs, at its nth
# collection inside the program's own Close: a finaliser of a reference
# cycle, or an entry of gc.callbacks. Every n is tried until Close ends
# before the nth collection.
CLOSE_IN_CLOSE = child_prelude("json", "gc", time_limit=CHILD_LIMIT) + """
sim.ZADSIM_GuardFreedLists(1)
selector, how = sys.argv[1], sys.argv[2]
state = {"left": None, "target": None}


def count_down():
    # True once the count is down: the session is closed there.
    if state["left"] is None:
        return False
    state["left"] -= 1
    if state["left"] > 0:
        return False
    state["left"] = None
    state["target"].Close()
    return True


class Armed:
    # Garbage in a cycle: the next collection finds it, and its finaliser
    # arms the next one.
    def __init__(self):
        self.me = self

    def __del__(self):
        if not count_down() and state["left"] is not None:
            Armed()


def on_collection(phase, info):
    if phase == "start":
        count_down()


def counters():
    return simctl.counters(ffi, sim)


outcomes, calls = {}, set()
n = 1
while True:
    d = w.ZAD(selector)
    # The interpreter's spare small tuples used up, so that an argument
    # tuple comes from the collector's allocator, which may start it.
    spare = [(i,) for i in range(2100)] + [(i, i) for i in range(2100)]
    state["target"], state["left"] = d, n
    if how == "finaliser":
        Armed()
    else:
        gc.callbacks.append(on_collection)
    sim.ZADSIM_ClearLog()
    gc.set_threshold(1, 1, 1)
    try:
        d.Close()
        outcome = "returned"
    except Exception as error:
        outcome = f"{type(error).__name__}: {error}"
    finally:
        gc.set_threshold(700, 10, 10)
        if how != "finaliser":
            gc.callbacks.remove(on_collection)
    fired = state["left"] is None
    state["left"] = state["target"] = None
    outcomes[outcome] = outcomes.get(outcome, 0) + 1
    total = sim.ZADSIM_GetLog(ffi.NULL, 0)
    log = ffi.new("ZADSIM_CALL[]", max(total, 1))
    sim.ZADSIM_GetLog(log, total)
    calls.add(tuple(ffi.string(e.function).decode() for e in log[0:total] ))
    del d, spare
    gc.collect()
    if not fired:
        break
    n += 1
    assert n < 2000, "Close never ended before the clean-up ran"
after = counters()
print(json.dumps({"outcomes": outcomes, "calls": sorted(calls), "tries": n,
                  "left": [after.openConnections, after.liveAllocations, after.refusedFrees]}))
"""


@pytest.mark.skipif(
    sys.version_info >= (3, 12), reason="the collector starts at an allocation only up to 3.11"
)
@pytest.mark.parametrize("how", ["finaliser", "gc callback"])
@pytest.mark.parametrize("selector", ["T", "M", "TV-0001,CS-0001"])
def test_a_clean_up_that_closes_the_session_inside_close(run_python, selector, how):
    result = run_child(run_python, CLOSE_IN_CLOSE, [selector, how])
    assert result.returncode == 0, result.stderr[-3000:]
    seen = json.loads(result.stdout)
    # Whichever Close came first handed each back once; the other found
    # nothing owed.
    assert seen["outcomes"] == {"returned": seen["tries"]}, seen
    assert seen["calls"] == [["ZAD_Disconnect", "ZAD_FreeConfigurationList"]], seen
    assert seen["left"] == [0, 0, 0], seen
