"""Closing a session, its finaliser and its text form, and what a closed
session still allows once its configuration list went back to the library."""

import gc
import pathlib
import sys

import pytest

from conftest import close_by


@pytest.mark.parametrize(
    "zad_device,names,count",
    [
        ("MX-0001", "MX-0001", 1),
        ("K", "CS-0001", 1),
        ("TV-0001,MX-0001,CS-0001", "TV-0001,MX-0001,CS-0001", 3),
    ],
)
def test_close_disconnects_then_frees(initialised, open_session, sim, zad_device, names, count):
    d = open_session(zad_device)
    handle = d._connectionHandle[0]
    configs = d.Configs
    sim.lib.ZADSIM_ClearLog()
    assert d.Close() is None
    assert [(function, args) for function, _, args in sim.log()] == [
        ("ZAD_Disconnect", [handle]),
        ("ZAD_FreeConfigurationList", [1, count]),
    ]
    assert names not in initialised.OpenDevices
    assert d._configuration is None and d._connectionHandle is None and d.Name is None
    assert d.Serials == [] and d._serials == [] and d._p_serials == []
    assert d.ConfigCount == count and len(d.Configs) == count
    assert [c.DeviceType for c in d.Configs] == [c.DeviceType for c in configs]
    gc.collect()  # a device list of the lookup goes back when it is collected
    counters = sim.counters()
    assert counters.liveAllocations == 0 and counters.openConnections == 0
    assert counters.refusedFrees == 0


def test_close_twice_calls_nothing_the_second_time(initialised, open_session, sim):
    d = open_session("MX-0001")
    d.Close()
    sim.lib.ZADSIM_ClearLog()
    assert d.Close() is None
    assert sim.calls() == []


def test_close_after_uninitialize_still_releases(initialised, open_session, sim):
    d = open_session("MX-0001")
    initialised.Uninitialize()
    assert initialised.OpenDevices is None
    sim.lib.ZADSIM_ClearLog()
    d.Close()
    assert sim.calls() == ["ZAD_Disconnect", "ZAD_FreeConfigurationList"]
    counters = sim.counters()
    assert counters.liveAllocations == 0 and counters.callsOutsideInitialized == 0


def test_failed_disconnect(initialised, open_session, sim):
    w = initialised
    d = open_session("MX-0001")
    connection, configuration = d._connectionHandle, d._configuration
    sim.fail("ZAD_Disconnect", message=b"link lost")
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(w.ZADError, match="link lost"):
        d.Close()
    assert sim.calls() == ["ZAD_Disconnect"]
    assert "MX-0001" not in w.OpenDevices
    assert d._connectionHandle is connection and d._configuration is configuration
    assert d.Name == "MX-0001" and d.Serials == [b"MX-0001"] and len(d._p_serials) == 1
    # The list was not handed back, so it still reads.
    assert d.SamplingRate == 256
    d.Close()
    assert sim.calls() == ["ZAD_Disconnect", "ZAD_Disconnect", "ZAD_FreeConfigurationList"]
    counters = sim.counters()
    assert counters.liveAllocations == 0 and counters.openConnections == 0


def test_finaliser_closes_a_dropped_session(initialised, open_session, sim):
    d = open_session("MX-0001")
    del initialised.OpenDevices["MX-0001"]
    sim.lib.ZADSIM_ClearLog()
    del d
    gc.collect()
    assert sim.calls() == ["ZAD_Disconnect", "ZAD_FreeConfigurationList"]
    assert sim.counters().liveAllocations == 0


def fail_disconnect(sim, d):
    sim.fail("ZAD_Disconnect", times=0)


def spoil_the_cell(sim, d):
    d._configuration = "one"  # the free call cannot take it


# A disconnect that reported success is not made again; a failed one is.
# The list of a failed disconnect the finaliser hands back itself, once; a
# cell that the free call cannot take keeps it.
@pytest.mark.parametrize(
    "breaking,disconnects,lists", [(fail_disconnect, 2, 0), (spoil_the_cell, 1, 1)]
)
def test_finaliser_swallows_what_close_raises(initialised, open_session, sim, monkeypatch, breaking, disconnects, lists):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    d = open_session("MX-0001")
    breaking(sim, d)
    assert d.__del__() is None
    assert "MX-0001" not in initialised.OpenDevices
    del d
    gc.collect()
    assert unraisable == []
    assert sim.calls().count("ZAD_Disconnect") == disconnects
    assert sim.calls().count("ZAD_FreeConfigurationList") == 1 - lists
    assert sim.counters().liveAllocations == lists


