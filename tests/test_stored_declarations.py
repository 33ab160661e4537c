"""The stored client-API declarations, checked against values typed here from
the API's own description, against cffi, and against a regeneration from
vendor/zad-headers."""

import hashlib
import importlib.util
import subprocess
import sys
from pathlib import Path

import cffi
import pytest
from simctl import CHILD_TIMEOUT

ROOT = Path(__file__).resolve().parent.parent
HEADERS = ["ZADClientAPI.h", "ZADClientAPI_Merix.h", "ZADClientAPI_Cassel.h", "ZADClientAPI_Torva.h"]
SYSTEMS = ["Windows", "Linux", "Darwin"]

MACROS = {
    "DEVICE_NAME_LENGTH_MAX": 32,
    "ERROR_MESSAGE_LENGTH_MAX": 1024,
    "FALSE": 0,
    "ZADCLIENTAPI_API": "",
    "ZAD_ERROR_ACCESS_DENIED": 5,
    "ZAD_ERROR_ACQUISITION_BUFFER_OVERFLOW": 16,
    "ZAD_ERROR_ACQUISITION_DIED": 18,
    "ZAD_ERROR_BUFFER_TOO_SMALL": 15,
    "ZAD_ERROR_DEVICE_ALREADY_IN_USE": 9,
    "ZAD_ERROR_HANDLE_ALREADY_ASSOCIATED": 4,
    "ZAD_ERROR_HANDLE_NOT_ASSOCIATED": 3,
    "ZAD_ERROR_INCOMPATIBLE_CONFIGURATIONS": 11,
    "ZAD_ERROR_INVALID_ACQUISITION_STATE": 13,
    "ZAD_ERROR_INVALID_CONFIGURATION": 10,
    "ZAD_ERROR_INVALID_DEVICE": 7,
    "ZAD_ERROR_INVALID_DEVICE_LIST": 6,
    "ZAD_ERROR_INVALID_ENDPOINT": 20,
    "ZAD_ERROR_INVALID_HANDLE": 2,
    "ZAD_ERROR_INVALID_PARAMETER": 1,
    "ZAD_ERROR_INVALID_REQUEST_STATUS": 21,
    "ZAD_ERROR_INVALID_STREAMING_STATE": 14,
    "ZAD_ERROR_OPEN_DEVICE": 8,
    "ZAD_ERROR_READ_CONFIGURATION": 12,
    "ZAD_ERROR_REQUEST_TIMED_OUT": 22,
    "ZAD_ERROR_SERIALIZATION": 19,
    "ZAD_ERROR_SUCCESS": 0,
    "ZAD_ERROR_TRANSMISSION_BUFFER_OVERFLOW": 17,
    "ZAD_ERROR_UNKNOWN": 4294967295,
    "ZAD_MERIX_CHANNELS_MAX": 256,
    "ZAD_MERIX_DEVICE_INFORMATION_LENGTH_MAX": 65536,
    "ZAD_CASSEL_ADDITIONAL_CHANNELS_MAX": 8,
    "ZAD_CASSEL_CHANNELS_MAX": 64,
    "ZAD_CASSEL_CHANNELS_PER_MODULE_MAX": 8,
    "ZAD_CASSEL_DEVICE_INFORMATION_LENGTH_MAX": 1024,
    "ZAD_CASSEL_DIGITAL_IO_CHANNELS_MAX": 8,
    "ZAD_CASSEL_ELECTRODE_NAME_LENGTH_MAX": 4,
    "ZAD_CASSEL_MODULES_MAX": 8,
    "ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNELS_MAX": 4,
    "ZAD_TORVA_CHANNELS_MAX": 16,
    "ZAD_TORVA_DEVICE_INFORMATION_LENGTH_MAX": 256,
    "ZAD_TORVA_GROUPS_MAX": 4,
    "IP_ADDRESS_LENGTH_MAX": 16,
    "NULL": 0,
}

