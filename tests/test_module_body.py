"""What importing the main module binds, and in what state it leaves it."""

import importlib.util
import os
import queue
import re
import shutil
import subprocess
import threading
import timeit

import cffi
import numpy
import pytest

from qelt_zad.lib.constants import Constants

NOT_INITIALIZED = (
    "qelt_zad_wrapper is not initialized: call Initialize(), which import skips "
    "under QELT_ZAD_SKIP_AUTOINIT."
)

# Every name the module may hold after an import that did not initialise.
ALL_NAMES = set(
    """
    __name__ __doc__ __loader__ __package__ __file__ __spec__ __builtins__ __test__
    sys re os cffi math np time atexit warnings socket platform shlex shutil sysconfig
    C Queue Thread timer
    AcquisitionTimeout _SYSTEM _LOCALHOST _ZAD_SERVER_PORT zad_dll_client zad_dll_standalone
    _ZAD_SOVERSION _ZAD_PORTABLE_PREFIX _ZADD_UNITS _ZAD_HEADER_FILES MorlinkHeaders
    _COND_RE _DEFINE_RE _UNDEF_RE SERVER_IP SERVER_PORT CLIENT_IP CLIENT_PORT
    _api _defs _ndefs _enums OpenDevices g_zad_dll _ffi _ffi_dll _load_error
    name_maps _scaling_structs _FLOAT_CNAMES _FIELD_CTYPES
    _server_listening _zad_running _zadd_executables _installed_library_dirs _library_dirs
    _versioned_names _library_candidates _has_headers _read_header _header_dirs _morlink_dir
    _platform_macros _eval_cond _select_platform_branches _cdefines _ccode _enum_names
    _parse_headers _frozen_api _chk _initialize_failed _require_library _not_loaded
    Initialize Uninitialize _encoded _this_ip _server_client _struct_from_dict _short
    _struct_ctype _field_ctype _is_integer_ctype _coerced_scalar _coerced_sequence
    ZADError ConnectedDevices _array_view _ffi_struct_member _ffi_struct_wrap _config_wrap ZAD
    """.split()
)

BOOTSTRAP_NAMES = set(
    """
    sys re os cffi math np time atexit warnings socket platform shlex shutil sysconfig
    C Queue Thread timer AcquisitionTimeout _SYSTEM _LOCALHOST _ZAD_SERVER_PORT
    zad_dll_client zad_dll_standalone _ZAD_SOVERSION _ZAD_PORTABLE_PREFIX _ZADD_UNITS
    _ZAD_HEADER_FILES MorlinkHeaders _COND_RE _DEFINE_RE _UNDEF_RE
    SERVER_IP SERVER_PORT CLIENT_IP CLIENT_PORT
    _api _defs _ndefs _enums OpenDevices g_zad_dll _ffi _ffi_dll _load_error _scaling_structs
    _server_listening _zad_running _zadd_executables _installed_library_dirs _library_dirs
    _versioned_names _library_candidates _has_headers _read_header _header_dirs _morlink_dir
    _chk _initialize_failed _require_library _not_loaded ZADError
    """.split()
)


def test_module_names(wrapper):
    names = set(vars(wrapper))
    assert BOOTSTRAP_NAMES <= names
    # Nothing else: no helper or loop variable leaks into the module.
    assert names <= ALL_NAMES
    assert wrapper.__name__ == "qelt_zad.lib.qelt_zad_wrapper"
    assert wrapper.__doc__ is None


def test_imported_names(wrapper):
    assert wrapper.os is os
    assert wrapper.np is numpy
    assert wrapper.cffi is cffi
    assert wrapper.C is Constants
    assert wrapper.Queue is queue.Queue
    assert wrapper.Thread is threading.Thread
    assert wrapper.timer is timeit.default_timer
    assert wrapper.shutil is shutil


def test_constants_and_initial_state(wrapper):
    expected = {
        "AcquisitionTimeout": 10,
        "_LOCALHOST": "127.0.0.1",
        "_ZAD_SERVER_PORT": 50223,
        "_ZAD_SOVERSION": "1",
        "_ZAD_PORTABLE_PREFIX": "/opt/zad",
        "_ZADD_UNITS": [
            "/etc/systemd/system/zadd.service",
            "/usr/lib/systemd/system/zadd.service",
            "/lib/systemd/system/zadd.service",
        ],
        "_ZAD_HEADER_FILES": [
            "ZADClientAPI.h",
            "ZADClientAPI_Merix.h",
            "ZADClientAPI_Cassel.h",
            "ZADClientAPI_Torva.h",
        ],
        "SERVER_IP": "127.0.0.1",
        "SERVER_PORT": 50223,
        "CLIENT_IP": "127.0.0.1",
        "CLIENT_PORT": 50224,
        "_api": [],
        "_defs": {},
        "_ndefs": {},
        "_enums": [],
        "OpenDevices": None,
        "g_zad_dll": "",
        "_ffi": None,
        "_ffi_dll": None,
        "_load_error": NOT_INITIALIZED,
    }
    for name, value in expected.items():
        assert getattr(wrapper, name) == value, name
        assert type(getattr(wrapper, name)) is type(value), name


