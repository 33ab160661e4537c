"""The band-pass and notch filters each device offers, on the simulated
devices."""

import pytest

KEYS = ["TypeId", "Order", "SamplingRate", "LowerCutoffFrequency", "UpperCutoffFrequency"]
MODEL = {"TV": "TORVA", "MX": "MERIX", "CS": "CASSEL"}
MIXED = "TV-0001,MX-0001,CS-0001"

# method, notch list, the index key its dicts carry
METHODS = [
    ("GetBandpassFilters", False, "BandpassFilterIndex"),
    ("GetNotchFilters", True, "NotchFilterIndex"),
]

# What the simulated devices are set to offer: (type, order, rate, low, high).
FILTERS = {
    "TV-0001": [(1, 8, 256, 0.1, 30.0), (0, 4, 256, 0.5, 60.0), (2, 4, 512, 1.0, 100.0)],
    "MX-0001": [(2, 2, 1200, 48.0, 52.0)],
    "CS-0001": [(1, 4, 250, 0.5, 45.0), (1, 6, 500, 0.25, 90.5)],
    "CS-0002": [],
}


def function_of(name, method):
    return f"ZAD_{MODEL[name[:2]]}_{method}"


def as_dicts(filters, index_key):
    return [dict(zip(KEYS + [index_key], (*f, i))) for i, f in enumerate(filters)]


@pytest.fixture
def offered(sim):
    sim.add_device("CS-0002", 3)
    for notch in (False, True):
        for name, filters in FILTERS.items():
            # The notch lists differ from the band-pass ones.
            sim.set_filters(name, [(t, o + notch, r, lo, hi) for t, o, r, lo, hi in filters], notch)


@pytest.mark.parametrize("names", ["TV-0001", "MX-0001", "CS-0001", "CS-0002", MIXED, "CS-0002,CS-0001,TV-0001"])
@pytest.mark.parametrize("method,notch,index_key", METHODS)
def test_filters_of_each_device(initialised, offered, open_session, sim, names, method, notch, index_key):
    devices = names.split(",")
    d = open_session(names)
    sim.lib.ZADSIM_ClearLog()
    result = getattr(d, method)()
    expected = [
        as_dicts([(t, o + notch, r, lo, hi) for t, o, r, lo, hi in FILTERS[name]], index_key) for name in devices
    ]
    assert result == expected
    for entry in result:
        assert type(entry) is list
        for i, filter_ in enumerate(entry):
            assert type(filter_) is dict
            assert list(filter_) == KEYS + [index_key]
            assert [type(value) for value in filter_.values()] == [int, int, float, float, float, int]
            assert filter_[index_key] == i
    # Count, then fill, with the first call's count, also when it is 0.
    handle = d._connectionHandle[0]
    log = sim.log()
    assert [(f, device) for f, device, _ in log] == [
        (function_of(name, method), name) for name in devices for _ in range(2)
    ]
    for (_, _, count_call), (_, _, fill_call), name in zip(log[::2], log[1::2], devices):
        assert count_call == [handle, 1, 0, 0]
        assert fill_call[:2] == [handle, 1] and fill_call[3] == len(FILTERS[name])


@pytest.mark.parametrize("method,notch,index_key", METHODS)
def test_filters_as_the_models_offer_them(initialised, open_session, method, notch, index_key):
    d = open_session(MIXED)
    result = getattr(d, method)()
    other = "NotchFilterIndex" if index_key == "BandpassFilterIndex" else "BandpassFilterIndex"
    assert [len(entry) > 0 for entry in result] == [True] * 3
    for entry in result:
        assert [f[index_key] for f in entry] == list(range(len(entry)))
        assert all(other not in f for f in entry)


@pytest.mark.parametrize("name", ["TV-0001", "MX-0001", "CS-0001"])
@pytest.mark.parametrize("method,notch,index_key", METHODS)
def test_an_index_selects_its_filter(initialised, open_session, name, method, notch, index_key):
    d = open_session(name)
    (entry,) = getattr(d, method)()
    chosen = [f for f in entry if f["SamplingRate"] == d.SamplingRate][-1]
    assert chosen[index_key] > 0
    setattr(d.Channels[1], index_key, chosen[index_key])
    d.SetConfiguration()
    d.GetConfiguration()
    assert getattr(d.Channels[1], index_key) == chosen[index_key]


def test_each_call_gives_new_lists(initialised, offered, open_session, sim):
    d = open_session(MIXED)
    first = d.GetBandpassFilters()
    second = d.GetBandpassFilters()
    assert first == second and first is not second
    assert all(a is not b for a, b in zip(first[0], second[0]))
    first[0][0]["Order"] = 99
    first[1].clear()
    assert d.GetBandpassFilters() == second


@pytest.mark.parametrize("method,notch,index_key", METHODS)
def test_no_devices_no_calls(initialised, open_session, sim, method, notch, index_key):
    d = open_session(MIXED)
    d.ConfigCount = 0
    sim.lib.ZADSIM_ClearLog()
    assert getattr(d, method)() == []
    assert sim.calls() == []


@pytest.mark.parametrize("method,notch,index_key", METHODS)
@pytest.mark.parametrize("failing", ["TV-0001", "MX-0001", "CS-0001"])
@pytest.mark.parametrize("nth", [1, 2])  # the count call, the fill call
def test_a_failed_call_ends_the_method(initialised, open_session, sim, method, notch, index_key, failing, nth):
    d = open_session(MIXED)
    function = function_of(failing, method)
    sim.fail(function, device=failing, nth=nth, message=b"filter table unreadable")
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(initialised.ZADError, match="^filter table unreadable$"):
        getattr(d, method)()
    devices = MIXED.split(",")
    before = devices[: devices.index(failing)]
    assert sim.calls() == [function_of(name, method) for name in before for _ in range(2)] + [function] * nth
    d.Close()
    assert sim.counters().liveAllocations == 0


@pytest.mark.parametrize("method,notch,index_key", METHODS)
@pytest.mark.parametrize("device_type", [0, 7])
def test_a_device_of_no_known_model_has_none_in_its_place(
    initialised, offered, open_session, sim, method, notch, index_key, device_type
):
    d = open_session(MIXED)
    d.Configs[1].DeviceType = device_type
    sim.lib.ZADSIM_ClearLog()
    result = getattr(d, method)()
    assert result[1] is None
    assert [len(result[0]), len(result[2])] == [3, 2]
    assert sim.calls() == [function_of("TV-0001", method)] * 2 + [function_of("CS-0001", method)] * 2


@pytest.mark.parametrize("method,notch,index_key", METHODS)
def test_after_close(initialised, open_session, sim, method, notch, index_key):
    d = open_session(MIXED)
    d.Close()
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(IndexError):
        getattr(d, method)()
    assert sim.calls() == []
