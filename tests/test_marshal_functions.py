"""Field types, value coercion, record building and the alias table."""

import importlib.util
import math
from decimal import Decimal
from fractions import Fraction

import numpy
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

SHORTER = (
    "A shorter sequence would be applied to the leading elements only and leave the rest "
    "as the device last reported them."
)
LONGER = "The array holds no more than that."

NAME_MAPS = {
    "ZAD_TORVA_CONFIGURATION": {
        "SamplingRate": "SampleRate",
        "Counter": "CounterEnabled",
        "Trigger": "TriggerEnabled",
        "DI": "TriggerEnabled",
    },
    "ZAD_MERIX_CONFIGURATION": {
        "SampleRate": "SamplingRate",
        "Counter": "CounterEnabled",
        "TriggerEnabled": "TriggerLinesEnabled",
        "Trigger": "TriggerLinesEnabled",
        "DI": "TriggerLinesEnabled",
    },
    "ZAD_CASSEL_CONFIGURATION": {
        "SampleRate": "SamplingRate",
        "Trigger": "DigitalIOs",
        "TriggerEnabled": "DigitalIOs",
        "DI": "DigitalIOs",
    },
    "ZAD_TORVA_CHANNEL_CONFIGURATION": {"Enabled": "Acquire", "ReferenceChannel": "BipolarChannel"},
    "ZAD_MERIX_CHANNEL_CONFIGURATION": {"Enabled": "Acquire", "BipolarChannel": "ReferenceChannel"},
    "ZAD_CASSEL_CHANNEL_CONFIGURATION": {
        "Acquire": "Enabled",
        "ReferenceChannel": "BipolarChannel",
    },
    "ZAD_TORVA_SCALING": {"Factor": "ScalingFactor"},
}


def record(w, cname):
    return w._ffi.new(cname + " *")[0]


def field_names(w, cname):
    return [name for name, _ in w._ffi.typeof(cname).fields]


def ctype_of(w, cname, field):
    return dict(w._ffi.typeof(cname).fields)[field].type


def error_of(call):
    try:
        call()
    except Exception as error:
        return error
    pytest.fail("no exception raised")


# --- tables and definitions -------------------------------------------------


def test_alias_table_in_order(wrapper):
    assert [(k, list(v.items())) for k, v in wrapper.name_maps.items()] == [
        (k, list(v.items())) for k, v in NAME_MAPS.items()
    ]


def test_aliases_name_declared_fields_and_are_not_fields_themselves(initialised_once):
    w = initialised_once
    for cname, row in w.name_maps.items():
        declared = field_names(w, cname)
        for alias, target in row.items():
            assert target in declared, (cname, alias)
            assert alias not in declared, (cname, alias)


def test_tables_and_function_definitions(wrapper):
    assert wrapper._FLOAT_CNAMES == ("float", "double", "long double")
    assert type(wrapper._FIELD_CTYPES) is dict
    signatures = {
        "_struct_from_dict": (["cname", "mapping"], None),
        "_short": (["value", "limit"], (120,)),
        "_struct_ctype": (["ffi_struct"], None),
        "_field_ctype": (["ffi_struct", "fieldname"], None),
        "_is_integer_ctype": (["ctype"], None),
        "_coerced_scalar": (["value", "ctype", "where"], None),
        "_coerced_sequence": (["value", "ctype", "where"], None),
    }
    for name, (params, defaults) in signatures.items():
        func = getattr(wrapper, name)
        assert func.__qualname__ == name
        assert func.__module__ == "qelt_zad.lib.qelt_zad_wrapper"
        assert func.__defaults__ == defaults
        assert list(func.__signature__.parameters) == params


def test_field_cache_starts_empty_in_a_new_module(fresh):
    assert fresh._FIELD_CTYPES == {}


# --- _short -----------------------------------------------------------------


