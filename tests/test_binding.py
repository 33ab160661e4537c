"""Binding the module to the simulated client library: Initialize,
Uninitialize, the published names, the library choice and the import-time
initialisation."""

import shutil
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
NOTICE = (
    "qelt_zad_wrapper.Initialize failed. Call it manually and provide the right paths, "
    "or set MORLINK_DIR / ZAD_LIBRARY."
)
NOT_INITIALIZED = (
    "qelt_zad_wrapper is not initialized: call Initialize(), which import skips "
    "under QELT_ZAD_SKIP_AUTOINIT."
)
UNINITIALIZED = "qelt_zad_wrapper was uninitialized: call Initialize() again."

PUBLISHED = {
    "DEVICE_TYPE_MERIX": 2,
    "CASEL_INPUT_SIGNAL_DRL": 3,
    "CASSEL_INPUT_TEMPERATURE": 4,
    "TORVA_WAVESHAPE_NOISE": 4,
    "CHANNEL_DIRECTION_OUT": 1,
    "ELECTRODE_TYPE_ACTIVE": 1,
    "ERROR_UNKNOWN": 4294967295,
    "ERROR_SUCCESS": 0,
    "ZADCLIENTAPI_API": "",
    "DEVICE_NAME_LENGTH_MAX": 32,
    "MERIX_DEVICE_INFORMATION_LENGTH_MAX": 65536,
    "FALSE": 0,
}


def test_initialize_publishes_the_api(initialised, sim, sim_path):
    w = initialised
    for name, value in PUBLISHED.items():
        assert getattr(w, name) == value, name
    assert w.DEVICE_TYPE is w._ffi.typeof("ZAD_DEVICE_TYPE")
    assert w.CASSEL_INPUT_SIGNAL is w._ffi.typeof("ZAD_CASSEL_INPUT_SIGNAL")
    assert w.NULL is w._ffi.NULL
    assert w.OpenDevices == {}
    assert w.g_zad_dll == sim_path
    assert len(w._api) == 1 and w._defs == {}
    assert w._enums == [
        "ZAD_DEVICE_TYPE",
        "ZAD_FILTER_TYPE",
        "ZAD_CHANNEL_DIRECTION",
        "ZAD_ELECTRODE_TYPE",
        "ZAD_CASSEL_INPUT_SIGNAL",
        "ZAD_TORVA_WAVESHAPE",
    ]
    assert w._require_library() is None
    assert sim.calls() == ["ZAD_Initialize"]
    assert sim.lib.ZADSIM_IsInitialized() == 1


def test_every_enumeration_is_the_type_typeof_gives(initialised):
    w = initialised
    for name in w._enums:
        enum_type = getattr(w, name.replace("ZAD_", ""))
        assert enum_type is w._ffi.typeof(name)
        for member, value in enum_type.relements.items():
            assert getattr(w, member.replace("ZAD_", "")) == value


def bundle_with(fresh, extra_cdef, enums):
    from qelt_zad.lib import _zad_cdef

    stored = _zad_cdef.BY_PLATFORM["Linux"]
    return lambda: (stored["cdef"] + extra_cdef, dict(stored["defs"]), enums)


def test_enumeration_names_that_are_no_enumeration(fresh, sim, sim_path, monkeypatch):
    # Header mode may list other types: each is asked of typeof on its own,
    # so the names before it are published and its own failure surfaces.
    extra = "\ntypedef ZAD_FILTER_TYPE ZAD_ALIAS;\ntypedef struct { int x; } ZAD_NOT_ENUM;\n"
    enums = ["ZAD_DEVICE_TYPE", "ZAD_ALIAS", "ZAD_NOT_ENUM", "ZAD_ELECTRODE_TYPE"]
    monkeypatch.setattr(fresh, "_frozen_api", bundle_with(fresh, extra, enums))
    with pytest.raises(AttributeError, match="relements"):
        fresh.Initialize(zad_dll=sim_path)
    assert fresh.DEVICE_TYPE is fresh._ffi.typeof("ZAD_DEVICE_TYPE")
    assert fresh.ALIAS is fresh._ffi.typeof("ZAD_FILTER_TYPE")
    assert fresh.NOT_ENUM is fresh._ffi.typeof("ZAD_NOT_ENUM")
    assert not hasattr(fresh, "ELECTRODE_TYPE")


def test_enumeration_name_that_is_not_declared(fresh, sim, sim_path, monkeypatch):
    import cffi

    enums = ["ZAD_DEVICE_TYPE", "ZAD_MISSING"]
    monkeypatch.setattr(fresh, "_frozen_api", bundle_with(fresh, "", enums))
    with pytest.raises(cffi.CDefError, match="ZAD_MISSING"):
        fresh.Initialize(zad_dll=sim_path)
    assert fresh.DEVICE_TYPE is fresh._ffi.typeof("ZAD_DEVICE_TYPE")


