"""Acquisition throughput: GetData against a plain C++ loop over ZAD_GetData.

Both sides acquire from the same simulated device, a Merix with 256 channels
(MX-256, added through the simulator's control API), configured the same
way: every available channel acquired, the top sampling rate with its
recommended NumberOfScans, the counter on. The simulator runs as fast as it
can (every poll finds as many scans as fit), so what is measured is the cost
of moving the scans, the simulator's own generation of them included. Both
sides use the same block size: about 30 ms at that rate, a whole number of
NumberOfScans.

- GetData: one call per round with a `more` callback that only counts the
  blocks and asks for more until the round's scans have arrived. The time is
  the whole call, worker start and acquisition start and stop included; the
  block in flight when `more` says stop is part of it.
- baseline: a small C++ program that the bench writes to a temporary
  directory and compiles with g++ -O2 against our API headers in
  vendor/zad-headers and the simulator's zadsim.h. It loads the same library
  file with dlopen (an instance of its own, so it adds the device and sets
  the pacing itself), connects, configures through the client API, and
  times from ZAD_StartAcquisition to ZAD_StopAcquisition: start streaming,
  ZAD_GetData in a loop into one block buffer until the same number of scans
  has arrived, stop streaming. It prints its scans per second.

The sides run interleaved round by round (GetData, baseline, GetData, ...)
after one warm-up round each; the figure is the per-round ratio of GetData's
throughput to the baseline's, with its median, min and max, beside the
absolute scans per second of each side.

Then the caller's speed while the worker polls flat out: the simulator's
busy real-time pacing (a poll that finds no scan answers at once), a Torva
at 256 Hz whose first block is scripted to come at once, so that the worker
then polls without a pause for the next one, finding nothing for seconds.
Inside `more`, once the worker has polled a few times, the caller measures
and then ends the call:
- spin: how far a pure-Python loop counts in 0.2 s;
- wake-up: rounds of the same work (a 1 ms spin) followed by a ping, a
  round trip through two queues to a helper thread; the time of each ping.
The idle side does exactly the same work and pings with no acquisition at
all. Busy and idle rounds interleave; the figures are per-round ratios
(spin: busy over idle, higher is better; wake-up: busy ping median over
idle ping median, lower is better) with their median, min and max.

Then a crowd on the session: a Merix at 38400 Hz in real-time pacing,
acquiring about a second per round in blocks of 1152 scans, while 8 threads
call GetScaling on the same session back to back. Crowded rounds interleave
with quiet ones (the same acquisition, no crowd) and with crowd-only rounds
(the same crowd, no acquisition). Figures: the crowded round's scans per
second over the quiet round's (goal 1.0x), the longest gap between two
blocks in each, and a query's time in the crowd while the session streams
over its time when it does not, with their median, min and max.

    python bench/bench_acquisition.py [--rounds N] [--blocks N] [--caller-rounds N]
                                      [--crowd-rounds N] [--pacing fast|real-time]

With `--pacing real-time` both throughput sides acquire at the sampling
rate (a poll that finds nothing waits up to 2 ms for the next scan): the
ratio then shows what polling costs beyond keeping up, near 1.

Run from the repository on an installed build; needs g++.
"""

import argparse
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

os.environ["QELT_ZAD_SKIP_AUTOINIT"] = "1"
# NumPy's BLAS threads spin on a shared machine and would time themselves.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))

import simctl  # the tests' way to the control API

DEVICE = "MX-256"
# The simulator's pacing modes for the throughput rounds.
PACINGS = {"fast": 0, "real-time": 1}
DEVICE_TYPE_MERIX = 2
CHANNELS = 256
BLOCK_SECONDS = 0.03