def test_close_deletes_the_entry_of_a_newer_session_of_the_same_name(initialised, open_session):
    first = open_session("MX-0001", None, False)
    second = open_session("MX-0001", None, False)
    assert initialised.OpenDevices["MX-0001"] is second
    first.Close()
    assert "MX-0001" not in initialised.OpenDevices
    assert second.Name == "MX-0001" and second._connectionHandle is not None


METHODS = [
    pytest.param(lambda d: d.GetAvailableChannels(), id="GetAvailableChannels"),
    pytest.param(lambda d: d.GetAvailableChannels(False), id="GetAvailableChannels(False)"),
    pytest.param(lambda d: d.GetSupportedSamplingRates(), id="GetSupportedSamplingRates"),
    pytest.param(lambda d: d.IndexAfter("1"), id="IndexAfter"),
    pytest.param(lambda d: d.N_ch_calc(), id="N_ch_calc"),
    pytest.param(lambda d: d.SetConfiguration(), id="SetConfiguration"),
    pytest.param(lambda d: d.NumberOfScans_calc(), id="NumberOfScans_calc"),
]


@pytest.mark.parametrize("call", METHODS)
def test_per_device_methods_after_close(initialised, open_session, sim, call):
    d = open_session("TV-0001,CS-0001")
    d.Close()
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(IndexError):
        call(d)
    assert sim.calls() == []


@pytest.mark.parametrize("names", ["MX-0001", "MX-0001,TV-0001"])
def test_text_form(initialised, open_session, names):
    d = open_session(names)
    text = names + "\n\n" + "\n\n".join(str(c) for c in d.Configs)
    assert str(d) == text and repr(d) == text
    assert str(d.Configs[0]).startswith("{'DeviceType': 2, ")


def test_text_form_without_a_configuration_read(initialised, sim):
    # The constructor's first read failed: the session, still registered,
    # has no configurations to show, only its names.
    w = initialised
    sim.fail("ZAD_GetConfiguration", message=b"no answer")
    with pytest.raises(w.ZADError, match="no answer"):
        w.ZAD("MX-0001,TV-0001")
    d = w.OpenDevices["MX-0001,TV-0001"]
    try:
        assert not hasattr(d, "Configs")
        assert str(d) == "MX-0001,TV-0001\n\n" and repr(d) == str(d)
    finally:
        d.Close()


# Once the configuration list is handed back, nothing reads or writes it.


@pytest.mark.parametrize(
    "device,field,value",
    [("TV-0001", "SamplingRate", 512), ("MX-0001", "Trigger", 1), ("CS-0001", "NumberOfScans", 15)],
)
def test_released_fields_are_refused(initialised, open_session, device, field, value):
    d = open_session(device)
    first = d.Configs[0]
    channel = first.Channels[3]
    device_type = d.DeviceType
    d.Close()
    for wrapper in (d, first, d.Configs[0]):
        with pytest.raises(ValueError, match="released"):
            getattr(wrapper, field)
        with pytest.raises(ValueError, match="released"):
            setattr(wrapper, field, value)
        with pytest.raises(ValueError, match="released"):
            wrapper.Channels
    with pytest.raises(ValueError, match="released"):
        channel.Acquire
    with pytest.raises(ValueError, match="released"):
        channel.Acquire = 0
    assert d.DeviceType == d.Configs[0].DeviceType == device_type
    assert d.ConfigCount == 1


def test_a_released_array_view_is_refused(initialised, open_session):
    d = open_session("TV-0001")
    ground = d.CommonGround
    d.Close()
    with pytest.raises(ValueError, match="released"):
        ground[0]
    with pytest.raises(ValueError, match="released"):
        ground[0] = 1


