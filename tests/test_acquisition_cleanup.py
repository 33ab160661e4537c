"""How a GetData call ends: its clean-up behaves as a `finally` block, the
stop warnings belong to the module, and the session stays claimed for as
long as its worker runs."""

import json
import unittest.mock
import warnings

import pytest
import simctl

INTERRUPTED_CLEANUP = simctl.child_prelude(
    "gc", "json", "signal", "threading", "time", "weakref", time_limit=simctl.CHILD_LIMIT, pacing=0
) + """
d = w.ZAD("TV-0001")
STOP = b"ZAD_StopStreaming"
sim.ZADSIM_BlockCall(STOP)
report = {}

class First(Exception):
    pass

firsts = []

def more(samples):
    first = First("enough")
    firsts.append(weakref.ref(first))
    raise first

def interrupt_the_wait():
    # The worker is held inside its first stop call; the caller waits for it.
    deadline = time.monotonic() + simctl.WAIT_LIMIT
    while sim.ZADSIM_BlockedCount(STOP) != 1 and time.monotonic() < deadline:
        time.sleep(0.001)
    time.sleep(0.05)
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

threading.Thread(target=interrupt_the_wait, daemon=True).start()
try:
    d.GetData(10, more)
except KeyboardInterrupt as interrupt:
    report["context is the first"] = interrupt.__context__ is firsts[0]()
    report["thread kept"] = d.thread is not None
    report["do, done"] = [d.do, d.done]
    try:
        d.GetData(10)
        report["second call"] = "returned"
    except Exception as error:
        report["second call"] = [type(error).__name__, str(error)]
    report["worker held"] = sim.ZADSIM_BlockedCount(STOP)
sim.ZADSIM_ReleaseCall(STOP)
gc.collect()
report["first freed"] = firsts[0]() is None
# Once the worker's _getdata has returned, the session takes a new call.
deadline = time.monotonic() + simctl.WAIT_LIMIT
while True:
    try:
        report["later call"] = list(d.GetData(10).shape)
        break
    except RuntimeError:
        if time.monotonic() > deadline:
            raise
        time.sleep(0.01)
total = sim.ZADSIM_GetLog(ffi.NULL, 0)
log = ffi.new("ZADSIM_CALL[]", total)
sim.ZADSIM_GetLog(log, total)
report["calls"] = [ffi.string(log[i].function).decode() for i in range(total)]
print(json.dumps(report))
d.Close()
"""


def test_clean_up_interrupted_while_the_worker_stops(run_python):
    result = run_python(INTERRUPTED_CLEANUP)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    calls = [name for name in report.pop("calls") if name.startswith("ZAD_St") or name == "ZAD_GetData"]
    acquisition = ["ZAD_StartAcquisition", "ZAD_StartStreaming", "ZAD_GetData"]
    stop = ["ZAD_StopStreaming", "ZAD_StopAcquisition"]
    assert report == {
        # As in a `finally`: the interrupt carries the exception it replaced,
        # which is not kept alive beyond it, and the thread stays set.
        "context is the first": True,
        "thread kept": True,
        "do, done": [None, None],
        # The worker still runs: the session is still in use.
        "second call": ["RuntimeError", "GetData is already running on this session: one call at a time"],
        "worker held": 1,
        "first freed": True,
        "later call": [10, 16],
    }
    # The refused call reached no library function.
    assert calls[:3] == acquisition and calls[-5:] == acquisition + stop
    # The second block may have been polled before the call was cancelled.
    assert calls[3:-5] in (stop, ["ZAD_GetData"] + stop)


def test_stop_warnings_belong_to_the_module(initialised, open_session, sim, bounded):
    w = initialised
    sim.lib.ZADSIM_SetPacing(0)
    d = open_session("TV-0001")

    def acquire():
        # Both stop calls fail, the second leaving the acquisition running.
        sim.fail("ZAD_StopStreaming", message=b"stuck")
        sim.fail("ZAD_StopAcquisition", message=b"stuck")
        bounded(lambda: d.GetData(10))
        w._chk(w._ffi_dll.ZAD_StopAcquisition(d._connectionHandle[0]))

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        acquire()
    assert [(c.category, c.filename) for c in caught] == [(RuntimeWarning, w.__file__)] * 2
    lines = [c.lineno for c in caught]
    assert lines[0] != lines[1] and all(isinstance(line, int) and line > 0 for line in lines)
    # The same places every time.
    with warnings.catch_warnings(record=True) as again:
        warnings.simplefilter("always")
        acquire()
    assert [c.lineno for c in again] == lines

    # A filter on the package's module name catches them.
    with warnings.catch_warnings(record=True) as filtered:
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", category=RuntimeWarning, module="qelt_zad")
        acquire()
    assert filtered == []

    # The default action shows a text once per place, by the module's registry.
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("default")
        acquire()
        acquire()
    assert [str(c.message) for c in shown] == [
        "ZAD_StopStreaming failed: stuck",
        "ZAD_StopAcquisition failed, the device may still be acquiring: stuck",
    ]
    registry = vars(w)["__warningregistry__"]
    assert {key[2] for key in registry if isinstance(key, tuple)} == set(lines)


class WarningsStandIn:
    def __init__(self):
        self.calls = []

    def warn(self, *args, **kwargs):
        self.calls.append((args, kwargs))


def rebound_module(w, patch):
    stand_in = WarningsStandIn()
    patch.setattr(w, "warnings", stand_in)
    return stand_in.calls


def patched_warn(w, patch):
    mock = unittest.mock.MagicMock()
    patch.setattr(warnings, "warn", mock)
    return mock.call_args_list


@pytest.mark.parametrize("replace", [rebound_module, patched_warn], ids=["rebound module", "patched warn"])
def test_stop_warnings_go_through_the_module_global(initialised, open_session, sim, bounded, replace):
    w = initialised
    sim.lib.ZADSIM_SetPacing(0)
    d = open_session("TV-0001")
    sim.fail("ZAD_StopStreaming", message=b"stuck")
    sim.fail("ZAD_StopAcquisition", message=b"stuck")
    with pytest.MonkeyPatch.context() as patch:
        calls = replace(w, patch)
        bounded(lambda: d.GetData(10))
        seen = [(args[0], args[1] if len(args) > 1 else kwargs.get("category")) for args, kwargs in calls]
    w._chk(w._ffi_dll.ZAD_StopAcquisition(d._connectionHandle[0]))
    assert seen == [
        ("ZAD_StopStreaming failed: stuck", RuntimeWarning),
        ("ZAD_StopAcquisition failed, the device may still be acquiring: stuck", RuntimeWarning),
    ]


def test_stop_warning_text_once_per_place_under_default_filters(run_python):
    # A fresh interpreter, with the default filters (RuntimeWarning: shown
    # once per place): what a program sees on its standard error.
    code = simctl.child_prelude(pacing=0) + """
d = w.ZAD("TV-0001")
sim.ZADSIM_FailCall(b"ZAD_StopStreaming", b"", 1, 0, 1, b"stuck", 5)
d.GetData(10)
d.GetData(10)
d.Close()
"""
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    from qelt_zad.lib import qelt_zad_wrapper

    warned = [line for line in result.stderr.splitlines() if "RuntimeWarning" in line]
    assert len(warned) == 1 and warned[0].startswith(qelt_zad_wrapper.__file__ + ":")