BASELINE_SOURCE = r"""
// Baseline of bench_acquisition.py: the client library's ZAD_GetData in a
// plain loop. Arguments: library, device name, channels, block scans, scans.
#include "ZADClientAPI.h"
#include "ZADClientAPI_Merix.h"
#include "zadsim.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void* library = nullptr;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

template <class Function> Function* load(const char* name) {
    void* address = dlsym(library, name);
    if (address == nullptr) {
        fail(std::string("missing function ") + name);
    }
    return reinterpret_cast<Function*>(address);
}

void check(const ZAD_RESULT& result, const char* call) {
    if (result.ErrorCode != ZAD_ERROR_SUCCESS) {
        fail(std::string(call) + ": " + result.ErrorMessage);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        fail("usage: baseline LIBRARY DEVICE CHANNELS BLOCK_SCANS SCANS [PACING]");
    }
    const int pacing = argc == 7 ? std::atoi(argv[6]) : 0;
    const char* device = argv[2];
    const auto channels = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const std::size_t block = std::strtoull(argv[4], nullptr, 10);
    const std::size_t total = std::strtoull(argv[5], nullptr, 10);
    library = dlopen(argv[1], RTLD_NOW);
    if (library == nullptr) {
        fail(dlerror());
    }

    const auto add_device = load<decltype(ZADSIM_AddDevice)>("ZADSIM_AddDevice");
    const auto set_pacing = load<decltype(ZADSIM_SetPacing)>("ZADSIM_SetPacing");
    const auto initialize = load<decltype(ZAD_Initialize)>("ZAD_Initialize");
    const auto uninitialize = load<decltype(ZAD_Uninitialize)>("ZAD_Uninitialize");
    const auto connect = load<decltype(ZAD_Connect)>("ZAD_Connect");
    const auto disconnect = load<decltype(ZAD_Disconnect)>("ZAD_Disconnect");
    const auto get_configuration = load<decltype(ZAD_GetConfiguration)>("ZAD_GetConfiguration");
    const auto set_configuration = load<decltype(ZAD_SetConfiguration)>("ZAD_SetConfiguration");
    const auto free_configuration =
        load<decltype(ZAD_FreeConfigurationList)>("ZAD_FreeConfigurationList");
    const auto available_channels =
        load<decltype(ZAD_MERIX_GetAvailableChannels)>("ZAD_MERIX_GetAvailableChannels");
    const auto sampling_rates =
        load<decltype(ZAD_MERIX_GetSupportedSamplingRates)>("ZAD_MERIX_GetSupportedSamplingRates");
    const auto data_info = load<decltype(ZAD_GetDataInfo)>("ZAD_GetDataInfo");
    const auto start_acquisition = load<decltype(ZAD_StartAcquisition)>("ZAD_StartAcquisition");
    const auto stop_acquisition = load<decltype(ZAD_StopAcquisition)>("ZAD_StopAcquisition");
    const auto start_streaming = load<decltype(ZAD_StartStreaming)>("ZAD_StartStreaming");
    const auto stop_streaming = load<decltype(ZAD_StopStreaming)>("ZAD_StopStreaming");
    const auto get_data = load<decltype(ZAD_GetData)>("ZAD_GetData");

    // This process has a simulator of its own: the same device, as fast as it goes.
    if (add_device(device, ZAD_DEVICE_TYPE_MERIX, channels, nullptr, 0) != 0) {
        fail("ZADSIM_AddDevice failed");
    }
    set_pacing(pacing);
    initialize();

    ZAD_ENDPOINT service{"127.0.0.1", 50223};
    ZAD_ENDPOINT local{"127.0.0.1", 50224};
    char names[1][DEVICE_NAME_LENGTH_MAX] = {};
    std::memcpy(names[0], device, std::min(std::strlen(device), sizeof names[0]));
    ZAD_HANDLE handle = 0;
    BOOL creator = 0;
    check(connect(service, local, names, 1, 1, &handle, &creator), "ZAD_Connect");

    // Every available channel, the top rate with its recommended block, the counter.
    ZAD_CONFIGURATION_BASE* configurations = nullptr;
    std::size_t count = 0;
    check(get_configuration(handle, &configurations, &count), "ZAD_GetConfiguration");
    auto& merix = *static_cast<ZAD_MERIX_CONFIGURATION*>(configurations[0].Configuration);
    BOOL available[ZAD_MERIX_CHANNELS_MAX] = {};
    check(available_channels(handle, names, &available), "ZAD_MERIX_GetAvailableChannels");
    std::size_t rate_count = 0;
    check(sampling_rates(handle, names, nullptr, &rate_count),
          "ZAD_MERIX_GetSupportedSamplingRates");
    std::vector<ZAD_MERIX_SAMPLING_RATE_FEATURES> rates(rate_count);
    check(sampling_rates(handle, names, rates.data(), &rate_count),
          "ZAD_MERIX_GetSupportedSamplingRates");
    const auto top =
        *std::max_element(rates.begin(), rates.end(), [](const auto& a, const auto& b) {
            return a.SamplingRate < b.SamplingRate;
        });
    merix.SamplingRate = top.SamplingRate;
    merix.NumberOfScans = top.RecommendedNumberOfScans;
    merix.CounterEnabled = 1;
    for (std::size_t i = 0; i < ZAD_MERIX_CHANNELS_MAX; ++i) {
        merix.Channels[i].Acquire = available[i] ? 1 : 0;
    }
    check(set_configuration(handle, configurations, count), "ZAD_SetConfiguration");

    std::size_t one_scan = 1;
    std::size_t devices = 0;
    std::size_t width = 0;
    check(data_info(handle, &one_scan, nullptr, &devices, &width), "ZAD_GetDataInfo");
    std::vector<float> buffer(block * width);

    const auto start = std::chrono::steady_clock::now();
    check(start_acquisition(handle), "ZAD_StartAcquisition");
    check(start_streaming(handle), "ZAD_StartStreaming");
    for (std::size_t received = 0; received < total; received += block) {
        for (std::size_t filled = 0; filled < block;) {
            std::size_t scans = 0; // as many as are there and fit
            check(
                get_data(handle, &scans, buffer.data() + filled * width, (block - filled) * width),
                "ZAD_GetData");
            filled += scans;
        }
    }
    check(stop_streaming(handle), "ZAD_StopStreaming");
    check(stop_acquisition(handle), "ZAD_StopAcquisition");
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    std::printf("%.1f %zu %u\n", static_cast<double>(total) / elapsed.count(), width,
                static_cast<unsigned>(top.SamplingRate));
    check(free_configuration(&configurations, count), "ZAD_FreeConfigurationList");
    check(disconnect(&handle), "ZAD_Disconnect");
    uninitialize();
    return 0;
}
"""


