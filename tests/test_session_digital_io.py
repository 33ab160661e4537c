"""Digital lines of a session's devices: the Cassel's digital channels, and
the Torva's asynchronous inputs and outputs, read and set."""

import gc

import pytest

AVAILABLE = "ZAD_CASSEL_GetAvailableDigitalIOs"
ASYNC = "ZAD_TORVA_GetAsyncDigitalIOs"
SET = "ZAD_TORVA_SetAsyncDigitalOutputs"
RECORD = "ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNEL"

# Lines the tests give the devices: (channel number, direction, value).
CASSEL_LINES = {
    "CS-0001": [(20 + i, i % 2, 0) for i in range(8)],
    "CS-8": [(3, 1, 0), (9, 0, 0), (4294967295, 1, 0)],  # fewer than the array holds
}
TORVA_LINES = {
    "TV-0001": [(1, 1, 0), (2, 1, 1), (3, 1, 7), (4, 1, 0)],  # 7: a BOOL as the library wrote it
    "TV-0002": [(4, 1, 1), (3, 1, 0), (2, 1, 1), (1, 1, 0)],
    "TV-8": [(1, 0, 1), (1, 1, 0)],
}


def channel(number, direction, value=None):
    fields = {"ChannelNumber": number, "Direction": direction}
    if value is not None:
        fields["Value"] = value
    return fields


def reported(lines, length, with_value):
    """The dicts of a device that holds `lines`; elements it leaves unwritten stay 0."""
    lines = list(lines) + [(0, 0, 0)] * (length - len(lines))
    return [channel(n, d, v if with_value else None) for n, d, v in lines]


@pytest.fixture
def lines(sim, more_devices):
    for device, given in {**CASSEL_LINES, **TORVA_LINES}.items():
        sim.set_digital_ios(device, given)


def test_members(wrapper):
    order = [
        "GetAvailableChannels",
        "GetAvailableDigitalIOs",
        "GetAsyncDigitalIOs",
        "SetAsyncDigitalOutputs",
        "GetSupportedSamplingRates",
    ]
    cls = wrapper.ZAD
    assert [name for name in vars(cls) if name in order] == order
    assert [getattr(cls, name).__defaults__ for name in order[1:4]] == [None] * 3
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'outputs'"):
        cls.SetAsyncDigitalOutputs(None)
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        cls.GetAsyncDigitalIOs(None, None)


# Reading


@pytest.mark.parametrize(
    "names,cassels",
    [
        ("TV-0001", []),
        ("MX-0001", []),
        ("CS-0001", ["CS-0001"]),
        ("TV-0001,MX-0001,CS-0001", ["CS-0001"]),
        ("MX-0001,CS-0001,CS-8", ["CS-0001", "CS-8"]),
    ],
)
def test_available_digital_ios(initialised, lines, open_session, sim, names, cassels):
    d = open_session(names)
    handle = d._connectionHandle[0]
    sim.lib.ZADSIM_ClearLog()
    entries = d.GetAvailableDigitalIOs()
    assert entries == [reported(CASSEL_LINES[name], 8, False) for name in cassels]
    assert type(entries) is list and all(type(entry) is list for entry in entries)
    for entry in entries:
        for record in entry:
            assert type(record) is dict and list(record) == ["ChannelNumber", "Direction"]
            assert all(type(value) is int for value in record.values())
    assert sim.log() == [(AVAILABLE, name, [handle, 1, 1]) for name in cassels]


@pytest.mark.parametrize(
    "names,torvas",
    [
        ("TV-0001", ["TV-0001"]),
        ("MX-0001", []),
        ("CS-0001", []),
        ("TV-0001,MX-0001,CS-0001", ["TV-0001"]),
        ("TV-8,CS-0001,TV-0001", ["TV-8", "TV-0001"]),
    ],
)
def test_async_digital_ios(initialised, lines, open_session, sim, names, torvas):
    d = open_session(names)
    handle = d._connectionHandle[0]
    sim.lib.ZADSIM_ClearLog()
    entries = d.GetAsyncDigitalIOs()
    assert entries == [reported(TORVA_LINES[name], 4, True) for name in torvas]
    for entry in entries:
        for record in entry:
            assert list(record) == ["ChannelNumber", "Direction", "Value"]
            assert all(type(value) is int for value in record.values())
    assert sim.log() == [(ASYNC, name, [handle, 1, 1]) for name in torvas]


@pytest.mark.parametrize("method", ["GetAvailableDigitalIOs", "GetAsyncDigitalIOs"])
def test_readings_are_copies(initialised, lines, open_session, sim, method):
    d = open_session("TV-0001,CS-0001")
    first = getattr(d, method)()
    second = getattr(d, method)()
    assert first == second and first is not second
    assert first[0] is not second[0] and first[0][0] is not second[0][0]
    expected = [dict(record) for record in second[0]]
    first[0][0]["ChannelNumber"] = 99
    first[0].clear()
    assert getattr(d, method)()[0] == expected
    assert sim.digital_ios("TV-0001") == TORVA_LINES["TV-0001"]


