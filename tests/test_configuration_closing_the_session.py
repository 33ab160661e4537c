"""Python code that reading, sending or sizing the configuration runs, and
that closes the session meanwhile: a count's conversion, or a finaliser the
collector runs at an allocation inside the module. What follows sees the
session closed; the library never receives a handed-back list or a freed
device name, and nothing reads one.

Each case runs in a child process where the simulated library makes freed
lists inaccessible (a read of one kills the process) and freed heap memory
is overwritten (a freed name reaches the log as other bytes)."""

import json
import os
import sys

import pytest

from simctl import CHILD_LIMIT, child_prelude

# What a wrapper over a list that Close handed back raises.
RELEASED = (
    "operation on a configuration record that Close() handed back to the client library (released)"
)
# Logged device names of the default devices, or none.
KNOWN_NAMES = {"", "TV-0001", "MX-0001", "CS-0001"}

PRELUDE = child_prelude("gc", "json", "threading", "time", time_limit=CHILD_LIMIT) + """
sim.ZADSIM_GuardFreedLists(1)


def counters():
    return simctl.counters(ffi, sim)


def log():
    total = sim.ZADSIM_GetLog(ffi.NULL, 0)
    entries = ffi.new("ZADSIM_CALL[]", max(total, 1))
    sim.ZADSIM_GetLog(entries, total)
    return [(ffi.string(e.function).decode("latin-1"), ffi.string(e.device).decode("latin-1"),
             e.result, e.args[0]) for e in entries[0:total]]


def left():
    # Each ZAD_GetConfiguration of a session leaves the list before it to
    # the program; Close frees the last one.
    got = {}
    for function, _, result, handle in log():
        if function == "ZAD_GetConfiguration" and result == 0:
            got[handle] = got.get(handle, 0) + 1
    after = counters()
    kept = sum(count - 1 for count in got.values())
    return [after.openConnections, after.liveAllocations - kept, after.refusedFrees]


late = []


def closer(d, how):
    # Closes `d` here, or on another thread given a moment to do it; a
    # thread that took longer is counted.
    if how == "here":
        d.Close()
        return
    thread = threading.Thread(target=d.Close)
    thread.start()
    thread.join(0.3)
    if thread.is_alive():
        late.append(thread)


def outcome(action):
    try:
        action()
    except Exception as error:
        return f"{type(error).__name__}: {error}"
    return "ok"
"""

# `d.ConfigCount = v; d.SetConfiguration()` where v converts plainly for
# indexing but closes the session when the layer takes its number.
CLOSING_COUNT = PRELUDE + """
how = sys.argv[1]
seen = []
for selector in ["T", "M", "K"]:
    d = w.ZAD(selector)

    class Count:
        def __index__(self):
            return 1

        def __int__(self):
            closer(d, how)
            return 1

    d.ConfigCount = Count()
    seen.append(outcome(d.SetConfiguration))
    seen.append(outcome(d.Close))
    del d
print(json.dumps({"seen": seen, "log": log(), "left": left()}))
"""


@pytest.mark.parametrize("how", ["here", "thread"])
def test_a_count_whose_conversion_closes_the_session(run_python, how):
    result = run(run_python, CLOSING_COUNT, [how])
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout)
    sends = [entry for entry in report["log"] if entry[0] == "ZAD_SetConfiguration"]
    # Converted before the list and the handle are read: the session is
    # closed by then, and nothing reaches the library.
    assert sends == []
    assert report["seen"][0::2] == [report["seen"][0]] * 3
    assert report["seen"][0].startswith("TypeError"), report["seen"]
    assert report["seen"][1::2] == ["ok"] * 3
    assert_clean(report)


# A configuration wrapper class whose __init__ closes the session before the
# wrapper reads its entry: Python code that GetConfiguration runs, on every
# version.
CLOSING_WRAPPER = PRELUDE + """
how = sys.argv[1]
plain = w._config_wrap
seen = []
for selector in ["T", "M", "K"]:
    d = w.ZAD(selector)

    class Closing(plain):
        def __init__(self, entry):
            closer(d, how)
            super().__init__(entry)

    w._config_wrap = Closing
    try:
        seen.append(outcome(d.GetConfiguration))
    finally:
        w._config_wrap = plain
    seen.append(outcome(d.Close))
    del d
for thread in late:
    thread.join(simctl.WAIT_LIMIT)
print(json.dumps({"seen": seen, "log": log(), "left": left(), "late": len(late)}))
"""


@pytest.mark.parametrize("how", ["here", "thread"])
def test_a_wrapper_class_that_closes_the_session(run_python, how):
    result = run(run_python, CLOSING_WRAPPER, [how])
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout)
    # The wrapper had its lease before its __init__ read the entry, and the
    # Close went on at once.
    assert report["seen"] == ["ValueError: " + RELEASED, "ok"] * 3, report["seen"]
    assert report["late"] == 0
    assert_clean(report)


def swept(what):
    """The end of a child that sweeps the collection at which its clean-up
    runs, with `run(selector, n)` defined: the sweep, the late threads
    joined, and its report."""
    return f"""
seen = simctl.sweep_collections(run, ["T", "M", "K"], {what!r})
for thread in late:
    thread.join(simctl.WAIT_LIMIT)
gc.collect()
print(json.dumps({{"seen": seen, "log": log(), "left": left(), "late": len(late)}}))
"""


