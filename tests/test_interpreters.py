"""The main module serves the main interpreter of a process only: its state
is process-wide. A subinterpreter's import is refused with an ImportError
that says why, before the module touches any of that state, so the main
interpreter's import works whether it came before the refusal or after it.

Each case runs in a fresh process that drives a subinterpreter through the
interpreter's own module (`_interpreters`, or `_xxsubinterpreters` where
that is all there is). The subinterpreter writes what its import raised to
a file, since a failed run reports only a generic error.
"""

import importlib.util

import pytest
import simctl

# Seconds after which a hung child dumps its stacks and ends.
TIME_LIMIT = simctl.CHILD_LIMIT


def _interpreter_api():
    for name in ("_interpreters", "_xxsubinterpreters"):
        if importlib.util.find_spec(name) is not None:
            return name
    return None


API = _interpreter_api()

# How the child creates a subinterpreter of each kind and runs code in it.
# An isolated one refuses the module by itself (it does not declare support
# for several interpreters); a legacy one leaves the refusal to the module.
KINDS = {
    "_interpreters": {
        "legacy": ("api.create(api.new_config('legacy'))", "api.exec"),
        "isolated": ("api.create(api.new_config('isolated'))", "api.exec"),
    },
    "_xxsubinterpreters": {
        "legacy": ("api.create(isolated=False)", "api.run_string"),
    },
}.get(API, {})

OUR_REFUSAL = "serves only the main interpreter of a process"
EXPECTED_REFUSAL = {
    "legacy": OUR_REFUSAL,
    "isolated": "does not support loading in subinterpreters",
}

# What the subinterpreter runs.
SUBINTERPRETER_IMPORT = """
try:
    from qelt_zad.lib import qelt_zad_wrapper
except BaseException as error:
    outcome = f"{{type(error).__name__}}: {{error}}"
else:
    outcome = "imported"
with open({path!r}, "w", encoding="utf-8") as file:
    file.write(outcome)
"""

# The child's first lines: a new subinterpreter tries the import at each
# attempt() and the child prints what it saw.
HEADER = """
import faulthandler, importlib.util
faulthandler.dump_traceback_later({time_limit}, exit=True)  # a hang ends the run
import {api} as api

def attempt():
    interp = {create}
    {run}(interp, {code!r})
    api.destroy(interp)
    with open({path!r}, encoding="utf-8") as file:
        print("subinterpreter:", file.read(), flush=True)
"""

# The main interpreter opens a session on the simulator and gets a block.
ACQUIRE = """
d = w.ZAD("TV-0001")
print("main interpreter acquired", d.GetData(10).shape[0], "scans", flush=True)
d.Close()
"""

# A later import in the main interpreter: a new instance of the module.
IMPORT_AGAIN = """
spec = importlib.util.find_spec("qelt_zad.lib.qelt_zad_wrapper")
again = importlib.util.module_from_spec(spec)
spec.loader.exec_module(again)
print("main interpreter imported again", flush=True)
"""

MAIN_IMPORT = simctl.child_prelude(pacing=0, initialize="exit") + "\n"
ACQUIRED = "main interpreter acquired 10 scans"

ORDERS = {
    "main-first": (
        [MAIN_IMPORT, ACQUIRE, "attempt()\n", IMPORT_AGAIN, ACQUIRE],
        [ACQUIRED, "subinterpreter", "main interpreter imported again", ACQUIRED],
    ),
    "subinterpreter-first": (
        ["attempt()\n", MAIN_IMPORT, ACQUIRE],
        ["subinterpreter", ACQUIRED],
    ),
}


@pytest.mark.skipif(API is None, reason="this Python has no module to run subinterpreters")
@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("order", sorted(ORDERS))
def test_only_the_main_interpreter_imports_the_module(run_python, tmp_path, kind, order):
    outcome_file = str(tmp_path / "subinterpreter-outcome.txt")
    create, run = KINDS[kind]
    header = HEADER.format(
        time_limit=TIME_LIMIT,
        api=API,
        create=create,
        run=run,
        code=SUBINTERPRETER_IMPORT.format(path=outcome_file),
        path=outcome_file,
    )
    steps, expected = ORDERS[order]
    result = run_python(header + "".join(steps))
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr[-3000:]}"
    lines = result.stdout.splitlines()
    assert [line.split(":")[0] for line in lines] == expected, result.stdout
    refusal = next(line for line in lines if line.startswith("subinterpreter:"))
    assert refusal.startswith("subinterpreter: ImportError: "), refusal
    assert EXPECTED_REFUSAL[kind] in refusal
    assert "qelt_zad_wrapper" in refusal
