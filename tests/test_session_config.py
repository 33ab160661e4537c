"""A session's configuration, channel availability, sampling rates, block
sizes and data information on the simulated devices."""

import pytest

AVAILABILITY = {2: "ZAD_MERIX_GetAvailableChannels", 3: "ZAD_CASSEL_GetAvailableChannels"}
RATES = {
    1: "ZAD_TORVA_GetSupportedSamplingRates",
    2: "ZAD_MERIX_GetSupportedSamplingRates",
    3: "ZAD_CASSEL_GetSupportedSamplingRates",
}

# What the simulated devices report by default.
TORVA_RATES = {
    32: 1, 64: 2, 128: 4, 256: 8, 512: 16, 600: 32,
    1200: 64, 2400: 128, 4800: 256, 9600: 512, 19200: 512, 38400: 512,
}
MERIX_RATES = {
    256: 8, 512: 16, 600: 32, 1200: 64, 2400: 128,
    4800: 256, 9600: 256, 19200: 256, 38400: 256,
}


# Configuration


@pytest.mark.parametrize(
    "device,field,record_field,value",
    [
        ("TV-0001", "SamplingRate", "SampleRate", 512),
        ("MX-0001", "SamplingRate", "SamplingRate", 512),
        ("CS-0001", "SamplingRate", "SamplingRate", 500),
        ("MX-0001", "NumberOfScans", "NumberOfScans", 40),
    ],
)
def test_session_fields_are_the_first_devices_record(
    initialised, open_session, sim, device, field, record_field, value
):
    d = open_session(device)
    first = d.Configs[0]
    assert d.DeviceType == first.DeviceType
    assert d._ffi_struct == first._ffi_struct
    setattr(d, field, value)
    assert getattr(first, field) == value
    assert getattr(first._ffi_struct, record_field) == value
    sim.lib.ZADSIM_ClearLog()
    d.SetConfiguration()
    handle = d._connectionHandle[0]
    assert ("ZAD_SetConfiguration", [handle, 1, 1]) in [(f, args) for f, _, args in sim.log()]
    d.GetConfiguration()
    assert getattr(d, field) == value


@pytest.mark.parametrize(
    "names,position,index,after",
    [
        ("MX-0001", 0, 99, 0),  # channel 100 of a 64-channel Merix
        ("CS-0001", 0, 40, 0),
        ("TV-8", 0, 12, 1),  # a Torva flag is never cleared
        ("TV-0001,MX-0001", 1, 64, 0),
    ],
)
def test_set_configuration_clears_unavailable_channels(
    initialised, more_devices, open_session, names, position, index, after
):
    d = open_session(names)
    channels = d.Configs[position].Channels
    channels[index].Acquire = 1
    channels[5].Acquire = 0
    d.SetConfiguration()
    assert [channels[i].Acquire for i in (0, 5, index)] == [1, 0, after]
    # What the device keeps.
    d.GetConfiguration()
    channels = d.Configs[position].Channels
    assert [channels[i].Acquire for i in (0, 5, index)] == [1, 0, after]


def test_only_the_creator_configures(initialised, open_session):
    creator = open_session("MX-0001", None, False)
    participant = open_session("MX-0001", None, False)
    with pytest.raises(initialised.ZADError, match="creator"):
        participant.SetConfiguration()
    creator.SamplingRate = 512
    creator.SetConfiguration()
    assert participant.SamplingRate == 256
    participant.GetConfiguration()
    assert participant.SamplingRate == 512


def test_a_second_read_replaces_the_configurations(initialised, open_session):
    d = open_session("TV-0001")
    earlier = d.Configs
    d.GetConfiguration()
    assert d.Configs is not earlier and d.ConfigCount == 1
    assert d.Configs[0]._ffi_struct != earlier[0]._ffi_struct
    assert d._ffi_struct == d.Configs[0]._ffi_struct
    # The earlier list is no longer what is sent.
    earlier[0].SamplingRate = 512
    assert d.SamplingRate == 256
    d.SetConfiguration()
    d.GetConfiguration()
    assert d.SamplingRate == 256


# Channel availability


