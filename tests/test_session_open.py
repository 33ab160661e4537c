"""Opening a session on the simulated devices: which devices it takes, what
it holds afterwards, the session registry, and the failures on the way."""

import gc
import json
import os
import weakref

import pytest

from simctl import CHILD_LIMIT, child_prelude

# Members that the class body defines in this order; later members are
# inserted between them.
# The class body, in its order.
MEMBERS = [
    "NULL",
    "__init__",
    "SetConfiguration",
    "GetConfiguration",
    "GetDataInfo",
    "N_ch_calc",
    "NumberOfScans_calc",
    "IndexAfter",
    "GetData",
    "_release_waiter",
    "_getdata",
    "GetAvailableChannels",
    "GetAvailableDigitalIOs",
    "GetAsyncDigitalIOs",
    "SetAsyncDigitalOutputs",
    "GetDeviceInformation",
    "GetImpedance",
    "GetImpedanceEx",
    "GetScaling",
    "Calibrate",
    "SetScaling",
    "ResetScaling",
    "GetNetworkChannel",
    "GetFactoryScaling",
    "GetSupportedSamplingRates",
    "GetBandpassFilters",
    "GetNotchFilters",
    "GetSupportedSensitivities",
    "GetSupportedNetworkChannels",
    "GetSupportedInputSources",
    "GetChannelNames",
    "SetNetworkChannel",
    "Close",
    "__del__",
    "__str__",
]


def connect_args(sim):
    (args,) = [args for function, _, args in sim.log() if function == "ZAD_Connect"]
    return args


def test_class_shape(wrapper):
    cls = wrapper.ZAD
    assert type(cls) is type
    assert cls.__mro__ == (cls, wrapper._config_wrap, wrapper._ffi_struct_wrap, object)
    assert cls.__module__ == "qelt_zad.lib.qelt_zad_wrapper"
    # As a class statement leaves it: no __dict__ or __weakref__ of its own.
    assert list(vars(cls)) == ["__module__", *MEMBERS, "__doc__"]
    assert cls.__doc__ is None
    assert all(getattr(cls, name).__qualname__ == "ZAD." + name for name in MEMBERS)
    assert cls.GetAvailableChannels.__defaults__ == (True,)
    assert cls.IndexAfter.__defaults__ == ("",)


def test_constructor_defaults_are_fixed_with_the_class(initialised, open_session, monkeypatch):
    w = initialised
    monkeypatch.setattr(w, "SERVER_IP", "127.0.0.9")
    assert w.ZAD.__init__.__defaults__ == (None, None, True, "127.0.0.1")
    assert open_session("MX-0001")._server_ip == "127.0.0.1"


def test_null_is_a_function_of_the_class(initialised, open_session):
    w = initialised
    null = w.ZAD.NULL()
    assert w._ffi.typeof(null) == w._ffi.typeof("double*") and null == w._ffi.NULL
    with pytest.raises(TypeError):
        open_session("MX-0001").NULL()


@pytest.mark.parametrize(
    "zad_device,opened",
    [
        (None, "TV-0001"),
        ("", "TV-0001"),
        (b"", "TV-0001"),
        ([], "TV-0001"),
        (0, "TV-0001"),
        (False, "TV-0001"),
        (True, "TV-0001"),
        (2, "MX-0001"),
        (3, "CS-0001"),
        ("K", "CS-0001"),
        ("M", "MX-0001"),
        ("T", "TV-0001"),
        (["M"], "MX-0001"),
        ("X", "TV-0001"),
        (b"M", "TV-0001"),  # its first element is the int 77
    ],
)
def test_device_choice(initialised, open_session, sim, zad_device, opened):
    d = open_session(zad_device)
    assert d.Name == opened and d.Serials == [opened.encode()]
    assert sim.calls().count("ZAD_GetConnectedDevices") == 1


@pytest.mark.parametrize("zad_device", [None, 0, "X"])
def test_any_model_means_the_first_free_device_not_excluded(initialised, open_session, zad_device):
    assert open_session(zad_device, ["TV-0001"]).Name == "MX-0001"


