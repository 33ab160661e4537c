"""Electrode impedances of every device, as the simulated devices were set to
report them, and what each measurement hands the library."""

import math

import numpy
import pytest

MIXED = "TV-0001,MX-0001,CS-0001"
NAN = float("nan")

# Per method and device: the function called and the number of values.
FUNCTION = {
    "GetImpedance": {
        "TV-0001": ("ZAD_TORVA_GetImpedance", 16),
        "MX-0001": ("ZAD_MERIX_GetImpedance", 256),
        "CS-0001": ("ZAD_CASSEL_GetImpedance", 64),
    },
    "GetImpedanceEx": {
        "TV-0001": ("ZAD_TORVA_GetImpedanceEx", 20),
        "MX-0001": ("ZAD_MERIX_GetImpedanceEx", 256),
        "CS-0001": ("ZAD_CASSEL_GetImpedanceEx", 64),
    },
}
METHODS = list(FUNCTION)
POSITIONS = {"TV-0001": 20, "MX-0001": 256, "CS-0001": 64}


def reported(device):
    """What `device` is set to report: its own values, an error code, NaN and a
    fraction of an ohm among them."""
    base = {"TV-0001": 1000.0, "MX-0001": 200000.0, "CS-0001": 30000.0}[device]
    values = [base + 17.0 * i for i in range(POSITIONS[device])]
    values[1], values[2], values[-1] = -3.0, NAN, 7499.75
    return values


@pytest.fixture
def impedances(sim):
    for device in POSITIONS:
        sim.set_impedances(device, reported(device))


def same(values, expected):
    return len(values) == len(expected) and all(
        type(v) is float and (v == e or (math.isnan(v) and math.isnan(e)))
        for v, e in zip(values, expected)
    )


def expected_log(method, device, handle):
    function, count = FUNCTION[method][device]
    if device == "TV-0001":
        return [(function, device, [handle, 1, channel, 1]) for channel in range(1, count + 1)]
    if device == "MX-0001":
        # Flags and values, or the three options (defaults) and the values.
        options = [1] if method == "GetImpedance" else [0, 0, 1]
        return [(function, device, [handle, 1, *options, 1])]
    return [(function, device, [handle, 1, 1])]


@pytest.mark.parametrize("names", ["TV-0001", "MX-0001", "CS-0001", MIXED, "CS-0001,TV-0001"])
@pytest.mark.parametrize("method", METHODS)
def test_one_entry_per_device(initialised, open_session, sim, impedances, method, names):
    devices = names.split(",")
    d = open_session(names)
    handle = d._connectionHandle[0]
    sim.lib.ZADSIM_ClearLog()
    entries = getattr(d, method)()
    assert type(entries) is list and all(type(entry) is list for entry in entries)
    assert len(entries) == len(devices)
    for entry, device in zip(entries, devices):
        count = FUNCTION[method][device][1]
        assert same(entry, reported(device)[:count]), device
    assert sim.log() == [item for device in devices for item in expected_log(method, device, handle)]


@pytest.mark.parametrize("method", METHODS)
def test_measured_values(initialised, open_session, method):
    # Nothing set: the values the simulated devices measure, NaN where a
    # channel is missing (a Merix has no value of its own at channel 1).
    torva, merix, cassel = getattr(open_session(MIXED), method)()
    assert all(type(v) is float for v in torva + merix + cassel)
    assert all(v > 0 for v in torva) and all(math.isnan(v) for v in merix[64:] + cassel[32:])
    assert math.isnan(merix[0]) and not any(math.isnan(v) for v in merix[1:64] + cassel[:32])


def test_each_call_measures_again(initialised, open_session, sim, impedances):
    d = open_session("CS-0001")
    (first,) = d.GetImpedanceEx()
    sim.set_impedances("CS-0001", [5.0] * 64)
    (second,) = d.GetImpedanceEx()
    assert same(first, reported("CS-0001")) and second == [5.0] * 64


# Active electrodes (Merix, GetImpedance)


class Flags(list):
    pass