@pytest.mark.parametrize(
    "value,limit,expected",
    [
        ("x" * 118, 120, "'" + "x" * 118 + "'"),  # repr of 120 characters
        ("x" * 119, 120, "'" + "x" * 119 + "..."),  # 121 characters: 120 and "..."
        ([1, 2], 120, "[1, 2]"),
        ("abcdef", 3, "'ab..."),
        ("abcdef", 0, "..."),
        ("abcdef", -2, "'abcde..."),
        ("abc", 10**30, "'abc'"),
        ("abcdef", True, "'..."),
    ],
)
def test_short(wrapper, value, limit, expected):
    assert wrapper._short(value, limit) == expected
    if limit == 120:
        assert wrapper._short(value) == expected
        assert wrapper._short(limit=120, value=value) == expected


def test_short_of_a_limit_that_is_no_integer(wrapper):
    assert wrapper._short("ab", 10.0) == "'ab'"
    with pytest.raises(TypeError, match="slice indices must be integers"):
        wrapper._short("abcdef", 2.5)


# --- _struct_ctype and _field_ctype -------------------------------------------


def test_struct_ctype(initialised_once):
    w = initialised_once
    config = record(w, "ZAD_TORVA_CONFIGURATION")
    config_type = w._ffi.typeof("ZAD_TORVA_CONFIGURATION")
    assert w._struct_ctype(config) is config_type
    assert w._struct_ctype(w._ffi.addressof(config)) is config_type
    assert w._struct_ctype(config.InternalSignalGenerator).cname == (
        "ZAD_TORVA_SIGNAL_GENERATOR_CONFIGURATION"
    )
    assert w._struct_ctype(config.CommonGround) is None
    assert w._struct_ctype(w._ffi.new("ZAD_TORVA_CONFIGURATION **")) is None
    assert w._struct_ctype(w._ffi.new("int *")) is None
    assert w._struct_ctype(5) is None  # refused by typeof with TypeError


def test_struct_ctype_before_initialisation(fresh):
    with pytest.raises(AttributeError):
        fresh._struct_ctype(5)


@pytest.mark.parametrize(
    "cname,field,expected",
    [
        ("ZAD_TORVA_CONFIGURATION", "SampleRate", "uint32_t"),
        ("ZAD_TORVA_CONFIGURATION", "CommonGround", "unsigned int[4]"),
        ("ZAD_TORVA_CONFIGURATION", "Channels", "ZAD_TORVA_CHANNEL_CONFIGURATION[16]"),
        (
            "ZAD_MERIX_CONFIGURATION",
            "InternalSignalGenerator",
            "ZAD_MERIX_SIGNAL_GENERATOR_CONFIGURATION",
        ),
        ("ZAD_CASSEL_CONFIGURATION", "InputSignal", "ZAD_CASSEL_INPUT_SIGNAL"),
        ("ZAD_TORVA_CONFIGURATION", "SamplingRate", None),  # an alias is no field
        ("ZAD_TORVA_CONFIGURATION", "Frequency", None),  # nor is a nested record's field
    ],
)
def test_field_ctype(initialised, cname, field, expected):
    w = initialised
    for target in (record(w, cname), w._ffi.new(cname + " *")):
        ctype = w._field_ctype(target, field)
        assert (ctype.cname if ctype is not None else None) == expected
    assert list(w._FIELD_CTYPES) == [(cname, field)]


def test_field_ctype_caches_hits_and_misses(initialised):
    w = initialised
    config = record(w, "ZAD_TORVA_CONFIGURATION")
    assert w._field_ctype(config, "Nope") is None
    assert w._field_ctype(config, "SampleRate").cname == "uint32_t"
    assert w._FIELD_CTYPES == {
        ("ZAD_TORVA_CONFIGURATION", "Nope"): None,
        ("ZAD_TORVA_CONFIGURATION", "SampleRate"): w._ffi.typeof("uint32_t"),
    }
    # Later calls answer from the cache, misses included.
    marker = w._ffi.typeof("double")
    w._FIELD_CTYPES[("ZAD_TORVA_CONFIGURATION", "SampleRate")] = marker
    w._FIELD_CTYPES[("ZAD_TORVA_CONFIGURATION", "Nope")] = marker
    assert w._field_ctype(config, "SampleRate") is marker
    assert w._field_ctype(config, "Nope") is marker
    assert len(w._FIELD_CTYPES) == 2


