"""One failed allocation at each point of an operation: the operation
succeeds (where a catch-all takes the failure) or raises MemoryError;
nothing crashes, and after Close no connection and no list of the library's
is left beyond those the README names as kept, and the device reopens.

Each row runs in a child that opens its session, runs the operation once
(so that the sweep meets its steady state, not cffi's first parse of a
type) and then forks once per point: `_testcapi.set_nomemory(n, n + 1)`
fails the n-th allocation from there on. The sweep ends at the first point
that the operation no longer reaches. Every point is failed up to
`EVERY`, then ever sparser ones.
"""

import sys
import textwrap

import pytest
import simctl

pytest.importorskip("_testcapi")
if not hasattr(sys.modules["_testcapi"], "set_nomemory"):
    pytest.skip("this interpreter cannot fail a chosen allocation", allow_module_level=True)

# A name that matches no device opens the first one, a Torva: the Cassel is
# named in full.
T, M, C = "T", "M", "CS-0001"
EVERY = 200

# Each row: (model of the session `d`, setup, operation, lists of the
# library's the operation may leave after Close). What it opens goes to
# `kept`, which the case closes afterwards.
OPERATIONS = {
    "ZAD": (M, "", "kept.append(w.ZAD('T'))", 0),
    "ConnectedDevices": (M, "", "kept.append(w.ConnectedDevices())", 0),
    "ConnectedDevices.__del__": (M, "kept.append(w.ConnectedDevices())", "kept.pop()", 0),
    "Close": (M, "", "d.Close()", 0),
    # The list it replaces stays, for the wrappers read from it.
    "GetConfiguration": (M, "", "d.GetConfiguration()", 1),
    "SetConfiguration": (M, "", "d.SetConfiguration()", 0),
    "GetData": (M, "", "d.GetData(64)", 0),
    "str": (T, "", "str(d)", 0),
    "array view": (T, "v = d.CommonGround", "v[1]", 0),
    "array view made and read from the end": (T, "", "d.CommonGround[-1]", 0),
    "Torva query": (T, "", "d.GetAsyncDigitalIOs()", 0),
    "Torva digital IO read and written back": (T, "", "d.SetAsyncDigitalOutputs(d.GetAsyncDigitalIOs())", 0),
    "Merix query": (M, "", "d.GetScaling()", 0),
    "Cassel query": (C, "", "d.GetAvailableChannels()", 0),
    "Uninitialize": (M, "d.Close()", "w.Uninitialize()", 0),
}
# Errors other than MemoryError that a catch-all prescribes:
# - an endpoint address that `_encoded` failed to encode goes on as the str
#   it was, which the layer then refuses;
# - a field read whose conversion fails gives the layer's raw value: an
#   array that refuses a negative index, and records that lack the aliases
#   (the Cassel's `Acquire` names its `Enabled` field);
# - a record's dict form whose field read fails holds the accessor itself,
#   which the layer refuses as a value when the dict is sent back.
PRESCRIBED = {
    "ZAD": "TypeError(",
    "ConnectedDevices": "TypeError(",
    "array view made and read from the end": "IndexError('negative index')",
    "Cassel query": "AttributeError(\"cdata 'ZAD_CASSEL_CHANNEL_CONFIGURATION' has no field 'Acquire'\")",
    "Torva digital IO read and written back": "TypeError('an integer is required')",
}

CHILD = """
import gc, _testcapi, threading
sim.ZADSIM_SetPacing(0)
kept = []
library = simctl.library_path()

def close_all():
    for session in kept + list((w.OpenDevices or {{}}).values()):
        if isinstance(session, w.ZAD):
            session.Close()
    kept.clear()
    gc.collect()

# Once, unfailed.
d = w.ZAD({model!r})
{setup}
{operation}
close_all()
d.Close()
if w.OpenDevices is None:
    w.Initialize(zad_dll=library)
# What the library holds with no session open: after the case's Close, a
# list beyond these is one that nobody frees.
gc.collect()
kept_lists = simctl.counters(ffi, sim).liveAllocations
d = w.ZAD({model!r})
{setup}
gc.collect()
gc.freeze()

class NeverStarted(Exception):
    pass

def unraisable(report):
    # CPython 3.11's Thread.start() waits for ever for a thread whose own
    # start-up failed to allocate: that wait ends with NeverStarted.
    thread = getattr(report.object, "__self__", None)
    if isinstance(thread, threading.Thread) and not thread._started.is_set():
        signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
    failures.append(report.exc_type.__name__)

def never_started(*args):
    raise NeverStarted

def case(n):
    sys.unraisablehook = unraisable
    signal.signal(signal.SIGUSR1, never_started)
    before = sim.ZADSIM_GetLog(ffi.NULL, 0)
    _testcapi.set_nomemory(n, n + 1)
    try:
        {operation}
        ended = "success"
    except MemoryError:
        ended = "MemoryError"
    except NeverStarted:
        ended = "MemoryError"
    except BaseException as error:
        ended = repr(error)
    try:
        probe = [bytearray(16) for _ in range(100)]
        reached = True
    except MemoryError:
        reached = False
    _testcapi.remove_mem_hooks()
    calls = sim.ZADSIM_GetLog(ffi.NULL, 0) - before
    close_all()
    d.Close()
    if w.OpenDevices is None:
        w.Initialize(zad_dll=library)
    counters = simctl.counters(ffi, sim)
    w.ZAD({model!r}).Close()
    left = counters.liveAllocations - kept_lists
    after = f"{{counters.openConnections}} connections, {{left}} lists, {{calls}} calls"
    return f"{{reached}} | {{ended}} | {{after}}, {{failures}}"

failures = []
n = 1
while True:
    result = simctl.forked(lambda: case(n))
    print(n, "|", result, flush=True)
    if result.startswith("False"):
        break
    n = n + 1 if n < {every} else n * 103 // 100
"""


@pytest.mark.parametrize("name", list(OPERATIONS))
def test_single_allocation_failure(run_python, name):
    model, setup, operation, extra_lists = OPERATIONS[name]
    code = simctl.child_prelude() + textwrap.dedent(
        CHILD.format(model=model, setup=setup, operation=operation, every=EVERY)
    )
    result = run_python(code, env={"OPENBLAS_NUM_THREADS": "1", "PYTHONMALLOC": "malloc"})
    assert result.returncode == 0, result.stderr[-3000:]
    outcomes = [line.split(" | ") for line in result.stdout.splitlines() if " | " in line]
    assert outcomes and outcomes[-1][1] == "False", result.stdout[-3000:] + result.stderr[-3000:]
    wrong = {}
    for n, *fields in outcomes:
        if len(fields) != 3:
            wrong[n] = fields
            continue
        _, ended, after = fields
        connections, lists, calls = (int(part.split()[0]) for part in after.split(", ")[:3])
        prescribed = name in PRESCRIBED and ended.startswith(PRESCRIBED[name])
        refused = ended not in ("success", "MemoryError") and not prescribed
        if refused or connections or lists > extra_lists:
            # A finaliser whose free the layer never made (its call failed
            # to allocate before the library had it) leaves the list to the
            # object: the library may have it otherwise, and a second call
            # could free it twice.
            if not (name == "ConnectedDevices.__del__" and lists == 1 and calls == 0
                    and "MemoryError" in after):
                wrong[n] = fields
    assert not wrong, wrong
