"""The methods' documentation kept in the module's `__test__`: its keys, and
its examples, run against the simulated devices."""

import doctest
import inspect
import re

import pytest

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
