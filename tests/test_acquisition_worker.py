"""The acquisition worker: the thread GetData starts, the library calls it
makes and in which order, its start and stop failures, waking the caller,
and sharing the interpreter with the caller while it polls."""

import os
import statistics
import threading
import time
import warnings
from queue import Queue

import numpy as np
import pytest
import simctl
from simctl import ACQUISITION_CALLS


def acquisition_log(sim):
    """(function, handle, native thread id) of each acquisition call logged."""
    total = sim.lib.ZADSIM_GetLog(sim.ffi.NULL, 0)
    log = sim.ffi.new("ZADSIM_CALL[]", max(total, 1))
    sim.lib.ZADSIM_GetLog(log, total)
    entries = [(sim.ffi.string(e.function).decode(), e.args[0], e.threadId) for e in log[0:total]]
    return [entry for entry in entries if entry[0] in ACQUISITION_CALLS]


def calls_of(sim, handle=None):
    return [name for name, h, _ in acquisition_log(sim) if handle is None or h == handle]


@pytest.fixture
def fast(sim):
    sim.lib.ZADSIM_SetPacing(0)


@pytest.mark.parametrize("scans", [1, 8, 500])
def test_creator_calls_from_the_worker_thread(initialised, open_session, sim, fast, workers, bounded, scans):
    d = open_session("TV-0001")
    handle = d._connectionHandle[0]
    sim.lib.ZADSIM_ClearLog()
    bounded(lambda: d.GetData(scans))
    log = acquisition_log(sim)
    assert [name for name, _, _ in log] == [
        "ZAD_StartAcquisition",
        "ZAD_StartStreaming",
        "ZAD_GetData",
        "ZAD_StopStreaming",
        "ZAD_StopAcquisition",
    ]
    [worker] = workers
    assert {(h, thread) for _, h, thread in log} == {(handle, worker.native_id)}


def test_participant_only_streams(initialised, open_session, sim, fast, workers, bounded):
    w = initialised
    creator = open_session("MX-0001", None, False)
    participant = open_session("MX-0001", None, False)
    assert not participant.IsCreator
    handle = participant._connectionHandle[0]
    w._chk(w._ffi_dll.ZAD_StartAcquisition(creator._connectionHandle[0]))
    try:
        sim.lib.ZADSIM_ClearLog()
        received = []

        def more(samples):
            received.append(samples)
            return len(received) < 3

        s = bounded(lambda: participant.GetData(10, more))
    finally:
        w._chk(w._ffi_dll.ZAD_StopAcquisition(creator._connectionHandle[0]))
    assert s is received[-1] and s.shape == (10, 64)
    calls = calls_of(sim, handle)
    assert calls[0] == "ZAD_StartStreaming" and calls[-1] == "ZAD_StopStreaming"
    assert set(calls[1:-1]) == {"ZAD_GetData"} and 3 <= len(calls[1:-1]) <= 4
    assert not participant.thread and not any(worker.is_alive() for worker in workers)


@pytest.mark.parametrize(
    "creator,failing,calls",
    [
        (True, ["ZAD_StartAcquisition"], ["ZAD_StartAcquisition"]),
        (True, ["ZAD_StartStreaming"], ["ZAD_StartAcquisition", "ZAD_StartStreaming", "ZAD_StopAcquisition"]),
        (
            True,
            ["ZAD_StartStreaming", "ZAD_StopAcquisition"],
            ["ZAD_StartAcquisition", "ZAD_StartStreaming", "ZAD_StopAcquisition"],
        ),
        (False, ["ZAD_StartStreaming"], ["ZAD_StartStreaming"]),
    ],
)
def test_failed_start(initialised, open_session, sim, fast, workers, bounded, creator, failing, calls):
    w = initialised
    first = open_session("TV-0001", None, False)
    d = first if creator else open_session("TV-0001", None, False)
    if not creator:
        w._chk(w._ffi_dll.ZAD_StartAcquisition(first._connectionHandle[0]))
    for function in failing:
        sim.fail(function, message=f"{function} refused".encode())
    sim.lib.ZADSIM_ClearLog()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(w.ZADError) as raised:
            bounded(lambda: d.GetData(10))
    assert raised.value.args == (f"{failing[0]} refused",)
    assert d._acquisitionError is raised.value
    # A failing stop after a failed start goes unreported.
    assert [str(c.message) for c in caught] == []
    assert calls_of(sim, d._connectionHandle[0]) == calls
    assert d.do is None and d.done is None and d.thread is None
    assert not any(worker.is_alive() for worker in workers)
    if not creator:
        w._chk(w._ffi_dll.ZAD_StopAcquisition(first._connectionHandle[0]))