def test_torva_availability_needs_no_call(initialised, more_devices, open_session, sim):
    d = open_session("TV-8")
    d.Channels[2].Acquire = 0
    sim.lib.ZADSIM_ClearLog()
    assert d.GetAvailableChannels(False) == [[1] * 16]
    assert d.GetAvailableChannels() == [[1, 1, 0] + [1] * 5 + [0] * 8]
    assert sim.calls() == []


@pytest.mark.parametrize("device,length,available", [("MX-0001", 256, 64), ("CS-8", 64, 8)])
def test_reported_availability(initialised, more_devices, open_session, sim, device, length, available):
    ffi = initialised._ffi
    d = open_session(device)
    channels = d.Channels
    channels[1].Acquire = 0
    channels[available].Acquire = 1  # a channel the device lacks
    sim.lib.ZADSIM_ClearLog()
    (reported,) = d.GetAvailableChannels(combine=False)
    assert ffi.typeof(reported) == ffi.typeof(f"BOOL[{length}]")
    assert list(reported) == [1] * available + [0] * (length - available)
    assert sum(reported) == available
    (combined,) = d.GetAvailableChannels()
    assert type(combined) is list
    assert combined == [1, 0] + [1] * (available - 2) + [0] * (length - available)
    function = AVAILABILITY[d.DeviceType]
    assert sim.log() == [(function, device, [d._connectionHandle[0], 1, 1])] * 2


@pytest.mark.parametrize("combine", [True, False])
def test_a_mixed_session_has_one_entry_per_device(initialised, open_session, sim, combine):
    d = open_session("TV-0001,MX-0001,CS-0001")
    sim.lib.ZADSIM_ClearLog()
    entries = d.GetAvailableChannels(combine)
    assert [len(entry) for entry in entries] == [16, 256, 64]
    assert [sum(entry) for entry in entries] == [16, 64, 32]
    assert [(function, device) for function, device, _ in sim.log()] == [
        ("ZAD_MERIX_GetAvailableChannels", "MX-0001"),
        ("ZAD_CASSEL_GetAvailableChannels", "CS-0001"),
    ]


@pytest.mark.parametrize(
    "combine,combined",
    [
        (0, False),
        (None, False),
        (False, False),
        ("", False),
        ([], False),
        ("no", True),
        (1, True),
        (0.5, True),
        ([0], True),
    ],
)
def test_combine_is_taken_by_its_truth(initialised, open_session, combine, combined):
    d = open_session("MX-0001")
    d.Channels[2].Acquire = 0
    (entry,) = d.GetAvailableChannels(combine=combine)
    assert isinstance(entry, list) is combined
    assert entry[2] == (0 if combined else 1)


def test_availability_failure_at_the_second_device(initialised, open_session, sim):
    d = open_session("MX-0001,CS-0001")
    sim.fail("ZAD_CASSEL_GetAvailableChannels", message=b"headset asleep")
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(initialised.ZADError, match="headset asleep"):
        d.GetAvailableChannels()
    assert sim.calls() == ["ZAD_MERIX_GetAvailableChannels", "ZAD_CASSEL_GetAvailableChannels"]


# Supported sampling rates


@pytest.mark.parametrize(
    "names,expected",
    [
        ("TV-0001", [TORVA_RATES]),
        ("TV-8", [{128: 4, 256: 8, 512: 16}]),
        ("MX-0001", [MERIX_RATES]),
        ("CS-0001", [{250: 8, 500: 15}]),  # 4000 is left out
        ("CS-0001,TV-0001", [{250: 8, 500: 15}, TORVA_RATES]),
    ],
)
def test_supported_sampling_rates(initialised, more_devices, open_session, names, expected):
    rates = open_session(names).GetSupportedSamplingRates()
    assert rates == expected
    assert [list(entry) for entry in rates] == [list(entry) for entry in expected]


