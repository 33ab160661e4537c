"""What each Cassel supports and how its electrodes are named: sensitivities,
input sources and electrode names, on the simulated devices."""

import pytest

# What the Cassel devices are set to report.
SENSITIVITIES = {"CS-0001": [1000.0, 2500.5, 5000.0], "CS-0002": [187500.0]}
INPUT_SOURCES = {"CS-0001": [0, 5, 8], "CS-0002": []}
NAMES = {"CS-0001": [b"Fp1\0", b"TP10", b"\0\0\0\0", b"O1\0X"], "CS-0002": [b"Cz\0\0"]}
READ_NAMES = {"CS-0001": ["Fp1", "TP10", "", "O1"], "CS-0002": ["Cz"]}

METHODS = {
    "GetSupportedSensitivities": ("ZAD_CASSEL_GetSupportedSensitivities", SENSITIVITIES),
    "GetSupportedInputSources": ("ZAD_CASSEL_GetSupportedInputSources", INPUT_SOURCES),
    "GetChannelNames": ("ZAD_CASSEL_GetChannelNames", READ_NAMES),
}


@pytest.fixture
def reported(sim):
    sim.add_device("CS-0002", 3, 8)
    for name in ("CS-0001", "CS-0002"):
        sim.set_sensitivities(name, SENSITIVITIES[name])
        sim.set_input_sources(name, INPUT_SOURCES[name])
        sim.set_channel_names(name, NAMES[name])


@pytest.mark.parametrize(
    "names",
    ["TV-0001", "MX-0001", "TV-0001,MX-0001", "CS-0001", "CS-0002", "MX-0001,CS-0001", "CS-0002,TV-0001,CS-0001"],
)
@pytest.mark.parametrize("method", METHODS)
def test_one_list_per_cassel(initialised, reported, open_session, sim, names, method):
    function, expected = METHODS[method]
    cassels = [name for name in names.split(",") if name.startswith("CS")]
    d = open_session(names)
    sim.lib.ZADSIM_ClearLog()
    result = getattr(d, method)()
    assert result == [expected[name] for name in cassels]
    element = {"GetSupportedSensitivities": float, "GetSupportedInputSources": int, "GetChannelNames": str}[method]
    assert all(type(entry) is list and all(type(x) is element for x in entry) for entry in result)
    # Count, then fill with the first call's count, also when it is 0.
    log = sim.log()
    assert [(f, device) for f, device, _ in log] == [(function, name) for name in cassels for _ in range(2)]
    handle = d._connectionHandle[0]
    for (_, _, count_call), (_, _, fill_call), name in zip(log[::2], log[1::2], cassels):
        n = len(expected[name])
        if method == "GetChannelNames":
            # The modules count on entry: 0, then what the first call wrote.
            modules = {"CS-0001": 4, "CS-0002": 1}[name]
            assert count_call == [handle, 1, 0, 0, 0]
            assert fill_call[:3] + fill_call[4:] == [handle, 1, modules, n]
        else:
            assert count_call == [handle, 1, 0, 0]
            assert fill_call[:2] + fill_call[3:] == [handle, 1, n]


def test_the_models_lists(initialised, open_session):
    d = open_session("CS-0001")
    (sensitivities,) = d.GetSupportedSensitivities()
    (sources,) = d.GetSupportedInputSources()
    (names,) = d.GetChannelNames()
    assert sensitivities and all(type(x) is float and x == int(x) for x in sensitivities)
    assert 0 in sources and 5 in sources and all(type(x) is int for x in sources)
    assert len(names) == 32 and names[13] == "Cz"


def test_names_unfilled_by_the_library_are_empty(initialised, open_session, sim):
    sim.set_channel_names("CS-0001", [b"C3\0\0", b"C4\0\0", b"Cz\0\0"], filled=1)
    d = open_session("CS-0001")
    sim.lib.ZADSIM_ClearLog()
    assert d.GetChannelNames() == [["C3", "", ""]]
    # The second call reported 1 back; the names are still three.
    assert sim.calls() == ["ZAD_CASSEL_GetChannelNames"] * 2


def test_a_name_that_is_not_utf8(initialised, open_session, sim):
    sim.set_channel_names("CS-0001", [b"Fp1\0", b"\xff\xfe\0\0"])
    d = open_session("CS-0001")
    with pytest.raises(UnicodeDecodeError):
        d.GetChannelNames()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("nth", [1, 2])  # the count call, the fill call
def test_a_failed_call_at_the_second_cassel(initialised, reported, open_session, sim, method, nth):
    function, _ = METHODS[method]
    d = open_session("CS-0001,MX-0001,CS-0002")
    sim.fail(function, device="CS-0002", nth=nth, message=b"headset out of range")
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(initialised.ZADError, match="^headset out of range$"):
        getattr(d, method)()
    assert sim.calls() == [function] * (2 + nth)
    d.Close()
    assert sim.counters().liveAllocations == 0


@pytest.mark.parametrize("method", METHODS)
def test_after_close(initialised, open_session, sim, method):
    d = open_session("CS-0001")
    d.Close()
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(IndexError):
        getattr(d, method)()
    assert sim.calls() == []
