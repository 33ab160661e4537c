"""Arbitrary arguments at the session's public entries, drawn by Hypothesis.

Whatever a caller passes, a method either does its work or raises one of the
exceptions its contract names; it never crashes, never leaves a worker
behind, and never writes to a device it was not asked to write to. The
devices' own state is read back through the simulator's control API, and the
calls the library received through its log.
"""

import gc
import math
import threading

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

settings.register_profile(
    "public-entries",
    max_examples=60,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)
PROFILE = settings.get_profile("public-entries")

# A second device service, on a loopback address of its own.
REMOTE_IP = "127.0.0.5"
SERVICE_PORT = 50223
KNOWN = ["TV-0001", "MX-0001", "CS-0001", "TV-0002", "CS-0002", "MX-R1"]
SETTERS = ("Set", "Reset", "Calibrate")


def logged(sim):
    """The logged API calls, in order, as (function, device, result)."""
    total = sim.lib.ZADSIM_GetLog(sim.ffi.NULL, 0)
    log = sim.ffi.new("ZADSIM_CALL[]", max(total, 1))
    sim.lib.ZADSIM_GetLog(log, total)
    return [(sim.ffi.string(e.function).decode(), sim.ffi.string(e.device).decode(), e.result) for e in log[0:total]]


def writes(sim):
    """The logged calls that change something on a device."""
    return [call for call in logged(sim) if any(word in call[0] for word in SETTERS)]


def attempted_writes(sim, call, errors):
    """Runs `call` from a cleared log, noting a refusal of the `errors`
    classes for the statistics; returns the writes it made to devices."""
    sim.lib.ZADSIM_ClearLog()
    try:
        call()
    except errors as error:
        event(type(error).__name__)
    return writes(sim)


def state(sim, device):
    """What can be read of `device` without a session: its lines and scaling."""
    lines = sim.digital_ios(device) if not device.startswith("MX") else None
    offset, factor = sim.scaling(device)
    return lines, [v if not math.isnan(v) else "nan" for v in offset + factor]


@pytest.fixture
def devices(sim):
    """The default devices, a second Torva and Cassel, and a Merix on a second service."""
    sim.add_device("TV-0002", 1)
    sim.add_device("CS-0002", 3)
    assert sim.lib.ZADSIM_AddService(REMOTE_IP.encode(), SERVICE_PORT) == 0
    assert sim.lib.ZADSIM_AddDevice(b"MX-R1", 2, 0, REMOTE_IP.encode(), SERVICE_PORT) == 0
    return KNOWN


@pytest.fixture
def fast(initialised, sim, monkeypatch):
    """Acquisition as fast as the library can deliver, and a short time-out."""
    sim.lib.ZADSIM_SetPacing(0)
    monkeypatch.setattr(initialised, "AcquisitionTimeout", 0.5)


# Opening a session

names = st.lists(st.sampled_from(KNOWN + ["XX-9", " TV-0001", "", "A" * 32, "A" * 33]), min_size=1, max_size=3).map(
    ",".join
)
zad_devices = st.one_of(
    st.none(),
    st.integers(-2, 8),
    st.booleans(),
    st.sampled_from(["", b"", [], (), "K", "M", "T", "X", b"K", ["M"], ("T",), [1], "é"]),
    names,
    names.map(str.encode),
    st.lists(st.sampled_from(KNOWN), min_size=2, max_size=3),
    st.text(max_size=40),
    st.binary(max_size=40),
    st.floats(allow_nan=True),
)
exclusions = st.one_of(
    st.none(),
    st.lists(st.sampled_from(KNOWN)),
    st.frozensets(st.sampled_from(KNOWN)),
    st.text(max_size=20),
    st.sampled_from(["TV-0001,MX-0001,CS-0001", 0, b"TV-0001"]),
)
# Address literals only: a name would be resolved.
server_ips = st.one_of(
    st.sampled_from(["127.0.0.1", b"127.0.0.1", REMOTE_IP, REMOTE_IP.encode(), "127.0.0.9", "::1", "0.0.0.0"]),
    st.sampled_from(["127.000.000.0001", "127.0.0.1\udc80", None, 127, b"", ""]),
    st.tuples(st.integers(0, 255), st.integers(0, 255), st.integers(0, 255)).map(lambda t: "127.%d.%d.%d" % t),
)
OPEN_ERRORS = (AssertionError, TypeError, AttributeError, ValueError, IndexError, OverflowError, UnicodeDecodeError)


