"""Each device's information text, as the simulated devices were set to
report it."""

import pytest

MIXED = "TV-0001,MX-0001,CS-0001"
FUNCTION = {
    "TV-0001": "ZAD_TORVA_GetDeviceInformation",
    "MX-0001": "ZAD_MERIX_GetDeviceInformation",
    "CS-0001": "ZAD_CASSEL_GetDeviceInformation",
}
SIZE = {"TV-0001": 256, "MX-0001": 65536, "CS-0001": 1024}
TEXTS = {
    "TV-0001": b"Torva TV-0001\nHardware 3.0\n",
    "MX-0001": "Merix MX-0001: 64 Kanäle, ±400 mV".encode(),
    "CS-0001": b"Cassel CS-0001, network channel 17",
}


@pytest.fixture
def texts(sim):
    for device, text in TEXTS.items():
        sim.set_information(device, text)


@pytest.mark.parametrize("names", ["TV-0001", "MX-0001", "CS-0001", MIXED, "CS-0001,TV-0001"])
def test_one_text_per_device(initialised, open_session, sim, texts, names):
    devices = names.split(",")
    d = open_session(names)
    handle = d._connectionHandle[0]
    sim.lib.ZADSIM_ClearLog()
    info = d.GetDeviceInformation()
    assert type(info) is list and all(type(text) is str for text in info)
    assert info == [TEXTS[device].decode() for device in devices]
    assert sim.log() == [(FUNCTION[device], device, [handle, 1, 1]) for device in devices]


@pytest.mark.parametrize("extra", [0, 7])
def test_a_text_that_fills_the_models_buffer(initialised, open_session, sim, extra):
    # Written without a NUL: the whole buffer is the text, and the library
    # cuts a longer one to the buffer it was handed.
    for device, size in SIZE.items():
        sim.set_information(device, bytes(ord("a") + i % 26 for i in range(size + extra)))
    info = open_session(MIXED).GetDeviceInformation()
    assert [len(text) for text in info] == [256, 65536, 1024]
    assert info[1][:30] == "abcdefghijklmnopqrstuvwxyzabcd"


@pytest.mark.parametrize(
    "written,text",
    [
        (b"", ""),
        (b"abc\0def", "abc"),
        ("Fp1–Cz: 5 kΩ".encode(), "Fp1–Cz: 5 kΩ"),
    ],
)
@pytest.mark.parametrize("device", ["TV-0001", "MX-0001", "CS-0001"])
def test_text_content(initialised, open_session, sim, device, written, text):
    sim.set_information(device, written)
    assert open_session(device).GetDeviceInformation() == [text]


def test_a_text_that_is_not_utf8(initialised, open_session, sim):
    sim.set_information("MX-0001", b"Merix \xff\xfe")
    d = open_session("TV-0001,MX-0001")
    with pytest.raises(UnicodeDecodeError):
        d.GetDeviceInformation()


def test_each_call_asks_again(initialised, open_session, sim, texts):
    d = open_session("CS-0001")
    first = d.GetDeviceInformation()
    sim.set_information("CS-0001", b"changed")
    second = d.GetDeviceInformation()
    assert first == [TEXTS["CS-0001"].decode()] and second == ["changed"]
    assert d.GetDeviceInformation() is not d.GetDeviceInformation()


@pytest.mark.parametrize("device_type", [0, 7])
@pytest.mark.parametrize("position", [0, 1, 2])
def test_a_device_of_no_known_model_gets_none(
    initialised, open_session, sim, texts, device_type, position
):
    d = open_session(MIXED)
    devices = MIXED.split(",")
    d.Configs[position].DeviceType = device_type
    sim.lib.ZADSIM_ClearLog()
    expected = [TEXTS[device].decode() for device in devices]
    expected[position] = None
    assert d.GetDeviceInformation() == expected
    del devices[position]
    assert [(function, device) for function, device, _ in sim.log()] == [
        (FUNCTION[device], device) for device in devices
    ]


@pytest.mark.parametrize("position", [0, 1, 2])
def test_a_failure_ends_the_call(initialised, open_session, sim, position):
    devices = MIXED.split(",")
    d = open_session(MIXED)
    sim.fail(FUNCTION[devices[position]], message=b"device information unavailable")
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(initialised.ZADError, match="^device information unavailable$"):
        d.GetDeviceInformation()
    assert sim.calls() == [FUNCTION[device] for device in devices[: position + 1]]
    d.Close()
    assert sim.counters().liveAllocations == 0


def test_no_devices_no_calls(initialised, open_session, sim):
    d = open_session(MIXED)
    d.ConfigCount = 0
    sim.lib.ZADSIM_ClearLog()
    assert d.GetDeviceInformation() == []
    assert sim.calls() == []
    d.ConfigCount = 3


def test_after_close(initialised, open_session, sim):
    d = open_session(MIXED)
    d.Close()
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(IndexError):
        d.GetDeviceInformation()
    assert sim.calls() == []


def test_takes_no_argument(initialised, open_session):
    d = open_session("TV-0001")
    with pytest.raises(TypeError):
        d.GetDeviceInformation(1)