@pytest.mark.parametrize(
    "args,flags",
    [
        ((), [0] * 256),
        ((None,), [0] * 256),
        (([1] * 256,), [1] * 256),
        (([True] * 256,), [1] * 256),
        ((Flags([1] * 256),), [1] * 256),
        (([1] * 256 + [0] * 44,), [1] * 256),  # the first 256 items
        ((tuple([1] * 256),), [0] * 256),  # only a list names active electrodes
        (([],), [0] * 256),
        ((numpy.ones(1),), [0] * 256),  # true, but no list
        (([1] * 64 + [0] * 192,), [1] * 64 + [0] * 192),  # the device has 64 channels
    ],
)
def test_active_electrode_flags(initialised, more_devices, open_session, sim, args, flags):
    d = open_session("MX-0001,TV-0001,MX-8")
    sim.lib.ZADSIM_ClearLog()
    merix, torva, merix8 = d.GetImpedance(*args)
    assert (len(merix), len(torva), len(merix8)) == (256, 16, 256)
    # Each Merix is handed its own flags, from the same items.
    assert sim.active_flags("MX-0001") == flags
    assert sim.active_flags("MX-8") == flags
    assert sim.calls().count("ZAD_MERIX_GetImpedance") == 2


def test_active_by_keyword(initialised, open_session, sim):
    open_session("MX-0001").GetImpedance(active=[1] * 256)
    assert sim.active_flags("MX-0001") == [1] * 256


@pytest.mark.parametrize(
    "active,error",
    [
        ([1] * 255, IndexError),
        (["yes"] * 256, TypeError),
        ([-1] * 256, OverflowError),
        (numpy.ones(2), ValueError),  # its truth is ambiguous
    ],
)
def test_active_that_cannot_be_handed_over(initialised, open_session, sim, active, error):
    d = open_session("TV-0001,MX-0001")
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(error):
        d.GetImpedance(active)
    assert sim.calls() == ["ZAD_TORVA_GetImpedance"] * 16


@pytest.mark.parametrize("active", [[1] * 255, ["yes"], numpy.ones(2), "active"])
def test_active_is_not_read_without_a_merix(initialised, open_session, sim, impedances, active):
    torva, cassel = open_session("TV-0001,CS-0001").GetImpedance(active)
    assert same(torva, reported("TV-0001")[:16]) and same(cassel, reported("CS-0001"))


# Options (Merix, GetImpedanceEx)


@pytest.mark.parametrize(
    "args,kwargs,handed",
    [
        ((), {}, [0, 0, 1]),
        ((1, True, False), {}, [1, 1, 0]),
        ((0, False, False), {}, [0, 0, 0]),
        ((), {"firstMeasurementOfSession": 0, "electrodeType": 1}, [1, 0, 0]),
        ((0,), {"zadBoxCorrection": 1}, [0, 1, 1]),
    ],
)
def test_options_reach_the_merix(initialised, open_session, sim, impedances, args, kwargs, handed):
    d = open_session(MIXED)
    handle = d._connectionHandle[0]
    sim.lib.ZADSIM_ClearLog()
    torva, merix, cassel = d.GetImpedanceEx(*args, **kwargs)
    # The values as reported, whatever the options.
    assert same(merix, reported("MX-0001")) and len(torva) == 20 and len(cassel) == 64
    # No other call takes them.
    assert sim.log() == (
        expected_log("GetImpedanceEx", "TV-0001", handle)
        + [("ZAD_MERIX_GetImpedanceEx", "MX-0001", [handle, 1, *handed, 1])]
        + expected_log("GetImpedanceEx", "CS-0001", handle)
    )


def test_published_electrode_types(initialised, open_session, sim):
    d = open_session("MX-0001")
    sim.lib.ZADSIM_ClearLog()
    d.GetImpedanceEx(initialised.ELECTRODE_TYPE_ACTIVE, True, False)
    d.GetImpedanceEx(initialised.ELECTRODE_TYPE_PASSIVE)
    assert [args[2:5] for _, _, args in sim.log()] == [[1, 1, 0], [0, 0, 1]]


