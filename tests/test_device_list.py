"""Service endpoints and the connected-device list on the simulated library."""

import copy
import gc
import json
import pickle
import socket
import sys
import threading
import time

import pytest
import simctl
from fakes import FakeSocket
from simctl import WAIT_LIMIT


@pytest.mark.parametrize(
    "value,expected",
    [("127.0.0.1", b"127.0.0.1"), ("grüße", "grüße".encode()), ("", b"")],
)
def test_encoded_text(initialised, value, expected):
    assert initialised._encoded(value) == expected


@pytest.mark.parametrize("value", [b"127.0.0.1", None, 5, "\udc80"])
def test_encoded_leaves_the_rest_alone(initialised, value):
    assert initialised._encoded(value) is value


@pytest.mark.parametrize("address", ["127.0.0.1", "127.9.8.7", b"127.0.0.1"])
def test_loopback_takes_the_client_address(initialised, monkeypatch, address):
    fake = FakeSocket()
    monkeypatch.setattr(initialised, "socket", fake)
    monkeypatch.setattr(initialised, "CLIENT_IP", "127.0.0.2")
    service, client = initialised._server_client(address)
    assert service == initialised._encoded(address) and client == b"127.0.0.2"
    assert fake.made == []


def test_a_host_name_asks_the_route(initialised, monkeypatch):
    fake = FakeSocket(local="10.9.8.7")
    monkeypatch.setattr(initialised, "socket", fake)
    assert initialised._server_client("localhost") == (b"localhost", b"10.9.8.7")
    assert fake.made == [(socket.AF_INET, socket.SOCK_DGRAM)]
    assert fake.connected == [("localhost", 1)] and fake.closed == 1


@pytest.mark.parametrize(
    "failure", [socket.gaierror(-2, "Name or service not known"), OSError(101, "unreachable"), KeyboardInterrupt()]
)
def test_this_ip_falls_back_to_loopback_and_closes(initialised, monkeypatch, failure):
    fake = FakeSocket(fails=failure)
    monkeypatch.setattr(initialised, "socket", fake)
    assert initialised._this_ip("no-such-host.invalid") == "127.0.0.1"
    assert fake.closed == 1


def test_this_ip_on_loopback(initialised):
    assert initialised._this_ip("127.0.0.1") == "127.0.0.1"


def test_class_shape(initialised):
    cls = initialised.ConnectedDevices
    assert cls.__bases__ == (list,) and type(cls) is type
    assert list(vars(cls)) == ["__module__", "__init__", "__del__", "find", "__dict__", "__weakref__", "__doc__"]
    assert cls.__init__.__defaults__ == ("127.0.0.1",)
    assert cls.find.__defaults__ == (None,)


def test_lists_the_simulated_devices(initialised, sim):
    devices = initialised.ConnectedDevices()
    assert devices == [("TV-0001", 1, False), ("MX-0001", 2, False), ("CS-0001", 3, False)]
    assert all(type(in_use) is bool for *_, in_use in devices)
    assert devices.serverip == b"127.0.0.1" and devices.clientip == b"127.0.0.1"
    assert sim.calls() == ["ZAD_Initialize", "ZAD_GetConnectedDevices"]
    del devices
    gc.collect()
    assert sim.calls()[-1] == "ZAD_FreeConnectedDevicesList"
    assert sim.counters().liveAllocations == 0


def test_devices_in_use(initialised, sim):
    opened = simctl.ConfigurationEntries(initialised, exclusive=True)
    opened("MX-0001")
    try:
        devices = initialised.ConnectedDevices()
        assert ("MX-0001", 2, True) in devices
        assert devices.find(2) is None
        assert devices.find(0) == "TV-0001"
    finally:
        opened.close()


@pytest.mark.parametrize(
    "items,args,expected",
    [
        ([], (0,), None),
        ([("Z", 0, False), ("C", 3, False)], (0,), "C"),
        ([("Z", 0, False)], (0,), None),
        ([("C", 3, False), ("M", 2, False)], (2,), "M"),
        ([("M1", 2, True), ("M2", 2, False)], (2,), "M2"),
        ([("M1", 2, False), ("M2", 2, False)], (2, ["M1"]), "M2"),
        ([("M1", 2, False), ("M2", 2, False)], (2, "xxM1M2"), None),
        ([("M1", 2, False)], ("2",), None),
        ([("M1", 2, False)], (2, None), "M1"),
    ],
)
def test_find(initialised, sim, items, args, expected):
    devices = initialised.ConnectedDevices()
    devices[:] = items
    assert devices.find(*args) == expected