def test_field_ctype_caches_nothing_without_a_record_type(initialised):
    w = initialised
    assert w._field_ctype(5, "SampleRate") is None
    assert w._field_ctype(record(w, "ZAD_TORVA_CONFIGURATION").CommonGround, "x") is None
    assert w._FIELD_CTYPES == {}


class FieldsRefused:
    """A record type whose field list cannot be read."""

    kind = "struct"
    cname = "REFUSED"

    @property
    def fields(self):
        raise TypeError("no fields")


class LayerWithRefusedFields:
    def typeof(self, obj):
        return FieldsRefused()


def test_field_ctype_does_not_cache_a_field_list_refused_with_typeerror(initialised, monkeypatch):
    w = initialised
    monkeypatch.setattr(w, "_ffi", LayerWithRefusedFields())
    assert w._field_ctype(object(), "x") is None
    assert w._FIELD_CTYPES == {}


def test_initialize_empties_the_field_cache(initialised, sim_path):
    w = initialised
    cache = w._FIELD_CTYPES
    w._field_ctype(record(w, "ZAD_TORVA_CONFIGURATION"), "SampleRate")
    assert cache
    w.Uninitialize()
    assert w.Initialize(zad_dll=sim_path) is True
    assert w._FIELD_CTYPES is cache
    assert cache == {}


# --- _is_integer_ctype ------------------------------------------------------


@pytest.mark.parametrize(
    "ctype,expected",
    [
        ("ZAD_DEVICE_TYPE", True),
        ("uint16_t", True),
        ("unsigned int", True),
        ("int32_t", True),
        ("uint64_t", True),
        ("size_t", True),
        ("float", False),
        ("double", False),
        ("long double", False),
        ("char", False),
        ("unsigned char", False),
        ("signed char", False),
        ("ZAD_TORVA_CONFIGURATION", False),
        ("ZAD_TORVA_CONFIGURATION *", False),
        ("unsigned int[4]", False),
        ("int *", False),
    ],
)
def test_is_integer_ctype(initialised_once, ctype, expected):
    assert initialised_once._is_integer_ctype(initialised_once._ffi.typeof(ctype)) is expected


# --- _coerced_scalar ----------------------------------------------------------

WHERE = "ZAD_TORVA_CONFIGURATION.SampleRate"
WHOLE = WHERE + " takes a whole number (C uint32_t), got "


class Repr130:
    """Converts to 2.5 and prints long."""

    def __float__(self):
        return 2.5

    def __repr__(self):
        return "r" * 130


class WithIndex:
    def __index__(self):
        return 4


SAME = object()  # the value comes back as the very object given

SCALARS = [
    (3, SAME),
    (True, SAME),
    (2**100, SAME),
    (numpy.uint8(3), SAME),
    (WithIndex(), SAME),
    ("7", SAME),
    ("2.5", SAME),
    (b"7", SAME),
    (None, SAME),
    ([1], SAME),
    (object(), SAME),
    (bytearray(b"x"), SAME),  # float() refuses it with ValueError
    (3.0, 3),
    (-0.0, 0),
    (1e20, 10**20),
    (bytearray(b"7"), 7),
    (numpy.float64(4.0), 4),
    (Decimal("2"), 2),
    (2.5, ValueError(WHOLE + "2.5")),
    (float("nan"), ValueError(WHOLE + "nan")),
    (float("inf"), ValueError(WHOLE + "inf")),
    (float("-inf"), ValueError(WHOLE + "-inf")),
    (Fraction(7, 2), ValueError(WHOLE + "Fraction(7, 2)")),
    (bytearray(b"1e400"), ValueError(WHOLE + "bytearray(b'1e400')")),
    (Repr130(), ValueError(WHOLE + "r" * 120 + "...")),
    (Fraction(10**400), OverflowError),
]


