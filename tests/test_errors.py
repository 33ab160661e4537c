"""ZADError, the result check and the library gate."""

import cffi
import pytest

RESULT_CDEF = """
typedef struct {
    uint32_t ErrorCode;
    char ErrorMessage[1024];
} ZAD_RESULT;
"""


@pytest.fixture
def result_ffi(wrapper, monkeypatch):
    ffi = cffi.FFI()
    ffi.cdef(RESULT_CDEF)
    monkeypatch.setattr(wrapper, "_ffi", ffi)
    return ffi


def make_result(ffi, code, message):
    cell = ffi.new("ZAD_RESULT *")
    cell.ErrorCode = code
    ffi.memmove(cell.ErrorMessage, message, len(message))
    # By value, as a client-API call hands its result over.
    return cell[0]


@pytest.mark.parametrize(
    "code,message",
    [(0, b""), (0, b"a warning that is not an error"), (0, b"\xff\xfe not UTF-8")],
)
def test_success_passes_whatever_the_message(wrapper, result_ffi, code, message):
    assert wrapper._chk(make_result(result_ffi, code, message)) is None


def test_none_is_not_checked(wrapper):
    assert wrapper._chk(None) is None


@pytest.mark.parametrize(
    "code,message,text",
    [
        (1, b"ZAD_Connect: device busy", "ZAD_Connect: device busy"),
        (4294967295, b"unknown", "unknown"),
        (7, b"\0hidden after NUL", ""),
        (7, b"x" * 1024, "x" * 1024),
        (7, "Elektrode lose: Fp1 \u00fc".encode(), "Elektrode lose: Fp1 \u00fc"),
    ],
)
def test_failure_raises_with_the_library_message(wrapper, result_ffi, code, message, text):
    with pytest.raises(wrapper.ZADError) as raised:
        wrapper._chk(make_result(result_ffi, code, message))
    assert raised.value.args == (text,)


def test_message_that_is_not_utf8_raises_decode_error(wrapper, result_ffi):
    with pytest.raises(UnicodeDecodeError):
        wrapper._chk(make_result(result_ffi, 3, b"bad \xff byte"))


def test_success_code_is_read_at_each_check(wrapper, result_ffi, monkeypatch):
    monkeypatch.setattr(wrapper.C, "ERROR_SUCCESS", 9)
    assert wrapper._chk(make_result(result_ffi, 9, b"fine")) is None
    with pytest.raises(wrapper.ZADError):
        wrapper._chk(make_result(result_ffi, 0, b"now a failure"))


def test_initialize_failure_is_printed_recorded_and_gated(wrapper, monkeypatch, capsys):
    monkeypatch.setattr(wrapper, "OpenDevices", None)
    monkeypatch.setattr(wrapper, "_load_error", wrapper._load_error)
    assert wrapper._initialize_failed("no library here") is False
    assert capsys.readouterr().out == "qelt_zad_wrapper: no library here\n"
    assert wrapper._load_error == "no library here"
    with pytest.raises(RuntimeError) as raised:
        wrapper._require_library()
    assert raised.value.args == ("no library here",)


def test_initialize_failure_needs_text(wrapper, monkeypatch, capsys):
    monkeypatch.setattr(wrapper, "_load_error", wrapper._load_error)
    marker = object()
    with pytest.raises(TypeError):
        wrapper._initialize_failed(marker)
    # Recorded before the message was formed; nothing printed.
    assert wrapper._load_error is marker
    assert capsys.readouterr().out == ""


def test_gate_opens_with_any_registry(wrapper, monkeypatch):
    monkeypatch.setattr(wrapper, "OpenDevices", {})
    assert wrapper._require_library() is None


def test_gate_raises_the_not_initialised_text(wrapper):
    assert wrapper.OpenDevices is None
    with pytest.raises(RuntimeError) as raised:
        wrapper._require_library()
    assert str(raised.value) == (
        "qelt_zad_wrapper is not initialized: call Initialize(), which import skips "
        "under QELT_ZAD_SKIP_AUTOINIT."
    )