def test_find_needs_three_values(initialised, sim):
    devices = initialised.ConnectedDevices()
    devices[:] = [("M", 2)]
    with pytest.raises(ValueError, match="not enough values to unpack"):
        devices.find(2)


def test_not_initialised(fresh, sim):
    with pytest.raises(RuntimeError, match="not initialized"):
        fresh.ConnectedDevices()


def test_library_failure(initialised, sim):
    message = b"no service there"
    assert sim.lib.ZADSIM_FailCall(b"ZAD_GetConnectedDevices", b"", 1, 1, 20, message, len(message)) == 0
    holder = []

    class Keeping(initialised.ConnectedDevices):
        def __init__(self):
            holder.append(self)
            super().__init__()

    with pytest.raises(initialised.ZADError, match="no service there"):
        Keeping()
    devices = holder.pop()
    assert list(devices) == [] and devices._cdc[0] == 0
    del devices
    gc.collect()
    assert sim.counters().refusedFrees == 0


def test_device_name_that_is_not_utf8(initialised, sim):
    sim.lib.ZADSIM_ClearDevices()
    assert sim.lib.ZADSIM_AddDevice(b"\xff\xfe", 2, 0, sim.ffi.NULL, 0) == 0
    with pytest.raises(UnicodeDecodeError):
        initialised.ConnectedDevices()
    gc.collect()
    assert sim.counters().liveAllocations == 0


def test_finaliser_called_twice_frees_once(initialised, sim):
    devices = initialised.ConnectedDevices()
    devices.__del__()
    devices.__del__()
    del devices
    gc.collect()
    assert sim.calls().count("ZAD_FreeConnectedDevicesList") == 1
    assert sim.counters().refusedFrees == 0 and sim.counters().liveAllocations == 0


TWO_FINALISER_CALLS = simctl.child_prelude("json", "threading", "time", time_limit=simctl.CHILD_LIMIT) + """
function = b"ZAD_FreeConnectedDevicesList"


def calls():
    total = sim.ZADSIM_GetLog(ffi.NULL, 0)
    log = ffi.new("ZADSIM_CALL[]", max(total, 1))
    sim.ZADSIM_GetLog(log, total)
    return [ffi.string(log[i].function).decode() for i in range(total)]


def wait_for(condition):
    deadline = time.monotonic() + simctl.WAIT_LIMIT
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.001)
    return condition()


devs = w.ConnectedDevices()
errors = []


def finalise():
    try:
        devs.__del__()
    except BaseException as error:
        errors.append(repr(error))


sim.ZADSIM_BlockCall(function)
first = threading.Thread(target=finalise)
first.start()
report = {"held": wait_for(lambda: sim.ZADSIM_BlockedCount(function) == 1)}
second = threading.Thread(target=finalise)
second.start()
# Done at once, or held in a call of its own.
wait_for(lambda: not second.is_alive() or sim.ZADSIM_BlockedCount(function) == 2)
report["second held"] = second.is_alive()
sim.ZADSIM_ReleaseCall(function)
first.join(simctl.WAIT_LIMIT)
second.join(simctl.WAIT_LIMIT)
report["ended"] = not first.is_alive() and not second.is_alive()
report["errors"] = errors
report["frees"] = calls().count("ZAD_FreeConnectedDevicesList")
devs.__del__()
del devs
cell = ffi.new("ZADSIM_COUNTERS *")
sim.ZADSIM_GetCounters(cell)
report["counters"] = [cell.liveAllocations, cell.refusedFrees]
report["frees after"] = calls().count("ZAD_FreeConnectedDevicesList")
print(json.dumps(report))
"""


def test_finaliser_called_on_two_threads_at_once_frees_once(run_python):
    # The second call comes while the first one's free is under way.
    result = run_python(TWO_FINALISER_CALLS)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-4000:]
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["held"] and report["ended"]
    assert not report["second held"]
    assert report["errors"] == []
    assert report["frees"] == report["frees after"] == 1
    assert report["counters"] == [0, 0]