@pytest.mark.parametrize("value", [3, True, "7", b"7", 2.5, None])
@pytest.mark.parametrize("ctype", [None, 3, object()], ids=["None", "int", "object"])
def test_coerced_scalar_asks_the_target_type_first(initialised_once, value, ctype):
    """Whatever the value, the target's kind is read first: something that
    is no type object has none."""
    w = initialised_once
    for _ in range(2):
        with pytest.raises(AttributeError, match="'kind'"):
            w._coerced_scalar(value, ctype, "w")


@pytest.mark.parametrize("value,expected", SCALARS)
def test_coerced_scalar_for_an_integer_field(initialised_once, value, expected):
    w = initialised_once
    ctype = ctype_of(w, "ZAD_TORVA_CONFIGURATION", "SampleRate")
    if expected is OverflowError:
        with pytest.raises(OverflowError):
            w._coerced_scalar(value, ctype, WHERE)
    elif isinstance(expected, Exception):
        error = error_of(lambda: w._coerced_scalar(value, ctype, WHERE))
        assert type(error) is ValueError
        assert str(error) == str(expected)
    elif expected is SAME:
        assert w._coerced_scalar(value, ctype, WHERE) is value
    else:
        result = w._coerced_scalar(value, ctype, WHERE)
        assert type(result) is int
        assert result == expected


@pytest.mark.parametrize("ctype", ["float", "double", "char", "ZAD_TORVA_CONFIGURATION", "int *"])
@pytest.mark.parametrize("value", [2.5, float("nan"), "x", None, 3.0])
def test_coerced_scalar_passes_anything_to_other_fields(initialised_once, ctype, value):
    w = initialised_once
    assert w._coerced_scalar(value, w._ffi.typeof(ctype), "X.y") is value


def test_coerced_scalar_for_an_enumeration(initialised_once):
    w = initialised_once
    ctype = ctype_of(w, "ZAD_CASSEL_CONFIGURATION", "InputSignal")
    assert w._coerced_scalar(value=1.0, ctype=ctype, where="w") == 1
    error = error_of(lambda: w._coerced_scalar(0.5, ctype, "w"))
    assert type(error) is ValueError
    assert str(error) == "w takes a whole number (C ZAD_CASSEL_INPUT_SIGNAL), got 0.5"


# --- _coerced_sequence --------------------------------------------------------

ARRAY_WHERE = "ZAD_TORVA_CONFIGURATION.CommonGround"


def gen(*items):
    return (item for item in items)


SEQUENCES = [
    ([1.0, 0, 1, 0], [1, 0, 1, 0]),
    ((1, True, 0.0, 2), [1, True, 0, 2]),
    (gen(1, 0, 1, 0), [1, 0, 1, 0]),
    (b"abcd", SAME),
    (bytearray(b"ab"), SAME),
    ("abcd", SAME),
    ("toolong", SAME),
    (
        (1, 0),
        ValueError(f"{ARRAY_WHERE} takes exactly 4 values, got 2: [1, 0]. {SHORTER}"),
    ),
    (
        gen(1.5),
        ValueError(f"{ARRAY_WHERE} takes exactly 4 values, got 1: [1.5]. {SHORTER}"),
    ),
    ([], ValueError(f"{ARRAY_WHERE} takes exactly 4 values, got 0: []. {SHORTER}")),
    (
        [0] * 5,
        ValueError(f"{ARRAY_WHERE} takes exactly 4 values, got 5: [0, 0, 0, 0, 0]. {LONGER}"),
    ),
    (
        range(100),
        ValueError(
            f"{ARRAY_WHERE} takes exactly 4 values, got 100: {repr(list(range(100)))[:120]}...."
            f" {LONGER}"
        ),
    ),
    ([1, 2.5, 0, 0], ValueError(f"{ARRAY_WHERE} takes a whole number (C unsigned int), got 2.5")),
    (
        [0, 0, 0, float("nan")],
        ValueError(f"{ARRAY_WHERE} takes a whole number (C unsigned int), got nan"),
    ),
    (5, TypeError(f"{ARRAY_WHERE} takes a sequence of 4 unsigned int values, got int")),
    (None, TypeError(f"{ARRAY_WHERE} takes a sequence of 4 unsigned int values, got NoneType")),
    (2.5, TypeError(f"{ARRAY_WHERE} takes a sequence of 4 unsigned int values, got float")),
]