STOP_STREAMING_TEXT = "ZAD_StopStreaming failed: "
STOP_ACQUISITION_TEXT = "ZAD_StopAcquisition failed, the device may still be acquiring: "


@pytest.mark.parametrize(
    "failing,texts",
    [
        (["ZAD_StopStreaming"], [STOP_STREAMING_TEXT + "ZAD_StopStreaming stuck"]),
        (["ZAD_StopAcquisition"], [STOP_ACQUISITION_TEXT + "ZAD_StopAcquisition stuck"]),
        (
            ["ZAD_StopStreaming", "ZAD_StopAcquisition"],
            [STOP_STREAMING_TEXT + "ZAD_StopStreaming stuck", STOP_ACQUISITION_TEXT + "ZAD_StopAcquisition stuck"],
        ),
    ],
)
def test_failed_stop_warns(initialised, open_session, sim, fast, workers, bounded, failing, texts):
    d = open_session("TV-0001")
    for function in failing:
        sim.fail(function, message=f"{function} stuck".encode())
    sim.lib.ZADSIM_ClearLog()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s = bounded(lambda: d.GetData(10))
    assert s.shape == (10, 16)
    assert [(c.category, str(c.message)) for c in caught] == [(RuntimeWarning, text) for text in texts]
    assert calls_of(sim) == [
        "ZAD_StartAcquisition",
        "ZAD_StartStreaming",
        "ZAD_GetData",
        "ZAD_StopStreaming",
        "ZAD_StopAcquisition",
    ]
    assert d._acquisitionError is None
    assert not any(worker.is_alive() for worker in workers)


STOP_UNDER_WARNING_ERRORS = simctl.child_prelude("threading", time_limit=simctl.CHILD_LIMIT, pacing=0) + """
escaped = []
threading.excepthook = escaped.append
d = w.ZAD("TV-0001")
for name in sys.argv[1:]:
    sim.ZADSIM_FailCall(name.encode(), b"", 1, 1, 1, b"stuck", 5)
sim.ZADSIM_ClearLog()
s = d.GetData(10)
total = sim.ZADSIM_GetLog(ffi.NULL, 0)
log = ffi.new("ZADSIM_CALL[]", total)
sim.ZADSIM_GetLog(log, total)
print(s.shape, d._acquisitionError, d.thread)
print(" ".join(ffi.string(log[i].function).decode() for i in range(total)))
for hook in escaped:
    chain, error = [], hook.exc_value
    while error is not None:
        chain.append(f"{type(error).__name__}: {error}")
        error = error.__context__
    print(hook.thread.name.endswith("(_getdata)"), hook.exc_type.__name__, " <- ".join(chain))
d.Close()
"""


STREAMING_RAISED = "RuntimeWarning: ZAD_StopStreaming failed: stuck <- ZADError: stuck"
ACQUISITION_RAISED = (
    "RuntimeWarning: ZAD_StopAcquisition failed, the device may still be acquiring: stuck <- ZADError: stuck"
)


@pytest.mark.parametrize(
    "failing,escaped",
    [
        (["ZAD_StopStreaming"], STREAMING_RAISED),
        (["ZAD_StopAcquisition"], ACQUISITION_RAISED),
        # The second carries the first in its context chain.
        (["ZAD_StopStreaming", "ZAD_StopAcquisition"], ACQUISITION_RAISED + " <- " + STREAMING_RAISED),
    ],
)
def test_failed_stop_under_warnings_as_errors(run_python, failing, escaped):
    code = STOP_UNDER_WARNING_ERRORS.replace("sys.argv[1:]", repr(failing))
    result = run_python(code, options=["-W", "error"])
    assert result.returncode == 0, result.stderr
    # Both stop calls ran; the warning turned error left the worker's target
    # after them and reached threading.excepthook; the call itself returned.
    assert result.stdout.splitlines() == [
        "(10, 16) None None",
        "ZAD_StartAcquisition ZAD_StartStreaming ZAD_GetData ZAD_StopStreaming ZAD_StopAcquisition",
        f"True RuntimeWarning {escaped}",
    ]
    assert result.stderr == ""


class Boom:
    def put(self, item):
        raise ValueError("full")


