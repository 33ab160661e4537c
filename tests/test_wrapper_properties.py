"""Writes of arbitrary values through record wrappers, the plain-value form
of each kind of field, and aliases writing the same field as their target."""

import ctypes
import math
from decimal import Decimal
from fractions import Fraction

import numpy
import pytest
import simctl
from hypothesis import event, given, settings
from hypothesis import strategies as st

CONFIGURATIONS = ["ZAD_TORVA_CONFIGURATION", "ZAD_MERIX_CONFIGURATION", "ZAD_CASSEL_CONFIGURATION"]
CHANNELS = [
    "ZAD_TORVA_CHANNEL_CONFIGURATION",
    "ZAD_MERIX_CHANNEL_CONFIGURATION",
    "ZAD_CASSEL_CHANNEL_CONFIGURATION",
]
SCALINGS = ["ZAD_TORVA_SCALING", "ZAD_MERIX_SCALING", "ZAD_CASSEL_SCALING"]
RECORD_TYPES = CONFIGURATIONS + CHANNELS + SCALINGS + ["ZAD_FILTER_INFO", "ZAD_DEVICE_INFO"]
DEVICES = dict(zip(CONFIGURATIONS, ["TV-0001", "MX-0001", "CS-0001"]))
FLOAT_CNAMES = ("float", "double", "long double")


@pytest.fixture(scope="module")
def w(initialised_once):
    return initialised_once


@pytest.fixture(scope="module")
def entries(w):
    """The library's configuration entry of each model, by configuration type."""
    opened = simctl.ConfigurationEntries(w)
    yield {cname: opened(name) for cname, name in DEVICES.items()}
    opened.close()


# --- values ---------------------------------------------------------------


class Index:
    """An integer known to Python only through __index__."""

    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n

    def __repr__(self):
        return f"Index({self.n})"


class Real:
    """A number known to Python only through __float__."""

    def __init__(self, x):
        self.x = x

    def __float__(self):
        return self.x

    def __repr__(self):
        return f"Real({self.x})"


class Integral:
    """A number known to Python only through __int__."""

    def __init__(self, n):
        self.n = n

    def __int__(self):
        return self.n

    def __repr__(self):
        return f"Integral({self.n})"


OBJECTS = [
    object(),
    Index(5),
    Real(3.0),
    Real(2.5),
    Integral(4),
    Decimal("2"),
    Decimal("2.5"),
    Decimal("nan"),
    Decimal("sNaN"),
    Decimal("1e400"),
    Fraction(6, 2),
    Fraction(1, 3),
    Fraction(10**400),
    numpy.int64(7),
    numpy.uint8(200),
    numpy.float64(2.0),
    numpy.float32(0.5),
    numpy.bool_(True),
]
# Around the limits of 16-, 32- and 64-bit fields, signed and unsigned.
EDGE_INTS = [0, 1, -1, 2**15, 2**16 - 1, 2**16, 2**31 - 1, 2**31, -(2**31) - 1]
EDGE_INTS += [2**32 - 1, 2**32, 2**63, 2**64, -(2**64), 10**30]
EDGE_FLOATS = [math.nan, math.inf, -math.inf, -0.0, 2.0, 0.5, 1e300, 2.0**64]

scalars = st.one_of(
    st.integers(),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.sampled_from(EDGE_INTS),
    st.booleans(),
    st.floats(),
    st.sampled_from(EDGE_FLOATS),
    st.text(max_size=8),
    st.binary(max_size=40),
    st.binary(min_size=1, max_size=1),
    st.binary(max_size=8).map(bytearray),
    st.sampled_from([b"7", b" 2.0 ", b"nan", b"1e400"]).map(bytearray),
    st.none(),
    st.sampled_from(OBJECTS),
)


def either(*strategies):
    """One of the strategies, each as likely as the others however many
    alternatives each holds (st.one_of weighs the flattened alternatives)."""
    return st.integers(0, len(strategies) - 1).flatmap(lambda i: strategies[i])