def test_scaling_record_names_by_device_type(wrapper):
    assert list(wrapper._scaling_structs.items()) == [
        (1, "ZAD_TORVA_SCALING"),
        (2, "ZAD_MERIX_SCALING"),
        (3, "ZAD_CASSEL_SCALING"),
    ]


@pytest.mark.parametrize(
    "system,client,standalone",
    [
        ("Windows", "ZADClientAPI.dll", "ZADServer.dll"),
        ("Darwin", "libZADClientAPI.dylib", "libZADServer.dylib"),
        ("Linux", "libZADClientAPI.so", "libZADServer.so"),
        ("FreeBSD", "libZADClientAPI.so", "libZADServer.so"),
    ],
)
def test_library_names_by_host_system(run_python, system, client, standalone):
    result = run_python(
        f"""
        import platform
        platform.system = lambda: {system!r}
        from qelt_zad.lib import qelt_zad_wrapper as w
        print(w._SYSTEM, w.zad_dll_client, w.zad_dll_standalone)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [system, client, standalone]


@pytest.mark.parametrize(
    "regex,line,groups",
    [
        ("_COND_RE", "  #  ifdef   WIN32  ", ("ifdef", "WIN32  ")),
        ("_COND_RE", "#if defined(__APPLE__) && !X", ("if", "defined(__APPLE__) && !X")),
        ("_COND_RE", "#else", ("else", "")),
        ("_COND_RE", "# endif // done", ("endif", "// done")),
        ("_COND_RE", "#ifdefined X", None),
        ("_COND_RE", "#include <x.h>", None),
        ("_DEFINE_RE", "#define ZADCLIENTAPI_API", ("ZADCLIENTAPI_API", None)),
        ("_DEFINE_RE", " # define BOOL   unsigned int", ("BOOL", "unsigned int")),
        ("_DEFINE_RE", "#defineX 1", None),
        ("_UNDEF_RE", "#undef BOOL   ", ("BOOL",)),
        ("_UNDEF_RE", "#  undef\tX // gone", ("X",)),
    ],
)
def test_directive_expressions(wrapper, regex, line, groups):
    match = getattr(wrapper, regex).match(line)
    assert (match.groups() if match else None) == groups


def test_directive_expressions_are_compiled_without_flags(wrapper):
    assert wrapper._COND_RE.pattern == r"^\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b\s*(.*)$"
    assert wrapper._DEFINE_RE.pattern == r"^\s*#\s*define\s+(\w+)(?:\s+(.*))?$"
    assert wrapper._UNDEF_RE.pattern == r"^\s*#\s*undef\s+(\w+)"
    for regex in (wrapper._COND_RE, wrapper._DEFINE_RE, wrapper._UNDEF_RE):
        assert regex.flags == re.compile("").flags


@pytest.mark.parametrize(
    "prelude,error",
    [
        ("sys.modules['qelt_zad.lib.constants'] = None", "ModuleNotFoundError"),
        ("import qelt_zad.lib.constants as c; del c.Constants", "ImportError"),
        ("import qelt_zad.lib.constants as c; del c.Constants.DEVICE_TYPE_CASSEL", "AttributeError"),
    ],
)
def test_import_fails_without_the_constants(run_python, prelude, error):
    result = run_python(
        f"""
        import sys
        {prelude}
        try:
            import qelt_zad.lib.qelt_zad_wrapper
        except Exception as e:
            sys.stderr.write(type(e).__name__)
            sys.exit(3)
        """
    )
    assert result.returncode == 3
    assert result.stderr == error
    assert result.stdout == ""


def test_import_works_and_runs_the_body_again_after_a_failure(run_python):
    result = run_python(
        """
        import sys
        sys.modules['qelt_zad.lib.constants'] = None
        try:
            import qelt_zad.lib.qelt_zad_wrapper
        except ImportError:
            pass
        del sys.modules['qelt_zad.lib.constants']
        from qelt_zad.lib import qelt_zad_wrapper as w
        from qelt_zad.lib import qelt_zad_wrapper as again
        print(w is again, w.C.__name__)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "Constants"]


@pytest.mark.parametrize("name", ["qelt_zad_wrapper", "_zad_cdef"])
def test_only_the_entry_point_is_exported(name):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    path = importlib.util.find_spec(f"qelt_zad.lib.{name}").origin
    listing = subprocess.run(
        [nm, "-D", "--defined-only", path], capture_output=True, text=True, check=True, timeout=60
    ).stdout
    # Every kind of symbol counts: template instances, typeinfo, unique objects, data.
    assert [line.split()[-1] for line in listing.splitlines()] == [f"PyInit_{name}"]