class Interrupting:
    def put(self, item):
        raise KeyboardInterrupt


def test_release_waiter(initialised, open_session):
    d = open_session("TV-0001")
    d.done = None
    assert d._release_waiter() is None
    d.done = Queue()
    assert d._release_waiter() is None
    assert d.done.get_nowait() == (None, 0, False) and d.done.empty()
    # A failing put is swallowed unless it is no Exception.
    d.done = Boom()
    assert d._release_waiter() is None
    d.done = Interrupting()
    with pytest.raises(KeyboardInterrupt):
        d._release_waiter()
    d.done = None


def test_worker_is_the_module_thread(initialised, open_session, sim, fast, workers, bounded):
    d = open_session("TV-0001")
    seen = []

    def more(samples):
        seen.append((d.thread, d.thread.is_alive(), threading.current_thread()))
        return False

    bounded(lambda: d.GetData(10, more))
    [(thread, alive, caller)] = seen
    [worker] = workers
    assert thread is worker and isinstance(thread, threading.Thread) and alive
    assert thread is not caller and not thread.is_alive()
    # Made with the bound worker method as its one, keyword, argument.
    assert worker.args == () and list(worker.kwargs) == ["target"]
    assert worker.kwargs["target"] == d._getdata


def spin(seconds):
    count = 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        count += 1
    return count


def cores():
    return len(os.sched_getaffinity(0))


# The sanitizer pass preloads the sanitizers' runtimes into the interpreter.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

busy_pacing = pytest.param(
    3,
    marks=pytest.mark.skipif(
        cores() < 4 or SANITIZED, reason="needs 4 cores and no sanitizer to poll flat out beside the caller"
    ),
    id="busy",
)


# Stalled pacing: each poll waits 1 ms in the library. Busy real-time pacing:
# a poll that finds no scan answers at once, so the worker polls flat out
# (natively: `timer` is the module's own clock). The caller's speed with the
# worker polling is measured against its speed without a worker in rounds
# that alternate, and judged on the median of the rounds' ratios: load from
# other programs falls on both sides of a round alike.
@pytest.mark.parametrize("pacing", [pytest.param(2, id="stalled"), busy_pacing])
def test_polling_leaves_the_caller_running(initialised, open_session, sim, monkeypatch, bounded, pacing):
    monkeypatch.setattr(initialised, "AcquisitionTimeout", 30)
    d = open_session("TV-0001")
    sim.lib.ZADSIM_SetPacing(pacing)
    ratios = []

    def more(samples):
        # The worker now polls for the next block, which never comes.
        deadline = time.monotonic() + simctl.WAIT_LIMIT
        while sim.calls().count("ZAD_GetData") < 3 and time.monotonic() < deadline:
            time.sleep(0.001)
        busy.append(spin(0.1))
        return False

    for _ in range(5):
        idle = spin(0.1)
        busy = []
        sim.lib.ZADSIM_ClearLog()
        # The first block at once; the second would take minutes in real time.
        sim.lib.ZADSIM_ScriptGetData(sim.ffi.new("size_t[]", [60000]), 1)
        bounded(lambda: d.GetData(60000, more))
        ratios.append(busy[0] / idle)
    # Loosely: the worker may take its share, never most of the interpreter.
    assert statistics.median(ratios) >= 0.3, ratios


def test_cancelled_while_polling(initialised, open_session, sim, monkeypatch, workers, bounded):
    monkeypatch.setattr(initialised, "AcquisitionTimeout", 30)
    d = open_session("TV-0001")
    sim.lib.ZADSIM_ScriptGetData(sim.ffi.new("size_t[]", [10]), 1)
    sim.lib.ZADSIM_SetPacing(2)
    sim.lib.ZADSIM_ClearLog()
    received = []

    def more(samples):
        received.append(samples)
        deadline = time.monotonic() + simctl.WAIT_LIMIT
        while sim.calls().count("ZAD_GetData") < 5 and time.monotonic() < deadline:
            time.sleep(0.001)
        return False

    s = bounded(lambda: d.GetData(10, more))
    assert s is received[0] and np.all(np.any(s != 0, axis=1))
    calls = calls_of(sim)
    assert calls[-2:] == ["ZAD_StopStreaming", "ZAD_StopAcquisition"]
    assert calls.count("ZAD_GetData") >= 5
    assert d._acquisitionError is None
    assert d.do is None and d.done is None and d.thread is None
    assert not any(worker.is_alive() for worker in workers)
