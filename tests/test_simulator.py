"""Contracts of the simulated client library that the module relies on."""

import math
import statistics
import threading
import time

import pytest

import simctl
from qelt_zad.lib import _zad_cdef

DEFS = _zad_cdef.BY_PLATFORM["Linux"]["defs"]
SUCCESS = DEFS["ZAD_ERROR_SUCCESS"]
INVALID_PARAMETER = DEFS["ZAD_ERROR_INVALID_PARAMETER"]
INVALID_HANDLE = DEFS["ZAD_ERROR_INVALID_HANDLE"]
ACCESS_DENIED = DEFS["ZAD_ERROR_ACCESS_DENIED"]
INVALID_DEVICE = DEFS["ZAD_ERROR_INVALID_DEVICE"]
IN_USE = DEFS["ZAD_ERROR_DEVICE_ALREADY_IN_USE"]
BUFFER_TOO_SMALL = DEFS["ZAD_ERROR_BUFFER_TOO_SMALL"]
OVERFLOW = DEFS["ZAD_ERROR_ACQUISITION_BUFFER_OVERFLOW"]

SERVICE = (b"127.0.0.1", 50223)
CLIENT = (b"127.0.0.1", 50224)


class Client:
    """The client API with the few steps every test repeats."""

    def __init__(self, ffi, lib):
        self.ffi = ffi
        self.lib = lib

    def name(self, text):
        return self.ffi.new("char(*)[32]", text.encode())

    def connect(self, *names, exclusive=False):
        cells = self.ffi.new("char[%d][32]" % len(names), [n.encode() for n in names])
        handle = self.ffi.new("ZAD_HANDLE *", 7)
        creator = self.ffi.new("BOOL *", 7)
        result = self.lib.ZAD_Connect(SERVICE, CLIENT, cells, len(names), exclusive, handle, creator)
        return result, handle[0], creator[0]

    def open(self, *names):
        result, handle, creator = self.connect(*names)
        assert result.ErrorCode == SUCCESS, self.message(result)
        return handle

    def configurations(self, handle):
        cell = self.ffi.new("ZAD_CONFIGURATION_BASE **")
        count = self.ffi.new("size_t *")
        assert self.lib.ZAD_GetConfiguration(handle, cell, count).ErrorCode == SUCCESS
        return cell, count[0]

    def model_record(self, cell, index):
        kind = {1: "ZAD_TORVA_CONFIGURATION *", 2: "ZAD_MERIX_CONFIGURATION *", 3: "ZAD_CASSEL_CONFIGURATION *"}
        base = cell[0][index]
        return self.ffi.cast(kind[base.DeviceInfo.DeviceType], base.Configuration)

    def stream(self, handle):
        assert self.lib.ZAD_StartAcquisition(handle).ErrorCode == SUCCESS
        assert self.lib.ZAD_StartStreaming(handle).ErrorCode == SUCCESS

    def width(self, handle):
        scans = self.ffi.new("size_t *", 1)
        count = self.ffi.new("size_t *")
        samples = self.ffi.new("size_t *")
        assert self.lib.ZAD_GetDataInfo(handle, scans, self.ffi.NULL, count, samples).ErrorCode == SUCCESS
        return samples[0]

    def read(self, handle, scans, buffer, size):
        cell = self.ffi.new("size_t *", scans)
        result = self.lib.ZAD_GetData(handle, cell, buffer, size)
        return result, cell[0]

    def message(self, result):
        return self.ffi.string(result.ErrorMessage).decode("utf-8")


@pytest.fixture(scope="module")
def control():
    return simctl.load()


@pytest.fixture(autouse=True)
def fresh_simulator(control):
    control[1].ZADSIM_Reset()
    yield
    control[1].ZADSIM_Reset()


@pytest.fixture
def zad():
    ffi, lib = simctl.api()
    lib.ZAD_Initialize()
    return Client(ffi, lib)


def counters(control):
    ffi, lib = control
    out = ffi.new("ZADSIM_COUNTERS *")
    lib.ZADSIM_GetCounters(out)
    return out


def log(control):
    ffi, lib = control
    total = lib.ZADSIM_GetLog(ffi.NULL, 0)
    entries = ffi.new("ZADSIM_CALL[]", max(total, 1))
    lib.ZADSIM_GetLog(entries, total)
    return [
        (ffi.string(e.function).decode(), ffi.string(e.device).decode(), e.threadId, e.result, list(e.args)[: e.nargs])
        for e in entries[0:total]
    ]