def test_a_device_of_no_model_is_skipped(initialised, lines, open_session, sim):
    d = open_session("TV-0001,CS-0001")
    d.Configs[0].DeviceType = 0
    d.Configs[1].DeviceType = 7
    sim.lib.ZADSIM_ClearLog()
    assert d.GetAvailableDigitalIOs() == [] and d.GetAsyncDigitalIOs() == []
    looked_up = []

    class Recording:
        def __getitem__(self, index):
            looked_up.append(index)
            return [channel(1, 1, 1)]

    assert d.SetAsyncDigitalOutputs(Recording()) is None
    assert looked_up == [0, 1] and sim.calls() == []


def test_no_configurations_read_nothing(initialised, open_session, sim):
    d = open_session("TV-0001,CS-0001")
    d.ConfigCount = 0
    sim.lib.ZADSIM_ClearLog()
    assert d.GetAvailableDigitalIOs() == [] and d.GetAsyncDigitalIOs() == []
    assert d.SetAsyncDigitalOutputs(object()) is None  # never indexed
    assert sim.calls() == []


# Setting


def layer_record(wrapper, fields):
    return wrapper._ffi.new(RECORD + " *", fields)[0]


@pytest.mark.parametrize(
    "make_entry,count,expected",
    [
        (lambda w: [channel(2, 1, 1)], 1, [(1, 1, 0), (2, 1, 1), (3, 1, 0), (4, 1, 0)]),
        # Field values in declaration order; a field left out is 0.
        (lambda w: ([3, 1, 1], (1, 1, 1), [4]), 3, [(1, 1, 1), (2, 1, 0), (3, 1, 1), (4, 1, 0)]),
        (
            lambda w: [{"ChannelNumber": 4, "Value": 1}],
            1,
            [(1, 1, 0), (2, 1, 0), (3, 1, 0), (4, 1, 1)],
        ),
        (lambda w: [layer_record(w, [1, 1, 1])], 1, [(1, 1, 1), (2, 1, 0), (3, 1, 0), (4, 1, 0)]),
        (
            lambda w: w._ffi.new(RECORD + "[3]", [[2, 1, 1], [3, 1, 1]]),
            3,  # the array's own length: its third record names no output
            None,
        ),
        # In order: a later record for the same output wins.
        (
            lambda w: [channel(1, 1, 1), channel(1, 1, 0)],
            2,
            [(1, 1, 0), (2, 1, 0), (3, 1, 0), (4, 1, 0)],
        ),
        (lambda w: [], 0, [(1, 1, 0), (2, 1, 0), (3, 1, 0), (4, 1, 0)]),
    ],
)
def test_set_async_digital_outputs(initialised, open_session, sim, make_entry, count, expected):
    d = open_session("TV-0001")
    handle = d._connectionHandle[0]
    entry = make_entry(initialised)
    sim.lib.ZADSIM_ClearLog()
    if expected is None:
        # The library refuses channel number 0 and changes nothing.
        with pytest.raises(initialised.ZADError, match="record 2: output channel 0"):
            d.SetAsyncDigitalOutputs([entry])
        expected = [(1, 1, 0), (2, 1, 0), (3, 1, 0), (4, 1, 0)]
    else:
        assert d.SetAsyncDigitalOutputs(outputs=[entry]) is None
    assert sim.log() == [(SET, "TV-0001", [handle, 1, 1, count])]
    assert sim.digital_ios("TV-0001") == expected


@pytest.mark.parametrize("kind", [list, tuple])
@pytest.mark.parametrize("claimed", [0, 1, 3, 4, 1000])
def test_the_count_is_what_was_converted(initialised, open_session, sim, kind, claimed):
    """A sequence whose len disagrees with its records: the library is told
    how many records were converted, not what len claims."""

    class Claiming(kind):
        def __len__(self):
            return claimed

    d = open_session("TV-0001")
    entry = Claiming([channel(1, 1, 1), channel(4, 1, 1)])
    sim.lib.ZADSIM_ClearLog()
    d.SetAsyncDigitalOutputs([entry])
    assert [args[-1] for _, _, args in sim.log()] == [2]
    assert sim.digital_ios("TV-0001") == [(1, 1, 1), (2, 1, 0), (3, 1, 0), (4, 1, 1)]


def test_each_torva_takes_its_own_entry(initialised, lines, open_session, sim):
    d = open_session("TV-0001,CS-0001,TV-8,MX-0001")
    handle = d._connectionHandle[0]
    looked_up = []

    class Outputs(dict):
        def __getitem__(self, index):
            looked_up.append(index)
            return super().__getitem__(index)

    sim.lib.ZADSIM_ClearLog()
    d.SetAsyncDigitalOutputs(
        Outputs({0: [channel(4, 1, 0), channel(1, 1, 1)], 1: None, 2: [channel(2, 1, 1)], 3: 5})
    )
    assert looked_up == [0, 1, 2, 3]
    assert sim.log() == [(SET, "TV-0001", [handle, 1, 1, 2]), (SET, "TV-8", [handle, 1, 1, 1])]
    assert sim.digital_ios("TV-0001") == [(1, 1, 1), (2, 1, 1), (3, 1, 7), (4, 1, 0)]
    assert sim.digital_ios("TV-8") == [(1, 0, 1), (1, 1, 0)]  # no output 2 on this device