@pytest.mark.parametrize(
    "zad_device,exclude_serials",
    [
        (7, None),
        ("M", ["MX-0001"]),
        (3, ["CS-0001"]),
        (0, ["TV-0001", "MX-0001", "CS-0001"]),
    ],
)
def test_no_device_found(initialised, sim, zad_device, exclude_serials):
    w = initialised
    with pytest.raises(AssertionError, match="^no device found$"):
        w.ZAD(zad_device, exclude_serials)
    assert "ZAD_Connect" not in sim.calls()
    assert w.OpenDevices == {}


@pytest.mark.parametrize("names", ["MX-0001", b"MX-0001"])
def test_a_name_opens_that_device_without_a_lookup(initialised, open_session, sim, names):
    d = open_session(names, ["MX-0001"])  # exclusions only concern a lookup
    assert d.Name == "MX-0001" and type(d.Name) is str
    assert d.Serials == [b"MX-0001"]
    assert "ZAD_GetConnectedDevices" not in sim.calls()


def test_two_names_in_their_order(initialised, open_session, sim):
    ffi = initialised._ffi
    d = open_session("CS-0001,TV-0001")
    assert d.Name == "CS-0001,TV-0001" and d.Serials == [b"CS-0001", b"TV-0001"]
    assert d.ConfigCount == 2 and [c.DeviceType for c in d.Configs] == [3, 1]
    assert d.DeviceType == 3
    assert connect_args(sim)[3] == 2
    assert len(d._serials) == 2 and d._p_serials[0] != d._p_serials[1]
    for name, buffer, pointer in zip(d.Serials, d._serials, d._p_serials):
        assert ffi.typeof(buffer) == ffi.typeof("char[32]")
        assert ffi.typeof(pointer) == ffi.typeof("char(*)[32]")
        assert pointer == ffi.addressof(buffer)
        assert ffi.buffer(buffer)[:] == name.ljust(32, b"\0")


def test_names_are_not_trimmed(initialised, open_session, sim):
    sim.add_device(" TV-0002", 1)
    d = open_session("CS-0001, TV-0002")
    assert d.Serials == [b"CS-0001", b" TV-0002"]
    assert [c.DeviceType for c in d.Configs] == [3, 1]


def test_a_leading_comma_leaves_no_names(initialised, sim):
    w = initialised
    d = w.ZAD.__new__(w.ZAD)
    with pytest.raises(w.ZADError):
        w.ZAD.__init__(d, ",MX-0001")
    assert d.Name == ",MX-0001" and d.Serials == []
    assert connect_args(sim)[3] == 0
    assert w.OpenDevices == {}


def test_a_list_of_names_is_no_name_list(initialised, sim):
    w = initialised
    session_class = w.ZAD
    with pytest.raises(AttributeError):
        session_class(["MX-0001", "TV-0001"])
    assert "ZAD_Connect" not in sim.calls() and w.OpenDevices == {}


def test_a_name_of_32_bytes_fills_its_buffer(initialised, open_session, sim):
    name = "N" * 32
    sim.add_device(name, 2)
    d = open_session(name)
    assert d.Serials == [name.encode()]
    assert initialised._ffi.buffer(d._serials[0])[:] == name.encode()


def test_a_name_of_33_bytes_is_refused_before_connecting(initialised, sim):
    w = initialised
    with pytest.raises(IndexError):
        w.ZAD("N" * 33)
    assert "ZAD_Connect" not in sim.calls() and w.OpenDevices == {}


