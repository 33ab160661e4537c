"""Python code that a store or an array view's index runs (the value's or
the index's __index__ or __int__, which the layer calls while it converts a
record, an array or an index) closes the session meanwhile: the store writes
nothing and raises the released ValueError, the read refuses likewise.

The closing cases run in a child where the simulated library makes freed
lists inaccessible, so that any read or write of one kills the child. The
rest pins what such stores keep: the fields a value does not name, what
Python code writes meanwhile, and the layer's refusals."""

import json
import os
import re
import sys
import threading

import pytest

from simctl import CHILD_LIMIT, WAIT_LIMIT, child_prelude

CLOSING = child_prelude("json", "threading", time_limit=CHILD_LIMIT, initialize="assert") + """
sim.ZADSIM_GuardFreedLists(1)
form, how = sys.argv[1], sys.argv[2]
d = w.ZAD("T")


def close():
    if how == "same thread":
        d.Close()
        return
    other = threading.Thread(target=d.Close)
    other.start()
    other.join(simctl.WAIT_LIMIT)
    assert not other.is_alive()


class Closing:
    # An int to the layer, whose conversion closes the session; compared as 1
    # where a view checks its bounds.
    def __index__(self):
        close()
        return 1

    __int__ = __index__

    def __lt__(self, other):
        return 1 < other

    def __ge__(self, other):
        return 1 >= other


FORMS = {
    "record from a dict": lambda v: setattr(d, "InternalSignalGenerator",
                                            {"Enabled": v, "Frequency": 10}),
    "record from a tuple": lambda v: setattr(d, "InternalSignalGenerator", (v, 10)),
    "array of records": lambda v: setattr(d, "Channels", [{"Acquire": v}] + [{"Acquire": 1}] * 15),
    "array of numbers": lambda v: setattr(d, "CommonGround", [v, 1, 1, 1]),
    "configuration wrapper": lambda v: setattr(d.Configs[0], "InternalSignalGenerator",
                                               {"Enabled": v}),
    "view read": lambda v: d.CommonGround[v],
    "view write": lambda v: d.CommonGround.__setitem__(v, 1),
}
action = FORMS[form]
logged = sim.ZADSIM_GetLog(ffi.NULL, 0)
try:
    action(Closing())
    outcome = ["stored"]
except ValueError as error:
    outcome = ["ValueError", "released" in str(error)]
cell = ffi.new("ZADSIM_COUNTERS *")
sim.ZADSIM_GetCounters(cell)
c = cell[0]
total = sim.ZADSIM_GetLog(ffi.NULL, 0)
log = ffi.new("ZADSIM_CALL[]", total)
sim.ZADSIM_GetLog(log, total)
calls = [ffi.string(log[i].function).decode() for i in range(logged, total)]
print(json.dumps({
    "outcome": outcome,
    "closed": d.Name is None,
    "calls": calls,
    "left": [c.openConnections, c.liveAllocations, c.refusedFrees, c.callsOutsideInitialized],
}))
"""

FORMS = [
    "record from a dict",
    "record from a tuple",
    "array of records",
    "array of numbers",
    "configuration wrapper",
    "view read",
    "view write",
]


def run_child(run_python, code, args):
    """The snippet with `sys.argv[1:]` set to `args`; a fault ends it as a
    fault, also under a sanitizer."""
    prefix = f"import sys\nsys.argv[1:] = {args!r}\n"
    options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "handle_segv=0"]))
    result = run_python(prefix + code, env={"ASAN_OPTIONS": options})
    assert result.returncode == 0, result.stderr[-3000:]
    return json.loads(result.stdout.splitlines()[-1])


@pytest.mark.parametrize("how", ["same thread", "another thread"])
@pytest.mark.parametrize("form", FORMS)
def test_a_conversion_that_closes_the_session(run_python, form, how):
    out = run_child(run_python, CLOSING, [form, how])
    assert out["outcome"] == ["ValueError", True]
    assert out["closed"]
    # Close's own calls, each once, and nothing after them: the list and the
    # connection went back, and nothing reached either since.
    assert out["calls"] == ["ZAD_Disconnect", "ZAD_FreeConfigurationList"]
    assert out["left"] == [0, 0, 0, 0]


