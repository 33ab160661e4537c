import atexit
import errno
import gc
import importlib.util
import os
import socket
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest
from simctl import CHILD_TIMEOUT, WAIT_LIMIT

# The import-time initialisation is exercised in subprocesses; the tests in
# this process drive the module by hand.
os.environ["QELT_ZAD_SKIP_AUTOINIT"] = "1"


@pytest.fixture(scope="session")
def wrapper():
    from qelt_zad.lib import qelt_zad_wrapper

    return qelt_zad_wrapper


@pytest.fixture
def run_python(tmp_path):
    """Run a snippet in a fresh interpreter; returns the CompletedProcess."""

    def run(code, *, env=None, options=(), skip_autoinit=True, cwd=None):
        full_env = dict(os.environ)
        full_env.pop("QELT_ZAD_SKIP_AUTOINIT", None)
        if skip_autoinit:
            full_env["QELT_ZAD_SKIP_AUTOINIT"] = "1"
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        return subprocess.run(
            [sys.executable, *options, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=full_env,
            cwd=cwd or tmp_path,
            timeout=CHILD_TIMEOUT,
        )

    return run


SERVICE_PORT = 50223

# Where the suite runs in several processes, these share one: tests that
# listen on the service port or need it free, and the files whose tests let
# Initialize choose the library by probing that port.
_PORT_FIXTURES = {"listener", "no_listener"}
_PORT_FILES = {
    "test_binding.py",
    "test_header_location.py",
    "test_initialize.py",
    "test_library_location.py",
    "test_module_body.py",
    "test_service.py",
    "test_stored_declarations.py",
}


def pytest_collection_modifyitems(config, items):
    for item in items:
        if item.path.name in _PORT_FILES or _PORT_FIXTURES & set(item.fixturenames):
            item.add_marker(pytest.mark.xdist_group("service_port"))


@pytest.fixture
def listener():
    """Something accepting connections on the local service port."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        server.bind(("127.0.0.1", SERVICE_PORT))
    except OSError as error:
        server.close()
        if error.errno == errno.EADDRINUSE:
            pytest.skip("the service port is in use on this machine")
        raise
    server.listen(4)
    server.settimeout(0.05)
    received = []
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                conn, _ = server.accept()
            except TimeoutError:
                continue
            with conn:
                conn.settimeout(WAIT_LIMIT)
                received.append(conn.recv(100))
            return

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield received
    stop.set()
    thread.join(5)
    server.close()


@pytest.fixture
def no_listener():
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        probe.bind(("127.0.0.1", SERVICE_PORT))
    except OSError:
        pytest.skip("the service port is in use on this machine")
    finally:
        probe.close()


@pytest.fixture
def fresh():
    """A new instance of the main module, with its own globals and state.

    The extension uses multi-phase initialisation, so every load from the
    same spec runs the module body again into a new module object; tests that
    initialise and uninitialise do so on their own instance.
    """
    spec = importlib.util.find_spec("qelt_zad.lib.qelt_zad_wrapper")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    uninitialize = module.Uninitialize
    yield module
    if module.OpenDevices is not None:
        module.OpenDevices.clear()
        module.Uninitialize()
    _drop_exit_registration(uninitialize)


def _drop_exit_registration(uninitialize):
    """Every Initialize registers the instance's Uninitialize with atexit,
    which keeps the whole instance (and its parsed declarations) alive until
    the interpreter exits. Over a whole test run, the collector then walks
    thousands of dead instances; a test that is done with its instance lets
    it go."""
    atexit.unregister(uninitialize)


@pytest.fixture(scope="session")
def sim_path():
    """The installed simulated client library the module is bound to in tests."""
    import simctl

    return simctl.library_path()


@pytest.fixture
def sim(sim_path):
    """The simulator's control API, reset to its defaults for each test."""
    import simctl

    ffi, lib = simctl.load(sim_path)
    lib.ZADSIM_Reset()
    yield SimControl(ffi, lib)
    # What the test left in reference cycles (a session whose Close failed,
    # kept by a traceback) is finalised now, against this test's simulator
    # state, not in a later test's collection.
    gc.collect()
    lib.ZADSIM_Reset()


def close_by(how, holder, name):
    """Closes the session `holder[name]` by `Close`, or drops it for its finaliser."""
    if how == "Close":
        assert holder[name].Close() is None
    else:
        del holder[name]
        gc.collect()


class SimControl:
    def __init__(self, ffi, lib):
        self.ffi = ffi
        self.lib = lib

    def counters(self):
        import simctl

        return simctl.counters(self.ffi, self.lib)

    def calls(self):
        """Names of the logged API calls, in order."""
        total = self.lib.ZADSIM_GetLog(self.ffi.NULL, 0)
        log = self.ffi.new("ZADSIM_CALL[]", max(total, 1))
        self.lib.ZADSIM_GetLog(log, total)
        return [self.ffi.string(log[i].function).decode() for i in range(total)]

    def log(self):
        """The logged API calls, in order, as (function, device, args)."""
        total = self.lib.ZADSIM_GetLog(self.ffi.NULL, 0)
        log = self.ffi.new("ZADSIM_CALL[]", max(total, 1))
        self.lib.ZADSIM_GetLog(log, total)
        return [
            (
                self.ffi.string(e.function).decode(),
                self.ffi.string(e.device).decode(),
                list(e.args)[: e.nargs],
            )
            for e in log[0:total]
        ]

    def fail(self, function, device="", nth=1, times=1, message=b"injected failure"):
        """Makes the nth next call of `function` fail (and `times` - 1 after it; 0: all)."""
        code = 1  # any error code will do
        assert self.lib.ZADSIM_FailCall(
            function.encode(), device.encode(), nth, times, code, message, len(message)
        ) == 0

    def add_device(self, name, device_type, channels=0):
        assert self.lib.ZADSIM_AddDevice(name.encode(), device_type, channels, self.ffi.NULL, 0) == 0

    def set_rates(self, device, rates, recommended=None):
        """Replaces the sampling rates `device` reports; Cassel takes no recommendations."""
        scans = self.ffi.NULL if recommended is None else self.ffi.new("uint16_t[]", recommended)
        count = len(rates)
        rates = self.ffi.new("uint32_t[]", rates)
        assert self.lib.ZADSIM_SetSupportedSamplingRates(device.encode(), rates, scans, count) == 0

    def set_information(self, device, text):
        """Makes `device` report these raw bytes as its information text."""
        assert self.lib.ZADSIM_SetDeviceInformation(device.encode(), text, len(text)) == 0

    def set_impedances(self, device, ohms):
        """Makes `device` report these impedances, position by position."""
        values = self.ffi.new("double[]", ohms) if ohms else self.ffi.NULL
        assert self.lib.ZADSIM_SetImpedances(device.encode(), values, len(ohms)) == 0

    def active_flags(self, device):
        """The active-electrode flags the Merix `device` was last handed."""
        flags = self.ffi.new("uint32_t[256]")
        assert self.lib.ZADSIM_GetActiveElectrodeFlags(device.encode(), flags) == 0
        return list(flags)

    def set_scaling(self, device, offset, factor, which=0):
        """Replaces a scaling record of `device`: 0 in force, 1 factory, 2 what calibrations compute."""
        offsets, factors = self.ffi.new("float[]", offset), self.ffi.new("float[]", factor)
        assert self.lib.ZADSIM_SetScaling(device.encode(), which, offsets, factors, len(offset)) == 0

    def scaling(self, device):
        """The scaling in force on `device`, as lists (offset, factor)."""
        slots = self.lib.ZADSIM_GetScaling(device.encode(), self.ffi.NULL, self.ffi.NULL, 0)
        offset, factor = self.ffi.new("float[]", slots), self.ffi.new("float[]", slots)
        self.lib.ZADSIM_GetScaling(device.encode(), offset, factor, slots)
        return list(offset), list(factor)

    def set_filters(self, device, filters, notch=False):
        """Replaces the band-pass (or notch) filters of `device`: (type, order, rate, low, high) each."""
        array = self.ffi.new("ZADSIM_FILTER[]", [list(f) for f in filters] or 1)
        assert self.lib.ZADSIM_SetFilters(device.encode(), notch, array, len(filters)) == 0

    def set_sensitivities(self, device, values):
        array = self.ffi.new("double[]", list(values) or 1)
        assert self.lib.ZADSIM_SetSupportedSensitivities(device.encode(), array, len(values)) == 0

    def set_input_sources(self, device, values):
        array = self.ffi.new("uint32_t[]", list(values) or 1)
        assert self.lib.ZADSIM_SetSupportedInputSources(device.encode(), array, len(values)) == 0

    def set_channel_names(self, device, fields, filled=None):
        """Replaces the electrode names of a Cassel: 4 raw bytes each; a filling call writes `filled`."""
        assert all(len(field) == 4 for field in fields)
        names = b"".join(fields)
        filled = len(fields) if filled is None else filled
        assert self.lib.ZADSIM_SetChannelNames(device.encode(), names, len(fields), filled) == 0

    def set_digital_ios(self, device, lines):
        """Replaces the digital lines `device` reports: (channel number, direction, value)."""
        cells = self.ffi.new("ZADSIM_DIGITAL_IO[]", [tuple(line) for line in lines])
        assert self.lib.ZADSIM_SetDigitalIOs(device.encode(), cells, len(lines)) == 0

    def digital_ios(self, device):
        """The digital lines `device` holds now, as (channel number, direction, value)."""
        count = self.lib.ZADSIM_GetDigitalIOs(device.encode(), self.ffi.NULL, 0)
        assert count >= 0
        cells = self.ffi.new("ZADSIM_DIGITAL_IO[]", count)
        self.lib.ZADSIM_GetDigitalIOs(device.encode(), cells, count)
        return [(c.channelNumber, c.direction, c.value) for c in cells]

    def set_network_channels(self, device, channels):
        """Replaces the network channels the Cassel `device` supports."""
        cells = self.ffi.new("uint32_t[]", channels)
        assert self.lib.ZADSIM_SetSupportedNetworkChannels(device.encode(), cells, len(channels)) == 0

    def set_network_channel(self, device, channel):
        """The network channel the Cassel `device` uses now."""
        assert self.lib.ZADSIM_SetNetworkChannel(device.encode(), channel) == 0


@pytest.fixture
def initialised(fresh, sim, sim_path, monkeypatch):
    """A fresh module instance initialised on the simulated library."""
    monkeypatch.delenv("ZAD_LIBRARY", raising=False)
    monkeypatch.delenv("MORLINK_DIR", raising=False)
    assert fresh.Initialize(zad_dll=sim_path) is True
    return fresh


@pytest.fixture(scope="module")
def initialised_once(sim_path):
    """A new module instance initialised on the simulated library once per test file.

    For tests that read records and types and leave the module's state as
    they found it (rebinding through monkeypatch is undone after each test).
    """
    import simctl

    ffi, lib = simctl.load(sim_path)
    lib.ZADSIM_Reset()
    spec = importlib.util.find_spec("qelt_zad.lib.qelt_zad_wrapper")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    uninitialize = module.Uninitialize
    with pytest.MonkeyPatch.context() as patch:
        patch.delenv("ZAD_LIBRARY", raising=False)
        patch.delenv("MORLINK_DIR", raising=False)
        assert module.Initialize(zad_dll=sim_path) is True
    yield module
    module.OpenDevices.clear()
    module.Uninitialize()
    _drop_exit_registration(uninitialize)


@pytest.fixture
def more_devices(sim):
    """Devices beside the default three: a second 16-channel Torva, the
    smallest of each model, and a Torva whose name begins with a digit."""
    for name, device_type, channels in [
        ("TV-0002", 1, 16),
        ("TV-8", 1, 8),
        ("MX-8", 2, 8),
        ("CS-8", 3, 8),
        ("2B", 1, 16),
    ]:
        sim.add_device(name, device_type, channels)


@pytest.fixture
def open_session(initialised):
    """Opens sessions of `initialised`; closes afterwards those still alive.

    Only weak references are kept, so tests can still drop a session and
    watch its finaliser.
    """
    opened = []

    def open_(*args, **kwargs):
        session = initialised.ZAD(*args, **kwargs)
        opened.append(weakref.ref(session))
        return session

    yield open_
    # Latest first: a participant goes before the creator that ends its session.
    for ref in reversed(opened):
        session = ref()
        if session is not None:
            try:
                session.Close()
            except Exception:
                pass


@pytest.fixture
def workers(initialised, monkeypatch):
    """The threads that the module makes through its `Thread`, in order, with
    the arguments each was made with (`args`, `kwargs` attributes)."""
    made = []

    class Recorded(threading.Thread):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.args, self.kwargs = args, kwargs
            made.append(self)

    monkeypatch.setattr(initialised, "Thread", Recorded)
    return made


def start_call(call):
    """Starts call() on a daemon thread; returns the thread and a dict that
    receives the call's "result" or its "error"."""
    outcome = {}

    def target():
        try:
            outcome["result"] = call()
        except BaseException as error:
            outcome["error"] = error

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    return thread, outcome


@pytest.fixture
def started():
    """start_call, for tests that let calls run while they go on."""
    return start_call


@pytest.fixture
def bounded(initialised, sim):
    """Runs call() on a helper thread, waiting at most `seconds`; returns its
    result or raises its exception.

    A call still running then is given the means to end (no time-out left,
    data delivered as fast as the simulator goes) and waited for once more
    before the test fails, so that no worker outlives its test; a call held
    by ZADSIM_BlockCall stays held until its test releases it.
    """

    def run(call, seconds=WAIT_LIMIT):
        thread, outcome = start_call(call)
        thread.join(seconds)
        if thread.is_alive():
            initialised.AcquisitionTimeout = 0
            sim.lib.ZADSIM_SetPacing(0)
            sim.lib.ZADSIM_ScriptGetData(sim.ffi.NULL, 0)
            thread.join(seconds)
            pytest.fail(f"the call was still running after {seconds} s")
        if "error" in outcome:
            raise outcome["error"]
        return outcome["result"]

    return run