def test_sampling_rates_count_then_fill(initialised, open_session, sim):
    d = open_session("CS-0001,TV-0001")
    handle = d._connectionHandle[0]
    sim.lib.ZADSIM_ClearLog()
    d.GetSupportedSamplingRates()
    cassel, torva = RATES[3], RATES[1]
    assert sim.log() == [
        (cassel, "CS-0001", [handle, 1, 0, 0]),
        (cassel, "CS-0001", [handle, 1, 1, 3]),
        (torva, "TV-0001", [handle, 1, 0, 0]),
        (torva, "TV-0001", [handle, 1, 1, 12]),
    ]


@pytest.mark.parametrize(
    "device,rates,recommended,expected",
    [
        ("MX-0001", [100, 200], [4, 6], {100: 4, 200: 6}),
        ("TV-0001", [100, 200, 100], [4, 5, 6], {100: 6, 200: 5}),
        ("CS-0001", [250, 500, 1000, 4000], None, {250: 8, 500: 15, 1000: 8}),
        ("CS-0001", [4000], None, {}),
        ("CS-0001", [], None, {}),
        ("MX-0001", [], [], {}),
    ],
)
def test_rates_as_the_device_lists_them(
    initialised, open_session, sim, device, rates, recommended, expected
):
    d = open_session(device)
    sim.set_rates(device, rates, recommended)
    sim.lib.ZADSIM_ClearLog()
    (entry,) = d.GetSupportedSamplingRates()
    assert entry == expected and list(entry) == list(expected)
    assert all(type(key) is int and type(value) is int for key, value in entry.items())
    assert sim.calls() == [RATES[d.DeviceType]] * 2


def test_rates_failure_at_the_second_devices_second_call(initialised, open_session, sim):
    d = open_session("MX-0001,TV-0001")
    sim.fail(RATES[1], nth=2, message=b"rates lost")
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(initialised.ZADError, match="rates lost"):
        d.GetSupportedSamplingRates()
    assert sim.calls() == [RATES[2]] * 2 + [RATES[1]] * 2


# Block sizes


@pytest.mark.parametrize(
    "device,rate,scans",
    [
        ("TV-0001", 512, 16),
        ("TV-0001", 1000, 8),  # a rate the device does not list
        ("MX-0001", 1200, 64),
        ("MX-0001", 300, 8),
        ("CS-0001", 500, 15),
        ("CS-0001", 250, 8),
        ("CS-0001", 4000, 8),
    ],
)
def test_number_of_scans_follows_the_rate(initialised, open_session, sim, device, rate, scans):
    d = open_session(device)
    d.SamplingRate = rate
    d.NumberOfScans = 3
    sim.lib.ZADSIM_ClearLog()
    assert d.NumberOfScans_calc() is None
    assert d.NumberOfScans == d.Configs[0].NumberOfScans == scans
    assert sim.calls() == [RATES[d.DeviceType]] * 2
    # Nothing was sent: the device keeps its own block size.
    d.GetConfiguration()
    assert d.NumberOfScans == 8


def test_number_of_scans_per_device(initialised, open_session):
    d = open_session("TV-0001,MX-0001")
    d.Configs[0].SamplingRate = 600
    d.Configs[1].SamplingRate = 2400
    d.NumberOfScans_calc()
    assert [c.NumberOfScans for c in d.Configs] == [32, 128]


# Data information


@pytest.mark.parametrize(
    "names,channels",
    [("MX-8", [8]), ("TV-0001,MX-0001", [16, 64]), ("MX-0001,TV-0001", [64, 16])],
)
def test_data_info(initialised, more_devices, open_session, sim, names, channels):
    d = open_session(names)
    handle = d._connectionHandle[0]
    sim.lib.ZADSIM_ClearLog()
    samples = 500 * sum(channels)
    info = d.GetDataInfo(500)
    assert info == (channels, samples)
    assert type(info[0]) is list and all(type(n) is int for n in info[0]) and type(info[1]) is int
    assert [(function, args) for function, _, args in sim.log()] == [
        ("ZAD_GetDataInfo", [handle, 500, 0, 0, 0]),
        ("ZAD_GetDataInfo", [handle, 500, 1, len(channels), samples]),
    ]


def test_data_info_refuses_a_negative_count_before_any_call(initialised, open_session, sim):
    d = open_session("MX-0001")
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(OverflowError):
        d.GetDataInfo(-1)
    assert sim.calls() == []