RACE = child_prelude("json", "random", "threading", "time", time_limit=CHILD_LIMIT,
                     initialize="assert") + """
from fractions import Fraction
sim.ZADSIM_GuardFreedLists(1)
random.seed(int(sys.argv[1]))
seen, left = {}, []
for _ in range(int(sys.argv[2])):
    d = w.ZAD("T")
    started = threading.Event()

    def store():
        started.set()
        # The layer asks each Fraction for its int, in Python, as it stores it.
        value = {"Enabled": Fraction(1), "Frequency": Fraction(10), "Amplitude": Fraction(50)}
        stores = 0
        while True:
            try:
                d.InternalSignalGenerator = value
                stores += 1
            except Exception as error:
                key = json.dumps([type(error).__name__, "released" in str(error)])
                seen[key] = seen.get(key, 0) + 1
                seen["stores"] = seen.get("stores", 0) + stores
                return

    thread = threading.Thread(target=store)
    thread.start()
    started.wait(simctl.WAIT_LIMIT)
    time.sleep(random.random() * 0.005)
    d.Close()
    thread.join(simctl.WAIT_LIMIT)
    assert not thread.is_alive()
    cell = ffi.new("ZADSIM_COUNTERS *")
    sim.ZADSIM_GetCounters(cell)
    left.append([cell[0].openConnections, cell[0].liveAllocations, cell[0].refusedFrees])
print(json.dumps({"seen": seen, "left": left}))
"""


def test_stores_of_fractions_racing_close(run_python):
    rounds = 40
    out = run_child(run_python, RACE, ["2026", str(rounds)])
    seen = out["seen"]
    assert seen.pop(json.dumps(["ValueError", True])) == rounds, seen
    assert seen.pop("stores") > 0 and not seen
    assert out["left"] == [[0, 0, 0]] * rounds


# --- what stores keep ---------------------------------------------------------


def plain(d):
    """The session's fields and attributes as plain values, `Configs` aside."""
    values = d._to_python()
    del values["Configs"]
    return json.loads(json.dumps(values, default=repr))


@pytest.mark.parametrize(
    "selector,name,value,changed",
    [
        ("T", "InternalSignalGenerator", {"Frequency": 7}, {"Frequency": 7}),
        ("T", "InternalSignalGenerator", (1, 2), {"Enabled": 1, "WaveShape": 2}),
        ("M", "Channels", [{"Acquire": 1}] * 256, None),
    ],
    ids=["dict", "tuple", "array of records"],
)
def test_a_record_store_changes_only_what_the_value_names(open_session, selector, name, value,
                                                          changed):
    d = open_session(selector)
    before = plain(d)
    setattr(d, name, value)
    after = plain(d)
    if changed is None:
        # Every channel is acquired now; its filter indexes are as they were.
        assert [c["Acquire"] for c in after[name]] == [1] * 256
        assert {c["BandpassFilterIndex"] for c in before[name]} == {-1}
        for row in before[name]:
            row["Acquire"] = row["Enabled"] = 1
    else:
        before[name].update(changed)
    assert after == before


@pytest.mark.parametrize("how", ["same thread", "another thread"])
def test_what_python_writes_during_a_store_is_kept(open_session, how):
    # The value's conversion writes other fields: of the record the store
    # writes into, of the record around it, and another array. The store
    # then writes what it names and leaves those writes in place.
    d = open_session("T")
    d.InternalSignalGenerator = {"Enabled": 0, "Frequency": 10, "Amplitude": 100}
    d.CommonGround = [0, 0, 0, 0]
    d.SamplingRate = 2048

    def write_others():
        d.InternalSignalGenerator.Amplitude = 7
        d.SamplingRate = 4096
        d.CommonGround[3] = 1

    class Writing:
        def __index__(self):
            if how == "same thread":
                write_others()
            else:
                other = threading.Thread(target=write_others)
                other.start()
                other.join(WAIT_LIMIT)
                assert not other.is_alive()
            return 1

        __int__ = __index__

    d.InternalSignalGenerator = {"Enabled": Writing(), "Frequency": 20}
    generator = d.InternalSignalGenerator
    assert (generator.Enabled, generator.Frequency, generator.Amplitude) == (1, 20, 7)
    assert d.SamplingRate == 4096 and list(d.CommonGround) == [0, 0, 0, 1]
    d.CommonGround = [Writing(), 1, 0, 0]
    assert list(d.CommonGround) == [1, 1, 0, 0]
    assert d.InternalSignalGenerator.Amplitude == 7


def run_on(how, write):
    if how == "same thread":
        write()
        return
    other = threading.Thread(target=write)
    other.start()
    other.join(WAIT_LIMIT)
    assert not other.is_alive()


