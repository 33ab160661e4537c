"""Sessions and device lists that outlive a switch of the loaded library copy.

The simulator's second copy (``libZADServer.so.1``) is loaded beside the
first and keeps a state of its own: what one copy handed out goes back to
that copy, unless it really ended (ZAD_Uninitialize) since.
"""

import os
import sys

import pytest

import simctl
from conftest import SimControl, close_by

FIRST = "libZADServer.so"
SECOND = "libZADServer.so.1"


@pytest.fixture
def copies(sim):
    """The control API of both copies by file name, each reset before and after."""
    ffi, lib = simctl.load(simctl.library_path(SECOND))
    lib.ZADSIM_Reset()
    yield {FIRST: sim, SECOND: SimControl(ffi, lib)}
    lib.ZADSIM_Reset()


@pytest.fixture
def unraisable(monkeypatch):
    """What the interpreter reports as ignored exceptions (in finalisers)."""
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report.exc_value))
    return reported


def run(w, steps, held, copies=None):
    """Runs `steps` on the module `w`: "init <file>"; "open" (the Merix, kept
    in held["d"]); "keep" (the Torva, kept in held["kept"]); "list" (a
    device list, kept in held["list"]); "forget" (drops the Merix's registry
    entry); "half-close" (a Close of the Merix whose free the bound copy of
    `copies` fails: its connection goes back, its list stays); "uninit",
    which ends the library only when no session is registered since the
    last Initialize and none holds a connection."""
    for step in steps.split(", "):
        if step.startswith("init "):
            assert w.Initialize(zad_dll=simctl.library_path(step[5:])) is True
        elif step == "open":
            held["d"] = w.ZAD("MX-0001")
        elif step == "keep":
            held["kept"] = w.ZAD("TV-0001")
        elif step == "list":
            held["list"] = w.ConnectedDevices()
        elif step == "forget":
            del w.OpenDevices["MX-0001"]
        elif step == "half-close":
            copies[os.path.basename(w.g_zad_dll)].fail("ZAD_FreeConfigurationList")
            with pytest.raises(w.ZADError):
                held["d"].Close()
        else:
            assert step == "uninit"
            w.Uninitialize()


def clear_logs(copies):
    for control in copies.values():
        control.lib.ZADSIM_ClearLog()


def assert_released(copies):
    for control in copies.values():
        counters = control.counters()
        assert counters.openConnections == 0 and counters.liveAllocations == 0
        assert counters.refusedFrees == 0 and counters.callsOutsideInitialized == 0


@pytest.mark.parametrize("how", ["Close", "finaliser"])
@pytest.mark.parametrize(
    "steps,through",
    [
        # The session's copy is no longer bound: it goes back through its own.
        (f"init {FIRST}, open, uninit, init {SECOND}", FIRST),
        # Bound again, after the other copy really ended.
        (f"init {FIRST}, open, uninit, init {SECOND}, uninit, init {FIRST}", FIRST),
        # The other way round.
        (f"init {SECOND}, open, uninit, init {FIRST}", SECOND),
    ],
    ids=["switched away", "switched back", "second copy"],
)
def test_a_session_goes_back_to_its_own_copy(fresh, copies, unraisable, steps, through, how):
    w, held = fresh, {}
    run(w, steps, held)
    handle = held["d"]._connectionHandle[0]
    d = held["d"] if how == "Close" else None
    clear_logs(copies)
    close_by(how, held, "d")
    assert [(function, args) for function, _, args in copies[through].log()] == [
        ("ZAD_Disconnect", [handle]),
        ("ZAD_FreeConfigurationList", [1, 1]),
    ]
    other = SECOND if through == FIRST else FIRST
    assert copies[other].calls() == []
    assert_released(copies)
    assert unraisable == []
    if how == "Close":
        assert d._connectionHandle is None and d._configuration is None and d.Name is None
        with pytest.raises(ValueError, match="released"):
            d.SamplingRate
        clear_logs(copies)
        d.Close()
        assert copies[FIRST].calls() == [] and copies[SECOND].calls() == []
    # The copy that connected it can open the device again, exclusively.
    if w.g_zad_dll != simctl.library_path(through):
        w.Uninitialize()
        run(w, f"init {through}", held)
    w.ZAD("MX-0001").Close()


