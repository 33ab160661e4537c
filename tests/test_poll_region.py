"""The region each poll hands the library lies inside the request's buffer,
whatever `N_ch` is made meanwhile: a region that would not is refused with
a ValueError, which ends the acquisition as a worker error does. Run in
child interpreters, since the fault wrote outside the buffer."""

import json
import re

import pytest
import simctl

# Each case on a session of its own, in pieces of 8 scans, so that a block
# of 64 takes 8 polls and N_ch is read again at each; nothing beyond the
# script. One line of report per case, as it ends.
WIDTH_CHANGED = simctl.child_prelude("json", "queue", "time", time_limit=simctl.CHILD_LIMIT, pacing=2) + """
path, cases = sys.argv[1:]
if path == "layer":
    def timer():
        return time.perf_counter()
    w.timer = timer
plain_queue = w.Queue

for case, value in cases:
    d = w.ZAD("TV-0001")
    sim.ZADSIM_ScriptGetData(ffi.new("size_t[]", [8] * 400), 400)
    sim.ZADSIM_ClearLog()
    n = 0

    def more(samples):
        global n
        n += 1
        if n == 2:
            d.N_ch = value
        return n < 6

    def Queue():
        # Between the request's size and its buffers.
        d.N_ch = value
        return queue.Queue()

    error = None
    try:
        if case == "more":
            shape = d.GetData(64, more).shape
        else:
            w.Queue = Queue
            shape = d.GetData(64).shape
    except Exception as raised:
        error = raised
    w.Queue = plain_queue
    total = sim.ZADSIM_GetLog(ffi.NULL, 0)
    log = ffi.new("ZADSIM_CALL[]", total)
    sim.ZADSIM_GetLog(log, total)
    calls = [ffi.string(log[i].function).decode() for i in range(total)]
    print(json.dumps({
        "case": [case, value],
        "error": error and [type(error).__name__, str(error)],
        "stored is raised": d._acquisitionError is error,
        "shape": None if error else list(shape),
        "calls": [name for name in calls if name.startswith(("ZAD_St", "ZAD_GetData"))],
        "after": [d.do, d.done, d.thread],
    }), flush=True)
    d.Close()
"""

OUTSIDE = re.compile(
    r"N_ch is (-?\d+): a poll of (\d+) values at value (-?\d+) would lie outside the "
    r"request's buffer of (\d+) values \(request size (\d+)\)"
)
NO_SCAN = re.compile(
    r"N_ch is (\d+): a scan of (\d+) values at value (\d+) would end past the "
    r"request's buffer of (\d+) values \(request size (\d+)\)"
)


# (how N_ch changes, its new value): from `more` while a block is under
# way, or from `Queue` between the request's size and its buffers.
CASES = [
    ("more", -5),
    ("more", -1),
    ("more", 0),
    ("more", 64),
    ("more", 1000),
    ("queue", 8),
    ("queue", 0),
]


@pytest.mark.parametrize("path", ["native", "layer"])
def test_width_changed_while_acquiring(run_python, path):
    result = run_python(WIDTH_CHANGED.replace("sys.argv[1:]", repr([path, CASES])))
    reports = [json.loads(line) for line in result.stdout.splitlines()]
    assert result.returncode == 0, (path, result.returncode, reports, result.stderr)
    assert [tuple(report.pop("case")) for report in reports] == CASES
    for (case, value), report in zip(CASES, reports):
        check_case(case, value, report)


def check_case(case, value, report):
    calls = report.pop("calls")
    # The stop sequence ran, after the last poll.
    polls = calls[2:-2]
    assert calls[:2] == ["ZAD_StartAcquisition", "ZAD_StartStreaming"]
    assert calls[-2:] == ["ZAD_StopStreaming", "ZAD_StopAcquisition"]
    assert polls == ["ZAD_GetData"] * len(polls) and (case == "queue" or polls)
    assert report.pop("after") == [None, None, None]
    error = report.pop("error")
    if value == 0 and case == "more":
        # Every poll writes at the buffer's start: inside it, so no error.
        assert error is None and report["shape"] == [64, 16]
        return
    assert report == {"stored is raised": True, "shape": None}, (case, value)
    kind, text = error
    if value > 16:
        check_widened(kind, text, value)
        return
    match = OUTSIDE.fullmatch(text)
    assert kind == "ValueError" and match, text
    n_ch, count, offset, capacity, size = map(int, match.groups())
    assert n_ch == value and size == 64 * 16 and count == size - offset
    if case == "more":
        # A block under way, each poll 8 scans.
        assert capacity == size and offset < 0 and offset % (8 * value) == 0
    else:
        # Refused before any poll.
        assert capacity == 64 * value and offset == 0 and polls == []


def check_widened(kind, text, value):
    """A width made wider while a block is filled: what is left of the
    request holds no scan of it, and the poll is not made."""
    match = NO_SCAN.fullmatch(text)
    assert kind == "ValueError" and match, text
    n_ch, width, offset, capacity, size = map(int, match.groups())
    assert n_ch == width == value and capacity == size
    assert offset % value == 0 and size - offset < value


# The same in real time, as a device delivers scans: the width made four
# times wider from `more`, as a program might by mistake.
WIDENED_IN_REAL_TIME = simctl.child_prelude("json", "time", time_limit=simctl.CHILD_LIMIT, pacing=1) + """
if sys.argv[1] == "layer":
    def timer():
        return time.perf_counter()
    w.timer = timer
d = w.ZAD("M")
d.SamplingRate = 38400
d.SetConfiguration()
sim.ZADSIM_ClearLog()
blocks = 0


def more(samples):
    global blocks
    blocks += 1
    if blocks == 2:
        d.N_ch = d.N_ch * 4
    # Bounded, so that a widened width that no poll refuses ends the run.
    return blocks < 100


error = None
try:
    d.GetData(1152, more)
except Exception as raised:
    error = raised
calls = simctl.logged_calls(ffi, sim)
print(json.dumps({
    "width": d.N_ch,
    "blocks": blocks,
    "error": error and [type(error).__name__, str(error)],
    "stored is raised": d._acquisitionError is error,
    "calls": [name for name in calls if name.startswith(("ZAD_St", "ZAD_GetData"))],
    "after": [d.do, d.done, d.thread],
}))
d.Close()
"""


@pytest.mark.parametrize("path", ["native", "layer"])
def test_width_widened_in_real_time(run_python, path):
    result = run_python(WIDENED_IN_REAL_TIME.replace("sys.argv[1]", repr(path)))
    assert result.returncode == 0, (path, result.returncode, result.stdout, result.stderr)
    report = json.loads(result.stdout)
    # Blocks whose polls all lay inside the buffer may still complete.
    assert 2 <= report.pop("blocks") < 100 and report.pop("after") == [None, None, None]
    calls = report.pop("calls")
    polls = calls[2:-2]
    assert calls[:2] == ["ZAD_StartAcquisition", "ZAD_StartStreaming"]
    assert calls[-2:] == ["ZAD_StopStreaming", "ZAD_StopAcquisition"]
    assert polls and polls == ["ZAD_GetData"] * len(polls)
    assert report.pop("stored is raised") is True
    check_widened(*report["error"], report["width"])
