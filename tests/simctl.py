"""Reaching the simulated client library from tests.

`load(path)` gives the control API (the ``ZADSIM_`` functions of zadsim.h)
and `api(path)` the client API, both through cffi in ABI mode on the same
library file, so they share one loaded instance with the module under test.
Each is opened once per process and path. `child_prelude` gives the
opening lines of the child interpreters that tests run. The time limits
below are what the tests' waits use.
"""

import functools
import importlib.resources
import os
import re

import cffi

LIBRARY_NAME = "libZADServer.so"
HEADER_NAME = "zadsim.h"
TESTS_DIR = os.path.dirname(os.path.realpath(__file__))

# Seconds a test waits for something that takes milliseconds on an idle
# machine (a thread reaching a call or ending, a poll, a barrier filling)
# before it calls it hung. Only a hang comes near it, also under the
# sanitizers on two cores that other programs keep busy, where everything
# runs many times slower.
WAIT_LIMIT = 60
# Seconds a child interpreter may run in all (a few seconds on an idle
# machine, half a minute in the sanitizer pass); one with a time limit dumps
# its stacks then. Its parent gives up later, so that the dump is seen.
CHILD_LIMIT = 300
CHILD_TIMEOUT = CHILD_LIMIT + WAIT_LIMIT

# The client library's calls that make up an acquisition.
ACQUISITION_CALLS = {
    "ZAD_StartAcquisition",
    "ZAD_StartStreaming",
    "ZAD_GetData",
    "ZAD_StopStreaming",
    "ZAD_StopAcquisition",
}


def _sim_dir():
    return importlib.resources.files("qelt_zad").joinpath("sim")


def library_path(name=LIBRARY_NAME):
    """Path of the installed simulated library (``libZADServer.so`` by default)."""
    return str(_sim_dir().joinpath(name))


def header_path(path=None):
    """zadsim.h, installed beside the library at `path`."""
    return os.path.join(os.path.dirname(path or library_path()), HEADER_NAME)


def control_cdef(text):
    """zadsim.h reduced to what cffi's cdef takes."""
    kept = []
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("#") or stripped in ('extern "C" {', "}"):
            continue
        kept.append(re.sub(r"\bZADSIM_API\b", "", line))
    return "\n".join(kept)


def load(path=None):
    """(ffi, lib) for the control API of the library at `path` (the installed one by default)."""
    return _load(os.path.realpath(path or library_path()))


def api(path=None):
    """(ffi, lib) for the client API of the library at `path`, as the stored declarations give it."""
    return _api(os.path.realpath(path or library_path()))


@functools.lru_cache(maxsize=None)
def _load(path):
    with open(header_path(path), encoding="utf-8") as header:
        cdef = control_cdef(header.read())
    ffi = cffi.FFI()
    ffi.cdef(cdef)
    return ffi, ffi.dlopen(path)


@functools.lru_cache(maxsize=None)
def _api(path):
    from qelt_zad.lib import _zad_cdef

    ffi = cffi.FFI()
    ffi.cdef(_zad_cdef.BY_PLATFORM["Linux"]["cdef"])
    return ffi, ffi.dlopen(path)


_INITIALIZE = "w.Initialize(zad_dll=simctl.library_path())"
_INITIALIZE_FORMS = {
    "call": _INITIALIZE,
    "assert": f"assert {_INITIALIZE}",
    # Checked even under -O.
    "exit": f'if not {_INITIALIZE}:\n    sys.exit("not initialised")',
}


def child_prelude(*modules, time_limit=None, pacing=None, initialize="call"):
    """Source text that starts a test's child interpreter: imports sys,
    signal and `modules`, and sets Python's own SIGINT handler; with a
    `time_limit` (seconds), dumps the stacks and ends the run once it has
    passed; gives the control API as ``ffi, sim``, resets
    the simulator and sets its `pacing` (if given); imports the module as
    ``w`` and initialises it on the installed simulated library, its result
    unchecked ("call"), asserted ("assert") or ending the run when false
    ("exit"). It has no final newline: what follows it starts a line."""
    names = {"sys", "signal", *modules}
    if time_limit is not None:
        names.add("faulthandler")
    lines = ["import " + ", ".join(sorted(names))]
    # A runner started in the background ignores SIGINT, and so would the
    # child: tests that press Ctrl-C need Python's own handler.
    lines.append("signal.signal(signal.SIGINT, signal.default_int_handler)")
    if time_limit is not None:
        lines.append(f"faulthandler.dump_traceback_later({time_limit}, exit=True)  # a hung call ends the run")
    lines += [f"sys.path.insert(0, {TESTS_DIR!r})", "import simctl", "ffi, sim = simctl.load()", "sim.ZADSIM_Reset()"]
    if pacing is not None:
        lines.append(f"sim.ZADSIM_SetPacing({pacing})")
    lines += ["from qelt_zad.lib import qelt_zad_wrapper as w", _INITIALIZE_FORMS[initialize]]
    return "\n".join(lines)