def fitting(ctype):
    """Values of the kind the field's type takes, so that writes also succeed."""
    if ctype.kind == "struct":
        row = st.tuples(*(fitting(field.type) for _, field in ctype.fields))
        return st.builds(lambda row, n: list(row[:n]), row, st.integers(0, len(ctype.fields)))
    if "char" in ctype.cname:
        return st.binary(min_size=1, max_size=1)
    if ctype.cname in FLOAT_CNAMES:
        return st.one_of(st.floats(), st.integers(-(10**6), 10**6))
    return st.one_of(st.integers(-5, 2**16), st.sampled_from([2.0, -0.0, True]))


def mostly(ctype):
    """Fitting values often, any scalar or row otherwise."""
    return either(fitting(ctype), scalars, st.lists(scalars, max_size=8))


def sequences(n, element, lengths=None):
    """Lists and tuples around length n, the exact length often."""

    def build(length, fill, changes, as_tuple):
        items = [fill] * length
        for i, value in changes.items():
            if i < length:
                items[i] = value
        return tuple(items) if as_tuple else items

    if lengths is None:
        near = sorted({0, 1, max(n - 1, 0), n, n + 1})
        lengths = st.one_of(st.sampled_from(near), st.integers(0, n + 2))
    changes = st.dictionaries(st.integers(0, n + 1), element, max_size=4)
    return st.builds(build, lengths, element, changes, st.booleans())


def values_for(ctype):
    if ctype.kind == "array":
        n, item = ctype.length, ctype.item
        whole = sequences(n, fitting(item), st.just(n))
        return either(scalars, whole, sequences(n, mostly(item)))
    n = len(ctype.fields) if ctype.kind == "struct" else 2
    return either(scalars, fitting(ctype), sequences(n, mostly(ctype)))


# --- what a write should leave ----------------------------------------------


def is_integer_ctype(ctype):
    if ctype.kind == "enum":
        return True
    if ctype.kind != "primitive":
        return False
    return ctype.cname not in FLOAT_CNAMES and "char" not in ctype.cname


def coerced_integer(value):
    """The integer stored for a value written to an integer field."""
    if not hasattr(value, "__index__") and not isinstance(value, (str, bytes)):
        try:
            return int(float(value))
        except (TypeError, ValueError):
            pass
    return int(value)


def layer_value(ctype, value):
    """What cffi stores for a value it was handed unchanged."""
    if is_integer_ctype(ctype):
        return int(value)
    if ctype.cname == "float":
        return ctypes.c_float(float(value)).value
    return float(value)


def same_number(got, expected):
    if isinstance(expected, float):
        if math.isnan(expected):
            return isinstance(got, float) and math.isnan(got)
        sign = math.copysign(1, expected)
        return type(got) is float and got == expected and math.copysign(1, got) == sign
    return type(got) is int and got == expected


def assert_record_prefix(record_wrapper, ctype, row):
    """A record written from a list or tuple holds its leading items."""
    for (name, field), item in zip(ctype.fields, row):
        assert same_number(getattr(record_wrapper, name), layer_value(field.type, item)), name


def assert_read_back(w, wrapper, name, ctype, value):
    got = getattr(wrapper, name)
    if is_integer_ctype(ctype):
        assert same_number(got, coerced_integer(value))
    elif ctype.kind == "primitive":
        assert same_number(got, float(value))
    elif ctype.kind == "struct":
        assert isinstance(got, w._ffi_struct_wrap)
        assert_record_prefix(got, ctype, value)
    elif ctype.item.kind == "struct":
        assert len(got) == ctype.length
        for record_wrapper, row in zip(got, value):
            if isinstance(row, (list, tuple)):
                assert_record_prefix(record_wrapper, ctype.item, row)
    elif ctype.item.cname == "char":
        text = b"".join(got)
        if isinstance(value, bytes):
            written = value + b"\0" if len(value) < ctype.length else value
            assert text[: len(written)] == written
        else:
            assert text == b"".join(value)
    elif is_integer_ctype(ctype.item):
        assert list(got) == [coerced_integer(item) for item in value]
    else:
        got = list(got)
        expected = [layer_value(ctype.item, item) for item in value]
        assert all(same_number(g, e) for g, e in zip(got, expected)) and len(got) == len(expected)


