"""The worker's two poll paths on the same scripted sequences: the native
one (no GIL while it polls) and the one through the layer (taken when the
module's `timer` is a Python function). Every change a scenario makes is
made while the worker is held inside a poll, so both paths must give the
same calls, data, buffers, warnings and errors."""

import json
import threading
import time
import warnings
from collections import namedtuple

import pytest
import simctl
from simctl import ACQUISITION_CALLS, WAIT_LIMIT

PATHS = ["native", "layer"]


def python_clock():
    return time.perf_counter()


def force_path(patch, w, path):
    if path == "layer":
        patch.setattr(w, "timer", python_clock)


def acquisition_log(sim, handle):
    """Acquisition calls with their arguments, the session's handle as "h"."""
    return [
        [name, *("h" if i == 0 and arg == handle else arg for i, arg in enumerate(args))]
        for name, _, args in sim.log()
        if name in ACQUISITION_CALLS
    ]


def poll_count(sim):
    return sim.lib.ZADSIM_GetLog(sim.ffi.NULL, 0)


def settle(sim):
    """The simulator's acquisition controls back to their defaults; the
    library stays initialised."""
    sim.lib.ZADSIM_ClearFailures()
    sim.lib.ZADSIM_ScriptGetData(sim.ffi.NULL, 0)
    sim.lib.ZADSIM_SetPacing(1)
    sim.lib.ZADSIM_BlockCallAt(b"ZAD_GetData", 2**63)  # a hold not reached goes
    sim.lib.ZADSIM_ReleaseCall(b"ZAD_GetData")


def wait_until(condition, seconds=WAIT_LIMIT):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True


# Changes made while the worker is held inside a poll.


def width_through_routing(w, d):
    d.N_ch = 8


def width_behind_routing(w, d):
    d.__dict__["N_ch"] = 8


def cancel_through_routing(w, d):
    d.do = None


def cancel_behind_routing(w, d):
    d.__dict__["do"] = None


def no_time_left(w, d):
    w.AcquisitionTimeout = 0


def handle_in_array(w, d):
    d._connectionHandle = w._ffi.new("ZAD_HANDLE[1]", [d._connectionHandle[0]])


def handle_none(w, d):
    d._connectionHandle = None


def handle_of_other_type(w, d):
    d._connectionHandle = w._ffi.new("int *", 5)


def handle_in_empty_array(w, d):
    d._connectionHandle = w._ffi.new("ZAD_HANDLE[]", 0)


def handle_not_cdata(w, d):
    d._connectionHandle = [d._connectionHandle[0]]


def next_poll_fails(w, d):
    import simctl

    ffi, lib = simctl.load()
    message = b"amplifier unplugged"
    lib.ZADSIM_FailCall(b"ZAD_GetData", b"", 1, 1, 1, message, len(message))


Scenario = namedtuple(
    "Scenario", "scans blocks script hold change timeout failing", defaults=(None, None, 30, ())
)

SCENARIOS = {
    "pieces": Scenario(100, None, [30, 0, 30, 0, 0, 40]),
    "three blocks": Scenario(20, 3, [20, 5, 15, 20, 20]),
    "first block refused": Scenario(20, 1, [20, 20]),
    "time-out": Scenario(20, None, [10], timeout=0),
    "time-out between blocks": Scenario(20, 3, [20], timeout=0),
    "poll fails": Scenario(20, 2, [20, 10], failing=[("ZAD_GetData", 3)]),
    "stop calls fail": Scenario(20, None, [20], failing=[("ZAD_StopStreaming", 1), ("ZAD_StopAcquisition", 1)]),
    "width through routing": Scenario(100, None, [30, 30, 30, 30, 30], 2, width_through_routing),
    "width behind routing": Scenario(100, None, [30, 30, 30, 30, 30], 2, width_behind_routing),
    "cancelled through routing": Scenario(100, 2, [30, 30, 30, 30, 30], 2, cancel_through_routing),
    "cancelled behind routing": Scenario(100, None, [30, 30, 30, 30, 30], 2, cancel_behind_routing),
    "cancelled behind routing, more": Scenario(100, 2, [100, 30, 30, 30], 3, cancel_behind_routing),
    "time-out shortened": Scenario(20, None, [10, 0], 2, no_time_left),
    "handle in an array": Scenario(60, 2, [20, 20, 20, 60, 60], 2, handle_in_array),
    "handle None": Scenario(60, None, [20, 20, 20], 2, handle_none),
    "handle of another type": Scenario(60, None, [20, 20, 20], 2, handle_of_other_type),
    "handle in an empty array": Scenario(60, None, [20, 20, 20], 2, handle_in_empty_array),
    "handle no C data": Scenario(60, None, [20, 20, 20], 2, handle_not_cdata),
    "poll fails after a hold": Scenario(60, None, [20, 20, 20], 2, next_poll_fails),
}