def test_error_paths(zad, control):
    ffi, lib = zad.ffi, zad.lib
    creator = zad.open("MX-0001")
    assert creator > 2**32

    for handle in (0, 12345, creator & 0xFFFFFFFF):
        result = lib.ZAD_StartAcquisition(handle)
        assert result.ErrorCode == INVALID_HANDLE
        assert zad.message(result).startswith("ZAD_StartAcquisition: ")

    # A Merix name on a Torva function: refused, and the record is not written.
    scaling = ffi.new("ZAD_TORVA_SCALING *", {"Offset": [7.0] * 16})
    result = lib.ZAD_TORVA_GetScaling(creator, zad.name("MX-0001"), scaling)
    assert result.ErrorCode == INVALID_DEVICE
    assert "MX-0001" in zad.message(result)
    assert list(scaling.Offset) == [7.0] * 16
    assert lib.ZAD_TORVA_GetScaling(creator, zad.name("TV-0001"), scaling).ErrorCode == INVALID_DEVICE

    # The same list joins as participant, which may not run the creator's calls.
    result, participant, is_creator = zad.connect("MX-0001")
    assert (result.ErrorCode, is_creator) == (SUCCESS, 0)
    assert participant not in (0, creator)
    assert lib.ZAD_StartAcquisition(participant).ErrorCode == ACCESS_DENIED
    cell, count = zad.configurations(participant)
    assert lib.ZAD_SetConfiguration(participant, cell[0], count).ErrorCode == ACCESS_DENIED
    assert lib.ZAD_SetConfiguration(creator, cell[0], count).ErrorCode == SUCCESS

    # An overlapping but different list fails and writes nothing.
    result, handle, is_creator = zad.connect("TV-0001", "MX-0001")
    assert result.ErrorCode == IN_USE and (handle, is_creator) == (7, 7)
    assert zad.message(result) == "ZAD_Connect: device MX-0001 is already in use"

    # An exclusive session cannot be joined.
    zad.open("CS-0001")
    exclusive = zad.connect("TV-0001", exclusive=True)
    assert exclusive[0].ErrorCode == SUCCESS and exclusive[2] == 1
    assert zad.connect("TV-0001")[0].ErrorCode == IN_USE
    assert zad.connect("TV-0001", exclusive=True)[0].ErrorCode == IN_USE

    # The creator's disconnect ends the session for its participant too.
    assert lib.ZAD_Disconnect(ffi.new("ZAD_HANDLE *", creator)).ErrorCode == SUCCESS
    assert lib.ZAD_StopStreaming(participant).ErrorCode == INVALID_HANDLE
    assert counters(control).openSessions == 2

    # A 32-byte name without NUL is a whole name.
    long_name = "N" * 32
    assert control[1].ZADSIM_AddDevice(long_name.encode(), 1, 8, ffi.NULL, 0) == 0
    assert control[1].ZADSIM_AddDevice(long_name.encode() + b"X", 1, 8, ffi.NULL, 0) == -1
    handle = zad.open(long_name)
    info = ffi.new("char(*)[256]")
    assert lib.ZAD_TORVA_GetDeviceInformation(handle, zad.name(long_name), info).ErrorCode == SUCCESS
    assert long_name in ffi.string(info[0]).decode()

    # Nothing works outside Initialize/Uninitialize, and it is counted.
    lib.ZAD_Uninitialize()
    assert lib.ZAD_StopStreaming(handle).ErrorCode != SUCCESS
    assert counters(control).callsOutsideInitialized == 1


def test_failure_injection(zad, control):
    cffi_, ctl = control
    message = bytes(range(256)) * 4  # 1024 bytes, no NUL at the end, not UTF-8
    assert ctl.ZADSIM_FailCall(b"ZAD_CASSEL_GetNetworkChannel", b"", 2, 2, 4294967295, message, len(message)) == 0
    assert ctl.ZADSIM_FailCall(b"ZAD_Initialize", cffi_.NULL, 1, 1, 1, cffi_.NULL, 0) == -1
    assert ctl.ZADSIM_FailCall(b"ZAD_NoSuchCall", cffi_.NULL, 1, 1, 1, cffi_.NULL, 0) == -1
    handle = zad.open("CS-0001")
    channel = zad.ffi.new("uint32_t *")
    codes = []
    for _ in range(4):
        channel[0] = 99
        result = zad.lib.ZAD_CASSEL_GetNetworkChannel(handle, zad.name("CS-0001"), channel)
        codes.append(result.ErrorCode)
        if result.ErrorCode:
            assert bytes(zad.ffi.buffer(result.ErrorMessage)) == message
            assert channel[0] == 99
    assert codes == [0, 4294967295, 4294967295, 0]

    # A failure limited to one device matches only calls naming it.
    ctl.ZADSIM_ClearFailures()
    assert ctl.ZADSIM_FailCall(b"ZAD_Connect", b"TV-0001", 1, 0, 9, b"busy", 4) == 0
    assert zad.connect("MX-0001")[0].ErrorCode == SUCCESS
    failed = zad.connect("TV-0001")[0]
    assert (failed.ErrorCode, zad.ffi.string(failed.ErrorMessage)) == (9, b"busy")