@pytest.mark.parametrize("value,expected", SEQUENCES)
def test_coerced_sequence(initialised_once, value, expected):
    w = initialised_once
    ctype = ctype_of(w, "ZAD_TORVA_CONFIGURATION", "CommonGround")
    if isinstance(expected, Exception):
        error = error_of(lambda: w._coerced_sequence(value, ctype, ARRAY_WHERE))
        assert type(error) is type(expected)
        assert str(error) == str(expected)
        if type(error) is TypeError:
            # Raised from None: the failed iteration is neither cause nor shown context.
            assert error.__cause__ is None
            assert error.__suppress_context__ is True
            assert type(error.__context__) is TypeError
    elif expected is SAME:
        assert w._coerced_sequence(value, ctype, ARRAY_WHERE) is value
    else:
        result = w._coerced_sequence(value, ctype, ARRAY_WHERE)
        assert type(result) is list
        assert result == expected
        assert [type(x) for x in result] == [type(x) for x in expected]


def test_coerced_sequence_returns_a_new_list_and_leaves_the_value_alone(initialised_once):
    w = initialised_once
    ctype = ctype_of(w, "ZAD_TORVA_CONFIGURATION", "CommonGround")
    value = [1.0, 2.0, 3, 4]
    result = w._coerced_sequence(value, ctype, ARRAY_WHERE)
    assert result is not value
    assert value == [1.0, 2.0, 3, 4] and type(value[0]) is float
    assert result[2] is value[2]
    float_array = ctype_of(w, "ZAD_TORVA_SCALING", "Offset")
    floats = [0.5] * 16
    assert w._coerced_sequence(floats, float_array, "S.Offset") == floats
    assert w._coerced_sequence(floats, float_array, "S.Offset") is not floats


def test_coerced_sequence_lets_other_iteration_errors_through(initialised_once):
    w = initialised_once
    ctype = ctype_of(w, "ZAD_TORVA_CONFIGURATION", "CommonGround")

    def failing():
        yield 1
        raise KeyError("inside")

    with pytest.raises(KeyError, match="inside"):
        w._coerced_sequence(failing(), ctype, ARRAY_WHERE)


# --- _struct_from_dict --------------------------------------------------------

# Printed in 118 and in 134 characters.
FACTORS = [i + 0.125 for i in range(16)]
OTHER_FACTORS = [-x for x in FACTORS]
NAN = float("nan")


def test_struct_from_dict_of_nothing_is_zero_filled(initialised_once):
    w = initialised_once
    built = w._struct_from_dict("ZAD_TORVA_CONFIGURATION", {})
    assert w._ffi.typeof(built).cname == "ZAD_TORVA_CONFIGURATION *"
    assert bytes(w._ffi.buffer(built)) == bytes(w._ffi.sizeof("ZAD_TORVA_CONFIGURATION"))


@pytest.mark.parametrize(
    "mapping",
    [
        {"Factor": FACTORS},
        {"ScalingFactor": FACTORS},
        {"Factor": FACTORS, "ScalingFactor": list(FACTORS)},
        {"Factor": tuple(FACTORS)},
    ],
)
def test_struct_from_dict_by_field_or_alias(initialised_once, mapping):
    built = initialised_once._struct_from_dict("ZAD_TORVA_SCALING", mapping)
    assert list(built.ScalingFactor) == FACTORS
    assert list(built.Offset) == [0.0] * 16


def test_struct_from_dict_leaves_the_tail_of_a_short_array_zero(initialised_once):
    built = initialised_once._struct_from_dict("ZAD_TORVA_SCALING", {"Offset": [1.0, 2.0]})
    assert list(built.Offset) == [1.0, 2.0] + [0.0] * 14


class Pairs:
    """A mapping whose items may repeat a key."""

    def __init__(self, *pairs):
        self.pairs = pairs

    def items(self):
        return list(self.pairs)