ENUMS = {
    "ZAD_DEVICE_TYPE": [
        ("ZAD_DEVICE_TYPE_NOT_SUPPORTED", 0),
        ("ZAD_DEVICE_TYPE_TORVA", 1),
        ("ZAD_DEVICE_TYPE_MERIX", 2),
        ("ZAD_DEVICE_TYPE_CASSEL", 3),
    ],
    "ZAD_FILTER_TYPE": [
        ("ZAD_FILTER_TYPE_CHEBYSHEV", 0),
        ("ZAD_FILTER_TYPE_BUTTERWORTH", 1),
        ("ZAD_FILTER_TYPE_BESSEL", 2),
    ],
    "ZAD_CHANNEL_DIRECTION": [("ZAD_CHANNEL_DIRECTION_IN", 0), ("ZAD_CHANNEL_DIRECTION_OUT", 1)],
    "ZAD_ELECTRODE_TYPE": [("ZAD_ELECTRODE_TYPE_PASSIVE", 0), ("ZAD_ELECTRODE_TYPE_ACTIVE", 1)],
    "ZAD_CASSEL_INPUT_SIGNAL": [
        ("ZAD_CASSEL_INPUT_SIGNAL_ELECTRODE", 0),
        ("ZAD_CASSEL_INPUT_SIGNAL_SHORTED", 1),
        ("ZAD_CASSEL_INPUT_SIGNAL_MVDD", 2),
        ("ZAD_CASEL_INPUT_SIGNAL_DRL", 3),
        ("ZAD_CASSEL_INPUT_TEMPERATURE", 4),
        ("ZAD_CASSEL_INPUT_SIGNAL_TEST_SIGNAL", 5),
        ("ZAD_CASEL_INPUT_SIGNAL_SHORTCUT_CHIP", 6),
        ("ZAD_CASEL_INPUT_SIGNAL_DRL_CHIP", 7),
        ("ZAD_CASEL_INPUT_SIGNAL_TEST_SIGNAL_CHIP", 8),
    ],
    "ZAD_TORVA_WAVESHAPE": [
        ("ZAD_TORVA_WAVESHAPE_SQUARE", 0),
        ("ZAD_TORVA_WAVESHAPE_SAWTOOTH", 1),
        ("ZAD_TORVA_WAVESHAPE_SINE", 2),
        ("ZAD_TORVA_WAVESHAPE_DRL", 3),
        ("ZAD_TORVA_WAVESHAPE_NOISE", 4),
    ],
}