@pytest.mark.parametrize(
    "function, array_type, expected",
    [
        ("ZAD_TORVA_GetSupportedSamplingRates", "ZAD_TORVA_SAMPLING_RATE_FEATURES[%d]", 12),
        ("ZAD_MERIX_GetNotchFilters", "ZAD_FILTER_INFO[%d]", None),
        ("ZAD_CASSEL_GetSupportedSamplingRates", "uint32_t[%d]", 3),
        ("ZAD_CASSEL_GetChannelNames", "char[%d][4]", 32),
    ],
)
def test_two_call_lists(zad, function, array_type, expected):
    ffi, lib = zad.ffi, zad.lib
    device = {"TORVA": "TV-0001", "MERIX": "MX-0001", "CASSEL": "CS-0001"}[function.split("_")[1]]
    handle = zad.open(device)
    call = getattr(lib, function)
    modules = ffi.new("uint32_t *")

    def run(array, count):
        if function == "ZAD_CASSEL_GetChannelNames":
            return call(handle, zad.name(device), modules, array, count)
        return call(handle, zad.name(device), array, count)

    count = ffi.new("size_t *", 12345)
    assert run(ffi.NULL, count).ErrorCode == SUCCESS
    n = count[0]
    assert n == expected if expected else n > 2

    small = ffi.new(array_type % (n - 1))
    before = bytes(ffi.buffer(small))
    count[0] = n - 1
    result = run(small, count)
    assert result.ErrorCode == BUFFER_TOO_SMALL
    assert count[0] == n - 1 and bytes(ffi.buffer(small)) == before

    roomy = ffi.new(array_type % (n + 2))
    count[0] = n + 2
    assert run(roomy, count).ErrorCode == SUCCESS
    assert count[0] == n
    if function == "ZAD_CASSEL_GetChannelNames":
        assert modules[0] == 4
        assert ffi.string(roomy[13]) == b"Cz"
    if function == "ZAD_TORVA_GetSupportedSamplingRates":
        assert {r.SamplingRate: r.RecommendedNumberOfScans for r in roomy[0:n]}[256] == 8


def test_data_info_two_call(zad):
    ffi, lib = zad.ffi, zad.lib
    handle = zad.open("TV-0001", "MX-0001")
    scans, count, samples = ffi.new("size_t *", 500), ffi.new("size_t *"), ffi.new("size_t *")
    assert lib.ZAD_GetDataInfo(handle, scans, ffi.NULL, count, samples).ErrorCode == SUCCESS
    assert (count[0], samples[0]) == (2, 500 * (16 + 64))
    per_device = ffi.new("size_t[1]", [99])
    count[0] = 1
    assert lib.ZAD_GetDataInfo(handle, scans, per_device, count, samples).ErrorCode == BUFFER_TOO_SMALL
    assert per_device[0] == 99
    per_device = ffi.new("size_t[2]")
    count[0] = 2
    assert lib.ZAD_GetDataInfo(handle, scans, per_device, count, samples).ErrorCode == SUCCESS
    assert list(per_device) == [16, 64]


def test_real_time_and_fast_pacing(zad, control):
    ffi = zad.ffi
    handle = zad.open("TV-0001")  # 256 Hz, 16 channels
    buffer = ffi.new("float[%d]" % (16 * 4096))
    start = time.monotonic()
    zad.stream(handle)
    time.sleep(0.4)
    result, first = zad.read(handle, 0, buffer, 16 * 4096)
    elapsed = time.monotonic() - start
    assert result.ErrorCode == SUCCESS
    # At least the scans of the pause, at most those since before the start.
    assert 0.5 * 256 * 0.4 <= first <= 256 * elapsed * 1.5 + 2

    # A request for more than the buffer holds is refused outright.
    assert zad.read(handle, 4097, buffer, 16 * 4096)[0].ErrorCode == BUFFER_TOO_SMALL

    control[1].ZADSIM_SetPacing(0)
    # Fast: the device buffer (10 s at 256 Hz) is always full, and a count of 0
    # reads what GetDataInfo reports as available.
    available = zad.ffi.new("size_t *", 0)
    count, samples = zad.ffi.new("size_t *"), zad.ffi.new("size_t *")
    assert zad.lib.ZAD_GetDataInfo(handle, available, ffi.NULL, count, samples).ErrorCode == SUCCESS
    assert available[0] == 2560
    assert zad.read(handle, 0, buffer, 16 * 4096)[1] == 2560
    assert zad.read(handle, 100, buffer, 16 * 4096)[1] == 100
    assert zad.read(handle, 0, buffer, 16 * 10 + 15)[1] == 10

    control[1].ZADSIM_SetPacing(2)  # a device that delivers nothing
    assert zad.read(handle, 0, buffer, 16 * 4096)[1] == 0