@pytest.mark.parametrize("names,types", [("TV-0001", [1]), ("TV-0001,CS-0001", [1, 3])])
def test_text_form_after_close(initialised, open_session, names, types):
    d = open_session(names)
    d.Close()
    text = "\n\n" + "\n\n".join(str({"DeviceType": t}) for t in types)
    assert str(d) == text and repr(d) == text
    assert str(d.Configs[0]) == "{'DeviceType': 1}"


def test_an_earlier_list_stays_usable_after_close(initialised, open_session):
    d = open_session("TV-0001")
    earlier = d.Configs
    channel = earlier[0].Channels[3]
    d.GetConfiguration()  # Close frees only this newer list
    d.Close()
    assert earlier[0].SamplingRate == 256
    earlier[0].SamplingRate = 512
    assert earlier[0].SamplingRate == 512
    channel.Acquire = 0
    assert channel.Acquire == 0
    assert "'SampleRate': 512" in str(earlier[0])


def keep_only_the_list(w, sim, d):
    """A Close whose free fails: the connection goes back, the list stays the session's."""
    sim.fail("ZAD_FreeConfigurationList")
    with pytest.raises(w.ZADError):
        d.Close()
    assert sim.counters().openConnections == 0 and sim.counters().liveAllocations == 1


@pytest.mark.parametrize("how", ["Close", "finaliser"])
def test_no_call_once_the_library_is_uninitialised(initialised, open_session, sim, how):
    # With no session holding a connection, Uninitialize really ends the
    # library; a session that still holds its list then closes without
    # calling into it.
    w = initialised
    d = open_session("MX-0001")
    first = d.Configs[0]
    keep_only_the_list(w, sim, d)
    assert first.NumberOfScans > 0
    w.Uninitialize()
    assert not sim.lib.ZADSIM_IsInitialized()
    sim.lib.ZADSIM_ClearLog()
    if how == "Close":
        d.Close()
        assert d._connectionHandle is None and d._configuration is None and d.Name is None
        with pytest.raises(ValueError, match="released"):
            d.SamplingRate
    else:
        del d
        gc.collect()
    assert sim.calls() == []
    assert sim.counters().callsOutsideInitialized == 0
    with pytest.raises(ValueError, match="released"):
        first.NumberOfScans


def calls_with_handle(sim, handle):
    """The logged calls that were given `handle` as their first argument."""
    return [function for function, _, args in sim.log() if args[:1] == [handle]]


# Calls that need the connection, with what a closed session raises for
# each: IndexError where a device's name is read first, TypeError where the
# handle is.
NEEDING_THE_CONNECTION = [
    pytest.param(lambda d: d.GetDeviceInformation(), IndexError, id="GetDeviceInformation"),
    pytest.param(lambda d: d.GetSupportedSamplingRates(), IndexError, id="GetSupportedSamplingRates"),
    pytest.param(lambda d: d.GetAvailableChannels(), IndexError, id="GetAvailableChannels"),
    pytest.param(lambda d: d.SetConfiguration(), IndexError, id="SetConfiguration"),
    pytest.param(lambda d: d.GetDataInfo(8), TypeError, id="GetDataInfo"),
    pytest.param(lambda d: d.GetConfiguration(), TypeError, id="GetConfiguration"),
]


@pytest.mark.parametrize("call, error", NEEDING_THE_CONNECTION)
@pytest.mark.parametrize("selector", ["T", "M", "K"])
def test_a_close_that_disconnected_leaves_no_call_the_handle(initialised, open_session, sim, selector, call, error):
    # The free was refused, so Close failed and the session keeps every
    # attribute; its connection is gone all the same.
    w = initialised
    d = open_session(selector)
    handle, name, rate = d._connectionHandle[0], d.Name, d.SamplingRate
    keep_only_the_list(w, sim, d)
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(error):
        call(d)
    assert sim.calls() == []
    assert d._connectionHandle[0] == handle and d.Name == name and len(d._p_serials) == 1
    assert d.SamplingRate == rate
    # A later Close makes only what is still owed.
    d.Close()
    assert sim.calls() == ["ZAD_FreeConfigurationList"]
    counters = sim.counters()
    assert (counters.openConnections, counters.liveAllocations, counters.refusedFrees) == (0, 0, 0)


