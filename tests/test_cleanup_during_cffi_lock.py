"""Clean-up code that runs while the interrupted code holds cffi's lock.

cffi's FFI object holds a lock that is not re-entrant while it parses a type
text for the first time, while it resolves a library function at its first
lookup and while it takes an address. A signal handler or a finaliser runs
on the main thread wherever that thread is, also inside that lock: what it
calls must not wait for the lock, or the program waits for ever.

Uninitialize, Close and the finalisers take no lock of cffi's, and neither
does an operation that has run before with the same types: checked
directly, with the lock held by the caller itself, and by seeded sweeps of
handlers and collector finalisers at random moments. Each case runs in a
child whose time limit turns a hang into a failure.
"""

import json

import pytest

from simctl import WAIT_LIMIT, child_prelude

ENV = {"PYTHONMALLOC": "malloc"}


def finished(result):
    """The child's last line of output, read as JSON; the child must have
    ended normally, with nothing reported on the way."""
    assert result.returncode == 0, result.stderr[-3000:]
    assert "Traceback" not in result.stderr and "Exception ignored" not in result.stderr, result.stderr[-3000:]
    return json.loads(result.stdout.strip().splitlines()[-1])


HELD_LOCK = child_prelude("json", "gc", time_limit=WAIT_LIMIT) + """
case = sys.argv[1]


def counters():
    now = simctl.counters(ffi, sim)
    return {name: getattr(now, name) for name in ("uninitializeCalls", "openConnections", "liveAllocations")}


# Every operation has run once, so that each type it uses is known.
merix = w.ZAD("M")
merix.N_ch_calc()
merix.SetConfiguration()
w.ZAD("T").Close()
devices = w.ConnectedDevices()
if case == "session finaliser":
    # Only the program holds the session then.
    del w.OpenDevices[merix.Name]
locks = [w._ffi._lock]
if case == "Close after a second Initialize":
    w.Uninitialize()
    w.Initialize(zad_dll=simctl.library_path())
    locks.append(w._ffi._lock)
for lock in locks:
    assert lock.acquire(timeout=simctl.WAIT_LIMIT)
# What follows would wait for ever for a lock it took.
if case == "Uninitialize":
    merix.Close()
    del merix
    devices.__del__()
    w.Uninitialize()
elif case == "Uninitialize with registered sessions":
    del merix
    devices.__del__()
    w.ZAD("T")
    w.Uninitialize()
elif case in ("Close", "Close after a second Initialize"):
    merix.Close()
elif case == "session finaliser":
    del merix
elif case == "device list finaliser":
    devices.__del__()
elif case == "open and Close":
    w.ZAD("T").Close()
elif case == "fixed-size query":
    merix.N_ch_calc()
    merix.SetConfiguration()
for lock in locks:
    lock.release()
del devices
gc.collect()
print(json.dumps(counters()))
"""

# case: what the library is left with (Uninitialize calls, open connections).
# Uninitialize ends the library only when no session is registered.
HELD_LOCK_CASES = {
    "Uninitialize": (1, 0),
    "Uninitialize with registered sessions": (0, 0),
    "Close": (0, 0),
    "Close after a second Initialize": (0, 0),
    "session finaliser": (0, 0),
    "device list finaliser": (0, 1),
    "open and Close": (0, 1),
    "fixed-size query": (0, 1),
}


@pytest.mark.parametrize("case", HELD_LOCK_CASES)
def test_clean_up_takes_no_lock_of_cffi(run_python, case):
    seen = finished(run_python(f"import sys\nsys.argv[1:] = [{case!r}]\n" + HELD_LOCK, env=ENV))
    uninitialized, connections = HELD_LOCK_CASES[case]
    assert seen["uninitializeCalls"] == uninitialized, seen
    assert seen["openConnections"] == connections, seen
    # The device list, and the configuration list of each closed session,
    # went back.
    assert seen["liveAllocations"] == connections, seen


