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

CROWD = """
sim.ZADSIM_SetPacing(1)
w.AcquisitionTimeout = simctl.WAIT_LIMIT
d = w.ZAD("M")
d.SamplingRate = 38400
d.SetConfiguration()
stop = threading.Event()
deadline = time.monotonic() + 15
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
