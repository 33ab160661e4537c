"""Ctrl-C at a random moment of back-to-back GetData calls: whatever the
interrupt lands in (the thread's start, a queue operation, the clean-up),
the call's worker stops by itself, the device is stopped, and the session
takes the next call."""

import json

import pytest
import simctl

ROUNDS = 40

INTERRUPTED_CALLS = simctl.child_prelude(
    "json", "os", "queue", "random", "signal", "threading", "time", time_limit=simctl.CHILD_LIMIT, pacing=0
) + """
path, more_mode, queue_mode, rounds = PARAMETERS
made = []


class Recorded(threading.Thread):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        made.append(self)


class SlowPut(queue.Queue):
    def put(self, item, block=True, timeout=None):
        # Python code for an interrupt to land in, before the lock is taken.
        end = time.perf_counter() + 0.0002
        while time.perf_counter() < end:
            pass
        return super().put(item, block, timeout)


w.Thread = Recorded
if queue_mode == "slow put":
    w.Queue = SlowPut
if path == "layer":
    # A clock of Python's own: every poll goes through the layer.
    w.timer = lambda: time.perf_counter()
more = (lambda samples: random.random() < 0.7) if more_mode == "more" else None

# KeyboardInterrupt is raised only inside the measured region; a signal
# that comes outside it ends the round's loop instead.
measuring = False
missed = False


def on_interrupt(signum, frame):
    global missed
    if measuring:
        raise KeyboardInterrupt
    missed = True


signal.signal(signal.SIGINT, on_interrupt)


def interrupt_later(delay):
    time.sleep(delay)
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)


def running(thread):
    # is_alive() may answer False for a thread still running once a join of
    # it was interrupted; the interpreter's own list of threads does not.
    return thread.ident is not None and thread.ident in sys._current_frames()


def calls():
    total = sim.ZADSIM_GetLog(ffi.NULL, 0)
    log = ffi.new("ZADSIM_CALL[]", max(total, 1))
    kept = sim.ZADSIM_GetLog(log, total)
    assert kept == total, "the round overflowed the call log"
    return [ffi.string(log[i].function).decode() for i in range(total)]


def stopped_after_every_start(names):
    names = [n for n in names if n in ("ZAD_StartAcquisition", "ZAD_StopStreaming", "ZAD_StopAcquisition")]
    runs = " ".join(names).split("ZAD_StartAcquisition")[1:]
    return all(run.split() == ["ZAD_StopStreaming", "ZAD_StopAcquisition"] for run in runs)


d = w.ZAD("M")
width = d.GetData(8).shape[1]
report = {"interrupted": 0, "failures": []}
for round_ in range(rounds):
    sim.ZADSIM_ClearLog()
    before = len(made)
    missed = False
    sender = threading.Thread(target=interrupt_later, args=(random.random() * 0.02,), daemon=True)
    sender.start()
    measuring = True
    try:
        while not missed:
            d.GetData(32, more)
    except KeyboardInterrupt:
        report["interrupted"] += 1
    finally:
        measuring = False
    sender.join(simctl.WAIT_LIMIT)
    workers = made[before:]
    deadline = time.monotonic() + simctl.WAIT_LIMIT
    while any(running(t) for t in workers) and time.monotonic() < deadline:
        time.sleep(0.002)
    problems = []
    if any(running(t) for t in workers):
        problems.append("worker left running")
    if not stopped_after_every_start(calls()):
        problems.append("acquisition not stopped")
    try:
        if d.GetData(32).shape != (32, width):
            problems.append("wrong shape")
    except Exception as error:
        problems.append(f"next call: {type(error).__name__}: {error}")
    if problems:
        report["failures"].append([round_, problems])
        break
print(json.dumps(report))
d.Close()
print("finished")
"""


@pytest.mark.parametrize(
    "path,more_mode,queue_mode",
    [
        ("native", "none", "plain"),
        ("native", "more", "plain"),
        ("layer", "none", "plain"),
        ("layer", "more", "plain"),
        ("native", "none", "slow put"),
    ],
)
def test_interrupts_at_random_moments(run_python, path, more_mode, queue_mode):
    result = run_python(INTERRUPTED_CALLS.replace("PARAMETERS", repr((path, more_mode, queue_mode, ROUNDS))))
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-4000:]
    lines = result.stdout.splitlines()
    # The process exits normally once the session is closed.
    assert lines[-1] == "finished", result.stdout[-2000:] + result.stderr[-4000:]
    report = json.loads(lines[-2])
    assert report["failures"] == []
    # Most rounds ended by an interrupt inside the measured region.
    assert report["interrupted"] > ROUNDS // 2