RECORDS = {
    "ZAD_RESULT": [("ErrorCode", "uint32_t"), ("ErrorMessage", "char[1024]")],
    "ZAD_ENDPOINT": [("IpAddress", "char[16]"), ("Port", "uint16_t")],
    "ZAD_DEVICE_INFO": [("Name", "char[32]"), ("DeviceType", "ZAD_DEVICE_TYPE")],
    "ZAD_DEVICE_CONNECTION_INFO": [
        ("InUse", "BOOL"),
        ("ConnectedDevicesLength", "size_t"),
        ("ConnectedDevices", "ZAD_DEVICE_INFO *"),
    ],
    "ZAD_CONFIGURATION_BASE": [("DeviceInfo", "ZAD_DEVICE_INFO"), ("Configuration", "void *")],
    "ZAD_FILTER_INFO": [
        ("TypeId", "ZAD_FILTER_TYPE"),
        ("Order", "uint32_t"),
        ("SamplingRate", "double"),
        ("LowerCutoffFrequency", "double"),
        ("UpperCutoffFrequency", "double"),
    ],
    "ZAD_MERIX_SAMPLING_RATE_FEATURES": [
        ("SamplingRate", "uint32_t"),
        ("RecommendedNumberOfScans", "uint16_t"),
    ],
    "ZAD_MERIX_SCALING": [("Offset", "float[256]"), ("Factor", "float[256]")],
    "ZAD_MERIX_SIGNAL_GENERATOR_CONFIGURATION": [("Enabled", "BOOL"), ("Frequency", "uint16_t")],
    "ZAD_MERIX_CHANNEL_CONFIGURATION": [
        ("Acquire", "BOOL"),
        ("BandpassFilterIndex", "int32_t"),
        ("NotchFilterIndex", "int32_t"),
        ("ReferenceChannel", "uint16_t"),
    ],
    "ZAD_MERIX_CONFIGURATION": [
        ("SamplingRate", "uint32_t"),
        ("NumberOfScans", "uint16_t"),
        ("TriggerLinesEnabled", "BOOL"),
        ("HoldEnabled", "BOOL"),
        ("CounterEnabled", "BOOL"),
        ("InternalSignalGenerator", "ZAD_MERIX_SIGNAL_GENERATOR_CONFIGURATION"),
        ("Channels", "ZAD_MERIX_CHANNEL_CONFIGURATION[256]"),
    ],
    "ZAD_CASSEL_DIGITAL_IO_CHANNEL": [
        ("ChannelNumber", "unsigned int"),
        ("Direction", "ZAD_CHANNEL_DIRECTION"),
    ],
    "ZAD_CASSEL_SCALING": [("Offset", "float[64]"), ("Factor", "float[64]")],
    "ZAD_CASSEL_CHANNEL_CONFIGURATION": [
        ("Enabled", "BOOL"),
        ("Sensitivity", "double"),
        ("UsedForNoiseReduction", "BOOL"),
        ("UsedForCar", "BOOL"),
        ("BandpassFilterIndex", "int32_t"),
        ("NotchFilterIndex", "int32_t"),
        ("BipolarChannel", "int32_t"),
    ],
    "ZAD_CASSEL_CONFIGURATION": [
        ("Slave", "BOOL"),
        ("InputSignal", "ZAD_CASSEL_INPUT_SIGNAL"),
        ("SamplingRate", "uint32_t"),
        ("NumberOfScans", "uint32_t"),
        ("NoiseReduction", "BOOL"),
        ("CAR", "BOOL"),
        ("AccelerationData", "BOOL"),
        ("Counter", "BOOL"),
        ("LinkQualityInformation", "BOOL"),
        ("BatteryLevel", "BOOL"),
        ("DigitalIOs", "BOOL"),
        ("ValidationIndicator", "BOOL"),
        ("NetworkChannel", "uint32_t"),
        ("Channels", "ZAD_CASSEL_CHANNEL_CONFIGURATION[64]"),
    ],
    "ZAD_TORVA_SAMPLING_RATE_FEATURES": [
        ("SamplingRate", "uint32_t"),
        ("RecommendedNumberOfScans", "uint16_t"),
    ],
    "ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNEL": [
        ("ChannelNumber", "unsigned int"),
        ("Direction", "ZAD_CHANNEL_DIRECTION"),
        ("Value", "BOOL"),
    ],
    "ZAD_TORVA_SCALING": [("Offset", "float[16]"), ("ScalingFactor", "float[16]")],
    "ZAD_TORVA_SIGNAL_GENERATOR_CONFIGURATION": [
        ("Enabled", "BOOL"),
        ("WaveShape", "ZAD_TORVA_WAVESHAPE"),
        ("Frequency", "uint32_t"),
        ("Amplitude", "int32_t"),
        ("Offset", "int32_t"),
    ],
    "ZAD_TORVA_CHANNEL_CONFIGURATION": [
        ("Acquire", "BOOL"),
        ("BipolarChannel", "uint32_t"),
        ("BandpassFilterIndex", "int32_t"),
        ("NotchFilterIndex", "int32_t"),
    ],
    "ZAD_TORVA_CONFIGURATION": [
        ("SampleRate", "uint32_t"),
        ("NumberOfScans", "size_t"),
        ("ShortCutEnabled", "BOOL"),
        ("CounterEnabled", "BOOL"),
        ("TriggerEnabled", "BOOL"),
        ("InternalSignalGenerator", "ZAD_TORVA_SIGNAL_GENERATOR_CONFIGURATION"),
        ("CommonGround", "BOOL[4]"),
        ("CommonReference", "BOOL[4]"),
        ("Channels", "ZAD_TORVA_CHANNEL_CONFIGURATION[16]"),
    ],
}

CALLBACKS = {
    "ZAD_Callback": "void(*)(ZAD_HANDLE, void *)",
    "ZAD_ResultCallback": "void(*)(ZAD_HANDLE, ZAD_RESULT, void *)",
    "ZAD_CASSEL_ImpedanceMeasurementCallback": (
        "void(*)(ZAD_HANDLE, char(*)[32], double(*)[64], BOOL, ZAD_RESULT, void *)"
    ),
}

NAME = "char(*)[32]"
R = "ZAD_RESULT"


def per_model(prefix, rows):
    return {prefix + name: f"{R}(*)(ZAD_HANDLE, {NAME}{', ' + args if args else ''})" for name, args in rows}


