"""Module functions against the same functions written in Python.

Each native function of the main module is timed against a Python twin that
does what it does and reads the module's globals the same way (the twin's
globals are the module's own dict). Both run on the simulated client library
in one process, interleaved round by round (native, twin, native, twin, ...);
the figure is the per-round ratio native / twin, with its median, min and
max. Times are per call and include the same loop step on both sides.

Goals: at most 1.0x the twin on the common path, at most 2x when the
function is called with the wrong arguments.

    python bench/bench_functions.py [--rounds N] [--calls N]
"""

import argparse
import gc
import itertools
import os
import statistics
import time
import types
from pathlib import Path

os.environ["QELT_ZAD_SKIP_AUTOINIT"] = "1"
# NumPy's BLAS threads spin on a shared machine and would time themselves.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

TWINS = '''
def _chk(zad_res):
    if not zad_res:
        return
    if zad_res.ErrorCode != C.ERROR_SUCCESS:
        raise ZADError(_ffi.string(zad_res.ErrorMessage).decode())


def _require_library():
    if OpenDevices is not None:
        return
    raise RuntimeError(_load_error)


def _has_headers(directory):
    for name in _ZAD_HEADER_FILES:
        if not os.path.isfile(os.path.join(directory, name)):
            return False
    return True
'''


def python_twins(module):
    """The twins as functions whose globals are the module's namespace."""
    compiled = {}
    exec(TWINS, compiled)
    return {
        name: types.FunctionType(func.__code__, vars(module), name, func.__defaults__)
        for name, func in compiled.items()
        if isinstance(func, types.FunctionType)
    }


def simulated_library():
    import qelt_zad

    return str(Path(qelt_zad.__file__).parent / "sim" / "libZADServer.so")


# One loop per call shape, so that native and twin pay the same loop step.
def calls_without_arguments(func, calls):
    start = time.perf_counter_ns()
    for _ in itertools.repeat(None, calls):
        func()
    return time.perf_counter_ns() - start


def calls_with_one_argument(func, arg, calls):
    start = time.perf_counter_ns()
    for _ in itertools.repeat(None, calls):
        func(arg)
    return time.perf_counter_ns() - start


def wrong_calls(func, calls):
    start = time.perf_counter_ns()
    for _ in itertools.repeat(None, calls):
        try:
            func()
        except TypeError:
            pass
    return time.perf_counter_ns() - start


def interleaved(native, twin, rounds, calls):
    """ns per call of each side, one sample of each per round."""
    native_ns, twin_ns = [], []
    for _ in range(rounds):
        native_ns.append(native(calls) / calls)
        twin_ns.append(twin(calls) / calls)
    return native_ns, twin_ns


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--calls", type=int, default=20_000, help="calls per side per round")
    args = parser.parse_args()

    from qelt_zad.lib import qelt_zad_wrapper as w

    assert w.Initialize(zad_dll=simulated_library()) is True
    twin = python_twins(w)
    result_cell = w._ffi.new("ZAD_RESULT*")
    success = result_cell[0]
    header_dir = str(Path(__file__).resolve().parent.parent / "vendor" / "zad-headers")

    # (case, native side, twin side, goal): each side takes the number of calls.
    cases = [
        (
            "_chk(success)",
            lambda n: calls_with_one_argument(w._chk, success, n),
            lambda n: calls_with_one_argument(twin["_chk"], success, n),
            1.0,
        ),
        (
            "_require_library()",
            lambda n: calls_without_arguments(w._require_library, n),
            lambda n: calls_without_arguments(twin["_require_library"], n),
            1.0,
        ),
        (
            "_has_headers(dir)",
            lambda n: calls_with_one_argument(w._has_headers, header_dir, n),
            lambda n: calls_with_one_argument(twin["_has_headers"], header_dir, n),
            1.0,
        ),
        (
            "_chk() wrong call",
            lambda n: wrong_calls(w._chk, n),
            lambda n: wrong_calls(twin["_chk"], n),
            2.0,
        ),
    ]

    # Both sides must do the same thing before their times mean anything.
    assert all(func.__globals__ is vars(w) for func in twin.values())
    assert w._chk(success) is None and twin["_chk"](success) is None
    assert w._require_library() is None and twin["_require_library"]() is None
    assert w._has_headers(header_dir) is True and twin["_has_headers"](header_dir) is True
    for func in (w._chk, twin["_chk"]):
        try:
            func()
        except TypeError:
            pass
        else:
            raise AssertionError(f"{func} accepted a call without arguments")

    print(f"{args.rounds} rounds of {args.calls} calls per side, native and Python interleaved")
    header = (
        f"{'case':<20} {'native ns':>10} {'python ns':>10} "
        f"{'ratio med':>9} {'min':>6} {'max':>6}  goal"
    )
    print(header)
    print("-" * len(header))
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for name, native, python, goal in cases:
            native(1000)  # warm-up
            python(1000)
            native_ns, python_ns = interleaved(native, python, args.rounds, args.calls)
            ratios = [n / p for n, p in zip(native_ns, python_ns)]
            ratio = statistics.median(ratios)
            verdict = "met" if ratio <= goal else "NOT met"
            print(
                f"{name:<20} {statistics.median(native_ns):>10.1f} "
                f"{statistics.median(python_ns):>10.1f} {ratio:>8.2f}x "
                f"{min(ratios):>5.2f}x {max(ratios):>5.2f}x  <= {goal:.1f}x {verdict}"
            )
    finally:
        if gc_was_enabled:
            gc.enable()
        w.Uninitialize()


if __name__ == "__main__":
    main()