def scalar_field(w, open_session):
    d = open_session("T")
    d.InternalSignalGenerator.Frequency = 0x0A
    field = d.InternalSignalGenerator

    def store(value, hook):
        d.InternalSignalGenerator = {"Frequency": value, "Amplitude": hook}

    def write():
        field.Frequency = 0x020A

    return store, write, lambda: d.InternalSignalGenerator.Frequency


def array_element(w, open_session):
    d = open_session("T")
    d.CommonGround = [0x0A, 0, 0, 0]
    view = d.CommonGround

    def store(value, hook):
        d.CommonGround = [value, hook, 0, 0]

    def write():
        view[0] = 0x020A

    return store, write, lambda: d.CommonGround[0]


def name_field(w, open_session):
    record = w._ffi.new("ZAD_CONFIGURATION_BASE *")
    record.DeviceInfo.Name = b"TV-0001"
    wrapper = w._ffi_struct_wrap(record)

    def store(value, hook):
        wrapper.DeviceInfo = {"Name": {0x0A: b"TV-0001", 0x0B: b"TV-0002"}[value], "DeviceType": hook}

    def write():
        record.DeviceInfo.Name = b"MX-0099"

    def read():
        name = w._ffi.string(record.DeviceInfo.Name)
        return {b"TV-0002": 0x0B, b"MX-0099": 0x020A}.get(name, name)

    return store, write, read


@pytest.mark.parametrize("how", ["same thread", "another thread"])
@pytest.mark.parametrize("stored,expected", [(0x0B, 0x0B), (0x0A, 0x020A)],
                         ids=["changed by the store", "left by the store"])
@pytest.mark.parametrize("part", [scalar_field, array_element, name_field],
                         ids=["scalar field", "array element", "name"])
def test_a_part_written_during_a_store_ends_as_one_writer_made_it(initialised, open_session, part,
                                                                 stored, expected, how):
    # The part holds 0x0A (a name: "TV-0001"); the store makes it 0x0B
    # ("TV-0002") or leaves it, while the value's conversion writes 0x020A
    # ("MX-0099") into it. A part the store changed is the store's, whole; one
    # it left is the other writer's.
    store, write, read = part(initialised, open_session)

    class Writing:
        def __index__(self):
            run_on(how, write)
            return 5

        __int__ = __index__

    store(stored, Writing())
    assert read() == expected


WHERE = "ZAD_TORVA_CONFIGURATION"


@pytest.mark.parametrize(
    "name,value,error,message,left",
    [
        (
            "CommonGround",
            [1, 1, "x", 1],
            TypeError,
            f"{WHERE}.CommonGround does not accept list [1, 1, 'x', 1]: an integer is required",
            [1, 1, 0, 0],
        ),
        (
            "CommonGround",
            [1, 1, 2**40, 1],
            OverflowError,
            f"{WHERE}.CommonGround does not accept list [1, 1, 1099511627776, 1]: "
            "integer 1099511627776 does not fit 'unsigned int'",
            [1, 1, 0, 0],
        ),
        (
            "InternalSignalGenerator",
            {"Frequency": 3, "Enabled": "x"},
            TypeError,
            f"{WHERE}.InternalSignalGenerator does not accept dict "
            "{'Frequency': 3, 'Enabled': 'x'}: an integer is required",
            {"Frequency": 3},
        ),
        ("InternalSignalGenerator", {"Enabled": 1, "Nope": 3}, KeyError, "'Nope'", {"Enabled": 1}),
        (
            "InternalSignalGenerator",
            (1, 2, 3, 4, 5, 6, 7, 8),
            ValueError,
            "too many initializers for 'ZAD_TORVA_SIGNAL_GENERATOR_CONFIGURATION' (got 8)",
            {"Enabled": 1, "WaveShape": 2, "Frequency": 3, "Amplitude": 4, "Offset": 5},
        ),
    ],
    ids=["element", "element overflow", "dict field", "dict key", "tuple length"],
)
def test_a_refused_store_raises_and_leaves_as_before(open_session, name, value, error, message,
                                                     left):
    # The layer's error, named as before, and what the layer stored before
    # it refused stays stored, as it did in place.
    d = open_session("T")
    d.CommonGround = [0, 0, 0, 0]
    before = plain(d)
    with pytest.raises(error) as raised:
        setattr(d, name, value)
    assert str(raised.value) == message
    after = plain(d)
    if isinstance(left, list):
        before[name] = left
    else:
        before[name].update(left)
    assert after == before


class Counted:
    """An index known through __index__ alone; compares as `n` where the
    view checks its bounds."""

    calls = 0

    def __init__(self, n):
        self.n = n

    def __index__(self):
        Counted.calls += 1
        return self.n

    def __lt__(self, other):
        return other > 0

    def __ge__(self, other):
        return True