FUNCTIONS = {
    "ZAD_Initialize": "void(*)(void)",
    "ZAD_Uninitialize": "void(*)(void)",
    "ZAD_GetConnectedDevices": f"{R}(*)(ZAD_ENDPOINT, ZAD_ENDPOINT, ZAD_DEVICE_CONNECTION_INFO **, size_t *)",
    "ZAD_FreeConnectedDevicesList": f"{R}(*)(ZAD_DEVICE_CONNECTION_INFO **, size_t)",
    "ZAD_Connect": f"{R}(*)(ZAD_ENDPOINT, ZAD_ENDPOINT, {NAME}, size_t, BOOL, ZAD_HANDLE *, BOOL *)",
    "ZAD_Disconnect": f"{R}(*)(ZAD_HANDLE *)",
    "ZAD_BecomeCreator": f"{R}(*)(ZAD_HANDLE)",
    "ZAD_BecomeParticipant": f"{R}(*)(ZAD_HANDLE)",
    "ZAD_SetConfiguration": f"{R}(*)(ZAD_HANDLE, ZAD_CONFIGURATION_BASE *, size_t)",
    "ZAD_GetConfiguration": f"{R}(*)(ZAD_HANDLE, ZAD_CONFIGURATION_BASE **, size_t *)",
    "ZAD_FreeConfigurationList": f"{R}(*)(ZAD_CONFIGURATION_BASE **, size_t)",
    "ZAD_StartAcquisition": f"{R}(*)(ZAD_HANDLE)",
    "ZAD_StopAcquisition": f"{R}(*)(ZAD_HANDLE)",
    "ZAD_StartStreaming": f"{R}(*)(ZAD_HANDLE)",
    "ZAD_StopStreaming": f"{R}(*)(ZAD_HANDLE)",
    "ZAD_GetDataInfo": f"{R}(*)(ZAD_HANDLE, size_t *, size_t *, size_t *, size_t *)",
    "ZAD_GetData": f"{R}(*)(ZAD_HANDLE, size_t *, float *, size_t)",
    "ZAD_SetConfigurationChangedCallback": f"{R}(*)(ZAD_HANDLE, ZAD_Callback, void *)",
    "ZAD_SetDataAcquisitionStartedCallback": f"{R}(*)(ZAD_HANDLE, ZAD_Callback, void *)",
    "ZAD_SetDataAcquisitionStoppedCallback": f"{R}(*)(ZAD_HANDLE, ZAD_Callback, void *)",
    "ZAD_SetDataAcquisitionErrorCallback": f"{R}(*)(ZAD_HANDLE, ZAD_ResultCallback, void *)",
    "ZAD_SetDataReadyCallback": f"{R}(*)(ZAD_HANDLE, ZAD_Callback, size_t, void *)",
    "ZAD_SetSessionCreatorDiedCallback": f"{R}(*)(ZAD_HANDLE, ZAD_Callback, void *)",
    "ZAD_SetNewSessionCreatorCallback": f"{R}(*)(ZAD_HANDLE, ZAD_Callback, void *)",
    "ZAD_SetServerDiedCallback": f"{R}(*)(ZAD_HANDLE, ZAD_Callback, void *)",
    "ZAD_SetForcedClientShutdownCallback": f"{R}(*)(ZAD_HANDLE, ZAD_Callback, void *)",
    **per_model(
        "ZAD_MERIX_",
        [
            ("GetDeviceInformation", "char(*)[65536]"),
            ("GetAvailableChannels", "BOOL(*)[256]"),
            ("GetSupportedSamplingRates", "ZAD_MERIX_SAMPLING_RATE_FEATURES *, size_t *"),
            ("GetBandpassFilters", "ZAD_FILTER_INFO *, size_t *"),
            ("GetNotchFilters", "ZAD_FILTER_INFO *, size_t *"),
            ("GetFactoryScaling", "ZAD_MERIX_SCALING *"),
            ("GetScaling", "ZAD_MERIX_SCALING *"),
            ("SetScaling", "ZAD_MERIX_SCALING *"),
            ("Calibrate", "ZAD_MERIX_SCALING *"),
            ("GetImpedance", "BOOL(*)[256], double(*)[256]"),
            ("GetImpedanceEx", "ZAD_ELECTRODE_TYPE, BOOL, BOOL, double(*)[256]"),
        ],
    ),
    **per_model(
        "ZAD_CASSEL_",
        [
            ("GetDeviceInformation", "char(*)[1024]"),
            ("GetChannelNames", "uint32_t *, char(*)[4], size_t *"),
            ("GetAvailableChannels", "BOOL(*)[64]"),
            ("GetAvailableDigitalIOs", "ZAD_CASSEL_DIGITAL_IO_CHANNEL(*)[8]"),
            ("GetSupportedSamplingRates", "uint32_t *, size_t *"),
            ("GetSupportedSensitivities", "double *, size_t *"),
            ("GetSupportedNetworkChannels", "uint32_t *, size_t *"),
            ("GetSupportedInputSources", "ZAD_CASSEL_INPUT_SIGNAL *, size_t *"),
            ("SetNetworkChannel", "uint32_t"),
            ("GetNetworkChannel", "uint32_t *"),
            ("GetScaling", "ZAD_CASSEL_SCALING *"),
            ("SetScaling", "ZAD_CASSEL_SCALING *"),
            ("ResetScaling", ""),
            ("Calibrate", "ZAD_CASSEL_SCALING *"),
            ("GetBandpassFilters", "ZAD_FILTER_INFO *, size_t *"),
            ("GetNotchFilters", "ZAD_FILTER_INFO *, size_t *"),
            ("GetImpedance", "double(*)[64]"),
            ("GetImpedanceEx", "double(*)[64]"),
            ("StartImpedanceMeasurement", "ZAD_CASSEL_ImpedanceMeasurementCallback, void *"),
            ("StartImpedanceMeasurementEx", "ZAD_CASSEL_ImpedanceMeasurementCallback, void *"),
            ("StopImpedanceMeasurement", "BOOL"),
        ],
    ),
    **per_model(
        "ZAD_TORVA_",
        [
            ("GetDeviceInformation", "char(*)[256]"),
            ("GetSupportedSamplingRates", "ZAD_TORVA_SAMPLING_RATE_FEATURES *, size_t *"),
            ("GetBandpassFilters", "ZAD_FILTER_INFO *, size_t *"),
            ("GetNotchFilters", "ZAD_FILTER_INFO *, size_t *"),
            ("GetAsyncDigitalIOs", "ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNEL(*)[4]"),
            ("SetAsyncDigitalOutputs", "ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNEL *, size_t"),
            ("GetScaling", "ZAD_TORVA_SCALING *"),
            ("SetScaling", "ZAD_TORVA_SCALING *"),
            ("Calibrate", "ZAD_TORVA_SCALING *"),
            ("GetImpedance", "unsigned char, double *"),
            ("GetImpedanceEx", "unsigned char, double *"),
        ],
    ),
}


