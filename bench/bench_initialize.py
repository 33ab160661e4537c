"""Import plus Initialize against a bare cffi declaration and dlopen.

Both sides declare the same stored text and load the same simulated client
library; the figure is the ratio of their times, measured in one run:

- warm: a new instance of the main module (its body runs again; the standard
  modules, cffi and numpy are already imported) plus Initialize and
  Uninitialize, against cffi.FFI(), cdef, dlopen, ZAD_Initialize and
  ZAD_Uninitialize in the same process;
- cold: the same two things in fresh interpreters, imports included.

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
import cffi, platform
from qelt_zad.lib import _zad_cdef
ffi = cffi.FFI()
ffi.cdef(_zad_cdef.BY_PLATFORM[platform.system()]["cdef"], override=True)
lib = ffi.dlopen({library!r})
lib.ZAD_Initialize()
"""


def timed(action, rounds):
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        action()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    args = parser.parse_args()

    library = simulated_library()
    from qelt_zad.lib import _zad_cdef
    import platform

    text = _zad_cdef.BY_PLATFORM[platform.system()]["cdef"]
    warm_module(library)  # first instance pays the one-time imports
    module_time = timed(lambda: warm_module(library), args.rounds)
    bare_time = timed(lambda: warm_bare(library, text), args.rounds)
    print(f"warm: module {module_time * 1e3:.2f} ms, bare cffi {bare_time * 1e3:.2f} ms, "
          f"ratio {module_time / bare_time:.2f}")

    env = dict(os.environ)
    env.pop("QELT_ZAD_SKIP_AUTOINIT", None)
    env["QELT_ZAD_SKIP_AUTOINIT"] = "1"

    def cold(code):
        return lambda: subprocess.run([sys.executable, "-c", code.format(library=library)],
                                      check=True, env=env)

    rounds = max(5, args.rounds // 3)
    cold_module = timed(cold(COLD_MODULE), rounds)
    cold_bare = timed(cold(COLD_BARE), rounds)
    print(f"cold: module {cold_module * 1e3:.1f} ms, bare cffi {cold_bare * 1e3:.1f} ms, "
          f"ratio {cold_module / cold_bare:.2f}")


if __name__ == "__main__":
    main()