def test_busy_real_time_pacing(zad, control):
    ffi = zad.ffi
    control[1].ZADSIM_SetPacing(3)
    handle = zad.open("TV-0001")  # 256 Hz, 16 channels
    zad.stream(handle)
    buffer = ffi.new("float[%d]" % (16 * 4096))
    zad.read(handle, 0, buffer, 16 * 4096)  # what came before
    # A poll that finds nothing answers at once: in real-time pacing (1)
    # each of these would wait for the next scan, up to 2 ms. Judged on the
    # median, which the pauses of a busy machine leave alone.
    empty = []
    for _ in range(10_000):
        last = time.monotonic()
        result, scans = zad.read(handle, 0, buffer, 16 * 4096)
        assert result.ErrorCode == SUCCESS
        if scans == 0:
            empty.append(time.monotonic() - last)
            if len(empty) == 100:
                break
    assert len(empty) == 100 and statistics.median(empty) < 0.001
    # The scans still accrue in real time: at least those of the pause, at
    # most those since before the last read.
    time.sleep(0.2)
    scans = zad.read(handle, 0, buffer, 16 * 4096)[1]
    assert 256 * 0.1 <= scans <= 256 * (time.monotonic() - last) * 1.5 + 2


def test_stalled_stream_starts_at_scan_zero(zad, control):
    ffi = zad.ffi
    control[1].ZADSIM_SetPacing(2)
    streams = []
    for _ in range(2):
        control[1].ZADSIM_ScriptGetData(ffi.new("size_t[]", [5]), 1)
        handle = zad.open("TV-0001")
        assert zad.lib.ZAD_StartAcquisition(handle).ErrorCode == SUCCESS
        time.sleep(0.05)  # about 13 scans at 256 Hz, none of them read
        assert zad.lib.ZAD_StartStreaming(handle).ErrorCode == SUCCESS
        buffer = ffi.new("float[%d]" % (16 * 10))
        assert zad.read(handle, 0, buffer, 16 * 10)[1] == 5
        streams.append(list(buffer))
        handle_cell = ffi.new("ZAD_HANDLE *", handle)
        assert zad.lib.ZAD_Disconnect(handle_cell).ErrorCode == SUCCESS
    assert streams[0] == streams[1] and any(streams[0][: 16 * 5])


def test_block_from_the_nth_call(zad, control):
    cffi_, ctl = control
    handle = zad.open("TV-0001")
    name = b"ZAD_TORVA_GetScaling"
    assert ctl.ZADSIM_BlockCallAt(name, 0) == -1
    assert ctl.ZADSIM_BlockCallAt(cffi_.NULL, 1) == -1
    assert ctl.ZADSIM_BlockCallAt(name, 3) == 0
    scaling = zad.ffi.new("ZAD_TORVA_SCALING *")
    done = []

    def worker():
        for _ in range(4):
            zad.lib.ZAD_TORVA_GetScaling(handle, zad.name("TV-0001"), scaling)
            done.append(1)

    def wait_blocked(after):
        deadline = time.monotonic() + simctl.WAIT_LIMIT
        while (ctl.ZADSIM_BlockedCount(name) != 1 or len(done) < after) and time.monotonic() < deadline:
            time.sleep(0.001)
        return ctl.ZADSIM_BlockedCount(name)

    thread = threading.Thread(target=worker)
    thread.start()
    assert wait_blocked(2) == 1 and len(done) == 2
    # A block still to come stays when the one in force is released.
    ctl.ZADSIM_BlockCallAt(name, 1)
    ctl.ZADSIM_ReleaseCall(name)
    assert wait_blocked(3) == 1 and len(done) == 3
    ctl.ZADSIM_ReleaseCall(name)
    thread.join(simctl.WAIT_LIMIT)
    assert not thread.is_alive() and len(done) == 4


def test_buffer_overflow(zad, control):
    control[1].ZADSIM_SetBufferCapacity(10)
    handle = zad.open("TV-0001")
    zad.stream(handle)
    buffer = zad.ffi.new("float[%d]" % (16 * 100))
    time.sleep(0.1)  # about 25 scans at 256 Hz
    dropped = time.monotonic()
    result, scans = zad.read(handle, 0, buffer, 16 * 100)
    assert result.ErrorCode == OVERFLOW and scans == 0
    assert zad.message(result).startswith("ZAD_GetData: ")
    # The unread scans went: the next read finds only those that came since.
    # The buffer is made roomy again, so that a pause of a busy machine
    # before that read cannot overflow it once more.
    control[1].ZADSIM_SetBufferCapacity(0)
    time.sleep(0.02)
    result, scans = zad.read(handle, 0, buffer, 16 * 100)
    assert result.ErrorCode == SUCCESS and scans <= 256 * (time.monotonic() - dropped) + 2


def set_extras(zad, handle):
    """Counter and trigger on every device, all Cassel extras on."""
    cell, count = zad.configurations(handle)
    for index in range(count):
        record = zad.model_record(cell, index)
        kind = cell[0][index].DeviceInfo.DeviceType
        if kind == 1:
            record.CounterEnabled = record.TriggerEnabled = 1
        elif kind == 2:
            record.CounterEnabled = record.TriggerLinesEnabled = 1
        else:
            for flag in ("AccelerationData", "Counter", "LinkQualityInformation", "BatteryLevel", "DigitalIOs",
                         "ValidationIndicator"):
                setattr(record, flag, 1)
    assert zad.lib.ZAD_SetConfiguration(handle, cell[0], count).ErrorCode == SUCCESS