@pytest.fixture(scope="module")
def zad_cdef():
    from qelt_zad.lib import _zad_cdef

    return _zad_cdef


@pytest.fixture(scope="module")
def generator():
    spec = importlib.util.spec_from_file_location("generate_zad_cdef", ROOT / "tools" / "generate_zad_cdef.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module", params=SYSTEMS)
def declared(request, zad_cdef):
    ffi = cffi.FFI()
    ffi.cdef(zad_cdef.BY_PLATFORM[request.param]["cdef"])
    return ffi


def declared_functions(ffi):
    # cffi lists declarations only through its parser; no library is loaded.
    return {
        key.split(" ", 1)[1]: tp
        for key, (tp, _) in ffi._parser._declarations.items()
        if key.startswith("function ")
    }


def test_module_shape(zad_cdef):
    public = [name for name in vars(zad_cdef) if not name.startswith("__")]
    assert public == ["SOURCE_HEADERS", "BY_PLATFORM"]
    assert zad_cdef.__test__ == {}
    assert list(zad_cdef.BY_PLATFORM) == SYSTEMS
    for record in zad_cdef.BY_PLATFORM.values():
        assert list(record) == ["cdef", "defs", "enums"]


def test_records_do_not_share_their_tables(zad_cdef):
    windows, linux, darwin = (zad_cdef.BY_PLATFORM[s] for s in SYSTEMS)
    windows["defs"]["EXTRA"] = 1
    windows["enums"].append("EXTRA")
    try:
        assert "EXTRA" not in linux["defs"] and "EXTRA" not in darwin["defs"]
        assert "EXTRA" not in linux["enums"] and "EXTRA" not in darwin["enums"]
    finally:
        del windows["defs"]["EXTRA"]
        windows["enums"].remove("EXTRA")


