"""Acquiring blocks of scans with GetData: the buffers it hands back, the
callback contract, time-outs and worker errors raised in the caller's
thread, the checks made before a call starts, and one call at a time per
session."""

import json
import threading
import time

import numpy as np
import pytest
import simctl
from simctl import ACQUISITION_CALLS

START = ["ZAD_StartAcquisition", "ZAD_StartStreaming"]
STOP = ["ZAD_StopStreaming", "ZAD_StopAcquisition"]


def acquisition_calls(sim):
    return [name for name in sim.calls() if name in ACQUISITION_CALLS]


def polls(sim):
    """The ZAD_GetData calls logged, as (scan count on entry, buffer room in samples)."""
    return [(args[1], args[3]) for name, _, args in sim.log() if name == "ZAD_GetData"]


def poll_count(sim):
    return sim.calls().count("ZAD_GetData")


def wait_for_polls(sim, count, seconds=simctl.WAIT_LIMIT):
    """Whether `count` polls were logged within `seconds`."""
    deadline = time.monotonic() + seconds
    while poll_count(sim) < count:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True


def assert_call_over(d, workers):
    assert d.do is None and d.done is None and d.thread is None
    assert workers and not any(worker.is_alive() for worker in workers)


@pytest.fixture
def fast(sim):
    """Every poll finds as many scans as fit."""
    sim.lib.ZADSIM_SetPacing(0)


@pytest.fixture
def counting(open_session):
    """A Torva session whose last value of a scan is the scan counter."""
    d = open_session("TV-0001")
    d.Counter = 1
    d.SetConfiguration()
    return d


def script(sim, counts):
    sim.lib.ZADSIM_ScriptGetData(sim.ffi.new("size_t[]", counts), len(counts))


def consecutive(*blocks):
    counter = np.concatenate([block[:, -1] for block in blocks])
    return bool(np.all(np.diff(counter) == 1))


@pytest.mark.parametrize(
    "names,width",
    [("TV-0001", 16), ("MX-0001", 64), ("CS-0001", 32), ("TV-0001,MX-0001", 80)],
)
def test_one_block(initialised, open_session, sim, fast, workers, bounded, names, width):
    d = open_session(names)
    sim.lib.ZADSIM_ClearLog()
    s = bounded(lambda: d.GetData(25))
    assert type(s) is np.ndarray and s.dtype == np.float32 and s.shape == (25, width)
    assert s.flags.c_contiguous and s.flags.owndata
    assert np.all(np.any(s != 0, axis=1))  # every row was written
    assert d.N_ch == width and d._acquisitionError is None
    assert acquisition_calls(sim) == START + ["ZAD_GetData"] + STOP
    assert polls(sim) == [(0, 25 * width)]
    assert_call_over(d, workers)


def test_block_assembled_from_pieces(initialised, counting, sim, fast, bounded):
    d = counting
    script(sim, [30, 0, 30, 0, 0, 40])
    sim.lib.ZADSIM_ClearLog()
    s = bounded(lambda: d.GetData(100))
    # Each poll is offered the room left, and the pieces follow each other.
    assert polls(sim) == [(0, scans * 16) for scans in [100, 70, 70, 40, 40, 40]]
    assert consecutive(s)
    assert np.all(np.any(s[:, :-1] != 0, axis=1))


@pytest.mark.parametrize("blocks", [1, 2, 3])
def test_callback_gets_the_two_buffers_in_turn(initialised, counting, sim, fast, workers, bounded, blocks):
    d = counting
    received, copies = [], []

    def more(samples):
        received.append(samples)
        copies.append(samples.copy())
        return len(copies) < blocks

    s = bounded(lambda: d.GetData(20, more))
    assert len(received) == blocks
    assert s is received[-1]
    assert received[0] is not received[1 % blocks] or blocks == 1
    for i, samples in enumerate(received):
        assert samples is received[i % 2]
        assert samples.shape == (20, 16) and samples.dtype == np.float32
    assert consecutive(*copies)
    calls = acquisition_calls(sim)
    assert calls[:2] == START and calls[-2:] == STOP
    # The block after the refused one was asked for and may have been polled.
    assert blocks <= calls.count("ZAD_GetData") <= blocks + 1
    assert_call_over(d, workers)


def test_callback_that_tests_false(initialised, open_session, sim, fast, workers, bounded):
    class Falsy:
        called = 0

        def __bool__(self):
            return False

        def __call__(self, samples):
            self.called += 1
            return True

    d = open_session("TV-0001")
    more = Falsy()
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(IndexError):
        bounded(lambda: d.GetData(10, more))
    # One buffer only, so the second request has none to take.
    assert more.called == 0
    assert acquisition_calls(sim) == START + ["ZAD_GetData"] + STOP
    assert_call_over(d, workers)


class Refused(Exception):
    pass


class Undecided:
    def __bool__(self):
        raise Refused("no answer")


def raising(samples):
    raise Refused("enough")


def undecided(samples):
    return Undecided()


