"""Every call the module makes into the client library, failed through the
simulator under each method that makes it, with three kinds of failure: an
ordinary code and message, the largest code with a message that fills the
whole 1024-byte field (no NUL), and a message that is not UTF-8.

Each gives the library's message as a ZADError (or the strict decoding's
UnicodeDecodeError); the session stays usable, or at least closable; and once
everything is closed or dropped the simulator holds no list it handed out,
except where the failed call was itself the one that frees."""

import sys
import warnings

import pytest
from simctl import WAIT_LIMIT

ORDINARY = (7, b"injected failure")
FULL = (4294967295, b"0123456789abcdef" * 64)  # 1024 bytes, no NUL
NOT_UTF8 = (3, b"bad \xff\xfe byte")
KINDS = {"ordinary": ORDINARY, "full": FULL, "not-utf8": NOT_UTF8}

MIXED = "TV-0001,MX-0001,CS-0001"


def inject(sim, function, kind, nth=1):
    code, message = KINDS[kind]
    assert sim.lib.ZADSIM_FailCall(function.encode(), b"", nth, 1, code, message, len(message)) == 0


def results(sim, function):
    """The result codes of the logged calls of `function`, in order."""
    total = sim.lib.ZADSIM_GetLog(sim.ffi.NULL, 0)
    log = sim.ffi.new("ZADSIM_CALL[]", max(total, 1))
    sim.lib.ZADSIM_GetLog(log, total)
    return [e.result for e in log[0:total] if sim.ffi.string(e.function).decode() == function]


def assert_failed_once(sim, function, kind, nth=1):
    """The nth call of `function` was the one that failed, and the only one."""
    codes = results(sim, function)
    assert len(codes) >= nth
    assert codes[nth - 1] == KINDS[kind][0]
    assert codes.count(0) == len(codes) - 1


def assert_reported(error, w, kind):
    message = KINDS[kind][1]
    if kind == "not-utf8":
        assert type(error) is UnicodeDecodeError
        assert error.encoding == "utf-8" and error.object == message
    else:
        assert type(error) is w.ZADError
        assert error.args == (message.decode(),)


def reported_text(kind):
    """The text of what the failure raises."""
    try:
        return KINDS[kind][1].decode()
    except UnicodeDecodeError as error:
        return str(error)


def usable(d):
    assert len(d.GetAvailableChannels(False)) == d.ConfigCount
    assert len(d.GetDataInfo(10)[0]) == d.ConfigCount


def assert_nothing_left(sim, lists=0, connections=0):
    counters = sim.counters()
    assert counters.liveAllocations == lists
    assert counters.openConnections == connections
    assert counters.refusedFrees == 0


