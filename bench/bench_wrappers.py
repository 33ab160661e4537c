"""Attribute access through the record wrappers against raw cffi.

A configuration wrapper over a Merix configuration record that the simulated
client library hands out, against the same record read and written through
cffi directly, and a plain attribute of the wrapper (one stored in its
instance dictionary, as the session keeps its own) against a plain Python
object's. Both sides run in one process, interleaved round by round; the
figure is the per-round ratio wrapper / baseline with its median, min and
max. Times are per access and include the same loop step on both sides.

The same three on a session (a Torva's, whose `SamplingRate` is an alias).

Goals: a scalar read at most 2x the raw read, a scalar write (coercion and
the cached field type included) at most 3x the raw write, a plain attribute
read at most 3x a plain object's.

    python bench/bench_wrappers.py [--rounds N] [--accesses N]
"""

import argparse
import gc
import itertools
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


def merix_entry(w):
    """The configuration entry of the simulated Merix, and how to let it go."""
    ffi, lib = w._ffi, w._ffi_dll
    service = ffi.new("ZAD_ENDPOINT *", {"IpAddress": b"127.0.0.1", "Port": 50223})
    local = ffi.new("ZAD_ENDPOINT *", {"IpAddress": b"127.0.0.1", "Port": 50224})
    names = ffi.new("char[1][32]", [b"MX-0001"])
    handle = ffi.new("ZAD_HANDLE *")
    creator = ffi.new("BOOL *")
    w._chk(lib.ZAD_Connect(service[0], local[0], names, 1, 1, handle, creator))
    configs = ffi.new("ZAD_CONFIGURATION_BASE **")
    count = ffi.new("size_t *")
    w._chk(lib.ZAD_GetConfiguration(handle[0], configs, count))

    def close():
        w._chk(lib.ZAD_FreeConfigurationList(configs, count[0]))
        w._chk(lib.ZAD_Disconnect(handle))

    return configs[0][0], close


def reads(obj, name):
    code = f"""
def run(n):
    start = time.perf_counter_ns()
    for _ in itertools.repeat(None, n):
        obj.{name}
    return time.perf_counter_ns() - start
"""
    namespace = {"time": time, "itertools": itertools, "obj": obj}
    exec(code, namespace)
    return namespace["run"]


def writes(obj, name, value):
    code = f"""
def run(n):
    start = time.perf_counter_ns()
    for _ in itertools.repeat(None, n):
        obj.{name} = value
    return time.perf_counter_ns() - start
"""
    namespace = {"time": time, "itertools": itertools, "obj": obj, "value": value}
    exec(code, namespace)
    return namespace["run"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--accesses", type=int, default=50_000, help="per side per round")
    args = parser.parse_args()

    from qelt_zad.lib import qelt_zad_wrapper as w

    assert w.Initialize(zad_dll=simulated_library()) is True
    entry, close = merix_entry(w)
    cfg = w._config_wrap(entry)
    record = cfg._ffi_struct

    # A session is the wrapper users hold: its attributes route the same
    # way, through a deeper class, with its own attributes beside the fields.
    session = w.ZAD("TV-0001")
    session_record = session._ffi_struct

    class Plain:
        pass

    plain = Plain()
    plain.DeviceType = cfg.DeviceType
    plain.Name = session.Name

    cases = [
        ("scalar read", reads(cfg, "SamplingRate"), reads(record, "SamplingRate"), 2.0),
        ("scalar write", writes(cfg, "SamplingRate", 2048), writes(record, "SamplingRate", 2048), 3.0),
        ("plain attribute read", reads(cfg, "DeviceType"), reads(plain, "DeviceType"), 3.0),
        ("session scalar read", reads(session, "SamplingRate"), reads(session_record, "SampleRate"), 2.0),
        (
            "session scalar write",
            writes(session, "SamplingRate", 512),
            writes(session_record, "SampleRate", 512),
            3.0,
        ),
        ("session plain read", reads(session, "Name"), reads(plain, "Name"), 3.0),
    ]
    assert cfg.SamplingRate == record.SamplingRate and cfg.DeviceType == plain.DeviceType

    print(sys.version.split()[0])
    print(f"{args.rounds} rounds of {args.accesses} accesses per side, interleaved")
    header = (
        f"{'case':<22} {'wrapper ns':>10} {'base ns':>8} {'ratio med':>9} {'min':>6} {'max':>6}  goal"
    )
    print(header)
    print("-" * len(header))
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for name, wrapped, base, goal in cases:
            wrapped(1000)
            base(1000)
            wrapped_ns, base_ns = [], []
            for _ in range(args.rounds):
                wrapped_ns.append(wrapped(args.accesses) / args.accesses)
                base_ns.append(base(args.accesses) / args.accesses)
            ratios = [a / b for a, b in zip(wrapped_ns, base_ns)]
            ratio = statistics.median(ratios)
            verdict = "met" if ratio <= goal else "NOT met"
            print(
                f"{name:<22} {statistics.median(wrapped_ns):>10.1f} "
                f"{statistics.median(base_ns):>8.1f} {ratio:>8.2f}x "
                f"{min(ratios):>5.2f}x {max(ratios):>5.2f}x  <= {goal:.1f}x {verdict}"
            )
    finally:
        if gc_was_enabled:
            gc.enable()
        session.Close()
        close()
        w.Uninitialize()


if __name__ == "__main__":
    main()