def short(value):
    text = repr(value)
    return text if len(text) <= 120 else text[:120] + "..."


def overflows_float(value):
    """True for values whose float() the coercion passes on as OverflowError."""
    items = value if isinstance(value, (list, tuple)) else [value]
    for item in items:
        if hasattr(item, "__index__") or isinstance(item, (str, bytes)):
            continue
        try:
            float(item)
        except OverflowError:
            return True
        except (TypeError, ValueError):
            pass
    return False


def assert_refusal(error, where, value):
    """The write was refused with one of the exceptions a write may raise."""
    assert isinstance(error, (ValueError, TypeError, OverflowError, IndexError, AttributeError))
    cause = error.__cause__
    if cause is not None:
        # The layer's refusal, re-raised naming the field and the value.
        assert type(error) is type(cause)
        assert isinstance(error, (TypeError, OverflowError, IndexError))
        assert str(error) == (
            f"{where} does not accept {type(value).__name__} {short(value)}: {cause}"
        )
        assert error.__suppress_context__
    elif isinstance(error, TypeError):
        assert str(error).startswith(f"{where} takes a sequence of ")
    elif isinstance(error, OverflowError):
        assert overflows_float(value)
    else:
        assert not isinstance(error, IndexError)


# --- write targets ----------------------------------------------------------


class Target:
    """A wrapper, the memory of the record it writes, and where in it."""

    def __init__(self, w, wrapper, cname, owner, base=0):
        self.w = w
        self.wrapper = wrapper
        self.cname = cname
        self.owner = owner  # pointer to the whole record the bytes are taken of
        self.base = base  # offset of the wrapped record within it
        aliases = w.name_maps.get(cname, {})
        fields = dict(w._ffi.typeof(cname).fields)
        self.names = {name: name for name in fields} | dict(aliases)
        self.fields = fields

    def memory(self):
        return bytes(self.w._ffi.buffer(self.owner))

    def span(self, actualname):
        ffi = self.w._ffi
        start = self.base + ffi.offsetof(self.cname, actualname)
        return start, start + ffi.sizeof(self.fields[actualname].type)


def new_target(w, entries, cname, data):
    owner = w._ffi.new(cname + " *")
    return Target(w, w._ffi_struct_wrap(owner, w.name_maps.get(cname, {})), cname, owner)


def config_target(w, entries, cname, data):
    cfg = w._config_wrap(entries[cname])
    return Target(w, cfg, cname, w._ffi.addressof(cfg._ffi_struct))


def channel_target(w, entries, cname, data):
    cfg = w._config_wrap(entries[cname])
    channels = cfg.Channels
    i = data.draw(st.integers(0, len(channels) - 1), label="channel")
    channel_cname = w._ffi.typeof(cfg._ffi_struct.Channels).item.cname
    base = w._ffi.offsetof(cname, "Channels", i)
    return Target(w, channels[i], channel_cname, w._ffi.addressof(cfg._ffi_struct), base)


TARGETS = [
    *(pytest.param(new_target, c, id=f"new-{c}") for c in RECORD_TYPES),
    *(pytest.param(config_target, c, id=f"entry-{c}") for c in CONFIGURATIONS),
    *(pytest.param(channel_target, c, id=f"entry-channel-{c}") for c in CONFIGURATIONS),
]