@pytest.mark.parametrize("more", [raising, undecided])
def test_exception_from_the_callback(initialised, open_session, sim, fast, workers, bounded, more):
    d = open_session("TV-0001")
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(Refused):
        bounded(lambda: d.GetData(10, more))
    calls = acquisition_calls(sim)
    assert calls[:2] == START and calls[-2:] == STOP
    assert d._acquisitionError is None
    assert_call_over(d, workers)


def keep_going(samples):
    return True


@pytest.mark.parametrize(
    "scripted,more",
    [
        ([], None),
        ([], keep_going),  # no first block, so the callback is never called
        ([20], keep_going),  # the second block never comes
    ],
)
def test_time_out(initialised, open_session, sim, monkeypatch, workers, bounded, scripted, more):
    monkeypatch.setattr(initialised, "AcquisitionTimeout", 0.2)
    d = open_session("TV-0001")
    sim.lib.ZADSIM_SetPacing(2)
    script(sim, scripted)
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(RuntimeError) as raised:
        bounded(lambda: d.GetData(20, more))
    calls = acquisition_calls(sim)
    retries = calls.count("ZAD_GetData") - len(scripted)
    assert retries > 0
    assert str(raised.value) == f"Timeout occurred. No data after 0.2 s with {retries} retries"
    # The stop sequence ran before the error came back.
    assert calls == START + ["ZAD_GetData"] * (retries + len(scripted)) + STOP
    assert d._acquisitionError is None
    assert_call_over(d, workers)


@pytest.mark.parametrize(
    "timeout,scripted,retries",
    [
        (2.5, [], 3),
        (6.5, [], 7),
        # Each run of empty polls is timed from its own start: the block
        # completes although it took longer than the time-out in all.
        (2.5, [4, 0, 0, 4, 0, 0, 2], None),
        (2.5, [4, 0, 0, 4], 3),
        (0, [4], 1),
    ],
)
def test_time_out_on_the_module_clock(initialised, open_session, sim, monkeypatch, bounded, timeout, scripted, retries):
    # A clock that advances one second per logged library call, so that time
    # passes with the polls whenever the worker reads it.
    def clock():
        return float(sim.lib.ZADSIM_GetLog(sim.ffi.NULL, 0))

    monkeypatch.setattr(initialised, "timer", clock)
    monkeypatch.setattr(initialised, "AcquisitionTimeout", timeout)
    d = open_session("TV-0001")
    sim.lib.ZADSIM_SetPacing(2)
    script(sim, scripted)
    sim.lib.ZADSIM_ClearLog()
    if retries is None:
        assert bounded(lambda: d.GetData(10)).shape == (10, 16)
        assert poll_count(sim) == len(scripted)
    else:
        with pytest.raises(RuntimeError) as raised:
            bounded(lambda: d.GetData(10))
        assert str(raised.value) == f"Timeout occurred. No data after {timeout} s with {retries} retries"
        assert poll_count(sim) == len(scripted) + retries


def test_time_out_changed_while_polling(initialised, open_session, sim, monkeypatch, bounded):
    monkeypatch.setattr(initialised, "AcquisitionTimeout", 60)
    d = open_session("TV-0001")
    sim.lib.ZADSIM_SetPacing(2)
    sim.lib.ZADSIM_ClearLog()

    def shorten():
        if wait_for_polls(sim, 3):
            initialised.AcquisitionTimeout = 0.05

    helper = threading.Thread(target=shorten, daemon=True)
    helper.start()
    with pytest.raises(RuntimeError) as raised:
        bounded(lambda: d.GetData(10))
    helper.join(simctl.WAIT_LIMIT)
    retries = poll_count(sim)
    assert retries >= 3
    assert str(raised.value) == f"Timeout occurred. No data after 0.05 s with {retries} retries"


@pytest.mark.parametrize("nth,more", [(1, None), (1, keep_going), (2, keep_going)])
def test_poll_failure(initialised, open_session, sim, fast, workers, bounded, nth, more):
    d = open_session("TV-0001")
    sim.fail("ZAD_GetData", nth=nth, message=b"amplifier unplugged")
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(initialised.ZADError) as raised:
        bounded(lambda: d.GetData(10, more))
    assert raised.value.args == ("amplifier unplugged",)
    assert d._acquisitionError is raised.value
    assert acquisition_calls(sim) == START + ["ZAD_GetData"] * nth + STOP
    assert_call_over(d, workers)


# Checks before a call starts.


def no_channel(d):
    for channel in d.Channels:
        channel.Acquire = 0


def untouched(d):
    pass


@pytest.mark.parametrize(
    "scans,setup,message",
    [
        (0, untouched, "No scans were requested"),
        (-1, untouched, "No scans were requested"),
        (10, no_channel, "No channels were configured"),
    ],
)
def test_refused_before_anything_starts(initialised, open_session, sim, workers, bounded, scans, setup, message):
    d = open_session("TV-0001")
    setup(d)
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(AssertionError) as raised:
        bounded(lambda: d.GetData(scans))
    assert raised.value.args == (message,)
    assert getattr(d, "do", None) is None and getattr(d, "done", None) is None
    assert getattr(d, "thread", None) is None and workers == []
    assert acquisition_calls(sim) == []
    if setup is no_channel:
        assert d.N_ch == 0


