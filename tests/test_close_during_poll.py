"""Close while an acquisition's poll is inside the client library.

A poll of a real device waits in the library until a block is ready, so a
Close from `more`, from a signal handler or from another thread nearly
always lands while one is in flight. Close then waits for that one poll
(not for the whole GetData), hands the connection back, and no poll passes
the handle afterwards: the running GetData ends with the error a closed
session gives. The simulator holds the second poll until it is let go, and
its log (kept in the order the calls return) shows what the library got.
Each case runs in a child interpreter whose freed objects are really freed.
"""

import json
import sys

import pytest
import simctl

MALLOC = {"PYTHONMALLOC": "malloc"}

# The calls of an acquisition whose second poll Close waited for: nothing
# after the hand-back, and the stop calls refused by the closed session
# before they reach the library.
WAITED_FOR = [
    ["ZAD_StartAcquisition", 0],
    ["ZAD_StartStreaming", 0],
    ["ZAD_GetData", 0],
    ["ZAD_GetData", 0],
    ["ZAD_Disconnect", 0],
    ["ZAD_FreeConfigurationList", 0],
]

# What the running GetData ends with once the session is closed under it.
CLOSED_UNDER_IT = ["TypeError", "'NoneType' object is not subscriptable"]

COMMON = """
sim.ZADSIM_SetPacing(0)
w.AcquisitionTimeout = simctl.WAIT_LIMIT
report = {}


def log():
    total = sim.ZADSIM_GetLog(ffi.NULL, 0)
    entries = ffi.new("ZADSIM_CALL[]", max(total, 1))
    sim.ZADSIM_GetLog(entries, total)
    return [[ffi.string(e.function).decode(), e.result] for e in entries[0:total]]


def acquisition_log():
    calls = log()
    first = [name for name, _ in calls].index("ZAD_StartAcquisition")
    return calls[first:]


def wait_until(condition):
    deadline = time.monotonic() + simctl.WAIT_LIMIT
    while not condition():
        assert time.monotonic() < deadline, "never came"
        time.sleep(0.001)


def poll_held():
    return sim.ZADSIM_BlockedCount(b"ZAD_GetData") == 1


def release_later():
    # As a device does once a block is ready.
    threading.Timer(0.3, sim.ZADSIM_ReleaseCall, (b"ZAD_GetData",)).start()


def get_data(more):
    try:
        d.GetData(8, more=more)
        report["ended"] = None
    except BaseException as error:
        report["ended"] = [type(error).__name__, str(error)]


d = w.ZAD("T")
sim.ZADSIM_ClearLog()
sim.ZADSIM_BlockCallAt(b"ZAD_GetData", 2)
"""

# Close from `more`, from a SIGTERM handler, and from another thread, each
# while the second poll is held.
CLOSERS = {
    "more": """
replies = [0]
def more(samples):
    replies[0] += 1
    if replies[0] == 1:
        wait_until(poll_held)
        release_later()
        d.Close()
    return True
get_data(more)
""",
    "signal handler": """
signal.signal(signal.SIGTERM, lambda *args: d.Close())
def send():
    wait_until(poll_held)
    release_later()
    signal.pthread_kill(threading.main_thread().ident, signal.SIGTERM)
threading.Thread(target=send).start()
get_data(lambda samples: True)
""",
    # The caller's `more` waits until Close has returned: a Close that
    # waited for the whole GetData would never return.
    "other thread": """
closed = threading.Event()
def close():
    wait_until(poll_held)
    release_later()
    d.Close()
    closed.set()
closer = threading.Thread(target=close)
closer.start()
def more(samples):
    assert closed.wait(simctl.WAIT_LIMIT), "Close waited for the whole GetData"
    return True
get_data(more)
closer.join(simctl.WAIT_LIMIT)
report["closer done"] = not closer.is_alive()
""",
}


@pytest.mark.parametrize("closer", list(CLOSERS))
def test_close_waits_for_the_poll_in_flight(run_python, closer):
    prelude = simctl.child_prelude("json", "threading", "time", time_limit=simctl.CHILD_LIMIT)
    code = prelude + COMMON + CLOSERS[closer] + 'report["log"] = acquisition_log()\nprint(json.dumps(report))\n'
    result = run_python(code, env=MALLOC, options=("-W", "ignore::RuntimeWarning"))
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["log"] == WAITED_FOR
    assert report["ended"] == CLOSED_UNDER_IT
    assert report.get("closer done", True)


# Ctrl-C while Close waits for a poll that does not return: Close gives up
# with KeyboardInterrupt and hands nothing back; a later Close does, after
# the last poll.
INTERRUPTED = """
def press():
    wait_until(lambda: report.get("closing"))
    time.sleep(0.2)
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    time.sleep(0.2)
    sim.ZADSIM_ReleaseCall(b"ZAD_GetData")
presser = threading.Thread(target=press)
presser.start()
def more(samples):
    wait_until(poll_held)
    report["closing"] = True
    try:
        d.Close()
    except KeyboardInterrupt:
        report["close interrupted"] = True
        raise
    return True
get_data(more)
presser.join(simctl.WAIT_LIMIT)
report["handed back before"] = "ZAD_Disconnect" in [name for name, _ in log()]
d.Close()
calls = acquisition_log()
names = [name for name, _ in calls]
report["polls after the hand-back"] = names[names.index("ZAD_Disconnect"):].count("ZAD_GetData")
report["failed"] = [call for call in calls if call[1] != 0]
print(json.dumps(report))
"""