@pytest.mark.parametrize("make,cname", TARGETS)
@settings(max_examples=20, deadline=None)
@given(data=st.data())
def test_any_value_written_to_any_field(w, entries, make, cname, data):
    target = make(w, entries, cname, data)
    for name, actualname in target.names.items():
        ctype = target.fields[actualname].type
        value = data.draw(values_for(ctype), label=name)
        where = f"{w._ffi.typeof(target.cname).cname}.{actualname}"
        before = target.memory()
        error = None
        try:
            setattr(target.wrapper, name, value)
        except Exception as caught:
            assert_refusal(caught, where, value)
            error = caught
        kind = ctype.kind if ctype.kind != "array" else f"{ctype.item.kind} array"
        event(f"{kind}: {type(error).__name__ if error else 'stored'}")
        after = target.memory()
        start, end = target.span(actualname)
        # A write touches its own field only.
        assert after[:start] == before[:start] and after[end:] == before[end:]
        if error is None:
            assert_read_back(w, target.wrapper, name, ctype, value)
        elif ctype.kind in ("primitive", "enum"):
            # Array and record writes may have stored a leading part.
            assert after == before


# --- plain values of each kind of field ---------------------------------------


def plain(wrapper, name):
    """The accessor's plain-value form of one field."""
    return vars(wrapper)[name]._to_python(wrapper)


def test_float_array_gives_a_list_of_floats(w):
    record = w._ffi.new("ZAD_TORVA_SCALING *", {"Offset": [i / 4 for i in range(16)]})
    wrapper = w._ffi_struct_wrap(record, w.name_maps["ZAD_TORVA_SCALING"])
    got = plain(wrapper, "Offset")
    assert type(got) is list and got is not plain(wrapper, "Offset")
    assert got == [i / 4 for i in range(16)] and all(type(x) is float for x in got)
    assert isinstance(wrapper.Offset, w._array_view)
    assert wrapper._to_python()["Offset"] == got
    got[0] = 9.0
    assert record.Offset[0] == 0.0


@pytest.mark.parametrize("cname", CONFIGURATIONS)
def test_array_of_records_gives_dicts_with_aliases(w, cname):
    record = w._ffi.new(cname + " *")
    record.Channels[1].BandpassFilterIndex = 7
    wrapper = w._ffi_struct_wrap(record, w.name_maps[cname])
    channel = w._ffi.typeof(record.Channels).item
    aliases = w.name_maps[channel.cname]
    keys = [name for name, _ in channel.fields] + list(aliases)
    got = plain(wrapper, "Channels")
    assert type(got) is list and len(got) == len(record.Channels)
    assert all(type(row) is dict and list(row) == keys for row in got)
    assert got[1]["BandpassFilterIndex"] == 7
    for alias, target in aliases.items():
        assert got[1][alias] == got[1][target]
    reads = wrapper.Channels
    assert len(reads) == len(got) and all(isinstance(r, w._ffi_struct_wrap) for r in reads)


def test_record_field_gives_a_dict(w):
    record = w._ffi.new("ZAD_TORVA_CONFIGURATION *")
    record.InternalSignalGenerator.Amplitude = -20
    wrapper = w._ffi_struct_wrap(record, w.name_maps["ZAD_TORVA_CONFIGURATION"])
    got = plain(wrapper, "InternalSignalGenerator")
    generator = w._ffi.typeof("ZAD_TORVA_SIGNAL_GENERATOR_CONFIGURATION")
    assert type(got) is dict and list(got) == [name for name, _ in generator.fields]
    assert got["Amplitude"] == -20
    assert isinstance(wrapper.InternalSignalGenerator, w._ffi_struct_wrap)


def test_char_array_gives_one_byte_bytes(w):
    record = w._ffi.new("ZAD_DEVICE_INFO *", {"Name": b"MX-0001", "DeviceType": 2})
    wrapper = w._ffi_struct_wrap(record)
    expected = [bytes([c]) for c in b"MX-0001"] + [b"\0"] * 25
    for got in (plain(wrapper, "Name"), wrapper.Name, wrapper._to_python()["Name"]):
        assert type(got) is list and got == expected
        assert all(type(b) is bytes and len(b) == 1 for b in got)