@PROFILE
@given(zad_device=zad_devices, exclude_serials=exclusions, server_ip=server_ips, exclusively=st.booleans())
def test_open_with_any_arguments(initialised, sim, devices, zad_device, exclude_serials, server_ip, exclusively):
    before = {device: state(sim, device) for device in devices}
    sim.lib.ZADSIM_ClearLog()
    session = None
    try:
        session = initialised.ZAD(zad_device, exclude_serials, exclusively, server_ip)
    except (initialised.ZADError, *OPEN_ERRORS) as error:
        event(type(error).__name__)
    if session is not None:
        event("opened")
        assert session.Serials and all(name.decode() in devices for name in session.Serials)
        assert initialised.OpenDevices[session.Name] is session
        session.Close()
    del session
    gc.collect()
    assert not initialised.OpenDevices
    assert writes(sim) == []
    assert {device: state(sim, device) for device in devices} == before
    counters = sim.counters()
    assert (counters.openSessions, counters.openConnections, counters.liveAllocations) == (0, 0, 0)


# Picking a value out of a scan


@pytest.fixture
def mixed(open_session):
    return open_session("TV-0001,MX-0001,CS-0001")


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


selectors = st.one_of(
    st.text(max_size=20),
    st.integers(-5, 300),
    st.binary(max_size=8),
    st.floats(),
    st.none(),
    st.builds(Unprintable),
    st.sampled_from(["Counter", "Trigger", "DI", "DigitalIOs", "AccelerationData", "Data", "4TV", "1CS-0001", "0"]),
    st.tuples(st.integers(1, 70), st.sampled_from(["TV-0001", "MX", "CS-0001", "C"])).map(lambda t: "%d%s" % t),
)


@PROFILE
@given(chname=selectors)
def test_index_after_any_selector(sim, mixed, chname):
    d = mixed
    total = d.IndexAfter()
    sim.lib.ZADSIM_ClearLog()
    try:
        position = d.IndexAfter(chname)
    except TypeError:
        # Only an object without a text form ends up in the substring test itself.
        assert isinstance(chname, Unprintable)
    else:
        assert type(position) is int and 0 <= position <= total
    assert writes(sim) == []


# Acquiring


class Refused(Exception):
    pass


def blocks(count):
    """A `more` that asks for `count` more blocks, then stops."""
    seen = []

    def more(buffer):
        seen.append(buffer.shape)
        return len(seen) < count

    return more


def refusing(buffer):
    raise Refused


mores = st.one_of(
    st.none(),
    st.integers(0, 4).map(blocks),
    st.just(refusing),
    st.sampled_from([0, [], 1, "yes", lambda: True, lambda buffer: None]),
)
scan_counts = st.one_of(
    st.integers(-3, 3000), st.booleans(), st.sampled_from([2.0, 0.5, "8", None, 2**70, -(2**70)])
)


@pytest.fixture
def torva(open_session):
    return open_session("TV-0001")


ACQUIRE_ERRORS = (AssertionError, TypeError, ValueError, IndexError, OverflowError, Refused)


@PROFILE
@given(scanCount=scan_counts, more=mores)
def test_get_data_with_any_arguments(sim, fast, torva, bounded, scanCount, more):
    d = torva
    threads = threading.active_count()
    sim.lib.ZADSIM_ClearLog()
    try:
        data = bounded(lambda: d.GetData(scanCount, more))
    except ACQUIRE_ERRORS as error:
        event(type(error).__name__)
    else:
        event("acquired")
        assert data.shape == (scanCount, d.N_ch) and data.dtype.name == "float32"
    assert (getattr(d, "do", None), getattr(d, "done", None), getattr(d, "thread", None)) == (None, None, None)
    assert threading.active_count() == threads
    assert writes(sim) == []
    # The session is still good for the next acquisition.
    assert bounded(lambda: d.GetData(2)).shape == (2, d.N_ch)


# Setters: each device takes its own entry, and no other device is touched.

SETTER_SESSION = "TV-0001,CS-0001,TV-0002,MX-0001,CS-0002"
OUTSIDE = ["TV-0003", "CS-0003", "MX-0002"]
SETTER_ERRORS = (TypeError, ValueError, OverflowError, IndexError, KeyError, AttributeError)


