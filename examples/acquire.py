"""Acquire a few seconds from a Merix and check what arrived.

Runs right after `pip install .`: it loads the simulated client library that
is installed with the package, opens the simulated Merix, acquires all its
channels at its top sampling rate with the sample counter on, in blocks of
a whole number of the device's recommended block size near 30 ms (1024 scans,
26.7 ms at the simulated Merix's 38400 Hz), and prints per block and at the
end the scans received, the rate achieved, the mean and RMS of a few channels,
and whether the counter shows a lost or repeated scan. Then it takes one more
block with `GetData(n)` alone.

Exit code 0 when the counter ran without a gap, 1 otherwise; Ctrl-C stops it
with the summary of what was received so far and exit code 130.

    python examples/acquire.py [--seconds S]
"""

import argparse
import math
import os
import sys
import time
from pathlib import Path

# The module's own library search runs on import unless this is set; this
# program chooses the library itself.
os.environ["QELT_ZAD_SKIP_AUTOINIT"] = "1"

import numpy as np

import qelt_zad
from qelt_zad.lib import qelt_zad_wrapper as w

SIMULATED_LIBRARY = Path(qelt_zad.__file__).parent / "sim" / "libZADServer.so"

# The Merix sample counter takes the place of channel 1 and wraps at this.
COUNTER_WRAP = 1_000_000
# Channel 1 carries the counter, so the signal shown starts at channel 2; three
# channels keep a block's line short.
SHOWN_CHANNELS = (2, 3, 4)
BLOCK_SECONDS = 0.03
# The exit code of a program ended by Ctrl-C (128 + SIGINT), as shells report it.
INTERRUPTED = 130


def positive_seconds(text):
    """The `--seconds` value: a positive, finite number."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"not a positive, finite number of seconds: {text!r}")
    return value


def counter_gaps(counter, previous=None):
    """Steps of the counter other than +1 (after the wrap), from `previous`
    (the last value of the block before) on."""
    values = counter.astype(np.int64)
    if previous is not None:
        values = np.concatenate(([previous], values))
    steps = np.diff(values) % COUNTER_WRAP
    return int(np.count_nonzero(steps != 1))


def counter_text(gaps):
    return "no lost or repeated scan" if gaps == 0 else f"{gaps} lost or repeated scans"


def configure(d):
    """All available channels, the top sampling rate, the counter on."""
    available = d.GetAvailableChannels(combine=False)[0]
    for channel, present in zip(d.Channels, available):
        channel.Acquire = 1 if present else 0
    d.SamplingRate = max(d.GetSupportedSamplingRates()[0])
    d.Counter = 1
    # The block size the device recommends for that rate.
    d.NumberOfScans_calc()
    d.SetConfiguration()
    return sum(available)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--seconds", type=positive_seconds, default=3.0, help="how long to acquire (default 3)"
    )
    args = parser.parse_args()

    if not w.Initialize(zad_dll=str(SIMULATED_LIBRARY)):
        sys.exit(f"cannot load {SIMULATED_LIBRARY}: {w._load_error}")

    d = w.ZAD("M")
    try:
        channels = configure(d)
        rate = d.SamplingRate
        # About 30 ms, a whole number of the device's blocks, so that the
        # blocks come at regular intervals.
        scan_count = max(1, round(rate * BLOCK_SECONDS / d.NumberOfScans)) * d.NumberOfScans
        # A duration so long that the scan count overflows a float runs until stopped.
        wanted_scans = args.seconds * rate
        wanted = max(1, round(wanted_scans)) if math.isfinite(wanted_scans) else math.inf
        counter_column = d.IndexAfter("Counter") - 1
        columns = [d.IndexAfter(str(c)) - 1 for c in SHOWN_CHANNELS]
        print(
            f"{d.Name}: {channels} channels at {rate} Hz, counter in column {counter_column}, "
            f"blocks of {scan_count} scans ({1000 * scan_count / rate:.1f} ms), "
            f"{args.seconds:g} s"
        )
        print(
            "scans/s: the average rate since the start; channel 1 carries the sample "
            f"counter, so the signal shown is channels {SHOWN_CHANNELS[0]} to "
            f"{SHOWN_CHANNELS[-1]} of {channels}"
        )
        shown = "  ".join(f"ch{c} mean/rms uV" for c in SHOWN_CHANNELS)
        print(f" block    scans  scans/s  {shown}  counter")

        received = 0
        gaps = 0
        last_counter = None
        sums = np.zeros(len(columns))
        squares = np.zeros(len(columns))

        def more(block):
            # `block` is refilled once this returns true: take what is needed now.
            nonlocal received, gaps, last_counter
            block_gaps = counter_gaps(block[:, counter_column], last_counter)
            values = block[:, columns].astype(np.float64)
            block_sums, block_squares = values.sum(axis=0), (values**2).sum(axis=0)
            # The block's figures first, then the totals: a Ctrl-C during the work
            # on the block leaves the totals as they were.
            gaps += block_gaps
            last_counter = int(block[-1, counter_column])
            sums[:] += block_sums
            squares[:] += block_squares
            received += len(block)
            means = values.mean(axis=0)
            rms = np.sqrt((values**2).mean(axis=0))
            stats = "  ".join(f"{m:>7.2f}/{r:>6.2f}" for m, r in zip(means, rms))
            elapsed = time.perf_counter() - start
            print(
                f"{received // scan_count:>6} {received:>8} {received / elapsed:>8.0f}  {stats}  "
                f"{'ok' if block_gaps == 0 else f'{block_gaps} gaps'}"
            )
            return received < wanted

        def summary():
            elapsed = time.perf_counter() - start
            print(
                f"scans received: {received} in {elapsed:.2f} s, "
                f"{received / elapsed:.0f} scans/s (rate {rate} Hz)"
            )
            if received:
                for c, total, square in zip(SHOWN_CHANNELS, sums, squares):
                    mean, rms = total / received, np.sqrt(square / received)
                    print(f"channel {c}: mean {mean:.2f} uV, rms {rms:.2f} uV")
            print(f"counter: {counter_text(gaps)}")

        start = time.perf_counter()
        try:
            # Returns the block that `more` refused, which it has seen already.
            d.GetData(scan_count, more)
        except KeyboardInterrupt:
            # GetData has stopped the acquisition: report what arrived until then.
            print("interrupted")
            summary()
            return INTERRUPTED
        summary()

        # The one-block form: acquisition starts, one block, acquisition stops.
        block = d.GetData(scan_count)
        block_gaps = counter_gaps(block[:, counter_column])
        first, last = int(block[0, counter_column]), int(block[-1, counter_column])
        print(
            f"one block, d.GetData({scan_count}): {block.shape[0]} scans x {block.shape[1]} values, "
            f"counter {first}..{last}, {counter_text(block_gaps)}"
        )
        gaps += block_gaps
    finally:
        d.Close()
    return 0 if gaps == 0 else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        # Ctrl-C outside the acquisition: nothing to report.
        sys.exit(INTERRUPTED)
