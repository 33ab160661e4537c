"""The Cassel's network channel: read, listed and set, and kept in the
device's configuration."""

import gc

import pytest

GET = "ZAD_CASSEL_GetNetworkChannel"
SUPPORTED = "ZAD_CASSEL_GetSupportedNetworkChannels"
SET = "ZAD_CASSEL_SetNetworkChannel"

# What the tests make the Cassel devices hold.
CHANNELS = {"CS-0001": 4294967295, "CS-8": 13}
SUPPORTED_CHANNELS = {"CS-0001": [26, 11, 11, 4294967295, 0], "CS-8": [5]}


@pytest.fixture
def channels(sim, more_devices):
    for device, channel in CHANNELS.items():
        sim.set_network_channel(device, channel)
    for device, supported in SUPPORTED_CHANNELS.items():
        sim.set_network_channels(device, supported)


def test_members(wrapper):
    order = [
        "GetAvailableChannels",
        "GetNetworkChannel",
        "GetSupportedSamplingRates",
        "GetSupportedNetworkChannels",
        "SetNetworkChannel",
        "Close",
    ]
    cls = wrapper.ZAD
    assert [name for name in vars(cls) if name in order] == order
    assert [getattr(cls, name).__defaults__ for name in order[1:5]] == [None] * 4
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'networkchannel'"):
        cls.SetNetworkChannel(None, networkchannel=12)
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        cls.GetSupportedNetworkChannels(None, None)


SESSIONS = [
    ("TV-0001", []),
    ("MX-0001", []),
    ("CS-0001", ["CS-0001"]),
    ("TV-0001,MX-0001,CS-0001", ["CS-0001"]),
    ("CS-8,TV-0001,CS-0001", ["CS-8", "CS-0001"]),
]


def positions(d):
    return [i for i, c in enumerate(d.Configs) if c.DeviceType == 3]


@pytest.mark.parametrize("names,cassels", SESSIONS)
def test_get_network_channel(initialised, channels, open_session, sim, names, cassels):
    d = open_session(names)
    handle = d._connectionHandle[0]
    # The configuration read when the session opened already shows them.
    for i in positions(d):
        d.Configs[i].NetworkChannel = 11
    sim.lib.ZADSIM_ClearLog()
    got = d.GetNetworkChannel()
    assert got == [CHANNELS[name] for name in cassels]
    assert all(type(channel) is int for channel in got)
    assert [d.Configs[i].NetworkChannel for i in positions(d)] == got
    assert sim.log() == [(GET, name, [handle, 1, 1]) for name in cassels]


@pytest.mark.parametrize("names,cassels", SESSIONS)
def test_get_supported_network_channels(initialised, channels, open_session, sim, names, cassels):
    d = open_session(names)
    handle = d._connectionHandle[0]
    sim.lib.ZADSIM_ClearLog()
    got = d.GetSupportedNetworkChannels()
    assert got == [SUPPORTED_CHANNELS[name] for name in cassels]
    assert all(type(entry) is list and all(type(c) is int for c in entry) for entry in got)
    log = []
    for name in cassels:
        count = len(SUPPORTED_CHANNELS[name])
        log += [(SUPPORTED, name, [handle, 1, 0, 0]), (SUPPORTED, name, [handle, 1, 1, count])]
    assert sim.log() == log


def test_an_empty_list_still_takes_the_second_call(initialised, open_session, sim):
    sim.set_network_channels("CS-0001", [])
    d = open_session("CS-0001")
    handle = d._connectionHandle[0]
    sim.lib.ZADSIM_ClearLog()
    assert d.GetSupportedNetworkChannels() == [[]]
    assert sim.log() == [
        (SUPPORTED, "CS-0001", [handle, 1, 0, 0]),
        (SUPPORTED, "CS-0001", [handle, 1, 1, 0]),
    ]


class Unindexable:
    def __getitem__(self, index):
        raise RuntimeError("not by position")


@pytest.mark.parametrize(
    "names,networkchannels,expected",
    [
        ("CS-0001", 26, [26]),
        ("CS-0001,CS-8", 5, [5, 5]),
        ("CS-0001,CS-8", [26, 5], [26, 5]),
        ("CS-0001,CS-8", (5, 11), [5, 11]),
        ("CS-0001,CS-8", {1: 5, 0: 0}, [0, 5]),
        # By session position, not by position among the Cassel devices.
        ("TV-0001,CS-8,MX-0001,CS-0001", [None, 5, "x", 4294967295], [5, 4294967295]),
        ("TV-0001,CS-8", {1: 5}, [5]),
        ("TV-0001,MX-0001", object(), []),
    ],
)
def test_set_network_channel(
    initialised, channels, open_session, sim, names, networkchannels, expected
):
    sim.set_network_channels("CS-0001", [0, 11, 26, 5, 4294967295])
    sim.set_network_channels("CS-8", [5, 11, 12])
    d = open_session(names)
    handle = d._connectionHandle[0]
    cassels = positions(d)
    sim.lib.ZADSIM_ClearLog()
    assert d.SetNetworkChannel(networkchannels=networkchannels) is None
    assert [d.Configs[i].NetworkChannel for i in cassels] == expected
    assert sim.log() == [
        (SET, d.Serials[i].decode(), [handle, 1, channel]) for i, channel in zip(cassels, expected)
    ]
    # What the devices hold now.
    assert d.GetNetworkChannel() == expected
    d.GetConfiguration()
    assert [d.Configs[i].NetworkChannel for i in cassels] == expected