@pytest.mark.parametrize("names", ["TV-0001", "TV-0001,TV-0002", "TV-0002,MX-0001,TV-0001"])
def test_set_takes_back_what_get_returned(initialised, lines, open_session, sim, names):
    d = open_session(names)
    entries = iter(d.GetAsyncDigitalIOs())
    outputs = []
    for config in d.Configs:
        entry = next(entries) if config.DeviceType == 1 else None
        for record in entry or []:
            record["Value"] = 1 - bool(record["Value"])
        outputs.append(entry)
    d.SetAsyncDigitalOutputs(outputs)
    for name in names.split(","):
        if name in TORVA_LINES:
            flipped = [(n, direction, 1 - bool(v)) for n, direction, v in TORVA_LINES[name]]
            assert sim.digital_ios(name) == flipped
    assert d.GetAsyncDigitalIOs() == [e for e in outputs if e is not None]


@pytest.mark.parametrize(
    "outputs,error,calls",
    [
        ([[channel(2, 1, 1)]], IndexError, 1),  # no entry for the Cassel
        ({0: [channel(2, 1, 1)]}, KeyError, 1),
        (5, TypeError, 0),
    ],
)
def test_a_missing_entry(initialised, open_session, sim, outputs, error, calls):
    d = open_session("TV-0001,CS-0001")
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(error):
        d.SetAsyncDigitalOutputs(outputs)
    assert sim.calls() == [SET] * calls
    assert sim.digital_ios("TV-0001")[1] == (2, 1, calls)


@pytest.mark.parametrize(
    "make_entry",
    [
        lambda w: 3,
        lambda w: None,
        lambda w: channel(2, 1, 1),  # one record, not a list of them
        lambda w: [{"ChannelNumber": 2, "Level": 1}],
        lambda w: [channel(2, 1, -1)],
        lambda w: [channel(2, 1, 2**32)],
        lambda w: [5],
        lambda w: [[1, 2, 3, 4]],
        lambda w: "ab",
        lambda w: b"ab",
        lambda w: w._ffi.new("ZAD_CASSEL_DIGITAL_IO_CHANNEL[2]"),
        lambda w: w._ffi.new(RECORD + " *", [2, 1, 1]),
    ],
)
def test_an_entry_the_layer_refuses(initialised, more_devices, open_session, sim, make_entry):
    """Refused with the error the layer gives when it is handed the entry and its len."""
    d = open_session("TV-0001,TV-0002")
    name = d._p_serials[1]
    handle = d._connectionHandle[0]
    entry = make_entry(initialised)
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(Exception) as direct:
        initialised._ffi_dll.ZAD_TORVA_SetAsyncDigitalOutputs(handle, name, entry, len(entry))
    with pytest.raises(type(direct.value)) as raised:
        d.SetAsyncDigitalOutputs([[channel(2, 1, 1)], entry])
    assert str(raised.value) == str(direct.value)
    assert sim.calls() == [SET]
    assert sim.digital_ios("TV-0001")[1] == (2, 1, 1)
    assert sim.digital_ios("TV-0002") == [(1, 1, 0), (2, 1, 0), (3, 1, 0), (4, 1, 0)]


# Failures, and after Close


@pytest.mark.parametrize(
    "method,function,args",
    [
        ("GetAvailableDigitalIOs", AVAILABLE, ()),
        ("GetAsyncDigitalIOs", ASYNC, ()),
        ("SetAsyncDigitalOutputs", SET, ([[channel(3, 1, 1)]] * 4,)),
    ],
)
def test_a_failure_at_the_second_device(
    initialised, lines, open_session, sim, method, function, args
):
    names = "TV-0001,CS-0001,TV-0002,CS-8" if function != SET else "TV-0001,MX-0001,TV-0002,TV-8"
    d = open_session(names)
    sim.fail(function, nth=2, message=b"line driver fault")
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(initialised.ZADError, match="^line driver fault$"):
        getattr(d, method)(*args)
    assert sim.calls() == [function] * 2
    if function == SET:
        assert sim.digital_ios("TV-0001")[2] == (3, 1, 1)
        assert sim.digital_ios("TV-0002") == TORVA_LINES["TV-0002"]
    d.Close()
    gc.collect()
    assert sim.counters().liveAllocations == 0


@pytest.mark.parametrize(
    "method,args,error",
    [
        ("GetAvailableDigitalIOs", (), IndexError),
        ("GetAsyncDigitalIOs", (), IndexError),
        ("SetAsyncDigitalOutputs", ([[channel(2, 1, 1)]],), IndexError),
        # The entry is looked up before the device: its lookup fails first.
        ("SetAsyncDigitalOutputs", ({},), KeyError),
    ],
)
def test_after_close(initialised, open_session, sim, method, args, error):
    d = open_session("CS-0001,TV-0001")
    d.Close()
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(error):
        getattr(d, method)(*args)
    assert sim.calls() == []
