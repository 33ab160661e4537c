"""Threads that call a session while it acquires do not starve the
acquisition, nor it them.

Callers and the acquisition's poll take the session lock in the order they
ask for it. A crowd of threads that query the session back to back while
a Merix streams in real time leaves every block to arrive in time: nothing
is dropped by the device's buffer, and the crowd's calls go on meanwhile.
Each case runs in a child interpreter with a time limit; the crowd stops
when the acquisition returns, or after 15 s at the latest, so a starved
acquisition fails with the device's dropped-scan error instead of hanging.
"""

import json

import pytest
import simctl

# A Merix streaming in real time, and a crowd's stop and deadline: the crowd
# stops when the acquisition returns, or after 15 s at the latest.
STREAMING_MERIX = """
sim.ZADSIM_SetPacing(1)
w.AcquisitionTimeout = simctl.WAIT_LIMIT
d = w.ZAD("M")
d.SamplingRate = 38400
d.SetConfiguration()
stop = threading.Event()
deadline = time.monotonic() + 15
"""

CROWD = STREAMING_MERIX + """
calls = [0] * {threads}
failures = []

def crowd(index):
    try:
        while not stop.is_set() and time.monotonic() < deadline:
            d.{query}()
            calls[index] += 1
    except BaseException as error:
        failures.append(repr(error))

threads = [threading.Thread(target=crowd, args=(i,), daemon=True) for i in range({threads})]
for thread in threads:
    thread.start()
while min(calls) == 0 and time.monotonic() < deadline:
    time.sleep(0.001)
wanted = 2 * 38400
got = [0]
blocks = [0]
def more(samples):
    got[0] += len(samples)
    blocks[0] += 1
    return got[0] < wanted
calls_before = sum(calls)
try:
    d.GetData(1152, more)
    outcome = "returned"
except Exception as error:
    outcome = f"{{type(error).__name__}}: {{error}}"
calls_during = sum(calls) - calls_before
stop.set()
for thread in threads:
    thread.join(simctl.WAIT_LIMIT)
d.Close()
print(json.dumps({{"outcome": outcome, "got": got[0], "blocks": blocks[0], "wanted": wanted,
                  "calls_during": calls_during, "failures": failures}}))
"""


@pytest.mark.parametrize("query", ["GetScaling", "GetConfiguration"])
def test_a_crowd_of_callers_does_not_starve_the_acquisition(run_python, query):
    code = simctl.child_prelude("json", "threading", "time", time_limit=simctl.CHILD_LIMIT)
    result = run_python(code + CROWD.format(threads=8, query=query))
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["outcome"] == "returned", report
    # Every block in full, the last one included.
    assert report["blocks"] == -(-report["wanted"] // 1152), report
    assert report["got"] == report["blocks"] * 1152, report
    assert report["failures"] == []
    # The callers were served while the session streamed.
    assert report["calls_during"] > 0, report


# The main thread waits for the session behind two other threads (one held
# inside the library, one queued) when a signal arrives; its handler lets
# the library go and calls the same session itself.
INTERRUPTED_WAIT = """
d = w.ZAD("T")
sim.ZADSIM_BlockCall(b"ZAD_GetConfiguration")
done = []
holder = threading.Thread(target=lambda: done.append(d.GetConfiguration() or True))
holder.start()
deadline = time.monotonic() + simctl.WAIT_LIMIT
while sim.ZADSIM_BlockedCount(b"ZAD_GetConfiguration") < 1:
    assert time.monotonic() < deadline, "the call was never held"
    time.sleep(0.001)
queued = threading.Thread(target=lambda: done.append(d.GetScaling() is not None))
queued.start()
time.sleep(0.1)
handled = []

def handler(signum, frame):
    sim.ZADSIM_ReleaseCall(b"ZAD_GetConfiguration")
    handled.append(d.GetScaling() is not None)
    if {raises}:
        raise KeyboardInterrupt

signal.signal(signal.SIGUSR1, handler)
threading.Timer(0.1, signal.pthread_kill, (threading.main_thread().ident, signal.SIGUSR1)).start()
try:
    outcome = d.GetDeviceInformation() is not None
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
holder.join(simctl.WAIT_LIMIT)
queued.join(simctl.WAIT_LIMIT)
after = d.GetScaling() is not None
d.Close()
print(json.dumps({{"outcome": outcome, "handled": handled, "done": done, "after": after,
                  "alive": holder.is_alive() or queued.is_alive(),
                  "connections": simctl.counters(ffi, sim).openConnections}}))
"""


@pytest.mark.parametrize("raises", [False, True], ids=["handler-returns", "handler-raises"])
def test_a_signal_during_a_wait_for_the_session_gives_up_the_turn(run_python, raises):
    code = simctl.child_prelude("json", "threading", "time", time_limit=simctl.CHILD_LIMIT)
    result = run_python(code + INTERRUPTED_WAIT.format(raises=raises))
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout.splitlines()[-1])
    # The handler's own call did not wait behind the turn it interrupted.
    assert report["handled"] == [True]
    assert report["outcome"] == ("KeyboardInterrupt" if raises else True)
    assert report["done"] == [True, True]
    assert report["after"] is True
    assert report["alive"] is False
    assert report["connections"] == 0


