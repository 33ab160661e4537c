"""Objects the module reads and then keeps using while Python code runs (a
method of name_maps, a key's __eq__, a class's __instancecheck__) stay
alive and current: that code may drop or replace them meanwhile.

The crashes run in a child with PYTHONMALLOC=malloc, so that a freed object
goes back to the C allocator where it is reused at once (and where the
sanitizer pass sees it), instead of waiting in pymalloc's arenas."""

import gc
import json
import os
import warnings
import weakref

import pytest
import simctl


def run_plain_malloc(run_python, code):
    prelude = simctl.child_prelude("json", initialize="assert")
    result = run_python(prelude + code, env={"PYTHONMALLOC": "malloc"})
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


def address(w, record):
    return int(w._ffi.cast("uintptr_t", w._ffi.addressof(record)))


def test_a_field_read_keeps_the_lease_while_python_reads_the_configuration_anew(run_python):
    # name_maps.get runs while the read builds the nested wrapper, and reads
    # the session's configuration again: the session drops the earlier
    # list's lease for a new one. The nested wrapper still shares the lease
    # of the list it lies in.
    out = run_plain_malloc(
        run_python,
        """
# A list handed back would be made inaccessible: reading it kills the child.
sim.ZADSIM_GuardFreedLists(1)
d = w.ZAD("TV-0001"); armed = [True]; spray = []
before = int(w._ffi.cast("uintptr_t", w._ffi.addressof(d._ffi_struct, "InternalSignalGenerator")))
class Hook(dict):
    def get(s, k, dflt=None):
        if armed and armed.pop():
            d.GetConfiguration()
            # Fresh objects where the dropped lease was.
            spray.extend(i * 1.1 for i in range(1, 5000))
        return dict.get(s, k, dflt)
w.name_maps = Hook(w.name_maps)
isg = d.InternalSignalGenerator
w.name_maps = dict(w.name_maps)
import gc
# The lease the wrapper shares (the collector sees it among its references).
held = sorted(type(o).__name__ for o in gc.get_referents(isg) if type(o).__name__ == "_lease")
after = int(w._ffi.cast("uintptr_t", w._ffi.addressof(d._ffi_struct, "InternalSignalGenerator")))
read = int(w._ffi.cast("uintptr_t", w._ffi.addressof(isg._ffi_struct)))
isg.Amplitude = 7
values = [isg.Amplitude, isg._ffi_struct.Amplitude, d.InternalSignalGenerator.Amplitude]
text = str(isg)
total = sim.ZADSIM_GetLog(ffi.NULL, 0)
log = ffi.new("ZADSIM_CALL[]", max(total, 1))
sim.ZADSIM_GetLog(log, total)
calls = [ffi.string(log[i].function).decode() for i in range(total)]
del isg
gc.collect()
print(json.dumps({"armed": armed, "held": held, "earlier": read == before, "new": after != before,
                  "values": values, "text": text,
                  "freed": calls.count("ZAD_FreeConfigurationList")}))
""",
    )
    assert out["armed"] == []
    assert out["held"] == ["_lease"]
    assert out["earlier"] and out["new"]
    assert out["values"][:2] == [7, 7] and out["values"][2] != 7
    assert "'Amplitude': 7" in out["text"]
    assert out["freed"] == 0


def colliding_key(name, action):
    """A key that a lookup of `name` compares with, running `action` once."""
    armed = [True]

    class Key:
        def __hash__(self):
            return hash(name)

        def __eq__(self, other):
            if armed and armed.pop():
                action()
            return False

    return Key(), armed


# method probed, what the key's comparison renames the field to, the access,
# and the field it must reach.
ACCESSOR_PROBES = [
    ("__get__", "TypeId", "x.Order", "TypeId"),
    ("__set__", "TypeId", "setattr(x, 'Order', 9)", "TypeId"),
    ("_to_python", "TypeId", "x._to_python()['Order']", "TypeId"),
    # The where text is probed only as a whole: the name stays the text it was.
    ("_where", "Order", "setattr(x, 'Order', 9)", "Order"),
]