@pytest.mark.parametrize(
    "steps,how",
    [
        (f"init {FIRST}, open, forget, uninit, init {SECOND}", "Close"),
        # Bound again, then uninitialised with no session registered.
        (f"init {FIRST}, open, uninit, init {SECOND}, uninit, init {FIRST}, uninit, init {SECOND}", "finaliser"),
    ],
    ids=["switched away", "switched back and away"],
)
def test_a_forgotten_session_keeps_its_copy_from_ending(fresh, copies, unraisable, steps, how):
    # No longer registered, the session still holds its connection: the copy
    # that made it stays initialised, and takes it back.
    w, held = fresh, {}
    run(w, steps, held)
    assert copies[FIRST].lib.ZADSIM_IsInitialized()
    assert copies[FIRST].counters().uninitializeCalls == 0
    handle = held["d"]._connectionHandle[0]
    clear_logs(copies)
    close_by(how, held, "d")
    assert [(function, args) for function, _, args in copies[FIRST].log()] == [
        ("ZAD_Disconnect", [handle]),
        ("ZAD_FreeConfigurationList", [1, 1]),
    ]
    assert copies[SECOND].calls() == []
    assert_released(copies)
    assert unraisable == []
    # The next Uninitialize of that copy that finds no such session ends it.
    run(w, f"uninit, init {FIRST}, uninit", held)
    assert not copies[FIRST].lib.ZADSIM_IsInitialized()
    assert copies[FIRST].counters().uninitializeCalls == 1


@pytest.mark.parametrize(
    "steps,how",
    [
        (f"init {FIRST}, open, half-close, uninit, init {SECOND}", "Close"),
        # Bound again, then ended with no session registered or connected.
        (f"init {FIRST}, open, uninit, init {SECOND}, uninit, init {FIRST}, half-close, uninit, init {SECOND}", "finaliser"),
    ],
    ids=["switched away", "switched back and away"],
)
def test_no_call_to_a_copy_that_really_ended(fresh, copies, unraisable, steps, how):
    # Its lists went with it, and their memory may be another's.
    w, held = fresh, {}
    run(w, steps, held, copies)
    assert not copies[FIRST].lib.ZADSIM_IsInitialized()
    clear_logs(copies)
    close_by(how, held, "d")
    assert copies[FIRST].calls() == [] and copies[SECOND].calls() == []
    assert copies[FIRST].counters().callsOutsideInitialized == 0
    assert unraisable == []


@pytest.mark.parametrize(
    "steps,through",
    [
        # The session keeps the first copy initialised over Uninitialize.
        (f"init {FIRST}, open, list, uninit, init {SECOND}", FIRST),
        (f"init {FIRST}, open, list, uninit, init {SECOND}, uninit, init {FIRST}", FIRST),
        (f"init {FIRST}, open, uninit, init {SECOND}, keep, list, uninit, init {FIRST}", SECOND),
    ],
    ids=["switched away", "switched back", "second copy"],
)
def test_a_device_list_goes_back_to_its_own_copy(fresh, copies, unraisable, steps, through):
    w, held = fresh, {}
    run(w, steps, held)
    clear_logs(copies)
    close_by("finaliser", held, "list")
    assert copies[through].calls() == ["ZAD_FreeConnectedDevicesList"]
    other = SECOND if through == FIRST else FIRST
    assert copies[other].calls() == []
    assert unraisable == []
    for name in ("d", "kept"):
        if name in held:
            held[name].Close()
    assert_released(copies)


def test_a_device_list_of_a_copy_that_really_ended_is_not_freed(fresh, copies, unraisable):
    w, held = fresh, {}
    run(w, f"init {FIRST}, list, uninit, init {SECOND}", held)
    clear_logs(copies)
    close_by("finaliser", held, "list")
    assert copies[FIRST].calls() == [] and copies[SECOND].calls() == []
    assert copies[FIRST].counters().callsOutsideInitialized == 0
    assert unraisable == []