# Device names whose length lies, given as bytes or as a text whose
# encode() gives them; each names a device of the default set.
LYING_NAMES = child_prelude("json", time_limit=CHILD_LIMIT) + """
form, claimed, real = sys.argv[1], int(sys.argv[2]), sys.argv[3]


class Name(bytes):
    def __len__(self):
        return claimed

    def split(self, sep):
        return [Name(piece) for piece in bytes.split(self, sep)]


class Text(str):
    def encode(self, *args):
        return Name(str.encode(self, *args))


def counters():
    cell = ffi.new("ZADSIM_COUNTERS *")
    sim.ZADSIM_GetCounters(cell)
    return [cell.openConnections, cell.liveAllocations, cell.refusedFrees]


for piece in real.split(","):
    if piece not in ("TV-0001", "MX-0001", "CS-0001"):
        sim.ZADSIM_AddDevice(piece.encode(), 2, 0, ffi.NULL, 0)
zad_device = Name(real.encode()) if form == "bytes" else Text(real)
report = {}
try:
    d = w.ZAD(zad_device)
except Exception as error:
    report["refused"] = type(error).__name__
    report["connected"] = counters()
else:
    report["buffers"] = [w._ffi.buffer(buffer)[:].hex() for buffer in d._serials]
    report["information"] = len(d.GetDeviceInformation())
    d.Close()
    del d
total = sim.ZADSIM_GetLog(ffi.NULL, 0)
log = ffi.new("ZADSIM_CALL[]", max(total, 1))
sim.ZADSIM_GetLog(log, total)
report["calls"] = sorted({ffi.string(e.function).decode() for e in log[0:total]})
report["left"] = counters()
print(json.dumps(report))
"""


def run_lying_names(run_python, *args):
    env = {"PYTHONMALLOC": "malloc", "MALLOC_PERTURB_": "165"}
    return run_python(f"import sys\nsys.argv[1:] = {list(args)!r}\n" + LYING_NAMES, env=env)


@pytest.mark.parametrize("claimed", [100000, 3])
@pytest.mark.parametrize("form", ["bytes", "text"])
@pytest.mark.parametrize("real", ["TV-0001", "TV-0001,MX-0001", "N" * 32])
def test_a_name_buffer_holds_the_name_whatever_its_length_claims(run_python, form, claimed, real):
    result = run_lying_names(run_python, form, str(claimed), real)
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout)
    assert "refused" not in report, report
    assert report["buffers"] == [name.encode().ljust(32, b"\0").hex() for name in real.split(",")]
    assert report["information"] == len(real.split(","))
    assert report["left"] == [0, 0, 0]


@pytest.mark.parametrize("claimed", [5, 100000])
@pytest.mark.parametrize("form", ["bytes", "text"])
def test_a_name_too_long_for_its_buffer_is_refused_before_connecting(run_python, form, claimed):
    result = run_lying_names(run_python, form, str(claimed), "N" * 33)
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(result.stdout)
    assert report["refused"] == "IndexError" and report["connected"] == [0, 0, 0], report
    assert "ZAD_Connect" not in report["calls"]


CLOSED_DURING_THE_OPEN = "closed while it was being opened"


def closing_on_write(w, attribute, nth):
    """A session class whose `nth` write of `attribute` closes the session
    first, as a clean-up would that runs there."""

    class Closing(w.ZAD):
        writes = 0

        def __setattr__(self, name, value):
            if name == attribute:
                Closing.writes += 1
                if Closing.writes == nth:
                    self.Close()
            super().__setattr__(name, value)

    return Closing


# Where the open's session is closed: before it connects (its handle cell
# made), once it connected (its creator flag), once it is registered (its
# name buffers) and as its last step.
@pytest.mark.parametrize(
    "attribute, nth", [("_connectionHandle", 2), ("IsCreator", 1), ("_p_serials", 2), ("N_electrodes", 1)]
)
def test_an_open_whose_session_is_closed_meanwhile(initialised, open_session, sim, attribute, nth):
    w = initialised
    with pytest.raises(RuntimeError, match=CLOSED_DURING_THE_OPEN):
        closing_on_write(w, attribute, nth)("TV-0001")
    gc.collect()
    assert w.OpenDevices == {}
    counters = sim.counters()
    assert (counters.openConnections, counters.liveAllocations, counters.refusedFrees) == (0, 0, 0)
    assert open_session("TV-0001").Name == "TV-0001"


def test_a_close_while_the_open_converts_its_flag(initialised, open_session, sim):
    w = initialised

    class Session(w.ZAD):
        def __init__(self, *args, **kwargs):
            Session.current = self
            super().__init__(*args, **kwargs)

    class Flag:
        def __index__(self):
            Session.current.Close()
            return 1

        __int__ = __index__

    with pytest.raises(RuntimeError, match=CLOSED_DURING_THE_OPEN):
        Session("T", open_exclusively=Flag())
    assert "ZAD_Connect" not in sim.calls() and w.OpenDevices == {}
    assert Session.current.Close() is None
    assert sim.counters().openConnections == 0
    assert open_session("T").Name == "TV-0001"


