"""Initialize, Uninitialize and the stored declarations they choose from,
where no loadable client library is needed."""

import shutil
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
HEADER_DIR = ROOT / "vendor" / "zad-headers"
HEADERS = ["ZADClientAPI.h", "ZADClientAPI_Merix.h", "ZADClientAPI_Cassel.h", "ZADClientAPI_Torva.h"]

NOT_LOADED_PREFIX = "ZAD library not found; tried "
FOUND_TEXT = (
    "ZAD header not found: {}. This build carries the ZAD declarations itself - unset "
    "MORLINK_DIR (or pass no zad_headers) to use them."
)
NONE_TEXT = (
    "this build carries no ZAD declarations and the header {} was not found. Set MORLINK_DIR "
    "to the directory holding the ZAD client headers."
)


@pytest.fixture
def isolated(fresh, monkeypatch):
    """A fresh module with no library in reach and no header mode."""
    monkeypatch.delenv("ZAD_LIBRARY", raising=False)
    monkeypatch.delenv("MORLINK_DIR", raising=False)
    return fresh


@pytest.fixture
def header_copy(tmp_path):
    for name in HEADERS:
        shutil.copy(HEADER_DIR / name, tmp_path / name)
    return [str(tmp_path / name) for name in HEADERS]


def test_frozen_api_hands_out_the_stored_objects(isolated):
    from qelt_zad.lib import _zad_cdef

    first, second = isolated._frozen_api(), isolated._frozen_api()
    record = _zad_cdef.BY_PLATFORM["Linux"]
    assert first == second and first is not second
    assert first[0] is record["cdef"] and first[1] is record["defs"] and first[2] is record["enums"]


@pytest.mark.parametrize("system", ["Plan9", ""])
def test_frozen_api_for_a_host_without_a_record(isolated, monkeypatch, system):
    monkeypatch.setattr(isolated, "_SYSTEM", system)
    assert isolated._frozen_api() is None


