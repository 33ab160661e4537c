"""The methods' documentation kept in the module's `__test__`: its keys, and
its examples, run against the simulated devices; and the README's examples,
run as its reader runs them."""

import doctest
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from simctl import CHILD_TIMEOUT, library_path

DOCUMENTED = [
    "ConnectedDevices.find",
    "ZAD.GetDataInfo",
    "ZAD.N_ch_calc",
    "ZAD.IndexAfter",
    "ZAD.GetData",
    "ZAD.GetImpedance",
    "ZAD.GetImpedanceEx",
    "ZAD.GetBandpassFilters",
    "ZAD.GetNotchFilters",
]


def test_keys_name_the_methods_in_order(wrapper):
    keys = list(wrapper.__test__)
    assert [re.sub(r" \(line \d+\)$", "", key) for key in keys] == DOCUMENTED
    assert all(re.fullmatch(r"[\w.]+ \(line [1-9]\d*\)", key) for key in keys)
    # The methods themselves carry none.
    assert wrapper.ZAD.GetDataInfo.__doc__ is None
    assert wrapper.ConnectedDevices.find.__doc__ is None


@pytest.mark.parametrize("index", range(len(DOCUMENTED)), ids=DOCUMENTED)
def test_examples_hold(initialised, index):
    key, text = list(initialised.__test__.items())[index]
    test = doctest.DocTestParser().get_doctest(text, dict(vars(initialised)), key, None, 0)
    assert test.examples, "every entry shows an example"
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    report = []
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
    # No example leaves a session open.
    assert initialised.OpenDevices == {}


def test_texts_are_plain_prose(wrapper):
    for text in wrapper.__test__.values():
        assert text == inspect.cleandoc(text) + "\n"


README = Path(__file__).resolve().parent.parent / "README.md"


def readme_examples():
    """(first line, text) of each README example that runs the module in a
    shell, setup commands (installing, the repository's tools) aside."""
    text = README.read_text(encoding="utf-8")
    examples = []
    for found in re.finditer(r"^```\n(.*?)^```$", text, re.S | re.M):
        block = found.group(1)
        if "python -c" in block and not re.search(r"^(pip|tools/)", block, re.M):
            examples.append((text.count("\n", 0, found.start()) + 2, block))
    return examples


EXAMPLES = readme_examples()

# What examples print where it is fixed: a value read from a record must be
# the one stored there, also where freed memory reads as garbage.
PRINTED = {
    "_struct_from_dict": "512 1 [1, 0, 0, 0]\n2.0\n",
}


@pytest.mark.parametrize("line,example", EXAMPLES, ids=[f"line {line}" for line, _ in EXAMPLES])
def test_readme_examples_run(tmp_path, line, example):
    # In a shell where `python` is this interpreter and ZAD_LIBRARY names the
    # simulated library, as the README's export sets it; the allocator frees
    # for real and fills what it frees, so that a read of freed memory shows.
    env = {key: value for key, value in os.environ.items() if key != "QELT_ZAD_SKIP_AUTOINIT"}
    env.update(
        PATH=os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", ""),
        ZAD_LIBRARY=library_path(),
        PYTHONMALLOC="malloc",
        MALLOC_PERTURB_="165",
    )
    result = subprocess.run(["bash", "-e", "-c", example], capture_output=True, text=True,
                            env=env, cwd=tmp_path, timeout=CHILD_TIMEOUT)
    assert result.returncode == 0, result.stderr[-3000:]
    assert "Traceback" not in result.stderr, result.stderr[-3000:]
    for marker, printed in PRINTED.items():
        if marker in example:
            assert result.stdout == printed


def test_readme_examples_are_found():
    assert len(EXAMPLES) >= 7
    assert all(any(marker in example for _, example in EXAMPLES) for marker in PRINTED)