@pytest.mark.parametrize(
    "cname,mapping,message",
    [
        (
            "ZAD_TORVA_SCALING",
            {"Factor": FACTORS, "ScalingFactor": OTHER_FACTORS},
            f"ZAD_TORVA_SCALING got two different values for ScalingFactor: "
            f"{FACTORS!r} and {repr(OTHER_FACTORS)[:120]}...",
        ),
        (
            "ZAD_TORVA_SCALING",
            {"Gain": 1},
            "ZAD_TORVA_SCALING has no field 'Gain'. Known fields: Offset, ScalingFactor",
        ),
        (
            "ZAD_MERIX_SCALING",
            {"ScalingFactor": [1.0]},
            "ZAD_MERIX_SCALING has no field 'ScalingFactor'. Known fields: Factor, Offset",
        ),
        (
            "ZAD_TORVA_CONFIGURATION",
            {"TriggerEnabled": 1, "Trigger": 0},
            "ZAD_TORVA_CONFIGURATION got two different values for TriggerEnabled: 1 and 0",
        ),
        (
            "ZAD_MERIX_CONFIGURATION",
            {"Trigger": 1, "DI": 2},
            "ZAD_MERIX_CONFIGURATION got two different values for TriggerLinesEnabled: 1 and 2",
        ),
        (
            "ZAD_MERIX_CONFIGURATION",
            Pairs(("SamplingRate", 500), ("SamplingRate", 1000)),
            "ZAD_MERIX_CONFIGURATION got two different values for SamplingRate: 500 and 1000",
        ),
        (
            # One and the same NaN object: it still differs from itself.
            "ZAD_TORVA_CONFIGURATION",
            {"SampleRate": NAN, "SamplingRate": NAN},
            "ZAD_TORVA_CONFIGURATION got two different values for SampleRate: nan and nan",
        ),
        (
            "ZAD_TORVA_SCALING",
            {"Factor": tuple(FACTORS), "ScalingFactor": FACTORS},
            f"ZAD_TORVA_SCALING got two different values for ScalingFactor: "
            f"{tuple(FACTORS)!r} and {FACTORS!r}",
        ),
        (
            "ZAD_CASSEL_CHANNEL_CONFIGURATION",
            {"Acquire": 1, 7: 1},
            "ZAD_CASSEL_CHANNEL_CONFIGURATION has no field 7. Known fields: BandpassFilterIndex, "
            "BipolarChannel, Enabled, NotchFilterIndex, Sensitivity, UsedForCar, "
            "UsedForNoiseReduction",
        ),
    ],
)
def test_struct_from_dict_refusals(initialised_once, cname, mapping, message):
    error = error_of(lambda: initialised_once._struct_from_dict(cname, mapping))
    assert type(error) is ValueError
    assert str(error) == message


class RecordingLayer:
    """The module's cffi layer, noting what `new` is given."""

    def __init__(self, ffi):
        self.ffi = ffi
        self.calls = []

    def typeof(self, cdecl):
        return self.ffi.typeof(cdecl)

    def new(self, cdecl, init):
        self.calls.append((cdecl, init))


@pytest.mark.parametrize(
    "mapping,handed",
    [
        ({"Counter": 1, "CounterEnabled": True}, {"CounterEnabled": True}),
        (Pairs(("SampleRate", 500), ("SampleRate", 500.0)), {"SampleRate": 500.0}),
        ({"DI": 1, "SamplingRate": 250}, {"TriggerEnabled": 1, "SampleRate": 250}),
    ],
)
def test_struct_from_dict_hands_the_last_equal_value_to_the_layer(
    initialised_once, monkeypatch, mapping, handed
):
    w = initialised_once
    layer = RecordingLayer(w._ffi)
    monkeypatch.setattr(w, "_ffi", layer)
    w._struct_from_dict("ZAD_TORVA_CONFIGURATION", mapping)
    [(cdecl, init)] = layer.calls
    assert cdecl == "ZAD_TORVA_CONFIGURATION *"
    assert list(init.items()) == list(handed.items())
    assert [type(v) for v in init.values()] == [type(v) for v in handed.values()]