def test_initialize_twice_is_a_no_op(initialised, sim):
    ffi = initialised._ffi
    assert initialised.Initialize() is None
    assert initialised._ffi is ffi
    assert sim.counters().initializeCalls == 1


def test_initialize_clears_the_field_type_cache(fresh, sim, sim_path):
    fresh._FIELD_CTYPES = {"stale": 1}
    assert fresh.Initialize(zad_dll=sim_path) is True
    assert fresh._FIELD_CTYPES == {}


def test_uninitialize_with_an_empty_registry(initialised, sim):
    assert initialised.Uninitialize() is None
    assert initialised.OpenDevices is None
    assert initialised._load_error == UNINITIALIZED
    assert sim.counters().uninitializeCalls == 1
    # The library stays loaded; a second call finds nothing to do.
    assert initialised._ffi_dll is not None
    assert initialised.Uninitialize() is None
    assert sim.counters().uninitializeCalls == 1
    with pytest.raises(RuntimeError, match="was uninitialized"):
        initialised._require_library()


def test_uninitialize_with_registered_sessions(initialised, sim):
    dropped = []

    class Session:
        def __init__(self, name):
            self.name = name

        def __del__(self):
            dropped.append(self.name)

    kept = Session("kept")
    initialised.OpenDevices["A"] = Session("a")
    initialised.OpenDevices["B"] = kept
    initialised.Uninitialize()
    # Entries go in registry order; the library is left initialised.
    assert dropped == ["a"]
    assert initialised.OpenDevices is None
    assert initialised._load_error == UNINITIALIZED
    assert sim.counters().uninitializeCalls == 0
    assert sim.lib.ZADSIM_IsInitialized() == 1


def test_initialize_again_repeats_every_step(initialised, sim, sim_path):
    first_ffi = initialised._ffi
    initialised.Uninitialize()
    assert initialised.Initialize(zad_dll=sim_path) is True
    assert initialised._ffi is not first_ffi
    assert len(initialised._api) == 1
    assert sim.counters().initializeCalls == 2


def test_header_mode_gives_the_stored_declarations(fresh, sim, sim_path, monkeypatch):
    from qelt_zad.lib import _zad_cdef

    headers = [str(ROOT / "vendor" / "zad-headers" / name) for name in fresh._ZAD_HEADER_FILES]
    assert fresh.Initialize(headers, sim_path) is True
    stored = _zad_cdef.BY_PLATFORM["Linux"]
    assert fresh._api == [stored["cdef"]]
    assert fresh._ndefs == stored["defs"]
    assert fresh._enums == stored["enums"]


def exit_log_snippet(body):
    """Code that reports the simulator's counters after every other exit handler."""
    return f"""
import atexit, sys
sys.path.insert(0, {str(ROOT / "tests")!r})
import simctl
ffi, sim = simctl.load()
def report():
    c = ffi.new("ZADSIM_COUNTERS *")
    sim.ZADSIM_GetCounters(c)
    print("init", c.initializeCalls, "uninit", c.uninitializeCalls)
atexit.register(report)  # registered first, so it runs last
{body}
"""