HANDLER = child_prelude("json", "os", "random", time_limit=WAIT_LIMIT) + """
operation, seed = sys.argv[1], int(sys.argv[2])
rnd = random.Random(seed)


handled = []


def on_term(signum, frame):
    w.Uninitialize()
    handled.append(True)
    print(json.dumps({"handled": operation}), flush=True)
    sys.exit(0)


signal.signal(signal.SIGTERM, on_term)
signal.signal(signal.SIGALRM, lambda *a: os.kill(os.getpid(), signal.SIGTERM))
if operation == "GetConfiguration":
    d = w.ZAD("M")
# Within the first round, whose first uses of types are the slow part.
signal.setitimer(signal.ITIMER_REAL, rnd.uniform(0, 0.03))
# The loop also ends when the handler's SystemExit is lost, as the
# interpreter loses what a weakref callback raises (the handler may run
# inside one); the operation then finds the library ended.
while not handled:
    try:
        if operation == "open and Close a Torva":
            w.ZAD("T").Close()
        elif operation == "open and Close a Merix":
            w.ZAD("M").Close()
        elif operation == "ConnectedDevices":
            w.ConnectedDevices()
        elif operation == "GetConfiguration":
            d.GetConfiguration()
    except Exception:
        if not handled:
            raise
"""

SEEDS = range(6)


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("operation", ["open and Close a Torva", "open and Close a Merix", "ConnectedDevices", "GetConfiguration"])
def test_a_handler_that_uninitializes(run_python, operation, seed):
    code = f"import sys\nsys.argv[1:] = [{operation!r}, {seed!r}]\n" + HANDLER
    assert finished(run_python(code, env=ENV)) == {"handled": operation}


CYCLE = child_prelude("json", "gc", "random", time_limit=WAIT_LIMIT) + """
rnd = random.Random(int(sys.argv[1]))
ran = []


class Cycle:
    def __init__(self):
        self.me = self

    def __del__(self):
        w.Uninitialize()
        ran.append(True)


gc.collect()
Cycle()
# The cycle is collected at a random allocation of the first list's making.
gc.set_threshold(rnd.randint(1, 1500))
try:
    w.ConnectedDevices()
    outcome = "returned"
except (RuntimeError, w.ZADError) as error:
    outcome = type(error).__name__
gc.set_threshold(700)
gc.collect()
print(json.dumps({"ran": ran, "outcome": outcome}))
"""


@pytest.mark.parametrize("seed", range(8))
def test_a_cycle_finaliser_that_uninitializes(run_python, seed):
    seen = finished(run_python(f"import sys\nsys.argv[1:] = [{seed!r}]\n" + CYCLE, env=ENV))
    assert seen["ran"] == [True], seen


CONFIGURING = child_prelude("json", "random", time_limit=WAIT_LIMIT) + """
rnd = random.Random(int(sys.argv[1]))
d = w.ZAD("M")
sent = []
busy = []


def on_alarm(signum, frame):
    # Not within itself: a timer faster than the call would nest it deeper
    # and deeper.
    if busy:
        return
    busy.append(True)
    try:
        d.SetConfiguration()
        sent.append(True)
    finally:
        busy.pop()


signal.signal(signal.SIGALRM, on_alarm)
signal.setitimer(signal.ITIMER_REAL, rnd.uniform(0, 0.001), 0.0005 + rnd.uniform(0, 0.001))
rounds = 0
while len(sent) < 300:
    d.N_ch_calc()
    rounds += 1
signal.setitimer(signal.ITIMER_REAL, 0)
d.Close()
print(json.dumps({"sent": len(sent), "rounds": rounds > 0}))
"""


@pytest.mark.parametrize("seed", range(4))
def test_a_handler_that_configures_during_queries(run_python, seed):
    seen = finished(run_python(f"import sys\nsys.argv[1:] = [{seed!r}]\n" + CONFIGURING, env=ENV))
    # A signal that lands between the loop's last look and the timer's
    # stop sends once more.
    assert seen["sent"] >= 300 and seen["rounds"], seen