@pytest.mark.parametrize("method, renamed, access, reached", ACCESSOR_PROBES)
def test_an_accessor_whose_dict_runs_python_while_its_method_is_looked_up(
    run_python, method, renamed, access, reached
):
    # The accessor's `actualname` is a str only its dict holds; a key that
    # the lookup of the method compares with replaces it meanwhile. The
    # method reads `actualname` after its lookup, so it finds the new one.
    out = run_plain_malloc(
        run_python,
        f"""
sys.path.insert(0, {os.path.dirname(__file__)!r})
from test_held_references import colliding_key
rec = w._ffi.new("ZAD_FILTER_INFO *", {{"TypeId": 2, "Order": 4}})
x = w._ffi_struct_wrap(rec)
acc = vars(x)["Order"]
acc.actualname = "".join(["Ord", "er"])
def rename():
    acc.actualname = "".join([{renamed!r}[:2], {renamed!r}[2:]])
    spray.extend(str(i).rjust(5, "x") for i in range(5000))
spray = []
key, armed = colliding_key({method!r}, rename)
vars(acc)[key] = None
result = {access}
print(json.dumps({{"armed": armed, "result": result, "TypeId": rec.TypeId, "Order": rec.Order}}))
""",
    )
    assert out["armed"] == []
    if "setattr" in access:
        assert out[reached] == 9
        assert out["Order" if reached == "TypeId" else "TypeId"] != 9
    else:
        assert out["result"] == out[reached] == 2


def test_a_class_probe_that_replaces_the_record_is_seen_by_the_next_access(initialised):
    # Whether a class attribute stands in the way of `_ffi_struct` is asked
    # of each class dict; a key there compares with the name and replaces
    # the record meanwhile. Reads and writes from then on reach the new one.
    w = initialised
    first = w._ffi.new("ZAD_FILTER_INFO *", {"Order": 1})
    second = w._ffi.new("ZAD_FILTER_INFO *", {"Order": 2})
    holder = []
    key, armed = colliding_key("_ffi_struct", lambda: setattr(holder[0], "_ffi_struct", second))
    armed.clear()
    with warnings.catch_warnings():
        # Newer interpreters warn of a non-str key in a class dict.
        warnings.simplefilter("ignore", RuntimeWarning)
        Sub = type("Sub", (w._ffi_struct_wrap,), {key: None})
    x = Sub(first)
    holder.append(x)
    assert x.Order == 1
    x.note = 1  # the next read looks `_ffi_struct` up anew
    # The interpreter's own lookup of `_ffi_struct` in the classes, which
    # the read makes first, compares with the key only where its type cache
    # lost the answer meanwhile (its slots are shared by address): asked
    # again now, unarmed, and nothing that looks a name up in a type comes
    # before the read.
    getattr(Sub, "_ffi_struct", None)
    armed += [True]
    assert x.Order == 1  # read before the probe replaced it
    assert armed == []
    assert x._ffi_struct is second
    assert x.Order == 2
    x.Order = 5
    assert (first.Order, second.Order) == (1, 5)


def test_kept_field_types_keep_no_record_alive(initialised):
    # A write keeps the field's type for records of that type, not the
    # record: once the caller drops it, the record goes.
    w = initialised
    record = w._ffi.new("ZAD_FILTER_INFO *")
    wrapper = w._ffi_struct_wrap(record)
    for value in (3, 4.0, 5):
        wrapper.Order = value
    other = w._ffi_struct_wrap(w._ffi.new("ZAD_FILTER_INFO *"))
    other.Order = 6
    assert (record.Order, other.Order) == (5, 6)
    with pytest.raises(ValueError, match="takes a whole number"):
        other.Order = 2.5
    ref = weakref.ref(record)
    del wrapper, record
    gc.collect()
    assert ref() is None


def test_initialize_starts_the_field_types_afresh(fresh, sim, sim_path, monkeypatch):
    w = fresh
    monkeypatch.delenv("ZAD_LIBRARY", raising=False)
    monkeypatch.delenv("MORLINK_DIR", raising=False)
    assert w.Initialize(zad_dll=sim_path) is True
    wrapper = w._ffi_struct_wrap(w._ffi.new("ZAD_FILTER_INFO *"))
    wrapper.Order = 3
    wrapper.Order = 3
    assert [k for k in w._FIELD_CTYPES if k[1] == "Order"]
    w.Uninitialize()
    assert w.Initialize(zad_dll=sim_path) is True
    assert w._FIELD_CTYPES == {}
    # Records of the new layer: their field type is looked up and cached anew.
    wrapper = w._ffi_struct_wrap(w._ffi.new("ZAD_FILTER_INFO *"))
    wrapper.Order = 3
    assert [v.cname for k, v in w._FIELD_CTYPES.items() if k[1] == "Order"] == ["uint32_t"]
    with pytest.raises(ValueError, match="takes a whole number"):
        wrapper.Order = 2.5