class Refusing(Counted):
    def __index__(self):
        Counted.calls += 1
        raise TypeError("no index")


@pytest.mark.parametrize(
    "index,error,message",
    [
        (Counted(1), None, None),
        (Counted(2**70), IndexError, "cannot fit 'Counted' into an index-sized integer"),
        (Refusing(0), TypeError, "no index"),
        (1.5, TypeError, "'float' object cannot be interpreted as an integer"),
    ],
    ids=["index", "too large", "refusing", "float"],
)
def test_a_view_index_is_converted_once_as_the_layer_converts_it(open_session, index, error,
                                                                 message):
    d = open_session("T")
    d.CommonGround = [0, 5, 0, 0]
    view = d.CommonGround
    for access in (lambda: view[index], lambda: view.__setitem__(index, 6)):
        Counted.calls = 0
        if error is None:
            access()
        else:
            with pytest.raises(error, match=f"^{re.escape(message)}$"):
                access()
        assert Counted.calls == (0 if isinstance(index, float) else 1)
    assert list(view) == ([0, 6, 0, 0] if error is None else [0, 5, 0, 0])


def test_a_session_from_before_a_second_initialize_still_stores(initialised, open_session,
                                                                sim_path):
    w = initialised
    d = open_session("T")
    w.Uninitialize()
    assert w.Initialize(zad_dll=sim_path) is True
    d.InternalSignalGenerator = {"Frequency": 9}
    d.InternalSignalGenerator = (1,)
    d.CommonGround = [0, 1, 0, 1]
    d.Channels = [{"Acquire": 1}] * 16
    assert (d.InternalSignalGenerator.Enabled, d.InternalSignalGenerator.Frequency) == (1, 9)
    assert list(d.CommonGround) == [0, 1, 0, 1]
    assert [c.Acquire for c in d.Channels] == [1] * 16


ITERATED = child_prelude("json", "gc", time_limit=CHILD_LIMIT, initialize="assert") + """
import numpy
sim.ZADSIM_GuardFreedLists(1)
# A clean-up that the collector runs closes the session at its kth
# collection while the view is iterated, for every k until one comes after
# it. Each collection leaves one tracked object more, so that the next
# allocation of one collects again: the clean-up comes at every such
# allocation in turn. Each item is read while the list is held, or refused.
USES = {
    "numpy.asarray": lambda view: numpy.asarray(view).tolist(),
    "list": list,
    "sum": lambda view: [sum(view)],
    "for": lambda view: [item for item in view],
    "copy": lambda view: view.copy(),
}
use = USES[sys.argv[1]]
outcomes, bad, kept = set(), [], []
for k in range(1, 13):
    d = w.ZAD("T")
    d.CommonGround = [1, 0, 1, 1]
    view = d.CommonGround
    seen = [0]

    def clean_up(phase, info):
        if phase == "start":
            seen[0] += 1
            if seen[0] == k:
                d.Close()
        else:
            kept.append([])

    gc.collect()
    gc.callbacks.append(clean_up)
    gc.set_threshold(1, 1, 1)
    try:
        got = use(view)
        outcomes.add("returned")
        if got not in ([1, 0, 1, 1], [3]):
            bad.append([k, got])
    except ValueError as error:
        outcomes.add("released" if "released" in str(error) else repr(error))
    finally:
        gc.set_threshold(700, 10, 10)
        gc.callbacks.clear()
    d.Close()
cell = ffi.new("ZADSIM_COUNTERS *")
sim.ZADSIM_GetCounters(cell)
print(json.dumps({"outcomes": sorted(outcomes), "bad": bad,
                  "left": [cell.openConnections, cell.liveAllocations, cell.refusedFrees]}))
"""


@pytest.mark.skipif(
    sys.version_info >= (3, 12), reason="the collector starts at an allocation only up to 3.11"
)
@pytest.mark.parametrize("use", ["numpy.asarray", "list", "sum", "for", "copy"])
def test_a_clean_up_that_closes_the_session_while_a_view_is_iterated(run_python, use):
    prefix = f"import sys\nsys.argv[1:] = {[use]!r}\n"
    options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "handle_segv=0"]))
    result = run_python(prefix + ITERATED, env={"ASAN_OPTIONS": options, "PYTHONMALLOC": "malloc"})
    assert result.returncode == 0, result.stderr[-3000:]
    out = json.loads(result.stdout.splitlines()[-1])
    assert out == {"outcomes": ["released", "returned"], "bad": [], "left": [0, 0, 0]}