def test_a_device_list_is_skipped_while_no_library_is_bound(fresh, copies, unraisable, tmp_path):
    # A failed Initialize leaves _ffi_dll None: the finaliser does nothing,
    # and the list stays the first copy's.
    w, held = fresh, {}
    run(w, f"init {FIRST}, open, list, uninit", held)
    assert w.Initialize(zad_dll=str(tmp_path / "missing.so")) is False
    assert w._ffi_dll is None
    clear_logs(copies)
    held["list"].__del__()
    assert copies[FIRST].calls() == []
    run(w, f"init {SECOND}", held)
    close_by("finaliser", held, "list")
    assert copies[FIRST].calls() == ["ZAD_FreeConnectedDevicesList"]
    held["d"].Close()
    assert_released(copies)
    assert unraisable == []


# Stores into a re-read Torva configuration: a nested record from a dict, an
# array from a list, a scalar; each read back as (field, value).
TORVA_STORES = [
    ("InternalSignalGenerator", {"Frequency": 7, "Amplitude": 20}),
    ("CommonGround", [0, 1, 0, 1]),
    ("SamplingRate", 512),
]


def stored_values(config):
    return (
        config.InternalSignalGenerator.Frequency,
        config.InternalSignalGenerator.Amplitude,
        list(config.CommonGround),
        config.SamplingRate,
    )


@pytest.mark.parametrize("reread", [True, False], ids=["re-read", "as opened"])
@pytest.mark.parametrize(
    "steps",
    [
        f"uninit, init {FIRST}",
        f"uninit, init {SECOND}, uninit, init {FIRST}",
    ],
    ids=["bound again", "switched back"],
)
def test_a_session_kept_across_a_new_binding_of_its_copy_reads_and_sends_its_configuration(
    fresh, copies, unraisable, steps, reread
):
    # The registry holds the session over Uninitialize, so its copy stays
    # initialised, and Initialize binds that copy anew.
    w, held = fresh, {}
    run(w, f"init {FIRST}", held)
    d = w.ZAD("TV-0001", None, False)
    handle = d._connectionHandle[0]
    run(w, steps, held)
    clear_logs(copies)
    if reread:
        d.GetConfiguration()
    config = d.Configs[0]
    assert d.ConfigCount == 1 and d._ffi_struct == config._ffi_struct
    for field, value in TORVA_STORES:
        setattr(config, field, value)
    assert stored_values(config) == stored_values(d) == (7, 20, [0, 1, 0, 1], 512)
    d.SetConfiguration()
    assert [(function, args) for function, _, args in copies[FIRST].log()] == [
        ("ZAD_GetConfiguration", [handle, 1, 1]),
    ] * reread + [("ZAD_SetConfiguration", [handle, 1, 1])]
    assert copies[SECOND].calls() == []
    # What the device keeps: another connection to it reads it back.
    participant = w.ZAD("TV-0001", None, False)
    assert stored_values(participant) == (7, 20, [0, 1, 0, 1], 512)
    participant.Close()
    # The list goes back to its copy with the session, and its wrappers
    # refuse from then on.
    clear_logs(copies)
    d.Close()
    assert copies[FIRST].calls() == ["ZAD_Disconnect", "ZAD_FreeConfigurationList"]
    with pytest.raises(ValueError, match="released"):
        config.SamplingRate
    assert copies[FIRST].counters().openConnections == 0
    assert unraisable == []


@pytest.mark.parametrize(
    "call,error,reached",
    [
        ("GetDeviceInformation", "ZADError", ["ZAD_MERIX_GetDeviceInformation"]),
        # Its availability query, made first, is refused.
        ("SetConfiguration", "ZADError", ["ZAD_MERIX_GetAvailableChannels"]),
        # The bound layer refuses the session's list cell before any call.
        ("GetConfiguration", "TypeError", []),
    ],
)
def test_a_session_kept_across_a_change_of_copy_calls_through_the_bound_one(
    fresh, copies, unraisable, call, error, reached
):
    # The bound copy knows nothing of the session's connection; only Close
    # goes back to the copy that made it.
    w, held = fresh, {}
    run(w, f"init {FIRST}, open, uninit, init {SECOND}", held)
    clear_logs(copies)
    with pytest.raises(w.ZADError if error == "ZADError" else TypeError):
        getattr(held["d"], call)()
    assert copies[SECOND].calls() == reached
    assert copies[FIRST].calls() == []
    close_by("Close", held, "d")
    assert copies[FIRST].calls() == ["ZAD_Disconnect", "ZAD_FreeConfigurationList"]
    assert_released(copies)
    assert unraisable == []