@pytest.mark.parametrize(
    "device, width, counter_column",
    [
        ("TV-0001", 16 + 1, 15),  # the counter takes the last acquired channel's place; then the trigger
        ("MX-0001", 64 + 1, 0),  # the counter replaces channel 1; then the trigger
        ("CS-0001", 32 + 3 + 5, 35),  # acceleration x3, counter, link, battery, digital IOs, validation
    ],
)
def test_scan_layout_and_counter_continuity(zad, control, device, width, counter_column):
    handle = zad.open(device)
    set_extras(zad, handle)
    assert zad.width(handle) == width
    control[1].ZADSIM_SetPacing(0)
    zad.stream(handle)
    buffer = zad.ffi.new("float[%d]" % (width * 100))
    counts = (30, 0, 30, 0, 0, 40)
    control[1].ZADSIM_ScriptGetData(zad.ffi.new("size_t[]", counts), len(counts))
    seen = []
    for _ in counts:
        result, scans = zad.read(handle, 0, buffer, width * 100)
        assert result.ErrorCode == SUCCESS
        seen += [buffer[s * width + counter_column] for s in range(scans)]
    assert seen == list(range(int(seen[0]), int(seen[0]) + 100))
    if device == "CS-0001":
        assert buffer[width - 1] == 1.0  # validation indicator


def test_merix_counter_wraps(zad, control):
    assert control[1].ZADSIM_AddDevice(b"MX-TINY", 2, 1, zad.ffi.NULL, 0) == 0
    handle = zad.open("MX-TINY")
    set_extras(zad, handle)
    control[1].ZADSIM_SetPacing(0)
    control[1].ZADSIM_SetBufferCapacity(2_000_000)
    zad.stream(handle)
    buffer = zad.ffi.new("float[%d]" % (2 * 1_000_010))
    result, scans = zad.read(handle, 0, buffer, 2 * 1_000_010)
    assert (result.ErrorCode, scans) == (SUCCESS, 1_000_010)
    assert buffer[2 * 999_999] == 999_999 and buffer[2 * 1_000_000] == 0


def test_refused_double_free(zad, control):
    ffi, lib = zad.ffi, zad.lib
    cell, count = ffi.new("ZAD_DEVICE_CONNECTION_INFO **"), ffi.new("size_t *")
    assert lib.ZAD_GetConnectedDevices(SERVICE, CLIENT, cell, count).ErrorCode == SUCCESS
    assert counters(control).liveAllocations == 1
    assert lib.ZAD_FreeConnectedDevicesList(cell, count[0]).ErrorCode == SUCCESS
    assert lib.ZAD_FreeConnectedDevicesList(cell, count[0]).ErrorCode != SUCCESS
    stranger = ffi.new("ZAD_DEVICE_CONNECTION_INFO **", ffi.new("ZAD_DEVICE_CONNECTION_INFO[1]"))
    assert lib.ZAD_FreeConnectedDevicesList(stranger, 1).ErrorCode != SUCCESS
    assert lib.ZAD_FreeConnectedDevicesList(ffi.new("ZAD_DEVICE_CONNECTION_INFO **"), 0).ErrorCode == SUCCESS
    assert (counters(control).liveAllocations, counters(control).refusedFrees) == (0, 2)
    bad = lib.ZAD_GetConnectedDevices((b"10.9.8.7", 50223), CLIENT, cell, count)
    assert bad.ErrorCode != SUCCESS and "10.9.8.7" in zad.message(bad)


def test_log_and_blocking(zad, control):
    cffi_, ctl = control
    handle = zad.open("TV-0001")
    ctl.ZADSIM_ClearLog()
    ctl.ZADSIM_BlockCall(b"ZAD_TORVA_GetScaling")
    scaling = zad.ffi.new("ZAD_TORVA_SCALING *")
    worker_id = []

    def worker():
        worker_id.append(threading.get_native_id())
        zad.lib.ZAD_TORVA_GetScaling(handle, zad.name("TV-0001"), scaling)

    thread = threading.Thread(target=worker)
    thread.start()
    deadline = time.monotonic() + simctl.WAIT_LIMIT
    while ctl.ZADSIM_BlockedCount(b"ZAD_TORVA_GetScaling") != 1 and time.monotonic() < deadline:
        time.sleep(0.001)
    assert ctl.ZADSIM_BlockedCount(b"ZAD_TORVA_GetScaling") == 1
    # The blocked call holds no lock: other calls go on.
    rates = zad.ffi.new("size_t *")
    assert zad.lib.ZAD_TORVA_GetSupportedSamplingRates(handle, zad.name("TV-0001"), zad.ffi.NULL, rates).ErrorCode == 0
    ctl.ZADSIM_ReleaseCall(b"ZAD_TORVA_GetScaling")
    thread.join(simctl.WAIT_LIMIT)
    assert not thread.is_alive()
    assert scaling.ScalingFactor[0] != 0

    entries = log(control)
    me = threading.get_native_id()
    assert entries == [
        ("ZAD_TORVA_GetSupportedSamplingRates", "TV-0001", me, 0, [handle, 1, 0, 0]),
        ("ZAD_TORVA_GetScaling", "TV-0001", worker_id[0], 0, [handle, 1, 1]),
    ]