def compile_baseline(directory, library):
    compiler = shutil.which("g++")
    if compiler is None:
        sys.exit("g++ is needed for the baseline")
    source = Path(directory) / "baseline.cpp"
    program = Path(directory) / "baseline"
    source.write_text(BASELINE_SOURCE)
    subprocess.run(
        [
            compiler,
            "-std=c++20",
            "-O2",
            "-Wall",
            "-Wextra",
            "-I",
            str(REPO / "vendor" / "zad-headers"),
            "-I",
            str(Path(library).parent),  # zadsim.h, installed beside the library
            str(source),
            "-o",
            str(program),
            "-ldl",
        ],
        check=True,
        timeout=300,
    )
    return str(program)


def baseline_round(program, library, block, scans, pacing=0):
    """(scans per second, values per scan, sampling rate) of one baseline run."""
    done = subprocess.run(
        [program, library, DEVICE, str(CHANNELS), str(block), str(scans), str(pacing)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    if done.returncode != 0:
        sys.exit(f"baseline failed: {done.stderr.strip()}")
    rate, width, sampling_rate = done.stdout.split()
    return float(rate), int(width), int(sampling_rate)


def getdata_round(d, block, blocks):
    """Scans per second of one GetData call that takes `blocks` blocks."""
    taken = 0

    def more(_):
        nonlocal taken
        taken += 1
        return taken < blocks

    start = time.perf_counter()
    d.GetData(block, more)
    elapsed = time.perf_counter() - start
    return taken * block / elapsed


SPIN_SECONDS = 0.2
PINGS = 50
PING_WORK_SECONDS = 0.001


def spin(seconds):
    count = 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        count += 1
    return count


class Pinger:
    """A helper thread that answers each ping through a second queue."""

    def __init__(self):
        self.requests, self.replies = queue.Queue(), queue.Queue()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.requests.get() is not None:
            self.replies.put(True)

    def ping(self):
        start = time.perf_counter()
        self.requests.put(True)
        self.replies.get(timeout=10)
        return time.perf_counter() - start

    def close(self):
        self.requests.put(None)
        self.thread.join(10)


def caller_measurement(pinger):
    """(spin count, median ping seconds) of the caller's thread as it is now."""
    spins = spin(SPIN_SECONDS)
    pings = []
    for _ in range(PINGS):
        spin(PING_WORK_SECONDS)
        pings.append(pinger.ping())
    return spins, statistics.median(pings)


def busy_round(d, control, ffi, pinger):
    """The caller's measurement while the worker polls flat out for a block."""
    block = int(d.SamplingRate) * 4  # seconds of real time before it fills
    control.ZADSIM_ScriptGetData(ffi.new("size_t[]", [block]), 1)
    measured = []

    def more(_):
        # The worker has the next request and polls for it.
        before = control.ZADSIM_GetLog(ffi.NULL, 0)
        deadline = time.monotonic() + 5
        while control.ZADSIM_GetLog(ffi.NULL, 0) < before + 3 and time.monotonic() < deadline:
            time.sleep(0.001)
        measured.append(caller_measurement(pinger))
        return False

    d.GetData(block, more)
    return measured[0]


def caller_speed(w, control, ffi, rounds):
    """Per-round ratios (spin, wake-up) of the caller while the worker polls."""
    control.ZADSIM_SetPacing(3)
    pinger = Pinger()
    d = w.ZAD("TV-0001")
    spin_ratios, wake_ratios, pings = [], [], []
    try:
        busy_round(d, control, ffi, pinger)  # warm-up
        caller_measurement(pinger)
        for _ in range(rounds):
            busy_spins, busy_ping = busy_round(d, control, ffi, pinger)
            idle_spins, idle_ping = caller_measurement(pinger)
            spin_ratios.append(busy_spins / idle_spins)
            wake_ratios.append(busy_ping / idle_ping)
            pings.append((busy_ping, idle_ping))
    finally:
        d.Close()
        pinger.close()
        control.ZADSIM_SetPacing(0)
    return spin_ratios, wake_ratios, pings


CROWD = 8
CROWD_RATE = 38400
CROWD_BLOCK = 1152
CROWD_BLOCKS = 34  # about a second


class Crowd:
    """Threads that call `query` back to back until stopped; each call's time."""

    def __init__(self, query):
        self.stop = threading.Event()
        self.times = []
        self.threads = [threading.Thread(target=self._run, args=(query,), daemon=True) for _ in range(CROWD)]
        for thread in self.threads:
            thread.start()

    def _run(self, query):
        times = []
        while not self.stop.is_set():
            start = time.perf_counter()
            query()
            times.append(time.perf_counter() - start)
        self.times.extend(times)

    def end(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(60)
        return statistics.median(self.times) if self.times else float("nan")


def streaming_round(d):
    """(scans per second, longest gap between blocks in seconds) of one GetData."""
    arrivals = []

    def more(_):
        arrivals.append(time.perf_counter())
        return len(arrivals) < CROWD_BLOCKS

    start = time.perf_counter()
    d.GetData(CROWD_BLOCK, more)
    elapsed = time.perf_counter() - start
    gaps = [b - a for a, b in zip([start] + arrivals, arrivals)]
    return len(arrivals) * CROWD_BLOCK / elapsed, max(gaps)


def crowded_session(w, control, rounds):
    """Per-round figures of an acquisition with and without a crowd of callers."""
    control.ZADSIM_SetPacing(1)
    d = w.ZAD("M")
    rows = []
    try:
        d.SamplingRate = CROWD_RATE
        d.SetConfiguration()
        streaming_round(d)  # warm-up
        for _ in range(rounds):
            quiet_rate, quiet_gap = streaming_round(d)
            crowd = Crowd(d.GetScaling)
            crowded_rate, crowded_gap = streaming_round(d)
            streaming_query = crowd.end()
            crowd = Crowd(d.GetScaling)
            time.sleep(CROWD_BLOCKS * CROWD_BLOCK / CROWD_RATE)
            idle_query = crowd.end()
            rows.append((crowded_rate / quiet_rate, quiet_gap, crowded_gap, streaming_query / idle_query,
                         streaming_query, idle_query))
    finally:
        d.Close()
        control.ZADSIM_SetPacing(0)
    return rows


def spread(values, scale=1.0, unit="x", digits=2):
    return (
        f"{statistics.median(values) * scale:.{digits}f}{unit} "
        f"(min {min(values) * scale:.{digits}f}{unit}, max {max(values) * scale:.{digits}f}{unit})"
    )


def configure(d):
    """As the baseline does: every available channel, the top rate, the counter."""
    available = d.GetAvailableChannels(combine=False)[0]
    for channel, present in zip(d.Channels, available):
        channel.Acquire = 1 if present else 0
    d.SamplingRate = max(d.GetSupportedSamplingRates()[0])
    d.Counter = 1
    d.NumberOfScans_calc()
    d.SetConfiguration()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--blocks", type=int, default=100, help="per side per round")
    parser.add_argument("--caller-rounds", type=int, default=10)
    parser.add_argument("--crowd-rounds", type=int, default=5)
    parser.add_argument(
        "--pacing",
        choices=sorted(PACINGS),
        default="fast",
        help="of the throughput rounds: as fast as the simulator goes, or at the sampling rate",
    )
    args = parser.parse_args()
    pacing = PACINGS[args.pacing]

    from qelt_zad.lib import qelt_zad_wrapper as w

    library = simctl.library_path()
    assert w.Initialize(zad_dll=library) is True
    ffi, control = simctl.load(library)
    assert control.ZADSIM_AddDevice(DEVICE.encode(), DEVICE_TYPE_MERIX, CHANNELS, ffi.NULL, 0) == 0
    control.ZADSIM_SetPacing(pacing)

    d = w.ZAD(DEVICE)
    try:
        configure(d)
        rate = d.SamplingRate
        block = max(1, round(rate * BLOCK_SECONDS / d.NumberOfScans)) * d.NumberOfScans
        scans = block * args.blocks
        width = d.N_ch_calc()

        with tempfile.TemporaryDirectory() as directory:
            program = compile_baseline(directory, library)
            # Warm-up, and a check that both sides acquire the same scans.
            getdata_round(d, block, args.blocks)
            _, base_width, base_rate = baseline_round(program, library, block, scans, pacing)
            if (base_width, base_rate) != (width, rate):
                sys.exit(
                    f"the baseline acquires {base_width} values at {base_rate} Hz, "
                    f"GetData {width} at {rate} Hz"
                )
            getdata_rates, base_rates = [], []
            for _ in range(args.rounds):
                getdata_rates.append(getdata_round(d, block, args.blocks))
                base_rates.append(baseline_round(program, library, block, scans, pacing)[0])
    finally:
        d.Close()
    try:
        spin_ratios, wake_ratios, pings = caller_speed(w, control, ffi, args.caller_rounds)
        crowded = crowded_session(w, control, args.crowd_rounds) if args.crowd_rounds else []
    finally:
        w.Uninitialize()

    ratios = [a / b for a, b in zip(getdata_rates, base_rates)]
    print(sys.version.split()[0])
    print(
        f"{DEVICE}: {width} values per scan at {rate} Hz, blocks of {block} scans, "
        f"{scans} scans per side per round"
    )
    print(f"{args.rounds} rounds, interleaved, {args.pacing} pacing")
    header = f"{'side':<10} {'scans/s med':>12} {'min':>10} {'max':>10}"
    print(header)
    print("-" * len(header))
    for name, rates in (("GetData", getdata_rates), ("baseline", base_rates)):
        print(
            f"{name:<10} {statistics.median(rates):>12.0f} {min(rates):>10.0f} {max(rates):>10.0f}"
        )
    print(
        f"ratio GetData / baseline: {statistics.median(ratios):.2f}x "
        f"(min {min(ratios):.2f}x, max {max(ratios):.2f}x)"
    )

    print()
    print(
        f"caller while the worker polls flat out (busy real-time pacing), "
        f"{args.caller_rounds} rounds, interleaved with idle ones"
    )
    print(
        f"spin busy / idle: {statistics.median(spin_ratios):.2f}x "
        f"(min {min(spin_ratios):.2f}x, max {max(spin_ratios):.2f}x)"
    )
    busy_pings = [busy for busy, _ in pings]
    idle_pings = [idle for _, idle in pings]
    print(
        f"wake-up busy / idle: {statistics.median(wake_ratios):.2f}x "
        f"(min {min(wake_ratios):.2f}x, max {max(wake_ratios):.2f}x); "
        f"ping median busy {statistics.median(busy_pings) * 1e6:.0f} us, "
        f"idle {statistics.median(idle_pings) * 1e6:.0f} us"
    )


    if not crowded:
        return
    print()
    print(
        f"a crowd of {CROWD} threads calling GetScaling on the session, {CROWD_RATE} Hz in "
        f"real-time pacing, {args.crowd_rounds} rounds, interleaved with quiet and crowd-only ones"
    )
    print(f"throughput crowded / quiet: {spread([row[0] for row in crowded])}")
    print(f"longest gap between blocks, quiet: {spread([row[1] for row in crowded], 1e3, ' ms', 1)}")
    print(f"longest gap between blocks, crowded: {spread([row[2] for row in crowded], 1e3, ' ms', 1)}")
    print(
        f"query time streaming / not streaming: {spread([row[3] for row in crowded])}; "
        f"median streaming {statistics.median(row[4] for row in crowded) * 1e6:.0f} us, "
        f"not streaming {statistics.median(row[5] for row in crowded) * 1e6:.0f} us"
    )


if __name__ == "__main__":
    main()