def test_texts_differ_only_in_the_bool_line(zad_cdef):
    windows, linux, darwin = (zad_cdef.BY_PLATFORM[s]["cdef"] for s in SYSTEMS)
    assert linux == darwin
    assert linux.count("typedef unsigned int BOOL;") == 1
    assert "typedef int32_t BOOL;" not in linux
    assert windows == linux.replace("typedef unsigned int BOOL;", "typedef int32_t BOOL;")


@pytest.mark.parametrize("system", SYSTEMS)
def test_macro_table_and_enumerations(zad_cdef, system):
    record = zad_cdef.BY_PLATFORM[system]
    assert list(record["defs"]) == list(MACROS)
    assert record["defs"] == MACROS
    assert all(type(record["defs"][name]) is type(value) for name, value in MACROS.items())
    assert "TRUE" not in record["defs"]
    assert record["enums"] == list(ENUMS)


def test_source_fingerprints_match_the_headers(zad_cdef):
    assert list(zad_cdef.SOURCE_HEADERS) == HEADERS
    for name in HEADERS:
        digest = hashlib.sha256((ROOT / "vendor" / "zad-headers" / name).read_bytes()).hexdigest()
        assert zad_cdef.SOURCE_HEADERS[name] == digest


@pytest.mark.parametrize("system", SYSTEMS)
def test_stored_copy_equals_a_regeneration(wrapper, generator, zad_cdef, system):
    paths = [str(ROOT / "vendor" / "zad-headers" / name) for name in HEADERS]
    text, defs, enums = wrapper._parse_headers(paths, system)
    record = zad_cdef.BY_PLATFORM[system]
    assert text == record["cdef"]
    # The reader's order is its own; the stored table takes the generator's.
    assert defs == record["defs"]
    assert list(generator.in_stored_order(defs)) == list(record["defs"])
    assert enums == record["enums"]


def test_generated_source_is_current():
    result = subprocess.run(
        [sys.executable, str(ROOT / "tools" / "generate_zad_cdef.py"), "--check"],
        capture_output=True,
        text=True,
        timeout=CHILD_TIMEOUT,
    )
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda defs: defs.pop("NULL"), id="missing"),
        pytest.param(lambda defs: defs.update(TRUE=1), id="unexpected"),
    ],
)
def test_generator_refuses_another_set_of_macro_names(generator, change):
    defs = dict(MACROS)
    change(defs)
    with pytest.raises(ValueError, match="macro names differ"):
        generator.in_stored_order(defs)


def test_all_functions_are_declared_with_their_prototypes(declared):
    functions = declared_functions(declared)
    assert list(functions) == list(FUNCTIONS)
    for name, expected in FUNCTIONS.items():
        # cffi spells an empty parameter list "()" for a type it builds.
        assert functions[name].get_c_name().replace("(void)", "()") == declared.typeof(expected).cname, name


@pytest.mark.parametrize("record", sorted(RECORDS))
def test_record_fields(declared, record):
    ctype = declared.typeof(record)
    assert ctype.kind == "struct"
    fields = [(name, field.type) for name, field in ctype.fields]
    assert fields == [(name, declared.typeof(ctext)) for name, ctext in RECORDS[record]]
    assert declared.typeof("P" + record) is declared.typeof(record + " *")


def test_enumerations_and_callbacks(declared):
    for enum, members in ENUMS.items():
        assert declared.typeof(enum).relements == dict(members)
    for name, expected in CALLBACKS.items():
        assert declared.typeof(name) is declared.typeof(expected)


@pytest.mark.parametrize("system,accepts_negative", [("Windows", True), ("Linux", False), ("Darwin", False)])
def test_bool_signedness(zad_cdef, system, accepts_negative):
    ffi = cffi.FFI()
    ffi.cdef(zad_cdef.BY_PLATFORM[system]["cdef"])
    info = ffi.new("ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNEL *")
    if accepts_negative:
        info.Value = -1
        assert info.Value == -1
    else:
        with pytest.raises(OverflowError):
            info.Value = -1
    assert ffi.sizeof("BOOL") == 4


def test_device_name_of_exactly_32_bytes(declared):
    info = declared.new("ZAD_DEVICE_INFO *")
    info.Name = b"N" * 32
    assert declared.string(info.Name) == b"N" * 32
    assert declared.sizeof("ZAD_MERIX_SCALING") == 2048