@pytest.mark.parametrize("count_cell", ["missing", "negative"])
def test_a_free_that_was_not_made_leaves_the_list_to_the_object(initialised, sim, count_cell):
    devices = initialised.ConnectedDevices()
    kept = devices._cdc
    if count_cell == "missing":
        devices._cdc = None
        raised = TypeError
    else:
        # Refused by the layer as it converts the call's arguments.
        devices._cdc = initialised._ffi.new("long *", -1)
        raised = OverflowError
    with pytest.raises(raised):
        devices.__del__()
    assert "ZAD_FreeConnectedDevicesList" not in sim.calls()
    devices._cdc = kept
    del devices
    gc.collect()
    assert sim.calls().count("ZAD_FreeConnectedDevicesList") == 1
    counters = sim.counters()
    assert counters.refusedFrees == 0 and counters.liveAllocations == 0


HANDED_BACK_UNDER_CONSTRUCTION = simctl.child_prelude("gc", "json", time_limit=simctl.CHILD_LIMIT) + """
how = PARAMETERS
sim.ZADSIM_GuardFreedLists(1)
unraisable = []
sys.unraisablehook = unraisable.append
under_construction = []
handed_back = []  # whether while the list was under construction
constructing = False


def made(devices):
    # Whether the library has filled the list's cell.
    cell = getattr(devices, "_cd", None)
    return cell is not None and cell[0] != w._ffi.NULL


class HandsBack:
    # As a clean-up handler might, by hand; once the list is made.
    def __del__(self):
        if not under_construction:
            return
        devices = under_construction[0]
        if how == "finaliser" or made(devices):
            under_construction.clear()
            handed_back.append(constructing)
            devices.__del__()
        elif how == "collector":
            arm()


def arm():
    trap = HandsBack()
    trap.itself = trap


if how == "check":
    # Right after the query, before the entries are read.
    checked = w._chk

    def check_then_hand_back(result):
        checked(result)
        HandsBack()

    w._chk = check_then_hand_back


class Listed(w.ConnectedDevices):
    def __init__(self):
        global constructing
        under_construction.append(self)
        if how == "collector":
            arm()
            gc.set_threshold(1, 1, 1)
        constructing = True
        super().__init__()
        constructing = False

    def append(self, entry):
        if how == "finaliser":
            HandsBack()  # dropped at once: its finaliser runs here
        elif how == "collector":
            entry = list(entry)  # an object the collector counts
        super().append(tuple(entry))


devices = Listed()
gc.set_threshold(700, 10, 10)
gc.collect()
cell = ffi.new("ZADSIM_COUNTERS *")
sim.ZADSIM_GetCounters(cell)
print(json.dumps({
    "entries": [list(entry) for entry in devices],
    "handed back": handed_back,
    "counters": [cell.liveAllocations, cell.refusedFrees],
    "unraisable": [repr(u.exc_value) for u in unraisable],
}))
"""


LISTED = [["TV-0001", 1, False], ["MX-0001", 2, False], ["CS-0001", 3, False]]


@pytest.mark.parametrize(
    "how,entries",
    [
        # By a finaliser that an append runs.
        ("finaliser", [LISTED]),
        # By the collector, wherever it starts.
        ("collector", [LISTED, []]),
        # By Python code that the result's check runs.
        ("check", [[]]),
    ],
    ids=["finaliser", "collector", "check"],
)
def test_a_list_handed_back_under_construction(run_python, how, entries):
    # What the list held is read before anything else runs: the entries
    # are all there, or none where the list went before they were read.
    result = run_python(HANDED_BACK_UNDER_CONSTRUCTION.replace("PARAMETERS", repr(how)))
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-4000:]
    report = json.loads(result.stdout.splitlines()[-1])
    assert report["handed back"] == [True]
    assert report["entries"] in entries
    assert report["counters"] == [0, 0]
    assert report["unraisable"] == []


def copy_of_copy(devices):
    return copy.copy(copy.copy(devices))


@pytest.mark.parametrize("make_copy", [copy.copy, copy_of_copy], ids=["copy", "copy of a copy"])
@pytest.mark.parametrize("owner_first", [True, False], ids=["owner first", "copy first"])
def test_a_copy_never_hands_the_list_back(initialised, sim, make_copy, owner_first):
    devices = initialised.ConnectedDevices()
    duplicate = make_copy(devices)
    # An ordinary list in every other respect: the entries and the methods.
    assert type(duplicate) is initialised.ConnectedDevices
    assert duplicate == devices and duplicate.find(initialised.C.DEVICE_TYPE_MERIX) == "MX-0001"
    drop = ["devices", "duplicate"] if owner_first else ["duplicate", "devices"]
    for name in drop:
        frees = sim.calls().count("ZAD_FreeConnectedDevicesList")
        if name == "devices":
            del devices
        else:
            del duplicate
        gc.collect()
        assert sim.calls().count("ZAD_FreeConnectedDevicesList") == frees + (name == "devices")
    counters = sim.counters()
    assert counters.refusedFrees == 0 and counters.liveAllocations == 0