def test_master_and_slave_configure_together(zad, control):
    assert control[1].ZADSIM_AddDevice(b"CS-0002", 3, 0, zad.ffi.NULL, 0) == 0
    handle = zad.open("CS-0001", "CS-0002")
    cell, count = zad.configurations(handle)
    zad.model_record(cell, 1).Slave = 1
    assert zad.lib.ZAD_SetConfiguration(handle, cell[0], count).ErrorCode == SUCCESS
    # Rates still have to agree, wherever the model keeps its rate.
    zad.model_record(cell, 1).SamplingRate = 500
    result = zad.lib.ZAD_SetConfiguration(handle, cell[0], count)
    assert result.ErrorCode == DEFS["ZAD_ERROR_INCOMPATIBLE_CONFIGURATIONS"]
    assert "250 Hz" in zad.message(result) and "500 Hz" in zad.message(result)


def test_async_outputs_are_named_by_channel_number(zad, control):
    ffi, lib = zad.ffi, zad.lib
    assert control[1].ZADSIM_AddDevice(b"TV-OLD", 1, 8, ffi.NULL, 0) == 0  # hardware 2.0
    handle = zad.open("TV-OLD")
    name = zad.name("TV-OLD")
    lines = ffi.new("ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNEL[4]")
    assert lib.ZAD_TORVA_GetAsyncDigitalIOs(handle, name, ffi.addressof(lines)).ErrorCode == SUCCESS
    # What the query gave, passed back with one output changed.
    records = [{"ChannelNumber": r.ChannelNumber, "Direction": r.Direction, "Value": r.Value} for r in lines]
    outputs = [r for r in records if r["Direction"] == 1]
    outputs[1]["Value"] = 1
    assert lib.ZAD_TORVA_SetAsyncDigitalOutputs(handle, name, records, 4).ErrorCode == SUCCESS
    # A record that leaves Direction out still names its output.
    assert lib.ZAD_TORVA_SetAsyncDigitalOutputs(handle, name, [{"ChannelNumber": 1, "Value": 1}], 1).ErrorCode == SUCCESS
    assert lib.ZAD_TORVA_GetAsyncDigitalIOs(handle, name, ffi.addressof(lines)).ErrorCode == SUCCESS
    assert [r.Value for r in lines if r.Direction == 1] == [1, 1]
    result = lib.ZAD_TORVA_SetAsyncDigitalOutputs(handle, name, [{"ChannelNumber": 3, "Value": 1}], 1)
    assert result.ErrorCode == INVALID_PARAMETER


def test_eight_channel_torva_acquires_missing_channels_flat(zad, control):
    assert control[1].ZADSIM_AddDevice(b"TV-8", 1, 8, zad.ffi.NULL, 0) == 0
    handle = zad.open("TV-8")
    cell, count = zad.configurations(handle)
    record = zad.model_record(cell, 0)
    assert [c.Acquire for c in record.Channels] == [1] * 8 + [0] * 8
    for channel in record.Channels:
        channel.Acquire = 1
    assert zad.lib.ZAD_SetConfiguration(handle, cell[0], count).ErrorCode == SUCCESS

    scans, devices, samples = zad.ffi.new("size_t *", 10), zad.ffi.new("size_t *", 1), zad.ffi.new("size_t *")
    per_device = zad.ffi.new("size_t[1]")
    assert zad.lib.ZAD_GetDataInfo(handle, scans, per_device, devices, samples).ErrorCode == SUCCESS
    assert (list(per_device), samples[0]) == ([16], 160)

    control[1].ZADSIM_SetPacing(0)
    zad.stream(handle)
    buffer = zad.ffi.new("float[%d]" % (16 * 20))
    result, read = zad.read(handle, 20, buffer, 16 * 20)
    assert (result.ErrorCode, read) == (SUCCESS, 20)
    columns = [[buffer[s * 16 + c] for s in range(20)] for c in range(16)]
    assert all(len(set(column)) > 1 for column in columns[:8])
    assert all(column == [0.0] * 20 for column in columns[8:])