def test_a_list_left_to_a_library_that_ended_is_refused(initialised, open_session, sim):
    # Nothing holds a connection, so Uninitialize ends the library, which
    # takes the list that the refused free left along.
    w = initialised
    d = open_session("T")
    first, channel, view = d.Configs[0], d.Channels[0], d.CommonGround
    keep_only_the_list(w, sim, d)
    assert d.SamplingRate == first.SamplingRate and view[0] == 1
    w.Uninitialize()
    assert not sim.lib.ZADSIM_IsInitialized()
    sim.lib.ZADSIM_ClearLog()
    for read in [lambda: d.SamplingRate, lambda: first.NumberOfScans, lambda: channel.Acquire, lambda: view[0]]:
        with pytest.raises(ValueError, match="released"):
            read()
    for write in [
        lambda: setattr(d, "SamplingRate", 512),
        lambda: setattr(channel, "Acquire", 0),
        lambda: view.__setitem__(0, 1),
    ]:
        with pytest.raises(ValueError, match="released"):
            write()
    for call, error in [(d.GetConfiguration, TypeError), (d.GetDeviceInformation, IndexError)]:
        with pytest.raises(error):
            call()
    d.Close()
    assert sim.calls() == []
    assert sim.counters().callsOutsideInitialized == 0


# Python code that Close itself runs once the disconnect went through: a
# finaliser of the configuration cell, or a subclass's hook on the
# attributes Close clears. It calls into the session, which is closed by
# then.
def finaliser_on_the_list_cell(w, d, call, seen):
    import weakref

    weakref.finalize(d._configuration, lambda: seen.append(attempt(call)))
    return d


def hook_on_the_clears(w, d, call, seen):
    class Hooked(type(d)):
        def __setattr__(self, name, value):
            if name in ("_connectionHandle", "Name", "_p_serials"):
                seen.append(attempt(call))
            super().__setattr__(name, value)

    d.__class__ = Hooked
    return d


def attempt(call):
    try:
        call()
    except Exception as error:
        return type(error).__name__
    return "returned"


@pytest.mark.parametrize("hook", [finaliser_on_the_list_cell, hook_on_the_clears])
@pytest.mark.parametrize("free_refused", [False, True])
@pytest.mark.parametrize("method", ["GetImpedanceEx", "SetConfiguration", "GetDataInfo"])
def test_calls_from_code_that_close_runs_pass_no_handle(initialised, open_session, sim, hook, free_refused, method):
    w = initialised
    d = open_session("M")
    handle = d._connectionHandle[0]
    seen = []
    calls = {
        "GetImpedanceEx": lambda: d.GetImpedanceEx(0, False, True),
        "SetConfiguration": d.SetConfiguration,
        "GetDataInfo": lambda: d.GetDataInfo(8),
    }
    d = hook(w, d, calls[method], seen)
    if free_refused:
        sim.fail("ZAD_FreeConfigurationList")
    sim.lib.ZADSIM_ClearLog()
    try:
        d.Close()
    except w.ZADError:
        assert free_refused
    d.Close()
    assert seen and "returned" not in seen, seen
    assert calls_with_handle(sim, handle) == ["ZAD_Disconnect"]
    counters = sim.counters()
    assert (counters.openConnections, counters.liveAllocations, counters.refusedFrees) == (0, 0, 0)


