"""Sessions used from several threads in ways the module does not guard
against: each ends in an error or a clean stop, never a crash or a hang.

The ones that could take the process down run in a fresh interpreter with
a time limit, and report what happened as JSON on their last line.
"""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from simctl import CHILD_TIMEOUT

TESTS = Path(__file__).resolve().parent

PRELUDE = """
import gc, json, sys, threading, time, warnings
sys.path.insert(0, {tests!r})
import simctl
from qelt_zad.lib import qelt_zad_wrapper as w

ffi, lib = simctl.load()
lib.ZADSIM_Reset()
assert w.Initialize(zad_dll=simctl.library_path())
warnings.simplefilter("ignore", RuntimeWarning)  # failed stops, looked at below

def counters():
    cell = ffi.new("ZADSIM_COUNTERS *")
    lib.ZADSIM_GetCounters(cell)
    return {{"live": cell.liveAllocations, "connections": cell.openConnections,
             "sessions": cell.openSessions, "refused": cell.refusedFrees}}

def polls():
    return sum(1 for e in log() if e == "ZAD_GetData")

def log():
    total = lib.ZADSIM_GetLog(ffi.NULL, 0)
    entries = ffi.new("ZADSIM_CALL[]", max(total, 1))
    lib.ZADSIM_GetLog(entries, total)
    return [ffi.string(entries[i].function).decode() for i in range(total)]

def wait_until(condition, seconds=simctl.WAIT_LIMIT):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)
    return True

def outcome(call):
    try:
        call()
        return "ok"
    except Exception as error:
        return type(error).__name__
"""