@pytest.mark.parametrize(
    "args,error", [((0, None), TypeError), (("active",), TypeError), ((0, 0, -1), OverflowError)]
)
def test_options_that_cannot_be_handed_over(initialised, open_session, sim, args, error):
    d = open_session("TV-0001,MX-0001,CS-0001")
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(error):
        d.GetImpedanceEx(*args)
    assert sim.calls() == ["ZAD_TORVA_GetImpedanceEx"] * 20


def test_options_are_not_read_without_a_merix(initialised, open_session, impedances):
    torva, cassel = open_session("TV-0001,CS-0001").GetImpedanceEx(None, None, None)
    assert same(torva, reported("TV-0001")) and same(cassel, reported("CS-0001"))


# Devices of other types, failures, no devices, after Close


@pytest.mark.parametrize("device_type", [0, 7])
@pytest.mark.parametrize("position", [0, 1, 2])
@pytest.mark.parametrize("method", METHODS)
def test_a_device_of_no_known_model_gets_none(
    initialised, open_session, sim, impedances, method, position, device_type
):
    devices = MIXED.split(",")
    d = open_session(MIXED)
    d.Configs[position].DeviceType = device_type
    sim.lib.ZADSIM_ClearLog()
    entries = getattr(d, method)()
    assert len(entries) == 3 and entries[position] is None
    for i, device in enumerate(devices):
        if i != position:
            assert same(entries[i], reported(device)[: FUNCTION[method][device][1]])
    assert {device for _, device, _ in sim.log()} == set(devices) - {devices[position]}


@pytest.mark.parametrize("position", [0, 1, 2])
@pytest.mark.parametrize("method", METHODS)
def test_a_failure_ends_the_call(initialised, open_session, sim, method, position):
    devices = MIXED.split(",")
    d = open_session(MIXED)
    function = FUNCTION[method][devices[position]][0]
    sim.fail(function, message=b"reference electrode not connected")
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(initialised.ZADError, match="^reference electrode not connected$"):
        getattr(d, method)()
    calls = [function for function, _, _ in sim.log()]
    assert calls[-1] == function
    assert len(calls) == sum(
        FUNCTION[method][device][1] if device == "TV-0001" else 1
        for device in devices[:position]
    ) + 1
    d.Close()
    assert sim.counters().liveAllocations == 0


@pytest.mark.parametrize("method", METHODS)
def test_a_failure_at_torva_channel_5(initialised, open_session, sim, method):
    d = open_session("TV-0001,CS-0001")
    function = FUNCTION[method]["TV-0001"][0]
    sim.fail(function, nth=5, message=b"channel 5: electrode off")
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(initialised.ZADError, match="channel 5: electrode off"):
        getattr(d, method)()
    assert [args[2] for _, _, args in sim.log()] == [1, 2, 3, 4, 5]


@pytest.mark.parametrize("method", METHODS)
def test_no_devices_no_calls(initialised, open_session, sim, method):
    d = open_session(MIXED)
    d.ConfigCount = 0
    sim.lib.ZADSIM_ClearLog()
    assert getattr(d, method)() == []
    assert sim.calls() == []
    d.ConfigCount = 3


@pytest.mark.parametrize(
    "call",
    [
        lambda d: d.GetImpedance(),
        lambda d: d.GetImpedance([1] * 256),
        lambda d: d.GetImpedanceEx(),
        lambda d: d.GetImpedanceEx(1, True, False),
    ],
)
def test_after_close(initialised, open_session, sim, call):
    d = open_session(MIXED)
    d.Close()
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(IndexError):
        call(d)
    assert sim.calls() == []


def test_defaults_and_arguments(initialised, open_session):
    assert initialised.ZAD.GetImpedance.__defaults__ == (None,)
    assert initialised.ZAD.GetImpedanceEx.__defaults__ == (0, False, True)
    d = open_session("TV-0001")
    with pytest.raises(TypeError):
        d.GetImpedance(None, None)
    with pytest.raises(TypeError):
        d.GetImpedanceEx(electrode_type=1)