@pytest.fixture
def unraisable(monkeypatch):
    """What finalisers raised, as the host reports it."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append(report.exc_value))
    return seen


# The session's own methods: (function, nth call, devices, method, again).
# `again` repeats the method once the failure is spent; None where a repeat
# would change what Close frees (a new configuration list).


def rates_and_scans(d):
    d.NumberOfScans_calc()


def calls_of(function, nths, names, act, again=True):
    return [(function, nth, names, act, act if again else None) for nth in nths]


def per_model(template, nths, act, models=("TORVA", "MERIX", "CASSEL"), names=MIXED):
    rows = []
    for model in models:
        rows += calls_of(template.format(model), nths, names, act)
    return rows


def get_configuration(d):
    d.GetConfiguration()


def set_configuration(d):
    d.SetConfiguration()


def get_available_channels(d):
    d.GetAvailableChannels()


def index_after(d):
    d.IndexAfter()


def n_ch_calc(d):
    d.N_ch_calc()


def get_data_info(d):
    d.GetDataInfo(10)


def get_supported_sampling_rates(d):
    d.GetSupportedSamplingRates()


def get_device_information(d):
    d.GetDeviceInformation()


def get_impedance(d):
    d.GetImpedance()


def get_impedance_ex(d):
    d.GetImpedanceEx()


def get_scaling(d):
    d.GetScaling()


def calibrate(d):
    d.Calibrate()


def get_factory_scaling(d):
    d.GetFactoryScaling()


def set_scaling(d):
    d.SetScaling(d.GetScaling())


def reset_scaling(d):
    d.ResetScaling()


def get_bandpass_filters(d):
    d.GetBandpassFilters()


def get_notch_filters(d):
    d.GetNotchFilters()


def get_available_digital_ios(d):
    d.GetAvailableDigitalIOs()


def get_async_digital_ios(d):
    d.GetAsyncDigitalIOs()


def set_async_digital_outputs(d):
    d.SetAsyncDigitalOutputs(d.GetAsyncDigitalIOs())


def get_network_channel(d):
    d.GetNetworkChannel()


def get_supported_network_channels(d):
    d.GetSupportedNetworkChannels()


def set_network_channel(d):
    d.SetNetworkChannel(d.GetNetworkChannel())


def get_supported_sensitivities(d):
    d.GetSupportedSensitivities()


def get_supported_input_sources(d):
    d.GetSupportedInputSources()


def get_channel_names(d):
    d.GetChannelNames()


def get_data(d):
    d.GetData(10)


AVAILABILITY = "ZAD_{}_GetAvailableChannels"
WITH_AVAILABILITY = ("MERIX", "CASSEL")

METHOD_ROWS = [
    *calls_of("ZAD_GetConfiguration", [1], MIXED, get_configuration, again=False),
    # Devices sent together share a sampling rate, which no Cassel shares.
    *per_model(AVAILABILITY, [1], set_configuration, ("MERIX",), names="TV-0001,MX-0001"),
    *per_model(AVAILABILITY, [1], set_configuration, ("CASSEL",), names="CS-0001"),
    *calls_of("ZAD_SetConfiguration", [1], "TV-0001,MX-0001", set_configuration),
    *per_model(AVAILABILITY, [1], get_available_channels, WITH_AVAILABILITY),
    *per_model(AVAILABILITY, [1], index_after, WITH_AVAILABILITY),
    *per_model(AVAILABILITY, [1], n_ch_calc, WITH_AVAILABILITY),
    # GetData counts the scan width before any worker starts.
    *per_model(AVAILABILITY, [1], get_data, ("MERIX",), names="MX-0001"),
    *per_model(AVAILABILITY, [1], get_data, ("CASSEL",), names="CS-0001"),
    *calls_of("ZAD_GetDataInfo", [1, 2], MIXED, get_data_info),
    *per_model("ZAD_{}_GetSupportedSamplingRates", [1, 2], get_supported_sampling_rates),
    *per_model("ZAD_{}_GetSupportedSamplingRates", [1, 2], rates_and_scans),
    *per_model("ZAD_{}_GetDeviceInformation", [1], get_device_information),
    *per_model("ZAD_{}_GetImpedance", [1], get_impedance),
    *per_model("ZAD_{}_GetImpedanceEx", [1], get_impedance_ex),
    *per_model("ZAD_{}_GetScaling", [1], get_scaling),
    *per_model("ZAD_{}_Calibrate", [1], calibrate),
    *per_model("ZAD_{}_GetFactoryScaling", [1], get_factory_scaling, ("MERIX",)),
    *per_model("ZAD_{}_SetScaling", [1], set_scaling),
    *per_model("ZAD_{}_ResetScaling", [1], reset_scaling, ("CASSEL",)),
    *per_model("ZAD_{}_GetBandpassFilters", [1, 2], get_bandpass_filters),
    *per_model("ZAD_{}_GetNotchFilters", [1, 2], get_notch_filters),
    *per_model("ZAD_{}_GetAvailableDigitalIOs", [1], get_available_digital_ios, ("CASSEL",)),
    *per_model("ZAD_{}_GetAsyncDigitalIOs", [1], get_async_digital_ios, ("TORVA",)),
    # The setters take one entry per session device: here the getter's list.
    *per_model("ZAD_{}_SetAsyncDigitalOutputs", [1], set_async_digital_outputs, ("TORVA",), "TV-0001"),
    *per_model("ZAD_{}_GetNetworkChannel", [1], get_network_channel, ("CASSEL",)),
    *per_model("ZAD_{}_GetSupportedNetworkChannels", [1, 2], get_supported_network_channels, ("CASSEL",)),
    *per_model("ZAD_{}_SetNetworkChannel", [1], set_network_channel, ("CASSEL",), "CS-0001"),
    *per_model("ZAD_{}_GetSupportedSensitivities", [1, 2], get_supported_sensitivities, ("CASSEL",)),
    *per_model("ZAD_{}_GetSupportedInputSources", [1, 2], get_supported_input_sources, ("CASSEL",)),
    *per_model("ZAD_{}_GetChannelNames", [1, 2], get_channel_names, ("CASSEL",)),
]


def row_id(row):
    function, nth, names, act, _ = row
    return f"{act.__name__}-{function}-{nth}"


@pytest.fixture
def warm(initialised_once, sim):
    """The module initialised once for the whole table, so that its
    declarations stay warm; the simulator's reset for each test left the
    library uninitialised, so it is taken up again here."""
    initialised_once._ffi_dll.ZAD_Initialize()
    yield initialised_once
    initialised_once.OpenDevices.clear()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("function,nth,names,act,again", METHOD_ROWS, ids=map(row_id, METHOD_ROWS))
def test_session_method(warm, sim, kind, function, nth, names, act, again):
    d = warm.ZAD(names)
    sim.lib.ZADSIM_ClearLog()
    inject(sim, function, kind, nth)
    with pytest.raises((warm.ZADError, UnicodeDecodeError)) as raised:
        act(d)
    assert_reported(raised.value, warm, kind)
    assert_failed_once(sim, function, kind, nth)
    # Usable: the same call goes through once the failure is spent, and so
    # do the session's other calls.
    if again is not None:
        again(d)
    usable(d)
    d.Close()
    assert_nothing_left(sim)


# The device list, and the session constructor that looks a device up in one.


@pytest.mark.parametrize("kind", KINDS)
def test_device_list_query_fails(initialised, sim, unraisable, kind):
    inject(sim, "ZAD_GetConnectedDevices", kind)
    with pytest.raises((initialised.ZADError, UnicodeDecodeError)) as raised:
        initialised.ConnectedDevices()
    assert_reported(raised.value, initialised, kind)
    assert_failed_once(sim, "ZAD_GetConnectedDevices", kind)
    del raised
    assert unraisable == []
    devices = initialised.ConnectedDevices()
    assert len(devices) == 3
    del devices
    assert_nothing_left(sim)


@pytest.mark.parametrize("kind", KINDS)
def test_device_list_free_fails(initialised, sim, unraisable, kind):
    devices = initialised.ConnectedDevices()
    inject(sim, "ZAD_FreeConnectedDevicesList", kind)
    del devices
    assert len(unraisable) == 1
    assert_reported(unraisable[0], initialised, kind)
    assert_failed_once(sim, "ZAD_FreeConnectedDevicesList", kind)
    # The failed free is the one that would have handed the list back.
    assert_nothing_left(sim, lists=1)
    del unraisable[:]
    initialised.ConnectedDevices()
    assert unraisable == []
    assert_nothing_left(sim, lists=1)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "function,names,registered",
    [
        ("ZAD_GetConnectedDevices", "M", False),
        ("ZAD_Connect", "M", False),
        ("ZAD_Connect", "MX-0001,CS-0001", False),
        # Past the connection the session stays registered, and closable there.
        ("ZAD_GetConfiguration", "M", True),
        ("ZAD_MERIX_GetAvailableChannels", "MX-0001,CS-0001", True),
        ("ZAD_CASSEL_GetAvailableChannels", "MX-0001,CS-0001", True),
    ],
)
def test_constructor(initialised, open_session, sim, unraisable, kind, function, names, registered):
    inject(sim, function, kind)
    with pytest.raises((initialised.ZADError, UnicodeDecodeError)) as raised:
        open_session(names)
    assert_reported(raised.value, initialised, kind)
    assert_failed_once(sim, function, kind)
    del raised
    assert unraisable == []
    name = "MX-0001" if names == "M" else names
    assert list(initialised.OpenDevices) == ([name] if registered else [])
    if registered:
        initialised.OpenDevices[name].Close()
        assert initialised.OpenDevices == {}
    assert_nothing_left(sim)
    # Another session opens and closes as usual.
    open_session(names).Close()
    assert_nothing_left(sim)


@pytest.mark.parametrize("kind", KINDS)
def test_constructor_device_list_free_fails(initialised, open_session, sim, unraisable, kind):
    inject(sim, "ZAD_FreeConnectedDevicesList", kind)
    d = open_session("M")
    assert len(unraisable) == 1
    assert_reported(unraisable[0], initialised, kind)
    assert_failed_once(sim, "ZAD_FreeConnectedDevicesList", kind)
    usable(d)
    d.SetConfiguration()
    d.Close()
    assert_nothing_left(sim, lists=1)


# Close, by hand and from the finaliser.


@pytest.mark.parametrize("kind", KINDS)
def test_close_disconnect_fails(initialised, open_session, sim, kind):
    d = open_session(MIXED)
    inject(sim, "ZAD_Disconnect", kind)
    with pytest.raises((initialised.ZADError, UnicodeDecodeError)) as raised:
        d.Close()
    assert_reported(raised.value, initialised, kind)
    assert_failed_once(sim, "ZAD_Disconnect", kind)
    # The list stays in place, and the session usable, until a later Close.
    assert_nothing_left(sim, lists=1, connections=1)
    usable(d)
    d.Close()
    assert_nothing_left(sim)


@pytest.mark.parametrize("kind", KINDS)
def test_close_free_fails(initialised, open_session, sim, kind):
    d = open_session(MIXED)
    inject(sim, "ZAD_FreeConfigurationList", kind)
    with pytest.raises((initialised.ZADError, UnicodeDecodeError)) as raised:
        d.Close()
    assert_reported(raised.value, initialised, kind)
    assert_failed_once(sim, "ZAD_FreeConfigurationList", kind)
    assert_nothing_left(sim, lists=1)
    del raised
    del d  # the finaliser frees the list, and leaves the connection alone
    assert_nothing_left(sim)
    assert_failed_once(sim, "ZAD_FreeConfigurationList", kind)
    assert sim.calls().count("ZAD_Disconnect") == 1


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("function", ["ZAD_Disconnect", "ZAD_FreeConfigurationList"])
def test_finaliser_close_fails(initialised, open_session, sim, unraisable, kind, function):
    d = open_session(MIXED)
    inject(sim, function, kind)
    del d, initialised.OpenDevices[MIXED]  # the last references
    assert unraisable == []
    assert_failed_once(sim, function, kind)
    # Nothing is left to close the session later: what the failed call would
    # have ended stays. The list of a failed disconnect the finaliser hands
    # back itself.
    if function == "ZAD_Disconnect":
        assert_nothing_left(sim, connections=1)
    else:
        assert_nothing_left(sim, lists=1)


@pytest.mark.parametrize("how", ["finaliser", "__del__"])
def test_finaliser_hands_back_the_list_of_a_participant_it_cannot_disconnect(initialised, open_session, sim, unraisable, how):
    w = initialised
    a = open_session(MIXED, open_exclusively=False)
    b = open_session(MIXED, open_exclusively=False)
    a.Close()  # the creator ends the session for every connection
    with pytest.raises(w.ZADError, match="no open connection"):
        b.Close()
    assert_nothing_left(sim, lists=1)
    configs = b.Configs
    sim.lib.ZADSIM_ClearLog()
    if how == "finaliser":
        del b
    else:
        assert b.__del__() is None
    assert [(function, args[1:]) for function, _, args in sim.log()] == [
        ("ZAD_Disconnect", []),
        ("ZAD_FreeConfigurationList", [3]),
    ]
    assert_nothing_left(sim)
    assert unraisable == []
    for config in configs:
        with pytest.raises(ValueError, match="released"):
            config.SamplingRate
    if how == "__del__":
        # The session no longer reaches the list; Close goes on failing.
        with pytest.raises(ValueError, match="released"):
            b.SamplingRate
        assert b._configuration is None
        sim.lib.ZADSIM_ClearLog()
        with pytest.raises(w.ZADError, match="no open connection"):
            b.Close()
        assert b.__del__() is None
        assert sim.calls() == ["ZAD_Disconnect", "ZAD_Disconnect"]
        assert_nothing_left(sim)


# The acquisition worker.


@pytest.fixture
def fast(sim):
    sim.lib.ZADSIM_SetPacing(0)


def join_workers(workers):
    for worker in workers:
        worker.join(WAIT_LIMIT)
        assert not worker.is_alive()


def layer_polls(w, monkeypatch):
    """Polls through the layer instead of natively: the module's clock is replaced."""
    clock = w.timer
    monkeypatch.setattr(w, "timer", lambda: clock())


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "function,nth,more,layer",
    [
        ("ZAD_StartAcquisition", 1, None, False),
        ("ZAD_StartStreaming", 1, None, False),
        ("ZAD_GetData", 1, None, False),
        ("ZAD_GetData", 2, True, False),
        ("ZAD_GetData", 1, None, True),
        ("ZAD_GetData", 2, True, True),
    ],
)
def test_acquisition_raises(initialised, open_session, sim, fast, workers, bounded, monkeypatch, kind, function, nth, more, layer):
    if layer:
        layer_polls(initialised, monkeypatch)
    d = open_session("TV-0001")
    sim.lib.ZADSIM_ClearLog()
    inject(sim, function, kind, nth)
    more = (lambda samples, seen=[]: seen.append(1) or len(seen) < 5) if more else None
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises((initialised.ZADError, UnicodeDecodeError)) as raised:
            bounded(lambda: d.GetData(10, more))
        join_workers(workers)
    assert_reported(raised.value, initialised, kind)
    assert_failed_once(sim, function, kind, nth)
    # Every start that went through is undone.
    assert results(sim, "ZAD_StopAcquisition") == ([] if function == "ZAD_StartAcquisition" else [0])
    assert results(sim, "ZAD_StopStreaming") == ([] if function.startswith("ZAD_Start") else [0])
    assert bounded(lambda: d.GetData(10)).shape == (10, d.N_ch)
    join_workers(workers)
    d.Close()
    assert_nothing_left(sim)