# Signals every two milliseconds or so while threads crowd a session that
# acquires in real time: handlers call the same session and now and then
# raise; the main thread's calls and the acquisition go on regardless.
SIGNAL_STORM = STREAMING_MERIX + """
failures = []
calls = [0]

def crowd():
    try:
        while not stop.is_set() and time.monotonic() < deadline:
            d.GetScaling()
    except BaseException as error:
        failures.append(repr(error))

acquired = []
# Not Thread.is_alive(): a KeyboardInterrupt inside it can mark a running
# thread as stopped.
acquiring = threading.Event()
acquiring.set()
def acquire():
    got = [0]
    def more(samples):
        got[0] += len(samples)
        return got[0] < 19200
    try:
        d.GetData(1152, more)
        acquired.append(got[0])
    except BaseException as error:
        failures.append(repr(error))
    finally:
        acquiring.clear()

signals = [0]
calm = [False]
def handler(signum, frame):
    signals[0] += 1
    if signals[0] % 3 == 0:
        d.GetDeviceInformation()
    if signals[0] % 7 == 0 and not calm[0]:
        raise KeyboardInterrupt

# The layer parses a type at its first use under a lock of its own, which
# a KeyboardInterrupt there would leave held: every call the handlers and
# the report make is made once first.
d.GetDeviceInformation()
d.GetScaling()
simctl.counters(ffi, sim)
threads = [threading.Thread(target=crowd, daemon=True) for _ in range(4)]
threads.append(threading.Thread(target=acquire, daemon=True))
for thread in threads:
    thread.start()
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
interrupts = 0
give_up = time.monotonic() + simctl.WAIT_LIMIT
# The handler raises at any bytecode, the loop's own included.
while True:
    try:
        while acquiring.is_set() and time.monotonic() < give_up:
            try:
                d.GetScaling()
                calls[0] += 1
            except KeyboardInterrupt:
                interrupts += 1
        calm[0] = True
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        break
    except KeyboardInterrupt:
        interrupts += 1
stop.set()
while acquiring.is_set() and time.monotonic() < give_up:
    time.sleep(0.01)
for thread in threads:
    thread.join(simctl.WAIT_LIMIT)
d.Close()
print(json.dumps({"acquired": acquired, "failures": failures, "calls": calls[0], "interrupts": interrupts,
                  "alive": sum(thread.is_alive() for thread in threads),
                  "connections": simctl.counters(ffi, sim).openConnections}))
"""


def test_signals_during_waits_for_a_crowded_session(run_python):
    code = simctl.child_prelude("json", "threading", "time", time_limit=simctl.CHILD_LIMIT)
    result = run_python(code + SIGNAL_STORM)
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["failures"] == [], report
    assert report["acquired"] and report["acquired"][0] >= 19200, report
    assert report["calls"] > 0 and report["interrupts"] > 0, report
    assert report["alive"] == 0 and report["connections"] == 0, report
