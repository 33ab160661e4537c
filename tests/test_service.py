"""Whether the device service runs: service query on Windows, TCP probe."""

import socket
import sys
import time
import types

import pytest
from simctl import WAIT_LIMIT

SERVICE_PORT = 50223


def test_probe_finds_a_listener_and_sends_nothing(wrapper, listener):
    assert wrapper._server_listening() is True
    assert wrapper._zad_running() is True


def test_probe_connection_is_closed_without_data(wrapper, listener):
    wrapper._server_listening()
    deadline = time.monotonic() + WAIT_LIMIT
    while not listener and time.monotonic() < deadline:
        time.sleep(0.05)
    assert listener == [b""]


def test_probe_without_listener(wrapper, no_listener):
    assert wrapper._server_listening() is False
    assert wrapper._zad_running() is False


def test_probe_of_a_name_that_does_not_resolve(wrapper, monkeypatch):
    # The module's own socket fails the way name resolution does, so the test
    # sends no DNS query.
    asked = []

    def create_connection(address, timeout):
        asked.append((address, timeout))
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")

    fake = types.SimpleNamespace(create_connection=create_connection)
    monkeypatch.setattr(wrapper, "socket", fake)
    assert wrapper._server_listening("no-such-host.invalid", SERVICE_PORT, 0.25) is False
    assert asked == [(("no-such-host.invalid", SERVICE_PORT), 0.25)]


def test_probe_defaults_do_not_follow_the_constants(wrapper, listener, monkeypatch):
    monkeypatch.setattr(wrapper, "_LOCALHOST", "127.0.0.2")
    monkeypatch.setattr(wrapper, "_ZAD_SERVER_PORT", 9)
    assert wrapper._server_listening() is True


def test_probe_passes_on_errors_that_are_not_os_errors(wrapper):
    with pytest.raises(TypeError):
        wrapper._server_listening("127.0.0.1", SERVICE_PORT, "soon")


class ServiceManager(types.ModuleType):
    """Stands in for the Windows service extension."""

    def __init__(self, answer):
        super().__init__("win32serviceutil")
        self.answer = answer
        self.queried = []

    def QueryServiceStatus(self, name):
        self.queried.append(name)
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


@pytest.fixture
def windows(wrapper, monkeypatch):
    monkeypatch.setattr(wrapper, "_SYSTEM", "Windows")

    def install(answer):
        manager = ServiceManager(answer)
        monkeypatch.setitem(sys.modules, "win32serviceutil", manager)
        return manager

    return install


@pytest.mark.parametrize(
    "status,expected", [((16, 4, 0), True), ((16, 1, 0), False), ((16, 3, 0), False)]
)
def test_windows_service_state_decides_alone(wrapper, windows, listener, status, expected):
    manager = windows(status)
    assert wrapper._zad_running() is expected
    assert manager.queried == ["ZAD"]


@pytest.mark.parametrize(
    "answer", [OSError("service does not exist"), RuntimeError("access denied"), None]
)
@pytest.mark.parametrize("listening", [True, False])
def test_windows_query_failure_falls_back_to_the_probe(
    wrapper, windows, request, answer, listening
):
    request.getfixturevalue("listener" if listening else "no_listener")
    windows(answer)
    assert wrapper._zad_running() is listening


def test_windows_without_the_extension_uses_the_probe(wrapper, monkeypatch, no_listener):
    monkeypatch.setattr(wrapper, "_SYSTEM", "Windows")
    monkeypatch.setitem(sys.modules, "win32serviceutil", None)
    assert wrapper._zad_running() is False


def test_windows_query_does_not_swallow_interrupts(wrapper, windows):
    windows(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        wrapper._zad_running()
