"""A constructor run again on an object that still holds what the library
handed out: a session hands back its connection and list first, as Close
does, and a device list its list, so that nothing stays taken. And a Close
that finds a cell it would release through gone returns quietly."""

import gc

import pytest


def left(sim):
    counters = sim.counters()
    return counters.openConnections, counters.liveAllocations, counters.refusedFrees


def retrying(w):
    class Retrying(w.ZAD):
        """Tries each selector in turn, as a program that retries after a
        transient failure of the open."""

        def __init__(self, *selectors):
            for selector in selectors:
                try:
                    super().__init__(selector)
                    return
                except w.ZADError:
                    pass
            raise RuntimeError("could not open")

    return Retrying


# The first attempt fails once connected, when it reads the configuration;
# the retry asks for the same model, or for another device.
@pytest.mark.parametrize("retry, opened", [("M", "MX-0001"), ("TV-0001", "TV-0001")])
def test_a_retried_constructor_opens(initialised, open_session, sim, retry, opened):
    w = initialised
    sim.fail("ZAD_GetConfiguration", message=b"no answer")
    d = retrying(w)("M", retry)
    assert d.Name == opened and w.OpenDevices == {opened: d}
    # The first connection goes back before the second is made.
    calls = [call for call in sim.calls() if call in ("ZAD_Connect", "ZAD_Disconnect")]
    assert calls == ["ZAD_Connect", "ZAD_Disconnect", "ZAD_Connect"]
    assert sim.counters().openConnections == 1
    assert len(d.GetDeviceInformation()) == 1
    d.Close()
    assert left(sim) == (0, 0, 0)
    # Neither device stays taken.
    assert open_session("M").Name == "MX-0001"
    assert open_session("T").Name == "TV-0001"


def test_a_constructor_run_again_on_an_open_session(initialised, open_session, sim):
    w = initialised
    d = open_session("MX-0001")
    handle = d._connectionHandle[0]
    sim.lib.ZADSIM_ClearLog()
    d.__init__("MX-0001")
    assert sim.log()[:2] == [
        ("ZAD_Disconnect", "MX-0001", [handle]),
        ("ZAD_FreeConfigurationList", "", [1, 1]),
    ]
    assert sim.calls()[2] == "ZAD_Connect"
    assert d._connectionHandle[0] != handle and w.OpenDevices == {"MX-0001": d}
    assert sim.counters().openConnections == 1
    d.Close()
    assert left(sim) == (0, 0, 0)


def test_a_close_that_fails_ends_the_constructor_run_again(initialised, open_session, sim):
    w = initialised
    d = open_session("MX-0001")
    handle = d._connectionHandle[0]
    sim.fail("ZAD_Disconnect", message=b"device busy")
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(w.ZADError, match="device busy"):
        d.__init__("MX-0001")
    assert sim.calls() == ["ZAD_Disconnect"]
    # The session keeps its connection, and its next Close hands it back.
    assert d._connectionHandle[0] == handle and sim.counters().openConnections == 1
    d.Close()
    assert left(sim) == (0, 0, 0)


@pytest.mark.parametrize("cell", ["_connectionHandle", "_configuration"])
def test_close_returns_quietly_when_a_cell_is_none(initialised, open_session, sim, cell):
    w = initialised
    d = open_session("MX-0001")
    kept = getattr(d, cell)
    setattr(d, cell, None)
    sim.lib.ZADSIM_ClearLog()
    assert d.Close() is None
    assert sim.calls() == [] and w.OpenDevices == {}
    assert d.Name == "MX-0001" and sim.counters().openConnections == 1
    # What the session holds is still owed, and goes back with the cell.
    setattr(d, cell, kept)
    d.Close()
    assert sim.calls() == ["ZAD_Disconnect", "ZAD_FreeConfigurationList"]
    assert left(sim) == (0, 0, 0)


def test_a_device_list_made_again_hands_its_list_back_first(initialised, sim):
    devices = initialised.ConnectedDevices()
    assert sim.counters().liveAllocations == 1
    sim.lib.ZADSIM_ClearLog()
    devices.__init__()
    assert sim.calls() == ["ZAD_FreeConnectedDevicesList", "ZAD_GetConnectedDevices"]
    assert [name for name, _, _ in devices] == ["TV-0001", "MX-0001", "CS-0001"]
    assert sim.counters().liveAllocations == 1
    del devices
    gc.collect()
    assert sim.counters().liveAllocations == 0 and sim.counters().refusedFrees == 0


def test_a_device_list_whose_list_is_refused_is_not_made_again(initialised, sim):
    w = initialised
    devices = w.ConnectedDevices()
    sim.fail("ZAD_FreeConnectedDevicesList", message=b"list in use")
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(w.ZADError, match="list in use"):
        devices.__init__()
    assert sim.calls() == ["ZAD_FreeConnectedDevicesList"]
    assert len(devices) == 3