@pytest.mark.parametrize("how", ["Close", "finaliser"])
def test_a_session_from_before_a_real_uninitialize_calls_nothing(initialised, open_session, sim, sim_path, how):
    # The library really ended and began again: the session's list means
    # nothing to it now.
    w = initialised
    held = {"old": open_session("MX-0001")}
    first = held["old"].Configs[0]
    keep_only_the_list(w, sim, held["old"])
    w.Uninitialize()
    assert not sim.lib.ZADSIM_IsInitialized()
    assert w.Initialize(zad_dll=sim_path) is True
    newer = open_session("TV-0001")
    sim.lib.ZADSIM_ClearLog()
    if how == "Close":
        d = held["old"]
    close_by(how, held, "old")
    assert sim.calls() == []
    assert sim.counters().callsOutsideInitialized == 0
    with pytest.raises(ValueError, match="released"):
        first.NumberOfScans
    if how == "Close":
        assert d._connectionHandle is None and d._configuration is None and d.Name is None
        assert d.Serials == [] and d._serials == [] and d._p_serials == []
        with pytest.raises(ValueError, match="released"):
            d.SamplingRate
        d.Close()
        assert sim.calls() == []
    # The session of the new initialisation is untouched.
    assert w.OpenDevices == {"TV-0001": newer}
    newer.GetDeviceInformation()
    assert sim.counters().openConnections == 1
    handle = newer._connectionHandle[0]
    sim.lib.ZADSIM_ClearLog()
    newer.Close()
    assert [(function, args) for function, _, args in sim.log()] == [
        ("ZAD_Disconnect", [handle]),
        ("ZAD_FreeConfigurationList", [1, 1]),
    ]


# Sessions that hold a connection the registry no longer holds.


def forgotten_by_uninitialize(w, open_session, sim_path):
    d = open_session("M")
    w.Uninitialize()
    assert w.Initialize(zad_dll=sim_path) is True
    return d


def forgotten_for_a_newer_session(w, open_session, sim_path):
    a = open_session("M", open_exclusively=False)
    open_session(a.Name, open_exclusively=False).Close()  # removes the one entry of that name
    return a


def forgotten_by_the_program(w, open_session, sim_path):
    d = open_session("M")
    del w.OpenDevices[d.Name]
    return d


def assert_ended(sim, ended):
    assert bool(sim.lib.ZADSIM_IsInitialized()) is not ended
    assert sim.counters().uninitializeCalls == int(ended)


@pytest.mark.parametrize("how", ["Close", "finaliser"])
@pytest.mark.parametrize(
    "forget",
    [forgotten_by_uninitialize, forgotten_for_a_newer_session, forgotten_by_the_program],
    ids=["earlier Uninitialize", "newer session closed", "entry deleted"],
)
def test_a_forgotten_session_keeps_the_library_initialised(initialised, open_session, sim, sim_path, forget, how):
    w = initialised
    held = {"d": forget(w, open_session, sim_path)}
    assert w.OpenDevices == {}
    handle = held["d"]._connectionHandle[0]
    w.Uninitialize()
    assert_ended(sim, False)
    assert w.Initialize(zad_dll=sim_path) is True
    sim.lib.ZADSIM_ClearLog()
    close_by(how, held, "d")
    # The connection goes back to the copy that made it, and nothing else
    # ends the library.
    assert [(function, args) for function, _, args in sim.log()] == [
        ("ZAD_Disconnect", [handle]),
        ("ZAD_FreeConfigurationList", [1, 1]),
    ]
    gc.collect()
    counters = sim.counters()
    assert counters.openConnections == 0 and counters.liveAllocations == 0
    assert counters.refusedFrees == 0 and counters.callsOutsideInitialized == 0
    assert_ended(sim, False)
    # The device opens again, exclusively; then nobody holds the library.
    open_session("M").Close()
    w.Uninitialize()
    assert_ended(sim, True)


def test_a_participant_whose_disconnect_fails_keeps_the_library_initialised(initialised, open_session, sim, sim_path):
    w = initialised
    a = open_session("M", open_exclusively=False)
    b = open_session(a.Name, open_exclusively=False)
    a.Close()  # the creator ends the session for every connection
    for _ in range(2):
        with pytest.raises(w.ZADError, match="no open connection"):
            b.Close()
        w.Uninitialize()
        assert_ended(sim, False)
        assert w.Initialize(zad_dll=sim_path) is True
    # Once the program lets go of it; a device list kept holds nothing back.
    devices = w.ConnectedDevices()
    del b
    gc.collect()
    w.Uninitialize()
    assert_ended(sim, True)
    del devices


def test_a_forgotten_session_in_a_cycle_counts_until_collected(initialised, open_session, sim, sim_path):
    w = initialised
    d = open_session("M")
    d.itself = d
    del w.OpenDevices[d.Name], d
    gc.disable()
    try:
        w.Uninitialize()
        assert_ended(sim, False)
        assert w.Initialize(zad_dll=sim_path) is True
    finally:
        gc.enable()
    gc.collect()
    assert sim.counters().openConnections == 0
    w.Uninitialize()
    assert_ended(sim, True)