@pytest.fixture
def setter_devices(sim):
    sim.add_device("TV-0002", 1)
    sim.add_device("CS-0002", 3)
    for name, model in zip(OUTSIDE, (1, 3, 2)):
        sim.add_device(name, model)
    return SETTER_SESSION.split(",")


@pytest.fixture
def setter_session(setter_devices, open_session):
    return open_session(SETTER_SESSION)


def by_position(entries, kind):
    """The argument shapes a per-device setter takes: a list, a tuple or a dict by position."""
    return st.one_of(
        st.lists(entries, max_size=6),
        st.lists(entries, max_size=6).map(tuple),
        st.dictionaries(st.integers(-1, 6), entries, max_size=6),
        kind,
    )


def mostly_sound(sound, entries):
    """One sound entry per device of the setter session, one of them maybe replaced
    by an arbitrary entry: so that writes happen, and stop part way."""
    size = len(SETTER_SESSION.split(","))

    def spoil(drawn):
        arguments, position, entry = drawn
        if position < size:
            arguments[position] = entry
        return arguments

    return st.tuples(st.tuples(*[sound(i) for i in range(size)]).map(list), st.integers(0, 2 * size), entries).map(
        spoil
    )


def entry_of(arguments, position):
    try:
        return arguments[position]
    except Exception:
        return arguments


field_values = st.integers(-2, 6) | st.sampled_from([2**32 - 1, 2**32, -(2**31) - 1, 2**64])
output_records = st.one_of(
    st.fixed_dictionaries(
        {}, optional={"ChannelNumber": field_values, "Direction": field_values, "Value": field_values}
    ),
    st.tuples(field_values, field_values, field_values),
    st.tuples(field_values),
    st.fixed_dictionaries({"Channel": field_values}),
    st.sampled_from([None, "1", 1.5]),
)
output_entries = st.one_of(
    st.lists(output_records, max_size=5), st.lists(output_records, max_size=3).map(tuple), st.none(), st.integers()
)


sound_outputs = st.lists(
    st.fixed_dictionaries({"ChannelNumber": st.integers(1, 4), "Value": st.integers(0, 1)}), max_size=4
)


@PROFILE
@given(
    outputs=by_position(output_entries, st.sampled_from([None, 0, "", [[]]]))
    | mostly_sound(lambda i: sound_outputs, output_entries)
)
def test_set_async_digital_outputs_with_any_argument(initialised, sim, setter_devices, setter_session, outputs):
    d = setter_session
    everyone = setter_devices + OUTSIDE
    lines = [(n, 1, 0) for n in (1, 2, 3, 4)]
    for device in everyone:
        if device.startswith("TV"):
            sim.set_digital_ios(device, lines)
    before = {device: state(sim, device) for device in everyone}
    calls = attempted_writes(
        sim, lambda: d.SetAsyncDigitalOutputs(outputs), (initialised.ZADError, *SETTER_ERRORS)
    )
    torvas = [device for device in setter_devices if device.startswith("TV")]
    assert [device for _, device, _ in calls] == torvas[: len(calls)]
    assert all(function == "ZAD_TORVA_SetAsyncDigitalOutputs" for function, _, _ in calls)
    done = {device for _, device, result in calls if result == 0}
    event("devices written: %d" % len(done))
    for device in everyone:
        if device not in done:
            assert state(sim, device) == before[device], device
            continue
        entry = entry_of(outputs, setter_devices.index(device))
        named = {}
        for record in entry:
            fields = list(record.values()) if isinstance(record, dict) else list(record)
            channel = record.get("ChannelNumber", 0) if isinstance(record, dict) else fields[0]
            named[channel] = record.get("Value", 0) if isinstance(record, dict) else (fields + [0, 0])[2]
        for channel, direction, value in sim.digital_ios(device):
            assert value == (bool(named[channel]) if channel in named else 0), (device, channel)


network_channels = st.integers(8, 28) | st.sampled_from([-1, 0, 2**32 - 1, 2**32, 2**64, 11.0, "12", None, True])