def test_an_open_whose_library_ended_meanwhile_calls_nothing(initialised, open_session, sim, sim_path):
    # The older session of the same name goes when the open takes its
    # entry, and a callback then ends the library, which nothing holds.
    w = initialised
    older = w.ZAD("TV-0001", None, False)
    ended = weakref.ref(older, lambda ref: w.Uninitialize())
    del older
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(RuntimeError) as refused:
        w.ZAD("TV-0001")
    assert ended() is None and not sim.lib.ZADSIM_IsInitialized()
    assert str(refused.value) == w._load_error
    assert "ZAD_Connect" not in sim.calls()
    assert sim.counters().callsOutsideInitialized == 0
    assert w.Initialize(zad_dll=sim_path) is True
    assert open_session("TV-0001").Name == "TV-0001"


@pytest.mark.parametrize("server_ip", ["127.0.0.1", b"127.0.0.1"])
def test_attributes_of_an_open_session(initialised, open_session, server_ip):
    ffi = initialised._ffi
    d = open_session("M", None, True, server_ip)
    assert d.Name == "MX-0001" and d.Serials == [b"MX-0001"]
    assert d.ConfigCount == 1 and len(d.Configs) == 1
    assert d._acquisitionError is None
    assert d._server_ip == server_ip and type(d._server_ip) is type(server_ip)
    assert d.IsCreator == 1 and type(d.IsCreator) is int
    assert ffi.typeof(d._connectionHandle) == ffi.typeof("ZAD_HANDLE *")
    assert d._connectionHandle[0] != 0
    assert ffi.typeof(d._configuration) == ffi.typeof("ZAD_CONFIGURATION_BASE **")
    assert ffi.typeof(d._configurationcount) == ffi.typeof("size_t *")
    assert d._configurationcount[0] == 1
    assert d.N_electrodes == 64
    for later in ("N_ch", "do", "done", "thread"):
        assert not hasattr(d, later)


def test_attributes_in_the_order_the_constructor_writes_them(initialised, open_session):
    w = initialised
    d = open_session("MX-0001")
    plain = [name for name, value in vars(d).items() if not isinstance(value, w._ffi_struct_member)]
    assert plain == [
        "ConfigCount",
        "_connectionHandle",
        "_configuration",
        "_acquisitionError",
        "Name",
        "Serials",
        "_server_ip",
        "IsCreator",
        "_serials",
        "_p_serials",
        "_configurationcount",
        "Configs",
        "DeviceType",
        "_ffi_struct",
        "N_electrodes",
    ]


@pytest.mark.parametrize(
    "names,electrodes",
    [
        ("TV-0001", 16),
        ("MX-0001", 64),
        ("CS-0001", 32),
        ("TV-0001,MX-0001,CS-0001", 112),
        ("TV-8", 16),  # every Torva channel counts as available
        ("MX-8", 8),
        ("CS-8", 8),
    ],
)
def test_electrodes(initialised, more_devices, open_session, names, electrodes):
    assert open_session(names).N_electrodes == electrodes


@pytest.mark.parametrize("open_exclusively,flag", [(True, 1), (False, 0)])
def test_connect_arguments(initialised, open_session, sim, monkeypatch, open_exclusively, flag):
    # The ports are read at the call.
    monkeypatch.setattr(initialised, "CLIENT_PORT", 50300)
    open_session("CS-0001,TV-0001", None, open_exclusively)
    assert connect_args(sim) == [50223, 50300, 1, 2, flag, 1, 1]


def test_registry(initialised, open_session):
    single = open_session("MX-0001")
    pair = open_session("CS-0001,TV-0001")
    assert list(initialised.OpenDevices) == ["MX-0001", "CS-0001,TV-0001"]
    assert initialised.OpenDevices["MX-0001"] is single
    assert initialised.OpenDevices["CS-0001,TV-0001"] is pair