@pytest.mark.parametrize(
    "device, rates, recommended, new_rate",
    [
        ("TV-0001", [100, 200, 100], [4, 5, 6], 200),
        ("MX-0001", [100, 200], [4, 6], 100),
        ("CS-0001", [250, 500, 1000, 4000], None, 1000),
    ],
)
def test_supported_sampling_rates_replaced(zad, control, device, rates, recommended, new_rate):
    ffi, ctl = control
    model = {"TV": "TORVA", "MX": "MERIX", "CS": "CASSEL"}[device[:2]]
    element = "uint32_t" if model == "CASSEL" else "ZAD_%s_SAMPLING_RATE_FEATURES" % model
    rate_field = "SampleRate" if model == "TORVA" else "SamplingRate"
    query = getattr(zad.lib, "ZAD_%s_GetSupportedSamplingRates" % model)
    handle = zad.open(device)

    def listed():
        count = zad.ffi.new("size_t *")
        assert query(handle, zad.name(device), zad.ffi.NULL, count).ErrorCode == SUCCESS
        array = zad.ffi.new("%s[%d]" % (element, count[0]))
        assert query(handle, zad.name(device), array, count).ErrorCode == SUCCESS
        if model == "CASSEL":
            return list(array)
        return [(r.SamplingRate, r.RecommendedNumberOfScans) for r in array]

    def configure():
        return zad.lib.ZAD_SetConfiguration(handle, cell[0], count).ErrorCode

    default = listed()
    scans = ffi.new("uint16_t[]", recommended) if recommended else ffi.NULL
    assert ctl.ZADSIM_SetSupportedSamplingRates(device.encode(), rates, scans, len(rates)) == 0
    assert listed() == (rates if recommended is None else list(zip(rates, recommended)))

    # Configuration checks follow the list in force: a rate the model lacks
    # is taken, and an empty list takes none.
    cell, count = zad.configurations(handle)
    setattr(zad.model_record(cell, 0), rate_field, new_rate)
    assert configure() == SUCCESS
    assert ctl.ZADSIM_SetSupportedSamplingRates(device.encode(), ffi.NULL, ffi.NULL, 0) == 0
    assert listed() == []
    assert configure() == DEFS["ZAD_ERROR_INVALID_CONFIGURATION"]

    assert ctl.ZADSIM_SetSupportedSamplingRates(b"NO-SUCH", rates, scans, len(rates)) == -1
    assert ctl.ZADSIM_SetSupportedSamplingRates(device.encode(), ffi.NULL, scans, 1) == -1
    assert listed() == []
    ctl.ZADSIM_Reset()
    zad.lib.ZAD_Initialize()
    handle = zad.open(device)
    assert listed() == default


@pytest.mark.parametrize(
    "device_type, channels, function, slots",
    [
        (2, 20, "ZAD_MERIX_GetAvailableChannels", 256),
        (3, 16, "ZAD_CASSEL_GetAvailableChannels", 64),
    ],
)
def test_available_channels_mark_present_ones(zad, control, device_type, channels, function, slots):
    assert control[1].ZADSIM_AddDevice(b"SMALL", device_type, channels, zad.ffi.NULL, 0) == 0
    handle = zad.open("SMALL")
    flags = zad.ffi.new("BOOL[%d]" % slots, [7] * slots)
    result = getattr(zad.lib, function)(handle, zad.name("SMALL"), zad.ffi.addressof(flags))
    assert result.ErrorCode == SUCCESS
    assert list(flags) == [1] * channels + [0] * (slots - channels)


def test_information_and_impedances_as_set(zad, control):
    ffi, ctl = control
    handle = zad.open("TV-0001", "CS-0001")
    text = zad.ffi.new("char[256]")
    values = zad.ffi.new("double[64]")

    def information():
        result = zad.lib.ZAD_TORVA_GetDeviceInformation(handle, zad.name("TV-0001"), zad.ffi.addressof(text))
        assert result.ErrorCode == SUCCESS
        return zad.ffi.string(text)

    def impedances():
        result = zad.lib.ZAD_CASSEL_GetImpedanceEx(handle, zad.name("CS-0001"), zad.ffi.addressof(values))
        assert result.ErrorCode == SUCCESS
        return list(values)

    default = information()
    assert default.startswith(b"Model: Torva\nSerial number: TV-0001\n")
    assert ctl.ZADSIM_SetDeviceInformation(b"TV-0001", b"x\xff", 2) == 0
    assert information() == b"x\xff"
    # The first positions as set, the others measured.
    assert ctl.ZADSIM_SetImpedances(b"CS-0001", [1.0, -3.0, 2.5], 3) == 0
    measured = impedances()
    assert measured[:3] == [1.0, -3.0, 2.5] and measured[3] > 0 and math.isnan(measured[40])

    assert ctl.ZADSIM_SetDeviceInformation(b"NO-SUCH", b"", 0) == -1
    assert ctl.ZADSIM_SetDeviceInformation(b"TV-0001", ffi.NULL, 1) == -1
    assert ctl.ZADSIM_SetDeviceInformation(b"TV-0001", b"x" * 131073, 131073) == -1
    assert ctl.ZADSIM_SetImpedances(b"TV-0001", [0.0] * 21, 21) == -1
    assert ctl.ZADSIM_SetImpedances(b"CS-0001", ffi.NULL, 1) == -1
    assert ctl.ZADSIM_GetActiveElectrodeFlags(b"MX-0001", ffi.new("uint32_t[256]")) == -1
    ctl.ZADSIM_Reset()
    zad.lib.ZAD_Initialize()
    handle = zad.open("TV-0001", "CS-0001")
    assert information() == default
    assert ctl.ZADSIM_SetImpedances(b"CS-0001", [1.0], 1) == 0
    assert ctl.ZADSIM_SetImpedances(b"CS-0001", ffi.NULL, 0) == 0
    assert impedances()[0] > 600