def hold_and_change(sim, w, d, scenario, report):
    """Waits for the worker inside the held poll, makes the change, lets it go
    once the native path's refresh interval has passed."""
    name = b"ZAD_GetData"
    held = wait_until(lambda: sim.lib.ZADSIM_BlockedCount(name) == 1)
    if held:
        try:
            scenario.change(w, d)
        finally:
            time.sleep(0.03)
            sim.lib.ZADSIM_ReleaseCall(name)
    report.append(held)


def run_scenario(w, sim, open_session, bounded, scenario, path):
    d = open_session("TV-0001")
    d.Counter = 1  # the last value of a scan counts the scans
    d.SetConfiguration()
    cell = d._connectionHandle
    handle = cell[0]
    sim.lib.ZADSIM_SetPacing(2)  # nothing beyond the script
    sim.lib.ZADSIM_ScriptGetData(sim.ffi.new("size_t[]", scenario.script), len(scenario.script))
    for function, nth in scenario.failing:
        sim.fail(function, nth=nth, message=f"{function} refused".encode())
    sim.lib.ZADSIM_ClearLog()
    received, copies, held = [], [], []

    def more(samples):
        received.append(samples)
        copies.append(samples.tolist())
        return len(received) < scenario.blocks

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(w, "AcquisitionTimeout", scenario.timeout)
        force_path(patch, w, path)
        helper = None
        if scenario.hold:
            assert sim.lib.ZADSIM_BlockCallAt(b"ZAD_GetData", scenario.hold) == 0
            helper = threading.Thread(target=hold_and_change, args=(sim, w, d, scenario, held), daemon=True)
            helper.start()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                s = bounded(lambda: d.GetData(scenario.scans, more if scenario.blocks else None))
                error = None
            except Exception as raised:
                s, error = None, raised
        if helper:
            helper.join(WAIT_LIMIT)
    outcome = {
        "log": acquisition_log(sim, handle),
        "blocks": copies,
        "returned": None if s is None else s.tolist(),
        "buffer": None if s is None else [i for i, b in enumerate(received[:2]) if b is s] or "single",
        "warnings": [(c.category.__name__, str(c.message), c.filename, c.lineno) for c in caught],
        "error": None if error is None else (type(error).__name__, str(error)),
        "stored": None if d._acquisitionError is None else (type(d._acquisitionError).__name__, str(d._acquisitionError)),
        "stored is raised": d._acquisitionError is error,
        "after": (d.do, d.done, d.thread),
        "held": held,
    }
    d._connectionHandle = cell
    d.__dict__.pop("N_ch", None)
    d.Close()
    settle(sim)
    return outcome


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_both_paths_alike(initialised, open_session, sim, bounded, scenario):
    native, layer = (run_scenario(initialised, sim, open_session, bounded, scenario, path) for path in PATHS)
    assert native["held"] == layer["held"] == ([True] if scenario.hold else [])
    for key in native:
        assert native[key] == layer[key], key
    calls = [entry[0] for entry in native["log"]]
    assert calls[:2] == ["ZAD_StartAcquisition", "ZAD_StartStreaming"]


# The two faults, compared on outcome only: polls that all deliver data
# (one scan each, a million in the block) while a value is changed behind
# the routing; a null handle set from `more`.

ONE_SCAN_POLLS = 1_000_000