@pytest.mark.parametrize(
    "body,expected",
    [
        ("w.Initialize(zad_dll=simctl.library_path())", "init 1 uninit 1"),
        # Two registrations; only the first run finds the module initialised.
        (
            "w.Initialize(zad_dll=simctl.library_path()); w.Uninitialize(); "
            "w.Initialize(zad_dll=simctl.library_path())",
            "init 2 uninit 2",
        ),
        # A registered session keeps the library initialised at exit.
        (
            "w.Initialize(zad_dll=simctl.library_path()); w.OpenDevices['x'] = object()",
            "init 1 uninit 0",
        ),
    ],
)
def test_exit_handlers(run_python, body, expected):
    result = run_python(
        exit_log_snippet("from qelt_zad.lib import qelt_zad_wrapper as w\n" + body)
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == expected


@pytest.fixture
def library_dir(tmp_path):
    """An empty directory, to be put on the dynamic loader's path."""
    directory = tmp_path / "libs"
    directory.mkdir()
    return directory


def copy_libraries(directory, sim_path, *names):
    source = Path(sim_path).parent
    for name in names:
        shutil.copy(source / name, directory / name)


CHOICE = """
from qelt_zad.lib import qelt_zad_wrapper as w
print(w.Initialize(), w.g_zad_dll)
"""


@pytest.mark.parametrize(
    "names,listening,loaded",
    [
        (["libZADServer.so", "libZADClientAPI.so"], False, "libZADServer.so"),
        (["libZADServer.so", "libZADClientAPI.so"], True, "libZADClientAPI.so"),
        # The preferred library missing: the other default is the fallback.
        (["libZADClientAPI.so"], False, "libZADClientAPI.so"),
        (["libZADServer.so.1"], False, "libZADServer.so.1"),
    ],
)
def test_library_choice(run_python, request, library_dir, sim_path, names, listening, loaded):
    request.getfixturevalue("listener" if listening else "no_listener")
    copy_libraries(library_dir, sim_path, *names)
    result = run_python(CHOICE, env={"LD_LIBRARY_PATH": str(library_dir), "ZAD_LIBRARY": None})
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", loaded]


def test_library_variable_is_used_without_fallback(run_python, library_dir, sim_path, no_listener):
    copy_libraries(library_dir, sim_path, "libZADServer.so")
    result = run_python(
        CHOICE, env={"LD_LIBRARY_PATH": str(library_dir), "ZAD_LIBRARY": "libZADClientAPI.so"}
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("qelt_zad_wrapper: ZAD library not found; tried libZADClientAPI.so, ")
    assert "libZADServer" not in result.stdout
    assert result.stdout.endswith("False libZADClientAPI.so\n")


IMPORT_REPORT = """
print("--")
from qelt_zad.lib import qelt_zad_wrapper as w
print("--")
print(w.OpenDevices, repr(w._load_error))
try:
    w._require_library()
    print("open")
except RuntimeError as e:
    print("gate:", e)
"""


@pytest.mark.parametrize("skip", [None, "", "1"])
@pytest.mark.parametrize("loadable", [True, False])
def test_import_time_initialisation(run_python, sim_path, no_listener, skip, loadable):
    env = {
        "ZAD_LIBRARY": sim_path if loadable else "/nonexistent/libZADServer.so",
        "MORLINK_DIR": None,
        "QELT_ZAD_SKIP_AUTOINIT": skip,
    }
    result = run_python(IMPORT_REPORT, env=env, skip_autoinit=False)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "--"
    printed = lines[1 : lines.index("--", 1)]
    state, gate = lines[-2:]
    if skip:
        assert printed == []
        assert state == f"None {NOT_INITIALIZED!r}"
        assert gate == "gate: " + NOT_INITIALIZED
    elif loadable:
        assert printed == []
        assert state == f"{{}} {NOT_INITIALIZED!r}"
        assert gate == "open"
    else:
        reason = (
            "ZAD library not found; tried /nonexistent/libZADServer.so. Install ZAD, or set "
            "ZAD_LIBRARY to its name or full path."
        )
        assert printed == ["qelt_zad_wrapper: " + reason, NOTICE]
        assert state == f"None {reason!r}"
        assert gate == "gate: " + reason


def test_running_as_main_skips_initialisation(run_python, sim_path):
    # An extension cannot be run as a script; renaming an instance before its
    # body runs shows the same condition.
    result = run_python(
        """
        import importlib.util
        spec = importlib.util.find_spec("qelt_zad.lib.qelt_zad_wrapper")
        m = importlib.util.module_from_spec(spec)
        m.__name__ = "__main__"
        spec.loader.exec_module(m)
        print(m.OpenDevices)
        """,
        env={"ZAD_LIBRARY": sim_path},
        skip_autoinit=False,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "None\n"


def test_import_time_exception_fails_the_import(run_python, tmp_path):
    bad = tmp_path / "headers"
    bad.mkdir()
    for name in ["ZADClientAPI.h", "ZADClientAPI_Merix.h", "ZADClientAPI_Cassel.h", "ZADClientAPI_Torva.h"]:
        (bad / name).write_text("#define ZAD_BROKEN 16u\n")
    result = run_python(
        "import qelt_zad.lib.qelt_zad_wrapper",
        env={"MORLINK_DIR": str(bad), "ZAD_LIBRARY": "/nonexistent/x.so"},
        skip_autoinit=False,
    )
    assert result.returncode != 0
    assert "SyntaxError" in result.stderr


def test_header_mode_from_the_environment(run_python, sim_path):
    result = run_python(
        """
        from qelt_zad.lib import qelt_zad_wrapper as w, _zad_cdef
        stored = _zad_cdef.BY_PLATFORM["Linux"]
        print(w.OpenDevices == {}, w._api == [stored["cdef"]], w._ndefs == stored["defs"])
        print(w.MorlinkHeaders[0])
        """,
        env={"MORLINK_DIR": str(ROOT / "vendor" / "zad-headers"), "ZAD_LIBRARY": sim_path},
        skip_autoinit=False,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "True True True"
    assert lines[1] == str(ROOT / "vendor" / "zad-headers" / "ZADClientAPI.h")


def test_binding_under_optimisation(run_python, sim_path):
    result = run_python(
        """
        from qelt_zad.lib import qelt_zad_wrapper as w
        print(__debug__, w.OpenDevices, w.DEVICE_TYPE_CASSEL)
        """,
        env={"ZAD_LIBRARY": sim_path},
        options=("-O",),
        skip_autoinit=False,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "False {} 3\n"