def test_set_device_values_refused_and_reset(zad, control):
    ffi, ctl = control
    floats = ffi.new("float[64]")
    names = b"Cz\0\0" * 2
    # Unknown devices, other models, wrong sizes.
    assert ctl.ZADSIM_SetScaling(b"NO-SUCH", 0, floats, floats, 16) == -1
    assert ctl.ZADSIM_SetScaling(b"TV-0001", 0, floats, floats, 64) == -1
    assert ctl.ZADSIM_SetScaling(b"TV-0001", 3, floats, floats, 16) == -1
    assert ctl.ZADSIM_GetScaling(b"NO-SUCH", floats, floats, 64) == -1
    assert ctl.ZADSIM_SetFilters(b"NO-SUCH", 0, ffi.NULL, 0) == -1
    assert ctl.ZADSIM_SetSupportedSensitivities(b"MX-0001", ffi.NULL, 0) == -1
    assert ctl.ZADSIM_SetSupportedInputSources(b"TV-0001", ffi.NULL, 0) == -1
    assert ctl.ZADSIM_SetChannelNames(b"MX-0001", names, 2, 2) == -1
    assert ctl.ZADSIM_SetChannelNames(b"CS-0001", names, 2, 3) == -1

    # Configuration checks follow the lists in force.
    handle = zad.open("CS-0001")
    cell, count = zad.configurations(handle)
    assert ctl.ZADSIM_SetSupportedSensitivities(b"CS-0001", [1.0], 1) == 0
    assert zad.lib.ZAD_SetConfiguration(handle, cell[0], count).ErrorCode == DEFS["ZAD_ERROR_INVALID_CONFIGURATION"]

    # A reset brings back the model's values.
    assert ctl.ZADSIM_SetScaling(b"CS-0001", 0, floats, floats, 64) == 0
    assert ctl.ZADSIM_GetScaling(b"CS-0001", ffi.NULL, floats, 64) == 64 and floats[0] == 0.0
    ctl.ZADSIM_Reset()
    zad.lib.ZAD_Initialize()
    assert ctl.ZADSIM_GetScaling(b"CS-0001", ffi.NULL, floats, 64) == 64 and floats[0] != 0.0
    handle = zad.open("CS-0001")
    cell, count = zad.configurations(handle)
    assert zad.lib.ZAD_SetConfiguration(handle, cell[0], count).ErrorCode == SUCCESS


def test_network_channels_set_by_tests_govern_the_checks(zad, control):
    ffi, ctl = control
    handle = zad.open("CS-0001")
    assert ctl.ZADSIM_SetSupportedNetworkChannels(b"CS-0001", [40, 41], 2) == 0
    assert ctl.ZADSIM_SetNetworkChannel(b"CS-0001", 99) == 0  # unsupported, still reported
    channel = zad.ffi.new("uint32_t *")
    assert zad.lib.ZAD_CASSEL_GetNetworkChannel(handle, zad.name("CS-0001"), channel).ErrorCode == SUCCESS
    assert channel[0] == 99
    cell, count = zad.configurations(handle)
    assert zad.model_record(cell, 0).NetworkChannel == 99
    assert zad.lib.ZAD_SetConfiguration(handle, cell[0], count).ErrorCode == DEFS["ZAD_ERROR_INVALID_CONFIGURATION"]
    zad.model_record(cell, 0).NetworkChannel = 41
    assert zad.lib.ZAD_SetConfiguration(handle, cell[0], count).ErrorCode == SUCCESS
    assert zad.lib.ZAD_CASSEL_SetNetworkChannel(handle, zad.name("CS-0001"), 11).ErrorCode == INVALID_PARAMETER
    assert zad.lib.ZAD_CASSEL_SetNetworkChannel(handle, zad.name("CS-0001"), 40).ErrorCode == SUCCESS
    assert zad.lib.ZAD_FreeConfigurationList(cell, count).ErrorCode == SUCCESS
    for refused in [
        ctl.ZADSIM_SetSupportedNetworkChannels(b"MX-0001", [40], 1),
        ctl.ZADSIM_SetSupportedNetworkChannels(b"CS-0001", ffi.NULL, 1),
        ctl.ZADSIM_SetNetworkChannel(b"TV-0001", 40),
        ctl.ZADSIM_SetDigitalIOs(b"MX-0001", ffi.NULL, 0),
        ctl.ZADSIM_SetDigitalIOs(b"TV-0001", ffi.new("ZADSIM_DIGITAL_IO[5]"), 5),
        ctl.ZADSIM_SetDigitalIOs(b"CS-0001", ffi.new("ZADSIM_DIGITAL_IO[9]"), 9),
        ctl.ZADSIM_GetDigitalIOs(b"MX-0001", ffi.NULL, 0),
    ]:
        assert refused == -1