@pytest.mark.parametrize("access", ["view[Index(1)]", "view[Bound(0):Bound(2)]"])
def test_a_view_read_whose_index_hands_the_list_back_is_refused(run_python, access):
    # Comparing or converting the index runs Python, which closes the
    # session: the view then refuses to read memory the library has back
    # (a list handed back is made inaccessible here, so a read kills the
    # child).
    out = run_plain_malloc(
        run_python,
        f"""
sim.ZADSIM_GuardFreedLists(1)
d = w.ZAD("TV-0001")
view = d.CommonGround
class Index(int):
    def __lt__(self, other):
        d.Close()
        return int(self) < other
class Bound:
    def __init__(self, value):
        self.value = value
    def __index__(self):
        d.Close()
        return self.value
try:
    {access}
    outcome = ["read"]
except ValueError as error:
    outcome = ["ValueError", "released" in str(error)]
print(json.dumps({{"outcome": outcome, "closed": d.Name is None}}))
""",
    )
    assert out == {"outcome": ["ValueError", True], "closed": True}


def test_a_class_probe_that_replaces_the_mro_is_survived(run_python):
    # A key in a class dict compares with `_ffi_struct` while the wrapper
    # looks for a class attribute of that name, and gives the class other
    # bases meanwhile: the walk goes on over the MRO it started with.
    out = run_plain_malloc(
        run_python,
        f"""
sys.path.insert(0, {os.path.dirname(__file__)!r})
from test_held_references import colliding_key
class A(w._ffi_struct_wrap): pass
class B(w._ffi_struct_wrap): pass
spray = []
def rebase():
    Sub.__bases__ = (B,)
    spray.extend((i, i + 1, i + 2, i + 3) for i in range(5000))
key, armed = colliding_key("_ffi_struct", rebase)
armed.clear()
import warnings
warnings.simplefilter("ignore", RuntimeWarning)
Sub = type("Sub", (A,), {{key: None}})
x = Sub(w._ffi.new("ZAD_FILTER_INFO *", {{"Order": 3}}))
x.note = 1
armed.append(True)
values = [x.Order, x.Order]
x.Order = 4
print(json.dumps({{"armed": armed, "values": values, "after": x.Order, "mro": [c.__name__ for c in Sub.__mro__]}}))
""",
    )
    assert out["armed"] == []
    assert out["values"] == [3, 3] and out["after"] == 4
    assert out["mro"][:2] == ["Sub", "B"]


def test_a_layer_probe_that_gives_ffi_its_own_typeof_is_seen(initialised):
    # Whether `_ffi` is cffi's own, untouched, is asked of its dict; a key
    # there compares with a name and gives `_ffi` a typeof of its own
    # meanwhile. Reads from then on ask that typeof, as they would any.
    w = initialised
    x = w._ffi_struct_wrap(w._ffi.new("ZAD_FILTER_INFO *", {"Order": 3}))
    assert x.Order == 3
    seen = []
    real = w._ffi.typeof

    def typeof(value):
        seen.append(value)
        return real(value)

    key, armed = colliding_key("CData", lambda: setattr(w._ffi, "typeof", typeof))
    vars(w._ffi)[key] = None
    assert x.Order == 3
    assert armed == []
    seen.clear()
    assert x.Order == 3
    assert seen == [3]


def test_an_array_type_name_made_anew_at_each_read_names_the_alias_row(run_python):
    # A layer whose type objects make their C name anew at each read: the
    # name of the element type is cut from that text while it is still held.
    out = run_plain_malloc(
        run_python,
        """
d = w.ZAD("TV-0001")
real = w._ffi
class TypeProxy:
    def __init__(self, t):
        self._t = t
    def __getattr__(self, name):
        return getattr(self._t, name)
    @property
    def cname(self):
        return "".join(list(self._t.cname))
class FFIProxy:
    def __getattr__(self, name):
        return getattr(real, name)
    def typeof(self, value):
        t = real.typeof(value)
        return TypeProxy(t) if t.kind == "array" else t
w._ffi = FFIProxy()
channels = d._to_python()["Channels"]
w._ffi = real
print(json.dumps({"keys": sorted(channels[0])}))
""",
    )
    assert "Enabled" in out["keys"] and "ReferenceChannel" in out["keys"]