@PROFILE
@given(
    networkchannels=by_position(network_channels, network_channels)
    | mostly_sound(lambda i: st.integers(11, 26), network_channels)
)
def test_set_network_channel_with_any_argument(initialised, sim, setter_devices, setter_session, networkchannels):
    d = setter_session
    cassels = [i for i, device in enumerate(setter_devices) if device.startswith("CS")]
    for i in cassels:
        sim.set_network_channel(setter_devices[i], 11)
        d.Configs[i].NetworkChannel = 11
    calls = attempted_writes(
        sim, lambda: d.SetNetworkChannel(networkchannels), (initialised.ZADError, TypeError, OverflowError)
    )
    assert [device for _, device, _ in calls] == [setter_devices[i] for i in cassels][: len(calls)]
    assert all(function == "ZAD_CASSEL_SetNetworkChannel" for function, _, _ in calls)
    done = {device for _, device, result in calls if result == 0}
    event("devices written: %d" % len(done))
    in_use = d.GetNetworkChannel()
    for i, channel in zip(cassels, in_use):
        expected = entry_of(networkchannels, i) if setter_devices[i] in done else 11
        assert channel == expected and d.Configs[i].NetworkChannel == expected


SLOTS = {"TV": 16, "MX": 256, "CS": 64}
floats = st.floats(width=32) | st.sampled_from([1e300, -1e300, "1", None])


def arrays(size):
    return st.one_of(st.lists(floats, max_size=4), st.lists(st.floats(width=32), min_size=size, max_size=size + 1))


scaling_dicts = st.sampled_from(["TV", "MX", "CS"]).flatmap(
    lambda kind: st.fixed_dictionaries(
        {},
        optional={
            "Offset": arrays(SLOTS[kind]),
            "Factor": arrays(SLOTS[kind]),
            "ScalingFactor": arrays(SLOTS[kind]),
            "Gain": st.lists(floats, max_size=2),
        },
    )
)


class Entry:
    """Names a kind of entry; the record itself is read in the test, from the session."""

    def __init__(self, position):
        self.position = position

    def __repr__(self):
        return f"Entry({self.position})"


scaling_entries = st.one_of(
    scaling_dicts, st.integers(0, 4).map(Entry), st.sampled_from([None, 0, [], "Offset", (1.0, 2.0)])
)


def sound_scaling(position):
    slots = SLOTS[SETTER_SESSION.split(",")[position][:2]]
    values = st.lists(st.floats(width=32), max_size=slots)
    return st.just(Entry(position)) | st.fixed_dictionaries({}, optional={"Offset": values, "Factor": values})


@PROFILE
@given(
    scaling=by_position(scaling_entries, st.sampled_from([None, 0, {}])) | mostly_sound(sound_scaling, scaling_entries)
)
def test_set_scaling_with_any_argument(initialised, sim, setter_devices, setter_session, scaling):
    d = setter_session
    everyone = setter_devices + OUTSIDE
    for i, device in enumerate(everyone):
        slots = SLOTS[device[:2]]
        sim.set_scaling(device, [i + k / 4 for k in range(slots)], [1 + i + k / 8 for k in range(slots)])
    # Wrappers read from the session stand for the entries that name a position.
    read = d.GetScaling()

    def resolve(value):
        return read[value.position] if isinstance(value, Entry) else value

    if isinstance(scaling, dict):
        scaling = {key: resolve(value) for key, value in scaling.items()}
    elif isinstance(scaling, (list, tuple)):
        scaling = type(scaling)(resolve(value) for value in scaling)
    before = {device: state(sim, device) for device in everyone}
    calls = attempted_writes(sim, lambda: d.SetScaling(scaling), (initialised.ZADError, *SETTER_ERRORS))
    assert [device for _, device, _ in calls] == setter_devices[: len(calls)]
    assert all(function.endswith("_SetScaling") for function, _, _ in calls)
    done = {device for _, device, result in calls if result == 0}
    event("devices written: %d" % len(done))
    ffi = initialised._ffi
    for i, device in enumerate(everyone):
        if device not in done:
            assert state(sim, device) == before[device], device
            continue
        entry = entry_of(scaling, i)
        if isinstance(entry, dict):
            slots = SLOTS[device[:2]]
            offset = list(ffi.new("float[%d]" % slots, entry.get("Offset", [])))
            factor = list(ffi.new("float[%d]" % slots, entry.get("Factor", entry.get("ScalingFactor", []))))
        else:
            offset, factor = list(entry.Offset), list(entry.Factor)
        assert state(sim, device)[1] == [v if not math.isnan(v) else "nan" for v in offset + factor], device