def test_a_second_session_of_the_same_name_takes_the_entry(initialised, open_session, sim):
    first = open_session("MX-0001", None, False)
    second = open_session("MX-0001", None, False)
    assert list(initialised.OpenDevices) == ["MX-0001"]
    assert initialised.OpenDevices["MX-0001"] is second
    assert (first.IsCreator, second.IsCreator) == (1, 0)
    # The first one stays connected.
    handle = first._connectionHandle[0]
    assert handle not in (0, second._connectionHandle[0])
    sim.lib.ZADSIM_ClearLog()
    first.GetAvailableChannels(False)
    assert sim.log() == [("ZAD_MERIX_GetAvailableChannels", "MX-0001", [handle, 1, 1])]


def test_a_refused_second_session_has_dropped_the_first_ones_entry(initialised, open_session, sim):
    w = initialised
    first = open_session("MX-0001")
    with pytest.raises(w.ZADError, match="in use"):
        w.ZAD("MX-0001")
    assert w.OpenDevices == {}
    sim.lib.ZADSIM_ClearLog()
    first.Close()
    assert sim.calls() == ["ZAD_Disconnect", "ZAD_FreeConfigurationList"]


def test_an_entry_holding_the_last_reference_is_closed_before_the_next_connect(
    initialised, open_session, sim
):
    open_session("MX-0001")  # kept by the registry alone
    sim.lib.ZADSIM_ClearLog()
    second = open_session("MX-0001")
    assert sim.calls()[:3] == ["ZAD_Disconnect", "ZAD_FreeConfigurationList", "ZAD_Connect"]
    assert second.IsCreator == 1
    assert initialised.OpenDevices["MX-0001"] is second


@pytest.mark.parametrize("state", ["never initialised", "uninitialised"])
def test_not_initialised(request, sim, state):
    if state == "never initialised":
        w = request.getfixturevalue("fresh")
    else:
        w = request.getfixturevalue("initialised")
        w.Uninitialize()
    sim.lib.ZADSIM_ClearLog()
    d = w.ZAD.__new__(w.ZAD)
    with pytest.raises(RuntimeError) as refused:
        w.ZAD.__init__(d, "MX-0001")
    assert str(refused.value) == w._load_error
    assert vars(d) == {}
    assert sim.calls() == []


def test_connect_failure_registers_nothing(initialised, sim):
    w = initialised
    sim.fail("ZAD_Connect", message=b"service busy")
    with pytest.raises(w.ZADError, match="service busy"):
        w.ZAD("MX-0001")
    assert w.OpenDevices == {}
    assert "ZAD_GetConfiguration" not in sim.calls()


def test_a_failed_configuration_read_leaves_the_session_registered(initialised, sim):
    w = initialised
    sim.fail("ZAD_GetConfiguration", message=b"no answer")
    with pytest.raises(w.ZADError, match="no answer"):
        w.ZAD("MX-0001")
    d = w.OpenDevices["MX-0001"]
    handle = d._connectionHandle[0]
    assert handle != 0 and d.ConfigCount == 0 and not hasattr(d, "Configs")
    # Closing it still disconnects; no list was made, so none is handed back.
    sim.lib.ZADSIM_ClearLog()
    d.Close()
    assert [(function, args) for function, _, args in sim.log()] == [("ZAD_Disconnect", [handle])]
    counters = sim.counters()
    assert counters.openConnections == 0 and counters.refusedFrees == 0


@pytest.mark.parametrize("zad_device,routes", [("M", 1), ("RM-1", 1)])
def test_a_remote_service_is_asked_for_the_route_once(initialised, open_session, sim, monkeypatch, zad_device, routes):
    # A service at an address that is no loopback: the client address comes
    # from the route to it, asked once, by the device lookup when there is
    # one and otherwise for the connection itself.
    from fakes import FakeSocket

    assert sim.lib.ZADSIM_AddService(b"10.1.2.3", 50223) == 0
    assert sim.lib.ZADSIM_AddDevice(b"RM-1", 2, 8, b"10.1.2.3", 50223) == 0
    fake = FakeSocket(local="10.9.8.7")
    monkeypatch.setattr(initialised, "socket", fake)
    d = open_session(zad_device, server_ip="10.1.2.3")
    assert d.Serials == [b"RM-1"] and d._server_ip == "10.1.2.3"
    assert fake.connected == [("10.1.2.3", 1)] * routes
