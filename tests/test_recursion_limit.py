"""Operations that start a few frames under the recursion limit end in
RecursionError or succeed; the process goes on, the session still closes
and no connection is left.

On CPython 3.11 the interpreter counts C calls against the same limit as
Python frames, so errors arise inside the module's own calls; a first
RecursionError in a process changes how the next one goes, so every case
runs in a process of its own: a fork of a child that opened the session
and raised nothing yet. Later interpreters count C calls apart: one smoke
case there.
"""

import subprocess
import sys
import textwrap

import pytest
import simctl

T, M, C = "T", "M", "K"

# Each row: (model of the session `d`, the operation). What the operation
# opens goes to `kept`, which the case closes afterwards.
OPERATIONS = {
    "ZAD": (T, "kept.append(w.ZAD('M'))"),
    "ConnectedDevices": (T, "kept.append(w.ConnectedDevices())"),
    "Close": (M, "d.Close()"),
    "Uninitialize": (M, "w.Uninitialize()"),
    "GetConfiguration": (M, "d.GetConfiguration()"),
    "SetConfiguration": (M, "d.SetConfiguration()"),
    "GetDataInfo": (M, "d.GetDataInfo(10)"),
    "GetData": (M, "d.GetData(64)"),
    "N_ch_calc": (M, "d.N_ch_calc()"),
    "NumberOfScans_calc": (M, "d.NumberOfScans_calc()"),
    "IndexAfter": (M, "d.IndexAfter('2')"),
    "str": (M, "str(d)"),
    "field read": (T, "d.CommonGround[0]"),
    "GetAvailableChannels": (C, "d.GetAvailableChannels()"),
    "GetAvailableDigitalIOs": (T, "d.GetAvailableDigitalIOs()"),
    "GetAsyncDigitalIOs": (T, "d.GetAsyncDigitalIOs()"),
    "GetDeviceInformation": (M, "d.GetDeviceInformation()"),
    "GetImpedance": (M, "d.GetImpedance()"),
    "GetImpedanceEx": (T, "d.GetImpedanceEx()"),
    "GetScaling": (T, "d.GetScaling()"),
    "GetFactoryScaling": (T, "d.GetFactoryScaling()"),
    "GetNetworkChannel": (C, "d.GetNetworkChannel()"),
    "GetSupportedSamplingRates": (M, "d.GetSupportedSamplingRates()"),
    "GetBandpassFilters": (T, "d.GetBandpassFilters()"),
    "GetNotchFilters": (T, "d.GetNotchFilters()"),
    "GetSupportedSensitivities": (M, "d.GetSupportedSensitivities()"),
    "GetSupportedInputSources": (C, "d.GetSupportedInputSources()"),
    "GetChannelNames": (M, "d.GetChannelNames()"),
}
HEADROOMS = (1, 2, 3, 4)

# The child: one session, then each (operation, headroom) in a fork.
CHILD = """
import os
sim.ZADSIM_SetPacing(0)
d = w.ZAD({model!r})
kept = []

def depth():
    frame, n = sys._getframe(), 0
    while frame:
        n, frame = n + 1, frame.f_back
    return n

# The operation runs in the frame that lowers the limit, as in a program.
CALL = '''
def call(headroom):
    sys.setrecursionlimit(depth() + headroom)
    try:
        {{}}
    finally:
        sys.setrecursionlimit(limit)
'''
limit = sys.getrecursionlimit()

def case(call, headroom):
    try:
        call(headroom)
        ended = "success"
    except RecursionError:
        ended = "RecursionError"
    for session in kept:
        if isinstance(session, w.ZAD):
            session.Close()
    d.Close()
    return f"{{ended}}, {{simctl.counters(ffi, sim).openConnections}} left"

for name, operation in {operations!r}:
    exec(CALL.format(operation))
    for headroom in {headrooms!r}:
        print(name, headroom, "|", simctl.forked(lambda: case(call, headroom)), flush=True)
"""


def _cases():
    if sys.version_info[:2] == (3, 11):
        for model in (T, M, C):
            rows = [(name, op) for name, (m, op) in OPERATIONS.items() if m == model]
            yield pytest.param(model, rows, HEADROOMS, id=model)
    else:
        yield pytest.param(M, [("GetData", OPERATIONS["GetData"][1])], (2,), id="smoke")


@pytest.mark.parametrize("model, rows, headrooms", list(_cases()))
def test_operations_near_the_recursion_limit(run_python, model, rows, headrooms):
    code = simctl.child_prelude() + textwrap.dedent(
        CHILD.format(model=model, operations=rows, headrooms=headrooms)
    )
    result = run_python(code, env={"OPENBLAS_NUM_THREADS": "1", "PYTHONMALLOC": "malloc"})
    assert result.returncode == 0, result.stderr
    outcomes = dict(line.split(" | ") for line in result.stdout.splitlines() if " | " in line)
    expected = {f"{name} {headroom}" for name, _ in rows for headroom in headrooms}
    assert set(outcomes) == expected, result.stdout + result.stderr
    wrong = {case: outcome for case, outcome in outcomes.items()
             if outcome not in ("success, 0 left", "RecursionError, 0 left")}
    assert not wrong, wrong