REFUSED_UNDER_O = simctl.child_prelude("json", time_limit=simctl.CHILD_LIMIT, initialize="exit") + """

def calls():
    total = sim.ZADSIM_GetLog(ffi.NULL, 0)
    log = ffi.new("ZADSIM_CALL[]", max(total, 1))
    sim.ZADSIM_GetLog(log, total)
    return [ffi.string(log[i].function).decode() for i in range(total)]

d = w.ZAD("TV-0001")
for scans, channels in [(0, True), (-1, True), (-7, True), (10, False)]:
    for channel in d.Channels:
        channel.Acquire = int(channels)
    sim.ZADSIM_ClearLog()
    try:
        d.GetData(scans)
        outcome = ["returned"]
    except BaseException as error:
        outcome = [type(error).__name__, str(error)]
    print(json.dumps([__debug__, scans, outcome, getattr(d, "do", None) is None,
                      getattr(d, "thread", None) is None, calls()]))
d.Close()
"""


def test_refused_before_anything_starts_without_assertions(run_python):
    result = run_python(REFUSED_UNDER_O, options=["-O"])
    assert result.returncode == 0, result.stderr
    lines = [json.loads(line) for line in result.stdout.splitlines()]
    assert lines == [
        [False, scans, ["ValueError", message], True, True, []]
        for scans, message in [
            (0, "No scans were requested"),
            (-1, "No scans were requested"),
            (-7, "No scans were requested"),
            (10, "No channels were configured"),
        ]
    ]


# One call at a time per session.


def test_second_call_from_the_callback(initialised, open_session, sim, fast, workers, bounded):
    d = open_session("MX-0001")
    refusals = []

    def more(samples):
        # Were the width counted again, it would drop to 63 and the running
        # worker would lay the scans out wrongly.
        d.Channels[1].Acquire = 0
        counted = sim.calls().count("ZAD_MERIX_GetAvailableChannels")
        with pytest.raises(RuntimeError) as raised:
            d.GetData(5)
        refusals.append(raised.value)
        assert sim.calls().count("ZAD_MERIX_GetAvailableChannels") == counted
        assert d.N_ch == 64 and d.thread is workers[0] and d.thread.is_alive()
        return len(refusals) < 2

    s = bounded(lambda: d.GetData(10, more))
    assert len(refusals) == 2 and s.shape == (10, 64)
    assert d._acquisitionError is None
    assert len(workers) == 1
    assert_call_over(d, workers)


def test_second_call_from_another_thread(initialised, open_session, sim, monkeypatch, workers, bounded):
    monkeypatch.setattr(initialised, "AcquisitionTimeout", 60)
    d = open_session("MX-0001")
    sim.lib.ZADSIM_SetPacing(2)
    outcome = {}

    def second():
        if not wait_for_polls(sim, 3):
            return
        d.Channels[1].Acquire = 0
        counted = sim.calls().count("ZAD_MERIX_GetAvailableChannels")
        try:
            d.GetData(5)
        except BaseException as error:
            outcome["error"] = error
        outcome["counted again"] = sim.calls().count("ZAD_MERIX_GetAvailableChannels") - counted
        outcome["N_ch"] = d.N_ch
        sim.lib.ZADSIM_SetPacing(0)  # now the first call gets its data

    helper = threading.Thread(target=second, daemon=True)
    helper.start()
    s = bounded(lambda: d.GetData(10))
    helper.join(simctl.WAIT_LIMIT)
    assert isinstance(outcome.get("error"), RuntimeError)
    assert outcome["counted again"] == 0 and outcome["N_ch"] == 64
    assert s.shape == (10, 64) and np.all(np.any(s != 0, axis=1))
    assert len(workers) == 1
    assert_call_over(d, workers)


def callback_raises(w, sim):
    sim.lib.ZADSIM_SetPacing(0)
    return raising, Refused


def no_data(w, sim):
    sim.lib.ZADSIM_SetPacing(2)
    return None, RuntimeError


def poll_fails(w, sim):
    sim.fail("ZAD_GetData")
    return None, w.ZADError


def start_fails(w, sim):
    sim.fail("ZAD_StartStreaming")
    return None, w.ZADError


@pytest.mark.parametrize("interrupt", [callback_raises, no_data, poll_fails, start_fails])
def test_new_call_after_an_interrupted_one(initialised, open_session, sim, monkeypatch, workers, bounded, interrupt):
    monkeypatch.setattr(initialised, "AcquisitionTimeout", 0.1)
    d = open_session("TV-0001")
    more, expected = interrupt(initialised, sim)
    with pytest.raises(expected):
        bounded(lambda: d.GetData(10, more))
    sim.lib.ZADSIM_SetPacing(0)
    sim.lib.ZADSIM_ClearLog()
    s = bounded(lambda: d.GetData(10))
    assert s.shape == (10, 16) and d._acquisitionError is None
    assert acquisition_calls(sim) == START + ["ZAD_GetData"] + STOP
    assert len(workers) == 2
    assert_call_over(d, workers)