@pytest.mark.parametrize(
    "cname,mapping,error",
    [
        ("ZAD_TORVA_CONFIGURATION", None, AttributeError),
        ("ZAD_TORVA_CONFIGURATION", [("SampleRate", 1)], AttributeError),
        ("ZAD_TORVA_CONFIGURATION", Pairs(("SampleRate", 1, 2)), ValueError),
        ("ZAD_NOTHING", {}, Exception),  # the layer's own error for an unknown type
        ("ZAD_TORVA_CONFIGURATION", {"SampleRate": 2.0}, TypeError),  # not coerced here
        ("ZAD_TORVA_CONFIGURATION", {"SampleRate": -1}, OverflowError),
    ],
)
def test_struct_from_dict_lets_other_errors_through(initialised_once, cname, mapping, error):
    with pytest.raises(error):
        initialised_once._struct_from_dict(cname, mapping)


# --- module functions found through the module's globals ---------------------


def test_a_rebound_function_is_seen_by_the_others(initialised, monkeypatch):
    w = initialised
    u32 = ctype_of(w, "ZAD_TORVA_CONFIGURATION", "SampleRate")
    array = ctype_of(w, "ZAD_TORVA_CONFIGURATION", "CommonGround")
    config = record(w, "ZAD_TORVA_CONFIGURATION")

    monkeypatch.setattr(w, "_short", lambda v, limit=120: "S")
    assert str(error_of(lambda: w._coerced_scalar(2.5, u32, "w"))) == (
        "w takes a whole number (C uint32_t), got S"
    )
    assert str(error_of(lambda: w._coerced_sequence([1], array, "w"))) == (
        f"w takes exactly 4 values, got 1: S. {SHORTER}"
    )
    conflict = {"DI": 1, "Trigger": 2}
    assert str(error_of(lambda: w._struct_from_dict("ZAD_MERIX_CONFIGURATION", conflict))) == (
        "ZAD_MERIX_CONFIGURATION got two different values for TriggerLinesEnabled: S and S"
    )
    monkeypatch.setattr(w, "_short", lambda v: "one argument")
    assert str(error_of(lambda: w._coerced_scalar(2.5, u32, "w"))).endswith("got one argument")

    seen = []
    monkeypatch.setattr(w, "_coerced_scalar", lambda v, c, where: seen.append((v, where)) or -v)
    assert w._coerced_sequence([1, 2, 3, 4], array, "w") == [-1, -2, -3, -4]
    assert seen == [(1, "w"), (2, "w"), (3, "w"), (4, "w")]
    monkeypatch.undo()

    monkeypatch.setattr(w, "_is_integer_ctype", lambda ctype: False)
    assert w._coerced_scalar(2.5, u32, "w") == 2.5
    monkeypatch.undo()

    monkeypatch.setattr(w, "_FLOAT_CNAMES", ("uint32_t",))
    assert w._is_integer_ctype(u32) is False
    monkeypatch.undo()

    monkeypatch.setattr(w, "_struct_ctype", lambda obj: w._ffi.typeof("ZAD_MERIX_CONFIGURATION"))
    assert w._field_ctype(config, "HoldEnabled").cname == "unsigned int"
    assert list(w._FIELD_CTYPES) == [("ZAD_MERIX_CONFIGURATION", "HoldEnabled")]


def test_a_function_of_another_module_instance_uses_its_own_globals(initialised_once, monkeypatch):
    w = initialised_once
    spec = importlib.util.find_spec("qelt_zad.lib.qelt_zad_wrapper")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    monkeypatch.setattr(other, "_short", lambda v: "other")
    monkeypatch.setattr(w, "_coerced_scalar", other._coerced_scalar)
    array = ctype_of(w, "ZAD_TORVA_CONFIGURATION", "CommonGround")
    assert str(error_of(lambda: w._coerced_sequence([0, 0, 0, 0.5], array, "w"))) == (
        "w takes a whole number (C unsigned int), got other"
    )


# --- agreement with a plain transcription, over arbitrary values -------------