def test_a_list_in_a_reference_cycle_is_handed_back(initialised, sim):
    devices = initialised.ConnectedDevices()
    devices.itself = devices
    del devices
    gc.collect()
    assert sim.calls().count("ZAD_FreeConnectedDevicesList") == 1
    counters = sim.counters()
    assert counters.refusedFrees == 0 and counters.liveAllocations == 0


def test_the_other_classes_refuse_to_be_copied(initialised, open_session):
    d = open_session("T")
    for value in [d, d.Channels[0], d.Configs[0], d.CommonGround]:
        for copier in (copy.copy, copy.deepcopy, pickle.dumps):
            with pytest.raises(TypeError):
                copier(value)
    devices = initialised.ConnectedDevices()
    for copier in (copy.deepcopy, pickle.dumps):
        with pytest.raises((TypeError, pickle.PicklingError)):
            copier(devices)


def test_finaliser_after_uninitialize_calls_nothing(initialised, sim):
    devices = initialised.ConnectedDevices()
    initialised.Uninitialize()
    del devices
    gc.collect()
    assert "ZAD_FreeConnectedDevicesList" not in sim.calls()
    assert sim.counters().callsOutsideInitialized == 0


def test_finaliser_while_sessions_keep_the_library(initialised, sim):
    # With a session registered Uninitialize leaves the library initialised,
    # so the list can still be given back.
    devices = initialised.ConnectedDevices()
    initialised.OpenDevices["kept"] = object()
    initialised.Uninitialize()
    del devices
    gc.collect()
    assert sim.calls()[-1] == "ZAD_FreeConnectedDevicesList"
    assert sim.counters().liveAllocations == 0


def test_address_longer_than_the_record_takes(initialised, sim):
    with pytest.raises(IndexError, match="too long for 'char\\[16\\]'"):
        initialised.ConnectedDevices("127.0.0.100000000000")
    gc.collect()
    assert "ZAD_GetConnectedDevices" not in sim.calls()


def test_a_list_made_anew_while_the_old_one_is_freed_stays_the_objects(initialised, sim):
    # __init__ called again on another thread while the finaliser's free is
    # in the library: the new list is the object's, and its finaliser frees it.
    function = b"ZAD_FreeConnectedDevicesList"
    devices = initialised.ConnectedDevices()
    sim.lib.ZADSIM_BlockCall(function)
    finaliser = threading.Thread(target=devices.__del__)
    try:
        finaliser.start()
        deadline = time.monotonic() + WAIT_LIMIT
        while sim.lib.ZADSIM_BlockedCount(function) < 1 and time.monotonic() < deadline:
            time.sleep(0.001)
        devices.__init__()
    finally:
        sim.lib.ZADSIM_ReleaseCall(function)
        finaliser.join(WAIT_LIMIT)
    assert not finaliser.is_alive()
    assert devices._cd is not None
    devices.__del__()
    assert sim.calls().count("ZAD_FreeConnectedDevicesList") == 2
    assert (sim.counters().liveAllocations, sim.counters().refusedFrees) == (0, 0)


# A clean-up that ends the library after the list asked for it and before
# its call (here a profile hook at the first Python-level function the
# layer runs, as a signal handler or a finaliser may) leaves the ended
# library uncalled: the module's own not-initialised error instead.
@pytest.mark.parametrize("make", ["ConnectedDevices()", 'ZAD("T")', 'ZAD("M")'])
def test_a_clean_up_that_ends_the_library_before_the_list_call(initialised, sim, make):
    w = initialised
    w.ConnectedDevices()
    calls_before = sim.calls().count("ZAD_GetConnectedDevices")

    def hook(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "new":
            sys.setprofile(None)
            w.Uninitialize()

    sys.setprofile(hook)
    try:
        with pytest.raises(RuntimeError) as raised:
            eval("w." + make)
    finally:
        sys.setprofile(None)
    assert raised.value.args == (w._load_error,)
    assert sim.calls().count("ZAD_GetConnectedDevices") == calls_before
    assert sim.counters().callsOutsideInitialized == 0
    assert sim.counters().openConnections == 0