def test_a_forgotten_session_counts_while_the_collector_finalises_it(initialised, open_session, sim, sim_path):
    # A clean-up in the same cycle ends the module first; the collector has
    # cleared the session's weak references by then, but not the session.
    w = initialised

    class CleanUp:
        def __del__(self):
            w.Uninitialize()

    clean_up = CleanUp()
    d = open_session("M")
    clean_up.d, d.clean_up = d, clean_up
    del w.OpenDevices[d.Name], d, clean_up
    gc.collect()
    # Whichever the collector finalises first, the session's connection and
    # list go back before the library ends.
    assert (sim.counters().openConnections, sim.counters().liveAllocations) == (0, 0)
    assert w.Initialize(zad_dll=sim_path) is True
    open_session("M").Close()


@pytest.mark.parametrize("how", ["Close", "finaliser"])
def test_a_session_kept_over_uninitialize_closes_in_the_new_layer(initialised, open_session, sim, sim_path, how):
    # Sessions were registered, so the library stayed initialised: the
    # connection is live, and the session still closes after the next
    # Initialize, whose layer is a new one.
    w = initialised
    held = {"kept": open_session("MX-0001,TV-0001")}
    handle = held["kept"]._connectionHandle[0]
    configs = held["kept"].Configs
    earlier_layer = w._ffi
    w.Uninitialize()
    assert sim.lib.ZADSIM_IsInitialized()
    assert w.Initialize(zad_dll=sim_path) is True
    assert w._ffi is not earlier_layer
    sim.lib.ZADSIM_ClearLog()
    if how == "Close":
        d = held["kept"]
    close_by(how, held, "kept")
    assert [(function, args) for function, _, args in sim.log()] == [
        ("ZAD_Disconnect", [handle]),
        ("ZAD_FreeConfigurationList", [1, 2]),
    ]
    with pytest.raises(ValueError, match="released"):
        configs[0].NumberOfScans
    gc.collect()
    counters = sim.counters()
    assert counters.openConnections == 0 and counters.liveAllocations == 0
    assert counters.refusedFrees == 0 and counters.callsOutsideInitialized == 0
    if how == "Close":
        assert d._connectionHandle is None and d._configuration is None and d.Name is None
        sim.lib.ZADSIM_ClearLog()
        d.Close()
        assert sim.calls() == []


TESTS = pathlib.Path(__file__).parent


def test_a_session_of_another_loaded_instance_goes_back_to_it(run_python):
    # Initialize bound another copy of the library, loaded beside the first:
    # the session's handle belongs to the first, which still holds the
    # connection, while the second may hold one of the same number.
    done = run_python(
        f"""
        import sys
        sys.path.insert(0, {str(TESTS)!r})
        import simctl
        from qelt_zad.lib import qelt_zad_wrapper as w

        first, second = simctl.library_path(), simctl.library_path("libZADServer.so.1")
        ffi1, lib1 = simctl.load(first)
        ffi2, lib2 = simctl.load(second)

        def counted(ffi, lib):
            cell = ffi.new("ZADSIM_COUNTERS *")
            lib.ZADSIM_GetCounters(cell)
            return lib.ZADSIM_GetLog(ffi.NULL, 0), cell.openConnections

        assert w.Initialize(zad_dll=first)
        d = w.ZAD("MX-0001")
        w.Uninitialize()
        assert w.Initialize(zad_dll=second) and w.g_zad_dll == second
        e = w.ZAD("MX-0001")
        print(e._connectionHandle[0] == d._connectionHandle[0])
        lib1.ZADSIM_ClearLog()
        lib2.ZADSIM_ClearLog()
        d.Close()
        print(d.Name, counted(ffi1, lib1), counted(ffi2, lib2))
        e.GetDeviceInformation()
        e.Close()
        print(counted(ffi2, lib2))
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "True",
        "None (2, 0) (0, 1)",
        "(3, 0)",
    ]
