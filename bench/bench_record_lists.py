"""Reading an array of records through a session against raw cffi.

`d.Channels` on a Merix session (256 channel records) builds a new list of
256 live channel wrappers at every read, each with one accessor per field
and alias. The baseline is a raw cffi pass over the same configuration
record that reads one field of each of the 256 channel records, iterating
the array once; the second row measures against the same pass written with
an index (`record.Channels[i].Acquire` for each i), as code that works on
`d.Channels[i]` reads. Both sides run in one process, interleaved round by
round, with the collector on as a program has it; the figure is the
per-round ratio list read / raw pass with its median, min and max.

A second case reads `Channels` of the Cassel's configuration (a different
record type and alias row), and a third builds one wrapper over a filter
record with no alias row against reading one field of it.

Goal: `d.Channels` at most 12x the raw pass.

    python bench/bench_record_lists.py [--rounds N] [--reads N]
"""

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

os.environ["QELT_ZAD_SKIP_AUTOINIT"] = "1"
# NumPy's BLAS threads spin on a shared machine and would time themselves.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")


def simulated_library():
    import qelt_zad

    return str(Path(qelt_zad.__file__).parent / "sim" / "libZADServer.so")


def timed(run, n):
    start = time.perf_counter_ns()
    for _ in range(n):
        run()
    return (time.perf_counter_ns() - start) / n


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--reads", type=int, default=40, help="per side per round")
    args = parser.parse_args()

    from qelt_zad.lib import qelt_zad_wrapper as w

    assert w.Initialize(zad_dll=simulated_library()) is True
    merix = w.ZAD("MX-0001")
    merix_record = merix._ffi_struct
    cassel = w.ZAD("CS-0001")
    cassel_record = cassel._ffi_struct
    filter_record = w._ffi.new("ZAD_FILTER_INFO *")[0]

    def merix_list():
        merix.Channels

    def merix_raw():
        for channel in merix_record.Channels:
            channel.Acquire

    def merix_raw_indexed():
        for i in range(256):
            merix_record.Channels[i].Acquire

    def cassel_list():
        cassel.Channels

    def cassel_raw():
        for channel in cassel_record.Channels:
            channel.Enabled

    def filter_wrapper():
        w._ffi_struct_wrap(filter_record)

    def filter_raw():
        filter_record.Order

    assert len(merix.Channels) == len(merix_record.Channels) == 256
    cases = [
        ("Merix Channels", merix_list, merix_raw, args.reads, 12.0),
        ("  against indexed pass", merix_list, merix_raw_indexed, args.reads, 12.0),
        (f"Cassel Channels ({len(cassel_record.Channels)})", cassel_list, cassel_raw, args.reads, None),
        ("one filter wrapper", filter_wrapper, filter_raw, args.reads * 256, None),
    ]

    print(sys.version.split()[0])
    print(f"{args.rounds} rounds, interleaved; collector on")
    header = f"{'case':<22} {'read us':>9} {'raw us':>8} {'ratio med':>9} {'min':>7} {'max':>7}  goal"
    print(header)
    print("-" * len(header))
    try:
        for name, wrapped, raw, n, goal in cases:
            timed(wrapped, max(1, n // 4))
            timed(raw, max(1, n // 4))
            wrapped_ns, raw_ns = [], []
            for _ in range(args.rounds):
                wrapped_ns.append(timed(wrapped, n))
                raw_ns.append(timed(raw, n))
            ratios = [a / b for a, b in zip(wrapped_ns, raw_ns)]
            ratio = statistics.median(ratios)
            verdict = "" if goal is None else f"<= {goal:.0f}x {'met' if ratio <= goal else 'NOT met'}"
            print(
                f"{name:<22} {statistics.median(wrapped_ns) / 1000:>9.2f} "
                f"{statistics.median(raw_ns) / 1000:>8.3f} {ratio:>8.1f}x "
                f"{min(ratios):>6.1f}x {max(ratios):>6.1f}x  {verdict}"
            )
    finally:
        merix.Close()
        cassel.Close()
        w.Uninitialize()


if __name__ == "__main__":
    main()
