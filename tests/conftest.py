import os
import subprocess
import sys
import textwrap

import pytest

# The import-time initialisation is exercised in subprocesses; the tests in
# this process drive the module by hand.
os.environ["QELT_ZAD_SKIP_AUTOINIT"] = "1"


@pytest.fixture(scope="session")
def wrapper():
    from qelt_zad.lib import qelt_zad_wrapper

    return qelt_zad_wrapper


@pytest.fixture
def run_python(tmp_path):
    """Run a snippet in a fresh interpreter; returns the CompletedProcess."""

    def run(code, *, env=None, options=(), skip_autoinit=True, cwd=None):
        full_env = dict(os.environ)
        full_env.pop("QELT_ZAD_SKIP_AUTOINIT", None)
        if skip_autoinit:
            full_env["QELT_ZAD_SKIP_AUTOINIT"] = "1"
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        return subprocess.run(
            [sys.executable, *options, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=full_env,
            cwd=cwd or tmp_path,
            timeout=120,
        )

    return run