def test_ctrl_c_breaks_the_wait_of_close(run_python):
    prelude = simctl.child_prelude("json", "threading", "time", time_limit=simctl.CHILD_LIMIT)
    result = run_python(prelude + COMMON + INTERRUPTED, env=MALLOC)
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["close interrupted"] is True
    assert report["ended"][0] == "KeyboardInterrupt"
    assert report["handed back before"] is False
    assert report["polls after the hand-back"] == 0
    assert report["failed"] == []


# Queries from `more` while the worker polls flat out get the session lock
# between two polls.
QUERIES = simctl.child_prelude("json", "time", time_limit=simctl.CHILD_LIMIT) + """
sim.ZADSIM_SetPacing(0)
d = w.ZAD("T")
answers = []
def more(samples):
    for _ in range(20):
        answers.append(d.GetDeviceInformation() is not None)
    return len(answers) < 400
d.GetData(100000, more=more)
d.Close()
print(json.dumps(answers))
"""


def test_queries_from_more_while_the_worker_polls_flat_out(run_python):
    result = run_python(QUERIES)
    assert result.returncode == 0, result.stderr[-3000:]
    assert json.loads(result.stdout.splitlines()[-1]) == [True] * 400


# At exit, a daemon thread is held inside a call on the session when the
# main thread ends; a finaliser that the exit runs lets the call go, then
# closes the session and ends the library. The thread is ended or parked as
# it takes the GIL back, and must hold nothing Close waits for.
AT_EXIT = simctl.child_prelude("os", "threading", "time", time_limit=simctl.CHILD_LIMIT, pacing=0) + """
w.AcquisitionTimeout = simctl.WAIT_LIMIT
{poll_path}
d = w.ZAD("T")
sim.ZADSIM_BlockCallAt(b"{function}", {nth})


class Closer:
    # Keeps what it uses: the exit clears this module's names before it.
    def __init__(self, session, sim, w, write):
        self.session, self.sim, self.w, self.write = session, sim, w, write
        self.counters = ffi.new("ZADSIM_COUNTERS *")

    def __del__(self):
        self.sim.ZADSIM_ReleaseCall(b"{function}")
        try:
            self.session.Close()
        except RuntimeError as error:
            self.write(1, b"refused at exit: " + str(error).encode() + b"\\n")
            return
        self.w.Uninitialize()
        self.sim.ZADSIM_GetCounters(self.counters)
        self.write(1, b"closed at exit, connections %d\\n" % self.counters.openConnections)


# The thread's code lives apart, so that it does not keep this module, and
# the exit clears the module (and drops the Closer) while the thread is held.
space = {{"d": d}}
exec("def target():\\n    while True:\\n        {call}\\n", space)
closer = Closer(d, sim, w, os.write)
threading.Thread(target=space["target"], daemon=True).start()
deadline = time.monotonic() + simctl.WAIT_LIMIT
while sim.ZADSIM_BlockedCount(b"{function}") < 1:
    assert time.monotonic() < deadline, "the call was never held"
    time.sleep(0.001)
print("main thread ends", flush=True)
"""

EXIT_CASES = {
    "GetData, native polls": ("", "ZAD_GetData", 2, "d.GetData(8, more=lambda samples: True)"),
    "GetData, polls through Python": ("w.timer = time.monotonic", "ZAD_GetData", 2,
                                      "d.GetData(8, more=lambda samples: True)"),
    "a query": ("", "ZAD_TORVA_GetDeviceInformation", 1, "d.GetDeviceInformation()"),
    # Calls whose outcome the session's record shows: a thread ended there
    # leaves the session owing nothing, and the lock free.
    "GetConfiguration": ("", "ZAD_GetConfiguration", 1, "d.GetConfiguration()"),
    "Close": ("", "ZAD_Disconnect", 1, "d.Close()"),
}

# From 3.14 on the interpreter parks such a thread inside the layer's own
# re-take of the GIL, still holding the session's lock: a Close at exit
# refuses the session rather than wait for ever. The native poll lets go of
# the lock before it asks for the GIL.
REFUSED_AT_EXIT = "refused at exit: the session is held by a thread that the interpreter's exit stopped"


@pytest.mark.parametrize("case", list(EXIT_CASES))
def test_close_at_exit_after_a_daemon_thread_held_in_a_call(run_python, case):
    poll_path, function, nth, call = EXIT_CASES[case]
    code = AT_EXIT.format(poll_path=poll_path, function=function, nth=nth, call=call)
    result = run_python(code, env=MALLOC)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr[-3000:]}"
    parked_holding = sys.version_info >= (3, 14) and case != "GetData, native polls"
    # Where the stopped call leaves the connection to Close (all but the
    # disconnect), Close hands it back.
    outcome = REFUSED_AT_EXIT if parked_holding else "closed at exit, connections 0"
    assert result.stdout.splitlines()[-2:] == ["main thread ends", outcome]
