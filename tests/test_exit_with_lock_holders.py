"""A finaliser that closes a session at exit does not wait for the daemon
threads that the exit stopped while they used that session.

Daemon threads loop a call on the session (or open and close sessions)
when the main thread ends; a module-level object's finaliser then closes
the session. The interpreter stops each daemon thread wherever it asks for
the GIL: while it waits for the session lock, right after it got it, or
while it holds it. None of them keeps the lock, and what a stopped Close
or open left unknown is settled, so the finaliser's Close neither hangs nor
hands anything back twice. Where the interpreter itself parks such threads
(3.14), the finaliser's Close may refuse a session a stopped thread holds;
the program still ends normally. Each case runs 20 times, each child with
a short time limit, and stops at the first failure.
"""

import json
import sys

import pytest
import simctl

RUNS = 20
LIMIT = 30

BODY = """
sim.ZADSIM_SetPacing({pacing})
w.AcquisitionTimeout = simctl.WAIT_LIMIT
current = [w.ZAD("M")]
started = threading.Barrier({threads} + 1, timeout=simctl.WAIT_LIMIT)

def loop():
    started.wait()
    while True:
{call}

class CloseAtExit:
    # The module's globals may be gone when the exit runs this: it keeps
    # what it uses.
    def __init__(self, current, connections, dumps):
        self.current, self.connections, self.dumps = current, connections, dumps

    def __del__(self):
        try:
            self.current[0].Close()
            outcome = "closed"
        except Exception as error:
            outcome = f"{{type(error).__name__}}: {{error}}"
        report = {{"outcome": outcome, "connections": self.connections()}}
        print(self.dumps(report), flush=True)

# Kept by a module of its own: the daemon threads' function keeps this
# module's globals alive through the exit, and with them what they hold.
holder = types.ModuleType("holder")
sys.modules["holder"] = holder
holder.closer = CloseAtExit(
    current, lambda simctl=simctl, ffi=ffi, sim=sim: simctl.counters(ffi, sim).openConnections, json.dumps
)
# Its type parsed now: a daemon thread that the exit stops may hold the
# foreign-function layer's parser lock.
holder.closer.connections()
del holder
for _ in range({threads}):
    threading.Thread(target=loop, daemon=True).start()
started.wait()
time.sleep(0.05 + 0.25 * random.random())
"""

CALLS = {
    "query": ("        current[0].GetDeviceInformation()", 0, 3),
    "GetConfiguration": ("        current[0].GetConfiguration()", 0, 3),
    "GetData": ("        current[0].GetData(64, lambda samples: True)", 1, 1),
    "query-and-GetData": (
        "        current[0].GetData(64, lambda samples: True) if threading.current_thread().name"
        " == 'Thread-1 (loop)' else current[0].GetDeviceInformation()",
        1,
        3,
    ),
    "Close": ("        s = w.ZAD('M'); current[0] = s; s.Close()", 0, 1),
}


def closed_as_expected(case, report):
    if sys.version_info >= (3, 14):
        # The interpreter parks the stopped threads where no hook of ours
        # runs: a session one of them holds may be refused.
        return True
    if report["outcome"] != "closed":
        return False
    # A daemon thread stopped inside an open, after its connect, leaves
    # that connection to the process's end.
    return case == "Close" or report["connections"] == 0


@pytest.mark.parametrize("case", sorted(CALLS))
def test_a_finaliser_closes_the_session_at_exit_whatever_the_daemon_threads_held(
    run_python, case
):
    call, pacing, threads = CALLS[case]
    code = simctl.child_prelude("json", "random", "threading", "time", "types", time_limit=LIMIT)
    code += BODY.format(call=call, pacing=pacing, threads=threads)
    for run in range(RUNS):
        result = run_python(code)
        assert result.returncode == 0, f"run {run}: exit {result.returncode}\n{result.stderr[-3000:]}"
        lines = result.stdout.splitlines()
        assert lines, f"run {run}: the finaliser never ran\n{result.stderr[-3000:]}"
        report = json.loads(lines[-1])
        assert closed_as_expected(case, report), f"run {run}: {report}\n{result.stderr[-3000:]}"