@pytest.mark.parametrize("change", ["do", "N_ch"])
def test_change_behind_routing_while_every_poll_delivers(initialised, open_session, sim, bounded, change):
    outcomes = {}
    for path in PATHS:
        d = open_session("TV-0001")
        sim.lib.ZADSIM_ScriptGetData(sim.ffi.new("size_t[]", [1] * ONE_SCAN_POLLS), ONE_SCAN_POLLS)
        sim.lib.ZADSIM_SetPacing(2)
        sim.lib.ZADSIM_ClearLog()
        seen = {}

        def behind():
            if not wait_until(lambda: poll_count(sim) >= 1000):
                return
            d.__dict__[change] = None if change == "do" else 8
            seen["at"] = poll_count(sim)
            if change == "N_ch":
                # The log keeps its first entries: from here on.
                sim.lib.ZADSIM_ClearLog()
                seen["in time"] = wait_until(lambda: poll_count(sim) >= 20000)
                d.do = None  # enough: the block would take long on the layer's path

        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(initialised, "AcquisitionTimeout", 30)
            force_path(patch, initialised, path)
            helper = threading.Thread(target=behind, daemon=True)
            helper.start()
            # The call lasts until the helper's waits are over, two at most.
            s = bounded(lambda: d.GetData(ONE_SCAN_POLLS), seconds=2 * WAIT_LIMIT)
            helper.join(WAIT_LIMIT)
        log = sim.log()
        sizes = [args[3] for name, _, args in log if name == "ZAD_GetData"]
        calls = [name for name, _, _ in log if name in ACQUISITION_CALLS]
        outcomes[path] = {
            "stopped before the block ended": poll_count(sim) < ONE_SCAN_POLLS and s.shape == (ONE_SCAN_POLLS, 16),
            "stop sequence ran": calls[-2:] == ["ZAD_StopStreaming", "ZAD_StopAcquisition"],
            "error": d._acquisitionError,
            "after": (d.do, d.done, d.thread),
        }
        if change == "do":
            # Promptly, counted in polls: natively the change is seen at the
            # next look with the GIL, a few milliseconds of polls later; the
            # layer sees it at the next poll. A busy machine only makes the
            # polls of those milliseconds fewer.
            polls_after = poll_count(sim) - seen["at"]
            outcomes[path]["stopped within a tenth of the block"] = polls_after < ONE_SCAN_POLLS // 10
        else:
            # One scan per poll: each poll is offered 8 samples less than the one before.
            outcomes[path]["new width seen"] = seen["in time"] and any(a - b == 8 for a, b in zip(sizes, sizes[1:]))
        d.__dict__.pop("N_ch", None)
        d.Close()
        settle(sim)
    assert outcomes["native"] == outcomes["layer"]
    assert all(value is True for key, value in outcomes["native"].items() if key not in ("error", "after"))
    assert outcomes["native"]["error"] is None and outcomes["native"]["after"] == (None, None, None)


NULL_HANDLE_FROM_MORE = simctl.child_prelude(
    "json", "time", "warnings", time_limit=simctl.CHILD_LIMIT, pacing=0
) + """
if sys.argv[1] == "layer":
    def timer():
        return time.perf_counter()
    w.timer = timer
d = w.ZAD("TV-0001")
cell = d._connectionHandle

def more(samples):
    d._connectionHandle = w._ffi.cast("ZAD_HANDLE *", 0)
    return True

sim.ZADSIM_ClearLog()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    try:
        d.GetData(10, more)
        error = None
    except Exception as raised:
        error = raised
total = sim.ZADSIM_GetLog(ffi.NULL, 0)
log = ffi.new("ZADSIM_CALL[]", total)
sim.ZADSIM_GetLog(log, total)
calls = [ffi.string(log[i].function).decode() for i in range(total)]
print(json.dumps({
    "error": error and [type(error).__name__, str(error)],
    "stored is raised": d._acquisitionError is error,
    "warnings": [str(c.message) for c in caught],
    "last call": calls[-1],
    "after": [d.do, d.done, d.thread],
}))
d._connectionHandle = cell
d.Close()
"""


def test_null_handle_from_more(run_python):
    outcomes = {}
    for path in PATHS:
        result = run_python(NULL_HANDLE_FROM_MORE.replace("sys.argv[1]", repr(path)))
        assert result.returncode == 0, (path, result.returncode, result.stderr)
        outcomes[path] = json.loads(result.stdout)
    assert outcomes["native"] == outcomes["layer"]
    refused = "cannot dereference null pointer from cdata 'uint64_t *'"
    assert outcomes["native"] == {
        "error": ["RuntimeError", refused],
        "stored is raised": True,
        # The stop sequence ran, and met the same refusal.
        "warnings": [
            f"ZAD_StopStreaming failed: {refused}",
            f"ZAD_StopAcquisition failed, the device may still be acquiring: {refused}",
        ],
        "last call": "ZAD_GetData",
        "after": [None, None, None],
    }