# Interrupts placed where a random one lands only now and then: in the
# thread's start, before or after the thread began, with its worker held
# back until the session has served another call; and right after a queue
# operation took the queue's lock, which then stays held.
PLACED_INTERRUPT = simctl.child_prelude(
    "json", "queue", "threading", "time", time_limit=simctl.CHILD_LIMIT, pacing=0
) + """
scenario = SCENARIO
let_begin = threading.Event()


class InterruptedStart(threading.Thread):
    def start(self):
        if scenario != "start refused":
            super().start()
        raise KeyboardInterrupt

    def run(self):
        if scenario == "start, late worker":
            let_begin.wait(simctl.WAIT_LIMIT)
        super().run()


def on_caller():
    return threading.current_thread() is threading.main_thread()


class Wedging(queue.Queue):
    def put(self, item, block=True, timeout=None):
        if scenario == "request put wedged" and item[0] and on_caller():
            self.mutex.acquire()
            raise KeyboardInterrupt
        return super().put(item, block, timeout)

    def get(self, block=True, timeout=None):
        if scenario == "reply get wedged" and on_caller():
            self.mutex.acquire()
            time.sleep(0.2)  # for a worker about to reply to meet the lock
            raise KeyboardInterrupt
        return super().get(block, timeout)


if scenario.startswith("start"):
    w.Thread = InterruptedStart
else:
    w.Queue = Wedging
d = w.ZAD("M")
sim.ZADSIM_ClearLog()
report = {}
try:
    d.GetData(32, lambda samples: True)
except KeyboardInterrupt as error:
    report["raised"] = type(error).__name__
report["cleared"] = [d.do is None, d.done is None, d.thread is None]
w.Thread, w.Queue = threading.Thread, queue.Queue
# The next call runs while a held-back worker has not begun.
report["next"] = list(d.GetData(32).shape)
let_begin.set()
deadline = time.monotonic() + simctl.WAIT_LIMIT
while len(threading.enumerate()) > 1 and time.monotonic() < deadline:
    time.sleep(0.005)
report["threads left"] = len([t for t in threading.enumerate() if t.ident in sys._current_frames()]) - 1
report["again"] = list(d.GetData(32).shape)
total = sim.ZADSIM_GetLog(ffi.NULL, 0)
log = ffi.new("ZADSIM_CALL[]", total)
sim.ZADSIM_GetLog(log, total)
names = [ffi.string(log[i].function).decode() for i in range(total)]
report["calls"] = [n for n in names if n.startswith(("ZAD_Start", "ZAD_Stop"))]
print(json.dumps(report))
d.Close()
"""

ONE_ACQUISITION = ["ZAD_StartAcquisition", "ZAD_StartStreaming", "ZAD_StopStreaming", "ZAD_StopAcquisition"]


@pytest.mark.parametrize(
    "scenario",
    ["start refused", "start, then interrupt", "start, late worker", "request put wedged", "reply get wedged"],
)
def test_interrupt_placed(run_python, scenario):
    result = run_python(PLACED_INTERRUPT.replace("SCENARIO", repr(scenario)))
    assert result.returncode == 0, result.stderr[-4000:]
    report = json.loads(result.stdout)
    calls = report.pop("calls")
    assert report == {
        "raised": "KeyboardInterrupt",
        "cleared": [True, True, True],
        "next": [32, 64],
        "threads left": 0,
        "again": [32, 64],
    }
    # A worker given up before it began never touches the device; one that
    # began stopped what it started.
    first_call = calls[: len(calls) - 2 * len(ONE_ACQUISITION)]
    assert first_call in ([], ONE_ACQUISITION)
    assert calls[len(first_call) :] == ONE_ACQUISITION * 2
    if scenario in ("start refused", "start, late worker"):
        assert first_call == []
