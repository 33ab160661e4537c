"""A program whose daemon thread is inside a module call when the main
thread ends exits normally.

At exit CPython 3.11 to 3.13 end such a thread, once it asks for the GIL,
by unwinding its stack through the module's frames; 3.14 parks it instead.
Each case runs in a fresh interpreter: a daemon thread loops a call (or is
held inside one by a device that delivers nothing) when the main thread
prints its last line and ends.
"""


import pytest
import simctl

MARKER = "main thread ends"

# The simulator's pacing modes (ZADSIM_SetPacing).
PACINGS = {"fast": 0, "real-time": 1, "stalled": 2, "busy real-time": 3}

# How each poll path of the acquisition worker is chosen: the native loop
# runs while `timer` is the clock the module bound; any other `timer` makes
# every poll go through Python.
POLL_PATHS = {"native": "", "through-python": "w.timer = lambda: time.perf_counter()"}

# What every case runs first, after simctl.child_prelude.
SETUP = """
w.AcquisitionTimeout = 30
{poll_path}
calls = [0]

def polls():
    total = sim.ZADSIM_GetLog(ffi.NULL, 0)
    entries = ffi.new("ZADSIM_CALL[]", max(total, 1))
    sim.ZADSIM_GetLog(entries, total)
    return sum(1 for i in range(total) if ffi.string(entries[i].function) == b"ZAD_GetData")

def wait_until(condition, seconds=simctl.WAIT_LIMIT):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "the daemon thread never got going"
        time.sleep(0.01)
"""

# What the daemon thread runs, and when the main thread may end: once the
# thread is provably inside its calls.
GET_DATA_WITH_MORE = """
d = w.ZAD("TV-0001")
def more(samples):
    calls[0] += 1
    return True
def target():
    while True:
        d.GetData(10, more)
threading.Thread(target=target, daemon=True).start()
wait_until(lambda: polls() > 0)
"""

# Under stalled pacing the caller waits for a reply that never comes.
GET_DATA = """
d = w.ZAD("TV-0001")
def target():
    while True:
        d.GetData(10)
        calls[0] += 1
threading.Thread(target=target, daemon=True).start()
wait_until(lambda: polls() > 0)
"""

# Each call ends in its time-out, so the thread is often in the clean-up
# that follows an error.
GET_DATA_TIMING_OUT = """
w.AcquisitionTimeout = 0.002
d = w.ZAD("TV-0001")
def target():
    while True:
        try:
            d.GetData(10, lambda samples: True)
        except RuntimeError:
            calls[0] += 1
threading.Thread(target=target, daemon=True).start()
wait_until(lambda: calls[0] > 3)
"""

QUERY_LOOP = """
sim.ZADSIM_SetPacing(0)
d = w.ZAD("M")
def target():
    while True:
        d.GetDeviceInformation()
        calls[0] += 1
threading.Thread(target=target, daemon=True).start()
wait_until(lambda: calls[0] > 10)
"""

DEVICE_LIST_LOOP = """
def target():
    while True:
        w.ConnectedDevices()
        calls[0] += 1
threading.Thread(target=target, daemon=True).start()
wait_until(lambda: calls[0] > 10)
"""

CASES = [
    pytest.param(body, pacing, path, id=f"{name}-{pacing}-{path}")
    for name, body in [("GetData-more", GET_DATA_WITH_MORE), ("GetData", GET_DATA)]
    for pacing in PACINGS
    for path in POLL_PATHS
]
CASES += [
    pytest.param(GET_DATA_TIMING_OUT, "stalled", path, id=f"GetData-timing-out-{path}")
    for path in POLL_PATHS
]
CASES += [
    pytest.param(QUERY_LOOP, "fast", "native", id="GetDeviceInformation-loop"),
    pytest.param(DEVICE_LIST_LOOP, "fast", "native", id="ConnectedDevices-loop"),
]


@pytest.mark.parametrize("body, pacing, path", CASES)
def test_exit_while_a_daemon_thread_is_inside_a_call(run_python, body, pacing, path):
    prelude = simctl.child_prelude("threading", "time", pacing=PACINGS[pacing], initialize="assert")
    prelude += SETUP.format(poll_path=POLL_PATHS[path])
    ending = f"time.sleep(0.3)\nprint({MARKER!r}, flush=True)\n"
    result = run_python(prelude + body + ending)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr[-3000:]}"
    assert result.stdout.splitlines()[-1:] == [MARKER]