def still_acquiring(w, d, bounded, workers):
    """The device goes on acquiring after its stop failed, as the warning
    says: a new start is refused, and the session still closes."""
    with pytest.raises(w.ZADError, match="ZAD_StartAcquisition"):
        bounded(lambda: d.GetData(10))
    join_workers(workers)


@pytest.mark.parametrize("kind", KINDS)
def test_acquisition_stop_after_failed_start(initialised, open_session, sim, fast, workers, bounded, kind):
    d = open_session("TV-0001")
    sim.lib.ZADSIM_ClearLog()
    inject(sim, "ZAD_StartStreaming", "ordinary")
    inject(sim, "ZAD_StopAcquisition", kind)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(initialised.ZADError) as raised:
            bounded(lambda: d.GetData(10))
        join_workers(workers)
    # The start's failure is raised; the stop's is ignored without a word.
    assert raised.value.args == (ORDINARY[1].decode(),)
    assert_failed_once(sim, "ZAD_StopAcquisition", kind)
    still_acquiring(initialised, d, bounded, workers)
    d.Close()
    assert_nothing_left(sim)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "function,text",
    [
        ("ZAD_StopStreaming", "ZAD_StopStreaming failed: "),
        ("ZAD_StopAcquisition", "ZAD_StopAcquisition failed, the device may still be acquiring: "),
    ],
)
@pytest.mark.parametrize("more", [False, True])
def test_acquisition_stop_warns(initialised, open_session, sim, fast, workers, bounded, kind, function, text, more):
    d = open_session("TV-0001")
    sim.lib.ZADSIM_ClearLog()
    inject(sim, function, kind)
    more = (lambda samples, seen=[]: seen.append(1) or len(seen) < 3) if more else None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        samples = bounded(lambda: d.GetData(10, more))
        join_workers(workers)
    assert samples.shape == (10, d.N_ch)
    assert [(w.category, str(w.message)) for w in caught] == [(RuntimeWarning, text + reported_text(kind))]
    assert_failed_once(sim, function, kind)
    # The other stop call is made all the same.
    assert results(sim, "ZAD_StopStreaming") and results(sim, "ZAD_StopAcquisition")
    assert d._acquisitionError is None
    if function == "ZAD_StopAcquisition":
        still_acquiring(initialised, d, bounded, workers)
    else:
        assert bounded(lambda: d.GetData(10)).shape == (10, d.N_ch)
        join_workers(workers)
    d.Close()
    assert_nothing_left(sim)
