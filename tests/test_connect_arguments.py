"""What the open hands `ZAD_Connect` (and the device lookup before it) is
taken exactly as a direct call through the layer takes it: a value the call
refuses is refused with the call's own error, before anything connects, and
one it takes opens the session."""

import pytest

# A 17-byte address: one byte more than the endpoint record holds.
TOO_LONG_ADDRESS = "127.0000.000.0001"

# (what is given, the values tried): an argument of the constructor, or a
# module constant that the open reads at each use.
CASES = [
    ("open_exclusively", [None, "1", 1.0, True, False, 2**32, -1]),
    ("server_ip", [None, 1.5, True, -1, TOO_LONG_ADDRESS, b"127.0.0.1"]),
    ("SERVER_PORT", [None, "50223", 50223.0, True, 2**16, -1]),
    ("CLIENT_PORT", [None, "50224", 50224.0, True, 2**16, -1]),
    ("CLIENT_IP", [None, 1.5, True, -1, "1" * 17, b"127.0.0.1"]),
]
TABLE = [(given, value) for given, values in CASES for value in values]


def outcome_of(run):
    """"opened", or the type and text of what `run()` raised."""
    try:
        run()
    except Exception as error:
        return type(error).__name__, str(error)
    return "opened"


def direct_open(w, zad_device, open_exclusively, server_ip):
    """The open's connect made by hand: the device list asked (by the
    module's own class) when a model is wanted, then `ZAD_Connect` called
    through the layer as the program would, and its connection handed back."""
    ffi, lib = w._ffi, w._ffi_dll
    handle, creator = ffi.new("ZAD_HANDLE *"), ffi.new("BOOL *")

    def connect():
        if zad_device == "M":
            devices = w.ConnectedDevices(server_ip)
            name = devices.find(w.C.DEVICE_TYPE_MERIX)
            server, client = devices.serverip, devices.clientip
        else:
            name = zad_device
            server, client = w._server_client(server_ip)
        service, local = (server, w.SERVER_PORT), (client, w.CLIENT_PORT)
        w._chk(lib.ZAD_Connect(service, local, [name.encode()], 1, open_exclusively, handle, creator))
        w._chk(lib.ZAD_Disconnect(handle))

    return outcome_of(connect)


def connects(sim):
    return [args for function, _, args in sim.log() if function == "ZAD_Connect"]


@pytest.mark.parametrize("zad_device", ["M", "MX-0001"])
@pytest.mark.parametrize("given, value", TABLE)
def test_the_open_takes_what_the_call_takes(initialised, sim, monkeypatch, zad_device, given, value):
    w = initialised
    arguments = {"open_exclusively": True, "server_ip": "127.0.0.1"}
    if given in arguments:
        arguments[given] = value
    else:
        monkeypatch.setattr(w, given, value)
    sim.lib.ZADSIM_ClearLog()
    expected = direct_open(w, zad_device, **arguments)
    expected_connects = connects(sim)
    assert sim.counters().openConnections == 0

    sim.lib.ZADSIM_ClearLog()
    opened = []
    got = outcome_of(lambda: opened.append(w.ZAD(zad_device, None, **arguments)))
    assert got == expected
    # The same connect, or none where the call refuses its arguments.
    assert connects(sim) == expected_connects
    if opened:
        assert sim.counters().openConnections == 1
        opened.pop().Close()
    else:
        assert w.OpenDevices == {}
    counters = sim.counters()
    assert (counters.openConnections, counters.refusedFrees) == (0, 0)