class ConfigurationEntries:
    """Configuration entries of simulated devices as the client library hands
    them out, each from a connection of its own (non-exclusive, so a device
    can be opened twice); `close()` frees the lists and disconnects."""

    def __init__(self, wrapper, exclusive=False):
        self.wrapper = wrapper
        self.exclusive = exclusive
        self.opened = []

    def __call__(self, name):
        w = self.wrapper
        ffi, lib = w._ffi, w._ffi_dll
        service = ffi.new("ZAD_ENDPOINT *", {"IpAddress": b"127.0.0.1", "Port": 50223})
        local = ffi.new("ZAD_ENDPOINT *", {"IpAddress": b"127.0.0.1", "Port": 50224})
        names = ffi.new("char[1][32]", [name.encode()])
        handle = ffi.new("ZAD_HANDLE *")
        creator = ffi.new("BOOL *")
        w._chk(lib.ZAD_Connect(service[0], local[0], names, 1, int(self.exclusive), handle, creator))
        configs = ffi.new("ZAD_CONFIGURATION_BASE **")
        count = ffi.new("size_t *")
        w._chk(lib.ZAD_GetConfiguration(handle[0], configs, count))
        self.opened.append((handle, configs, count))
        return configs[0][0]

    def close(self):
        w = self.wrapper
        # Participants first: the creator's disconnect ends the session.
        for handle, configs, count in reversed(self.opened):
            w._chk(w._ffi_dll.ZAD_FreeConfigurationList(configs, count[0]))
            w._chk(w._ffi_dll.ZAD_Disconnect(handle))
        self.opened.clear()


def sweep_collections(run, selectors, what):
    """For a child whose clean-up runs at the `n`-th collection of
    `run(selector, n)`: runs it at every collection of the first ones, then
    ever sparser, until the operation ends before the clean-up fires (`run`
    gives whether it fired, and what the operation ended with); the count of
    each ending."""
    seen = {}
    for selector in selectors:
        n = 1
        while True:
            fired, result = run(selector, n)
            if not fired:
                break
            seen[result] = seen.get(result, 0) + 1
            n = n + 1 if n < 60 else n * 21 // 20
            assert n < 100000, f"{what} never ended before the finaliser ran"
    return seen


def logged_calls(ffi, sim):
    """The names of the calls in the simulator's log now, in order, for a
    child that loaded it as ``ffi, sim``."""
    total = sim.ZADSIM_GetLog(ffi.NULL, 0)
    log = ffi.new("ZADSIM_CALL[]", max(total, 1))
    sim.ZADSIM_GetLog(log, total)
    return [ffi.string(log[i].function).decode() for i in range(total)]


def counters(ffi, sim):
    """The simulator's counters now, for a child that loaded it as
    ``ffi, sim``."""
    cell = ffi.new("ZADSIM_COUNTERS *")
    sim.ZADSIM_GetCounters(cell)
    return cell[0]


def forked(case, limit=WAIT_LIMIT):
    """For a test's child interpreter: runs `case()` in a fork of the child,
    a process of its own that starts from the child's state as it is (a
    first error there cannot change how the next case goes); gives the text
    `case` returned, or "signal N", "exit N" or "hung" (after `limit`
    seconds) where it returned none. The child should be single-threaded
    when it forks (numpy's thread pool is made with OPENBLAS_NUM_THREADS=1)."""
    import select
    import signal
    import time

    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            text = case()
        except BaseException as error:
            text = f"escaped {type(error).__name__}: {error}"
        os.write(write, text.encode())
        os._exit(0)
    os.close(write)
    chunks = []
    deadline = time.monotonic() + limit
    try:
        while True:
            ready, _, _ = select.select([read], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                return "hung"
            chunk = os.read(read, 65536)
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        os.close(read)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return f"signal {os.WTERMSIG(status)}"
    if os.WEXITSTATUS(status) or not chunks:
        return f"exit {os.WEXITSTATUS(status)}"
    return b"".join(chunks).decode()