def model_short(value, limit=120):
    text = repr(value)
    if len(text) <= limit:
        return text
    return text[:limit] + "..."


def model_is_integer_ctype(ctype):
    if ctype.kind == "enum":
        return True
    if ctype.kind != "primitive":
        return False
    if ctype.cname in ("float", "double", "long double"):
        return False
    return "char" not in ctype.cname


def model_coerced_scalar(value, ctype, where):
    if not model_is_integer_ctype(ctype):
        return value
    if hasattr(value, "__index__"):
        return value
    if isinstance(value, (str, bytes)):
        return value
    try:
        number = float(value)
    except (TypeError, ValueError):
        return value
    if math.isfinite(number) and number == int(number):
        return int(number)
    raise ValueError(f"{where} takes a whole number (C {ctype.cname}), got {model_short(value)}")


def model_coerced_sequence(value, ctype, where):
    if isinstance(value, (bytes, bytearray, str)):
        return value
    try:
        items = list(value)
    except TypeError:
        raise TypeError(
            f"{where} takes a sequence of {ctype.length} {ctype.item.cname} values, "
            f"got {type(value).__name__}"
        ) from None
    if len(items) != ctype.length:
        reason = SHORTER if len(items) < ctype.length else LONGER
        raise ValueError(
            f"{where} takes exactly {ctype.length} values, got {len(items)}: "
            f"{model_short(items)}. {reason}"
        )
    return [model_coerced_scalar(item, ctype.item, where) for item in items]


def outcome(call):
    try:
        return ("result", call())
    except Exception as error:
        return ("error", error)


def same_result(a, b):
    if a is b:
        return True
    if type(a) is not type(b):
        return False
    if type(a) is list:
        return len(a) == len(b) and all(same_result(x, y) for x, y in zip(a, b))
    return a == b


def all_field_types(ffi):
    """Every field type of every record, and the element types of array fields."""
    found = {}
    for cname in ffi.list_types()[0]:
        tp = ffi.typeof(cname)
        if tp.kind != "struct":
            continue
        for _, field in tp.fields:
            found[field.type.cname] = field.type
            if field.type.kind == "array":
                found[field.type.item.cname] = field.type.item
    return [found[name] for name in sorted(found)]


numeric_text = st.one_of(
    st.floats().map(repr),
    st.integers().map(str),
    st.sampled_from(["inf", "-nan", " 7 ", "1e400", "1_000", "0x10", ""]),
)
scalars = st.one_of(
    st.integers(),
    st.integers(min_value=2**64, max_value=2**2000),
    st.floats(),
    st.sampled_from([float("nan"), float("inf"), -float("inf"), -0.0, 1e300]),
    st.booleans(),
    st.none(),
    st.text(max_size=20),
    numeric_text,
    st.binary(max_size=10),
    st.one_of(st.binary(max_size=10), numeric_text.map(str.encode)).map(bytearray),
)
values = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=6), st.tuples(inner, inner)),
    max_leaves=8,
)


@settings(
    max_examples=250, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(data=st.data())
def test_coercion_agrees_with_its_transcription(initialised_once, data):
    w = initialised_once
    ctype = data.draw(st.sampled_from(all_field_types(w._ffi)), label="ctype")
    value = data.draw(values, label="value")
    where = data.draw(st.text(max_size=10), label="where")
    pairs = [(w._coerced_scalar, model_coerced_scalar)]
    if ctype.kind == "array":
        pairs.append((w._coerced_sequence, model_coerced_sequence))
    for function, model in pairs:
        got = outcome(lambda: function(value, ctype, where))
        expected = outcome(lambda: model(value, ctype, where))
        if expected[0] == "error":
            assert got[0] == "error", got
            assert type(got[1]) is type(expected[1])
            assert type(got[1]) in (ValueError, TypeError)
            assert str(got[1]) == str(expected[1])
            assert got[1].__cause__ is expected[1].__cause__
            assert got[1].__suppress_context__ == expected[1].__suppress_context__
        else:
            assert got[0] == "result", got
            assert same_result(got[1], expected[1])