# A finaliser of a reference cycle, run by the collector at the nth
# collection inside an operation, closes the session. Every n is tried
# until the operation ends before the nth collection.
COLLECTED = PRELUDE + """
operation, how = sys.argv[1:3]
state = {"left": None, "target": None}


class Armed:
    # Garbage in a cycle: the next collection finds it, and its finaliser
    # arms the next one, or closes the session once the count is down.
    def __init__(self):
        self.me = self

    def __del__(self):
        if state["left"] is None:
            return
        state["left"] -= 1
        if state["left"] > 0:
            Armed()
            return
        state["left"] = None
        target = state["target"]
        if target is None:
            # The session being opened, found where a clean-up handler finds it.
            for session in list(w.OpenDevices.values()):
                closer(session, how)
        else:
            closer(target, how)


def run(selector, n):
    if operation == "open":
        state["target"] = None
        d = None
    else:
        d = w.ZAD(selector)
        state["target"] = d
    state["left"] = n
    Armed()
    old = gc.get_threshold()
    gc.set_threshold(1, 10, 10)
    try:
        if operation == "open":
            d = w.ZAD(selector)
            result = "ok"
        elif operation == "GetConfiguration":
            d.GetConfiguration()
            result = "ok"
        else:
            d.GetDataInfo(8)
            result = "ok"
    except Exception as error:
        result = type(error).__name__ + ("/released" if "released" in str(error) else "")
    finally:
        gc.set_threshold(*old)
        fired = state["left"] is None
        state["left"] = None
    for session in list(w.OpenDevices.values()):
        session.Close()
    if d is not None:
        d.Close()
    return fired, result


""" + swept("the operation")


@pytest.mark.skipif(
    sys.version_info >= (3, 12), reason="the collector starts at an allocation only up to 3.11"
)
@pytest.mark.parametrize("how", ["here", "thread"])
@pytest.mark.parametrize("operation", ["GetConfiguration", "open", "GetDataInfo"])
def test_a_finaliser_that_closes_the_session_inside_an_operation(run_python, operation, how):
    result = run(run_python, COLLECTED, [operation, how])
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout)
    assert report["seen"], report
    # What a closed session raises: its cells gone (TypeError), the list
    # handed back (ValueError "... (released)"), or the name pointers gone
    # (IndexError); an open says that it was closed meanwhile (RuntimeError);
    # or the operation was done with the library by then.
    if operation == "open":
        assert set(report["seen"]) <= {"ok", "RuntimeError"}, report
    else:
        assert set(report["seen"]) <= {"ok", "TypeError", "ValueError/released", "IndexError"}, report
    if operation != "open":
        # The operation holds the session's lock across no Python code: a
        # Close from another thread goes on at once.
        assert report["late"] == 0
    assert_clean(report)


# The same for the session being opened, which a clean-up finds where the
# program keeps it: at the nth collection of its open, the collector's
# allocator used for every argument tuple. Each open's device is opened
# again by the next.
COLLECTED_OPEN = PRELUDE + """
how = sys.argv[1]
state = {"left": None}


class Session(w.ZAD):
    current = None

    def __init__(self, *args, **kwargs):
        Session.current = self
        super().__init__(*args, **kwargs)


class Armed:
    def __init__(self):
        self.me = self

    def __del__(self):
        if state["left"] is None:
            return
        state["left"] -= 1
        if state["left"] > 0:
            Armed()
            return
        state["left"] = None
        if Session.current is not None:
            closer(Session.current, how)


def run(selector, n):
    Session.current = None
    state["left"] = n
    Armed()
    # The interpreter's spare tuples used up, so that an argument tuple
    # comes from the collector's allocator, which may start it.
    spare = [tuple(range(size)) for size in range(1, 10) for _ in range(2100)]
    old = gc.get_threshold()
    gc.set_threshold(1, 10, 10)
    try:
        Session(selector)
        result = "ok"
    except Exception as error:
        result = type(error).__name__
    finally:
        gc.set_threshold(*old)
        fired = state["left"] is None
        state["left"] = None
    del spare
    if Session.current is not None:
        Session.current.Close()
    Session.current = None
    return fired, result


""" + swept("the open")


@pytest.mark.skipif(
    sys.version_info >= (3, 12), reason="the collector starts at an allocation only up to 3.11"
)
@pytest.mark.parametrize("how", ["here", "thread"])
def test_a_finaliser_that_closes_the_session_being_opened(run_python, how):
    result = run(run_python, COLLECTED_OPEN, [how])
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout)
    # The open ends saying that its session was closed meanwhile, or it
    # was done by then; no connection it made stays open.
    assert set(report["seen"]) == {"ok", "RuntimeError"}, report["seen"]
    assert_clean(report)


def assert_clean(report):
    names = {entry[1] for entry in report["log"]}
    assert names <= KNOWN_NAMES, names
    # Every list handed out was handed back once, and every connection ended.
    assert report["left"] == [0, 0, 0], report["left"]


def run(run_python, code, args):
    """The snippet with `sys.argv[1:]` set to `args`, freed heap memory
    overwritten; a fault ends it as a fault, also under a sanitizer."""
    prefix = f"import sys\nsys.argv[1:] = {args!r}\n"
    options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "handle_segv=0"]))
    return run_python(prefix + code, env={"ASAN_OPTIONS": options, "MALLOC_PERTURB_": "165"})