def test_set_takes_back_what_get_returned(initialised, channels, open_session, sim):
    d = open_session("CS-8,CS-0001")
    sim.set_network_channels("CS-0001", [7, 4294967295])
    sim.set_network_channels("CS-8", [13, 8])
    got = d.GetNetworkChannel()
    sim.set_network_channel("CS-0001", 7)
    sim.set_network_channel("CS-8", 8)
    d.SetNetworkChannel(got)
    assert d.GetNetworkChannel() == got == [13, 4294967295]


@pytest.mark.parametrize(
    "networkchannels,error,set_before",
    [
        # The second Cassel, past the list's end, gets the whole list.
        ([5], TypeError, 1),
        ({0: 5}, TypeError, 1),
        ([5, -1], OverflowError, 1),
        ([5, 2**32], OverflowError, 1),
        ([5, 12.0], TypeError, 1),
        ([5, "12"], TypeError, 1),
        (-5, OverflowError, 0),
        # A lookup that fails makes the whole argument the value.
        (Unindexable(), TypeError, 0),
    ],
)
def test_a_value_the_layer_refuses(
    initialised, channels, open_session, sim, networkchannels, error, set_before
):
    sim.set_network_channels("CS-8", [5, 12])
    d = open_session("CS-8,CS-0001")
    before = [c.NetworkChannel for c in d.Configs]
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(error):
        d.SetNetworkChannel(networkchannels)
    assert sim.calls() == [SET] * set_before
    assert [c.NetworkChannel for c in d.Configs] == ([5] if set_before else before[:1]) + before[1:]
    assert d.GetNetworkChannel() == ([5] if set_before else [13]) + [4294967295]


def test_the_library_refuses_a_channel(initialised, channels, open_session, sim):
    sim.set_network_channels("CS-8", [5, 12])
    d = open_session("CS-8,CS-0001")
    before = d.Configs[1].NetworkChannel
    with pytest.raises(initialised.ZADError, match="network channel 12 is not supported"):
        d.SetNetworkChannel(12)
    assert [c.NetworkChannel for c in d.Configs] == [12, before]
    assert d.GetNetworkChannel() == [12, 4294967295]


# Failures, and after Close


@pytest.mark.parametrize(
    "method,function,nth,args,calls",
    [
        ("GetNetworkChannel", GET, 2, (), [GET] * 2),
        ("GetSupportedNetworkChannels", SUPPORTED, 1, (), [SUPPORTED]),
        ("GetSupportedNetworkChannels", SUPPORTED, 4, (), [SUPPORTED] * 4),
        ("SetNetworkChannel", SET, 2, (12,), [SET] * 2),
    ],
)
def test_a_failure_part_way(
    initialised, channels, open_session, sim, method, function, nth, args, calls
):
    sim.set_network_channels("CS-8", [12])
    sim.set_network_channels("CS-0001", [12])
    d = open_session("CS-8,TV-0001,CS-0001")
    d.Configs[0].NetworkChannel = d.Configs[2].NetworkChannel = 26
    sim.fail(function, nth=nth, message=b"base station lost")
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(initialised.ZADError, match="^base station lost$"):
        getattr(d, method)(*args)
    assert sim.calls() == calls
    # The first device keeps what was read from it or set on it; the second
    # is left as it was.
    first = {GET: 13, SET: 12}.get(function, 26)
    assert [d.Configs[0].NetworkChannel, d.Configs[2].NetworkChannel] == [first, 26]
    d.Close()
    gc.collect()
    assert sim.counters().liveAllocations == 0


@pytest.mark.parametrize(
    "method,args",
    [("GetNetworkChannel", ()), ("GetSupportedNetworkChannels", ()), ("SetNetworkChannel", (12,))],
)
def test_after_close(initialised, open_session, sim, method, args):
    d = open_session("TV-0001,CS-0001")
    d.Close()
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(IndexError):
        getattr(d, method)(*args)
    assert sim.calls() == []