def run_isolated(body, seconds=CHILD_TIMEOUT):
    """Runs PRELUDE and `body` in a fresh interpreter; returns what it
    printed last, decoded from JSON. A crash or a hang fails the test."""
    env = dict(os.environ, QELT_ZAD_SKIP_AUTOINIT="1")
    code = PRELUDE.format(tests=str(TESTS)) + textwrap.dedent(body)
    try:
        done = subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=seconds
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running after {seconds} s")
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stderr[-3000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


# Close from another thread while GetData acquires: Close neither stops nor
# waits for the worker, whose next call on the released connection fails.

CLOSE_WHILE_ACQUIRING = """
# Only a Close that never came would leave the call to its time-out.
w.AcquisitionTimeout = simctl.WAIT_LIMIT
lib.ZADSIM_SetPacing({pacing})
d = w.ZAD("{names}")
blocks = []

def more(samples):
    blocks.append(1)
    return True  # only a failure ends this call

def close_later():
    wait_until(lambda: polls() >= 3)
    d.Close()

closer = threading.Thread(target=close_later)
closer.start()
result = {{"getdata": outcome(lambda: d.GetData(8, more))}}
closer.join(simctl.WAIT_LIMIT)
result["closer alive"] = closer.is_alive()
result["thread"] = repr(d.thread)
result["error"] = type(d._acquisitionError).__name__
gc.collect()
result.update(counters())
result["open"] = list(w.OpenDevices)
print(json.dumps(result))
"""


@pytest.mark.parametrize("pacing", [0, 2], ids=["data flowing", "no data"])
@pytest.mark.parametrize("names", ["TV-0001", "MX-0001,TV-0001"])
def test_close_while_acquiring(pacing, names):
    result = run_isolated(CLOSE_WHILE_ACQUIRING.format(pacing=pacing, names=names))
    assert result["getdata"] != "ok" and result["getdata"] == result["error"]
    assert result["closer alive"] is False and result["thread"] == "None"
    assert (result["live"], result["connections"], result["sessions"]) == (0, 0, 0)
    assert result["refused"] == 0 and result["open"] == []


# A second GetData from other threads while one acquires: only one call
# runs at a time; the others are refused, and the session stays usable.

SECOND_GETDATA = """
lib.ZADSIM_SetPacing(0)
d = w.ZAD("MX-0001")
outcomes = []
start = threading.Barrier(4)

def hammer():
    start.wait(simctl.WAIT_LIMIT)
    for _ in range(30):
        blocks = []
        more = lambda samples: blocks.append(samples) or len(blocks) < 3
        outcomes.append(outcome(lambda: d.GetData(8, more)))

threads = [threading.Thread(target=hammer) for _ in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(simctl.WAIT_LIMIT)
result = {{"alive": sum(t.is_alive() for t in threads), "outcomes": sorted(set(outcomes)),
           "count": len(outcomes), "thread": repr(d.thread), "do": repr(d.do)}}
result["after"] = outcome(lambda: d.GetData(8))
d.Close()
gc.collect()
result.update(counters())
print(json.dumps(result))
"""


def test_getdata_from_several_threads_at_once():
    result = run_isolated(SECOND_GETDATA.format())
    assert result["alive"] == 0 and result["count"] == 120
    assert "ok" in result["outcomes"]
    assert set(result["outcomes"]) <= {"ok", "RuntimeError"}
    assert result["thread"] == "None" and result["do"] == "None"
    assert result["after"] == "ok"
    assert (result["live"], result["connections"], result["refused"]) == (0, 0, 0)


# The finaliser runs in whichever thread drops the last reference.

FINALISER_IN_THREAD = """
lib.ZADSIM_SetPacing(0)
held = [w.ZAD("TV-0001")]
held[0].GetData(8)
del w.OpenDevices["TV-0001"]
{prepare}
lib.ZADSIM_ClearLog()
native = []

def drop():
    native.append(threading.get_native_id())
    {drop}

thread = threading.Thread(target=drop)
thread.start()
thread.join(simctl.WAIT_LIMIT)
total = lib.ZADSIM_GetLog(ffi.NULL, 0)
entries = ffi.new("ZADSIM_CALL[]", max(total, 1))
lib.ZADSIM_GetLog(entries, total)
result = {{"alive": thread.is_alive(), "calls": [
    [ffi.string(e.function).decode(), e.threadId == native[0]] for e in entries[0:total]]}}
result.update(counters())
print(json.dumps(result))
"""


@pytest.mark.parametrize(
    "prepare,drop",
    [
        pytest.param("", "held.pop()", id="last reference"),
        pytest.param("held[0].me = held[0]", "held.pop(); gc.collect()", id="collected cycle"),
    ],
)
def test_finaliser_in_another_thread(prepare, drop):
    result = run_isolated(FINALISER_IN_THREAD.format(prepare=prepare, drop=drop))
    assert result["alive"] is False
    assert result["calls"] == [["ZAD_Disconnect", True], ["ZAD_FreeConfigurationList", True]]
    assert (result["live"], result["connections"]) == (0, 0)


# Sessions opened, used and closed from several threads at once, each on a
# device of its own.

SEVERAL_THREADS = """
lib.ZADSIM_SetPacing(0)
names = []
for model in (1, 2, 3):
    for k in range(2):
        name = f"TH-{{model}}-{{k}}"
        assert lib.ZADSIM_AddDevice(name.encode(), model, 8, ffi.NULL, 0) == 0
        names.append(name)
outcomes = {{}}
start = threading.Barrier(len(names))

def life(name):
    start.wait(simctl.WAIT_LIMIT)
    seen = outcomes.setdefault(name, [])
    for _ in range(8):
        def one():
            d = w.ZAD(name)
            try:
                d.SetConfiguration()
                d.GetData(8, lambda s: False)
                d.GetSupportedSamplingRates()
                d.GetAvailableChannels()
            finally:
                d.Close()
        seen.append(outcome(one))

threads = [threading.Thread(target=life, args=(name,)) for name in names]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(simctl.WAIT_LIMIT)
gc.collect()
result = {{"alive": sum(t.is_alive() for t in threads),
           "outcomes": {{name: sorted(set(seen)) for name, seen in outcomes.items()}},
           "rounds": sum(len(seen) for seen in outcomes.values()), "open": list(w.OpenDevices)}}
result.update(counters())
print(json.dumps(result))
"""


def test_sessions_in_several_threads():
    result = run_isolated(SEVERAL_THREADS.format())
    assert result["alive"] == 0 and result["rounds"] == 6 * 8
    assert all(seen == ["ok"] for seen in result["outcomes"].values()), result["outcomes"]
    assert result["open"] == []
    assert (result["live"], result["connections"], result["sessions"], result["refused"]) == (0, 0, 0, 0)