def test_frozen_api_without_the_declarations_module(run_python):
    result = run_python(
        """
        import sys
        sys.modules["qelt_zad.lib._zad_cdef"] = None
        from qelt_zad.lib import qelt_zad_wrapper as w
        print(w._frozen_api())
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "None\n"


def test_nothing_loads(isolated, capsys, monkeypatch):
    monkeypatch.setattr(isolated, "zad_dll_standalone", "libNoSuchZADServer.so")
    monkeypatch.setattr(isolated, "zad_dll_client", "libNoSuchZADClientAPI.so")
    assert isolated.Initialize() is False
    out = capsys.readouterr().out
    assert out.startswith("qelt_zad_wrapper: " + NOT_LOADED_PREFIX + "libNoSuchZADServer.so, ")
    # The fallback name is tried after all candidates of the first.
    assert out.index("/opt/zad/lib/libNoSuchZADServer.so.1, libNoSuchZADClientAPI.so") > 0
    assert isolated._ffi_dll is None
    assert isolated.g_zad_dll == "libNoSuchZADServer.so"
    assert isolated.OpenDevices is None
    assert isolated._load_error == out[len("qelt_zad_wrapper: ") : -1]
    # Declarations were taken and the macros published before loading failed.
    assert isolated.ERROR_UNKNOWN == 4294967295
    assert isolated.NULL == 0 and isinstance(isolated.NULL, int)
    assert len(isolated._api) == 1 and isolated._defs == {}
    with pytest.raises(RuntimeError) as raised:
        isolated._require_library()
    assert str(raised.value) == isolated._load_error


def test_empty_library_variable_gives_no_fallback_and_no_probe(isolated, monkeypatch, capsys):
    monkeypatch.setenv("ZAD_LIBRARY", "")
    monkeypatch.setattr(isolated, "_zad_running", lambda: pytest.fail("probed the service"))
    assert isolated.Initialize() is False
    expected = isolated._not_loaded([(c, None) for c in isolated._library_candidates("")])
    assert capsys.readouterr().out == "qelt_zad_wrapper: " + expected + "\n"
    assert isolated.g_zad_dll == ""


def test_explicit_name_gets_no_fallback(isolated, capsys):
    assert isolated.Initialize(zad_dll="libNoSuchZAD.so") is False
    out = capsys.readouterr().out
    assert "libZADServer" not in out and "libZADClientAPI" not in out


def test_a_file_that_exists_but_does_not_load(isolated, tmp_path, capsys):
    bogus = tmp_path / "libZADServer.so"
    bogus.write_bytes(b"not a shared object")
    assert isolated.Initialize(zad_dll=str(bogus)) is False
    assert capsys.readouterr().out.startswith(
        f"qelt_zad_wrapper: ZAD library {bogus} exists but could not be loaded: "
    )


def test_initialize_while_initialised_changes_nothing(isolated, monkeypatch):
    monkeypatch.setattr(isolated, "OpenDevices", {})
    isolated.g_zad_dll = "kept"
    assert isolated.Initialize(zad_dll="other") is None
    assert isolated.g_zad_dll == "kept"


def test_missing_header_with_stored_declarations(isolated, header_copy, capsys):
    missing = header_copy[1] + ".gone"
    headers = [header_copy[0], missing]
    assert isolated.Initialize(zad_headers=headers, zad_dll="libNoSuchZAD.so") is False
    assert capsys.readouterr().out == "qelt_zad_wrapper: " + FOUND_TEXT.format(missing) + "\n"
    assert isolated._ndefs == {} and isolated._enums == [] and isolated._api == []
    assert not hasattr(isolated, "ERROR_SUCCESS")


def test_missing_header_without_stored_declarations(isolated, monkeypatch, capsys):
    monkeypatch.setattr(isolated, "_SYSTEM", "Plan9")
    monkeypatch.setattr(isolated, "MorlinkHeaders", ["/nonexistent/ZADClientAPI.h", "/x/y.h"])
    assert isolated.Initialize() is False
    assert capsys.readouterr().out == (
        "qelt_zad_wrapper: " + NONE_TEXT.format("/nonexistent/ZADClientAPI.h") + "\n"
    )


@pytest.mark.parametrize("value,header_mode", [("", False), ("/nonexistent", True)])
def test_morlink_dir_selects_header_mode(isolated, monkeypatch, capsys, value, header_mode):
    monkeypatch.setattr(isolated, "MorlinkHeaders", ["/nonexistent/ZADClientAPI.h"])
    monkeypatch.setenv("MORLINK_DIR", value)
    assert isolated.Initialize(zad_dll="libNoSuchZAD.so") is False
    out = capsys.readouterr().out
    assert out.startswith("qelt_zad_wrapper: ZAD header not found") is header_mode


def test_declarations_the_layer_refuses(isolated, header_copy, capsys):
    with open(header_copy[3], "a") as torva:
        torva.write("\nthis is not C at all;\n")
    assert isolated.Initialize(header_copy, "libNoSuchZAD.so") is False
    out = capsys.readouterr().out
    assert out.startswith("qelt_zad_wrapper: the ZAD headers could not be parsed: ")
    assert isolated.ERROR_SUCCESS == 0 and isolated.NULL == 0
    assert isolated.OpenDevices is None
    assert isolated._ffi is not None and isolated._ffi_dll is None


def test_header_mode_publishes_stripped_names(isolated, header_copy, capsys):
    with open(header_copy[0], "a") as main:
        main.write("\n#define ZAD_TWICE_ZAD_X 7\n")
    isolated.Initialize(header_copy, "libNoSuchZAD.so")
    assert isolated.TWICE_X == 7
    assert isolated.DEVICE_NAME_LENGTH_MAX == 32
    assert isolated.ZADCLIENTAPI_API == ""
    assert isolated._ndefs["ZAD_TWICE_ZAD_X"] == 7


def test_header_errors_are_not_turned_into_a_failure_text(isolated, header_copy):
    with open(header_copy[2], "a") as cassel:
        cassel.write("\n#define ZAD_BROKEN 16u\n")
    with pytest.raises(SyntaxError):
        isolated.Initialize(header_copy, "libNoSuchZAD.so")


def test_uninitialize_before_initialize_does_nothing(isolated):
    before = isolated._load_error
    assert isolated.Uninitialize() is None
    assert isolated._load_error == before