def test_pointer_field_reads_as_the_pointer(w):
    model = w._ffi.new("ZAD_TORVA_CONFIGURATION *")
    entry = w._ffi.new(
        "ZAD_CONFIGURATION_BASE *", {"DeviceInfo": {"DeviceType": 1}, "Configuration": model}
    )
    wrapper = w._ffi_struct_wrap(entry)
    reads = [wrapper.Configuration, plain(wrapper, "Configuration")]
    for got in reads + [wrapper._to_python()["Configuration"]]:
        assert isinstance(got, w._ffi.CData)
        assert w._ffi.typeof(got) is w._ffi.typeof("void *")
        assert got == entry.Configuration and got == w._ffi.cast("void *", model)
    assert wrapper._to_python()["DeviceInfo"] == plain(wrapper, "DeviceInfo")
    assert plain(wrapper, "DeviceInfo")["DeviceType"] == 1


# --- aliases ----------------------------------------------------------------

ALIASES = [
    ("ZAD_TORVA_CONFIGURATION", "SamplingRate", "SampleRate"),
    ("ZAD_TORVA_CONFIGURATION", "Counter", "CounterEnabled"),
    ("ZAD_TORVA_CONFIGURATION", "Trigger", "TriggerEnabled"),
    ("ZAD_TORVA_CONFIGURATION", "DI", "TriggerEnabled"),
    ("ZAD_MERIX_CONFIGURATION", "SampleRate", "SamplingRate"),
    ("ZAD_MERIX_CONFIGURATION", "Counter", "CounterEnabled"),
    ("ZAD_MERIX_CONFIGURATION", "TriggerEnabled", "TriggerLinesEnabled"),
    ("ZAD_MERIX_CONFIGURATION", "Trigger", "TriggerLinesEnabled"),
    ("ZAD_MERIX_CONFIGURATION", "DI", "TriggerLinesEnabled"),
    ("ZAD_CASSEL_CONFIGURATION", "SampleRate", "SamplingRate"),
    ("ZAD_CASSEL_CONFIGURATION", "Trigger", "DigitalIOs"),
    ("ZAD_CASSEL_CONFIGURATION", "TriggerEnabled", "DigitalIOs"),
    ("ZAD_CASSEL_CONFIGURATION", "DI", "DigitalIOs"),
    ("ZAD_TORVA_CHANNEL_CONFIGURATION", "Enabled", "Acquire"),
    ("ZAD_TORVA_CHANNEL_CONFIGURATION", "ReferenceChannel", "BipolarChannel"),
    ("ZAD_MERIX_CHANNEL_CONFIGURATION", "Enabled", "Acquire"),
    ("ZAD_MERIX_CHANNEL_CONFIGURATION", "BipolarChannel", "ReferenceChannel"),
    ("ZAD_CASSEL_CHANNEL_CONFIGURATION", "Acquire", "Enabled"),
    ("ZAD_CASSEL_CHANNEL_CONFIGURATION", "ReferenceChannel", "BipolarChannel"),
    ("ZAD_TORVA_SCALING", "Factor", "ScalingFactor"),
]


def test_alias_table_is_the_one_exercised(w):
    assert [(c, a, t) for c, row in w.name_maps.items() for a, t in row.items()] == ALIASES


def read(wrapper, name):
    got = getattr(wrapper, name)
    return got if isinstance(got, int) else list(got)


@pytest.mark.parametrize("cname,alias,target", ALIASES)
def test_alias_and_target_write_the_same_field(w, cname, alias, target):
    record = w._ffi.new(cname + " *")
    wrapper = w._ffi_struct_wrap(record, w.name_maps[cname])
    ctype = dict(w._ffi.typeof(cname).fields)[target].type
    if ctype.kind == "array":
        first, second = [0.5] * ctype.length, [float(i) for i in range(ctype.length)]
    else:
        first, second = 2.0, 5  # 2.0 is stored as the whole number 2
    setattr(wrapper, alias, first)
    assert read(wrapper, alias) == read(wrapper, target) == read(record, target) == first
    setattr(wrapper, target, second)
    assert read(wrapper, alias) == read(wrapper, target) == read(record, target) == second
