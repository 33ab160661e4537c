"""Import plus Initialize against a bare cffi declaration and dlopen.

Both sides declare the same stored text and load the same simulated client
library. The two sides run interleaved round by round (module, bare,
module, bare, ...) in one run; the figure is the per-round ratio module /
bare, with its median, min and max:

- warm: a new instance of the main module (its body runs again; the standard
  modules, cffi and numpy are already imported) plus Initialize and
  Uninitialize, against cffi.FFI(), cdef, dlopen, ZAD_Initialize and
  ZAD_Uninitialize in the same process;
- cold: the same two things in fresh interpreters, imports included; the
  bare side imports numpy too, as the module body does.

    python bench/bench_initialize.py [--rounds N]
"""

import argparse
import importlib.util
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

os.environ["QELT_ZAD_SKIP_AUTOINIT"] = "1"
# NumPy's BLAS threads spin on a shared machine and would time themselves.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")


def simulated_library():
    import qelt_zad

    return str(Path(qelt_zad.__file__).parent / "sim" / "libZADServer.so")


def module_instance():
    spec = importlib.util.find_spec("qelt_zad.lib.qelt_zad_wrapper")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def warm_module(library):
    module = module_instance()
    assert module.Initialize(zad_dll=library) is True
    module.Uninitialize()


def warm_bare(library, text):
    import cffi

    ffi = cffi.FFI()
    ffi.cdef(text, override=True)
    lib = ffi.dlopen(library)
    lib.ZAD_Initialize()
    lib.ZAD_Uninitialize()


COLD_MODULE = """
from qelt_zad.lib import qelt_zad_wrapper as w
assert w.Initialize(zad_dll={library!r}) is True
"""

COLD_BARE = """
import cffi, numpy, platform
from qelt_zad.lib import _zad_cdef
ffi = cffi.FFI()
ffi.cdef(_zad_cdef.BY_PLATFORM[platform.system()]["cdef"], override=True)
lib = ffi.dlopen({library!r})
lib.ZAD_Initialize()
"""


def interleaved(module_side, bare_side, rounds):
    """Seconds per run of each side, one sample of each per round."""
    module_times, bare_times = [], []
    for _ in range(rounds):
        for action, samples in ((module_side, module_times), (bare_side, bare_times)):
            start = time.perf_counter()
            action()
            samples.append(time.perf_counter() - start)
    return module_times, bare_times


def report(label, module_times, bare_times):
    ratios = [m / b for m, b in zip(module_times, bare_times)]
    print(
        f"{label}: {len(ratios)} rounds, module {statistics.median(module_times) * 1e3:.2f} ms, "
        f"bare cffi {statistics.median(bare_times) * 1e3:.2f} ms (medians); ratio median "
        f"{statistics.median(ratios):.2f}, min {min(ratios):.2f}, max {max(ratios):.2f}"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    args = parser.parse_args()

    library = simulated_library()
    from qelt_zad.lib import _zad_cdef
    import platform

    text = _zad_cdef.BY_PLATFORM[platform.system()]["cdef"]
    # The first run of each side pays the one-time imports.
    warm_module(library)
    warm_bare(library, text)
    report(
        "warm",
        *interleaved(lambda: warm_module(library), lambda: warm_bare(library, text), args.rounds),
    )

    env = dict(os.environ, QELT_ZAD_SKIP_AUTOINIT="1")

    def cold(code):
        return lambda: subprocess.run(
            [sys.executable, "-c", code.format(library=library)], check=True, env=env
        )

    rounds = max(5, args.rounds // 3)
    report("cold", *interleaved(cold(COLD_MODULE), cold(COLD_BARE), rounds))


if __name__ == "__main__":
    main()
