"""Once Close has handed a session's configuration list back, nothing reaches
it: proved in a process where the simulated library makes freed lists
inaccessible, so that any read or write of one kills the process."""

import json
import signal

import pytest

SCRIPT = """
import json, os, sys
sys.path.insert(0, {tests!r})
import simctl
from qelt_zad.lib import qelt_zad_wrapper as w

ffi, sim = simctl.load()
sim.ZADSIM_Reset()
sim.ZADSIM_GuardFreedLists(1)
assert w.Initialize(zad_dll=simctl.library_path())

def outcome(action):
    try:
        value = action()
    except Exception as error:
        return [type(error).__name__, "released" in str(error)]
    return ["ok", value if isinstance(value, (int, str, type(None))) else repr(type(value))]

results = {{}}
for selector in {selectors!r}:
    d = w.ZAD(selector)
    first = d.Configs[0]
    channels = first.Channels
    channel = channels[3]
    nested = first.InternalSignalGenerator if first.DeviceType != 3 else channel
    view = d.CommonGround if d.DeviceType == 1 else None
    kept = []
    def keep(action):
        kept.append(action)
    d.Close()
    {mode}
    checks = {{
        "session read": lambda: d.SamplingRate,
        "session write": lambda: setattr(d, "SamplingRate", 512),
        "config read": lambda: first.NumberOfScans,
        "config write": lambda: setattr(first, "NumberOfScans", 8),
        "channel read": lambda: channel.Acquire,
        "channel write": lambda: setattr(channel, "Acquire", 0),
        "listed channel read": lambda: channels[0].Acquire,
        "nested read": lambda: nested.Enabled,
        "to_python": lambda: str(first._to_python()),
        "channel text": lambda: str(channel),
        "session text": lambda: str(d),
        "session repr": lambda: repr(d),
        "device type": lambda: (d.DeviceType, first.DeviceType, d.ConfigCount),
        "availability": lambda: d.GetAvailableChannels(),
        "layout": lambda: d.IndexAfter(),
        "rates": lambda: d.SetConfiguration(),
        "close again": lambda: d.Close(),
    }}
    if view is not None:
        checks.update({{
            "view read": lambda: view[0],
            "view write": lambda: view.__setitem__(0, 1),
            "view slice": lambda: view[0:2],
            "view iteration": lambda: list(view),
            "view length": lambda: len(view),
            "view equality": lambda: view == [0, 0, 0, 0],
        }})
    results[selector] = {{name: outcome(check) for name, check in checks.items()}}
    results[selector]["device type"] = [d.DeviceType, first.DeviceType, d.ConfigCount]
    del d, first, channels, channel, nested, view
print(json.dumps(results))
"""

SELECTORS = ["T", "M", "K", "TV-0001,MX-0001,CS-0001"]


@pytest.fixture
def run_guarded(run_python):
    import os

    tests = os.path.dirname(__file__)

    def run(mode="pass", selectors=SELECTORS):
        # Under a sanitizer the fault must still end the process as a fault,
        # not as the sanitizer's report.
        options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "handle_segv=0"]))
        return run_python(
            SCRIPT.format(tests=tests, selectors=selectors, mode=mode),
            env={"ASAN_OPTIONS": options},
        )

    return run


def test_nothing_reaches_a_released_list(run_guarded):
    result = run_guarded()
    assert result.returncode == 0, result.stderr
    results = json.loads(result.stdout)
    for selector, outcomes in results.items():
        refused = ["ValueError", True]
        for name in ("session read", "session write", "config read", "config write",
                     "channel read", "channel write", "listed channel read", "nested read"):
            assert outcomes[name] == refused, (selector, name, outcomes[name])
        # The per-device methods stop at the emptied name pointers.
        for name in ("availability", "layout", "rates"):
            assert outcomes[name][0] == "IndexError", (selector, name)
        assert outcomes["close again"] == ["ok", None]
        types = [int(t) for t in outcomes["device type"][:1]]
        texts = [repr({"DeviceType": t}) for t in (1, 2, 3)]
        assert outcomes["session text"][0] == "ok"
        text = outcomes["session text"][1]
        assert text.startswith("\n\n") and all(part in texts for part in text[2:].split("\n\n"))
        assert outcomes["session repr"] == outcomes["session text"]
        assert outcomes["to_python"] == ["ok", str({"DeviceType": types[0]})]
        assert outcomes["channel text"] == ["ok", "{}"]
        if "view read" in outcomes:
            for name in ("view read", "view write", "view slice", "view iteration", "view equality"):
                assert outcomes[name] == refused, (selector, name)
            assert outcomes["view length"] == ["ok", 4]
    assert json.loads(result.stdout)["TV-0001,MX-0001,CS-0001"]["session text"][1] == (
        "\n\n{'DeviceType': 1}\n\n{'DeviceType': 2}\n\n{'DeviceType': 3}"
    )


def test_the_guard_catches_a_read_of_a_freed_list(run_guarded):
    # What the session refuses, a raw record read does: the process dies.
    result = run_guarded(mode="print(d._ffi_struct.NumberOfScans)", selectors=["M"])
    assert result.returncode == -signal.SIGSEGV, (result.returncode, result.stderr)
