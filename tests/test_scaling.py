"""The devices' scaling: read, calibrated, factory values, written back and
reset, on the simulated devices."""

import collections
import inspect
import math
import weakref

import pytest

SLOTS = {"TV": 16, "MX": 256, "CS": 64}
RECORD = {"TV": "ZAD_TORVA_SCALING", "MX": "ZAD_MERIX_SCALING", "CS": "ZAD_CASSEL_SCALING"}
MODEL = {"TV": "TORVA", "MX": "MERIX", "CS": "CASSEL"}
ATTRIBUTES = {"TV": ["Offset", "ScalingFactor", "Factor"], "MX": ["Offset", "Factor"], "CS": ["Offset", "Factor"]}

SESSIONS = ["TV-0001", "MX-0001", "CS-0001", "TV-0001,MX-0001,CS-0001"]
MIXED = "TV-0001,MX-0001,CS-0001"


def kind(device):
    return device[:2]


def values(seed, device):
    """Float32-exact values of one array of `device`'s record, distinct per seed."""
    return [seed + i / 8 for i in range(SLOTS[kind(device)])]


def scaling(seed, device):
    return values(seed, device), values(seed + 1000, device)


def calls_of(sim, function):
    return [(f, device, args) for f, device, args in sim.log() if f == function]


def model_function(device, name):
    return f"ZAD_{MODEL[kind(device)]}_{name}"


@pytest.fixture
def second_merix_and_cassel(sim):
    sim.add_device("MX-0002", 2)
    sim.add_device("CS-0002", 3)


# Readers


@pytest.mark.parametrize("names", SESSIONS)
@pytest.mark.parametrize("method,function,which", [("GetScaling", "GetScaling", 0), ("Calibrate", "Calibrate", 2)])
def test_readers_wrap_what_each_device_holds(initialised, open_session, sim, names, method, function, which):
    ffi = initialised._ffi
    devices = names.split(",")
    held = {name: scaling(10 * i, name) for i, name in enumerate(devices)}
    in_force = held if which == 0 else {name: scaling(500 + i, name) for i, name in enumerate(devices)}
    for name in devices:
        sim.set_scaling(name, *in_force[name])
        sim.set_scaling(name, *held[name], which=which)
    d = open_session(names)
    sim.lib.ZADSIM_ClearLog()
    result = getattr(d, method)()
    assert type(result) is list and len(result) == len(devices)
    for entry, name in zip(result, devices):
        assert type(entry) is initialised._ffi_struct_wrap
        assert ffi.typeof(entry._ffi_struct) == ffi.typeof(RECORD[kind(name)] + " *")
        assert list(entry._to_python()) == ATTRIBUTES[kind(name)]
        assert (list(entry.Offset), list(entry.Factor)) == held[name]
        assert type(entry.Offset) is initialised._array_view
    handle = d._connectionHandle[0]
    assert sim.log() == [(model_function(name, function), name, [handle, 1, 1]) for name in devices]
    # Reading or calibrating puts nothing into force.
    assert {name: sim.scaling(name) for name in devices} == in_force


def test_torva_factor_is_its_scaling_factor(initialised, open_session, sim):
    sim.set_scaling("TV-0001", *scaling(3, "TV-0001"))
    d = open_session("TV-0001")
    (entry,) = d.GetScaling()
    assert list(entry.Factor) == list(entry.ScalingFactor) == scaling(3, "TV-0001")[1]
    entry.Factor[2] = 7.5
    assert entry.ScalingFactor[2] == 7.5 == entry._ffi_struct.ScalingFactor[2]
    # A wrapper is a record of ours, not the device.
    assert sim.scaling("TV-0001") == scaling(3, "TV-0001")


def test_each_read_is_a_new_record(initialised, open_session, sim):
    d = open_session(MIXED)
    first, second = d.GetScaling(), d.GetScaling()
    for a, b in zip(first, second):
        assert a._ffi_struct != b._ffi_struct
    first[1].Offset[0] = 99.0
    assert second[1].Offset[0] != 99.0
    # A later change on the device leaves earlier wrappers as they were.
    before = list(first[0].Offset)
    sim.set_scaling("TV-0001", *scaling(42, "TV-0001"))
    assert list(first[0].Offset) == before
    # The method keeps no reference of its own: the record goes with the
    # caller's last reference, no collection needed.
    entry = d.Calibrate()[2]
    gone = weakref.ref(entry._ffi_struct)
    del entry
    assert gone() is None


@pytest.mark.parametrize(
    "names,merix",
    [
        ("TV-0001,CS-0001", []),
        ("MX-0001", ["MX-0001"]),
        ("TV-0001,MX-0001,MX-0002", ["MX-0001", "MX-0002"]),
    ],
)
def test_factory_scaling_of_each_merix(initialised, second_merix_and_cassel, open_session, sim, names, merix):
    factory = {name: scaling(30 + i, name) for i, name in enumerate(merix)}
    for name in merix:
        sim.set_scaling(name, *factory[name], which=1)
    d = open_session(names)
    sim.lib.ZADSIM_ClearLog()
    result = d.GetFactoryScaling()
    assert [(list(e.Offset), list(e.Factor)) for e in result] == [factory[name] for name in merix]
    assert all(list(e._to_python()) == ["Offset", "Factor"] for e in result)
    handle = d._connectionHandle[0]
    assert sim.log() == [("ZAD_MERIX_GetFactoryScaling", name, [handle, 1, 1]) for name in merix]


def test_factory_list_does_not_line_up_with_a_torva_first(initialised, second_merix_and_cassel, open_session, sim):
    d = open_session("TV-0001,MX-0001,MX-0002")
    before = sim.scaling("TV-0001")
    factory = d.GetFactoryScaling()
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(TypeError):
        d.SetScaling(factory)
    assert sim.calls() == [] and sim.scaling("TV-0001") == before


# Writing


def entry_of(initialised, form, name, offset, factor):
    """A scaling entry for `name` holding offset and factor, in the given form."""
    record = RECORD[kind(name)]
    if form == "wrapper":
        aliases = initialised.name_maps.get(record, {})
        wrapper = initialised._ffi_struct_wrap(initialised._ffi.new(record + " *"), name_map=aliases)
        wrapper.Offset = offset
        wrapper.Factor = factor
        return wrapper
    if form == "pointer":
        factor_field = "ScalingFactor" if kind(name) == "TV" else "Factor"
        return initialised._ffi.new(record + " *", {"Offset": offset, factor_field: factor})
    if form == "dict":
        # The Torva's factor under its alias.
        return {"Offset": offset, "Factor": factor}
    if form == "dict subclass":
        return collections.OrderedDict(Offset=offset, Factor=factor)
    raise AssertionError(form)


@pytest.mark.parametrize("names", SESSIONS)
@pytest.mark.parametrize("form", ["wrapper", "pointer", "dict", "dict subclass"])
def test_set_scaling_writes_each_device(initialised, open_session, sim, names, form):
    devices = names.split(",")
    d = open_session(names)
    wanted = {name: scaling(70 + i, name) for i, name in enumerate(devices)}
    sim.lib.ZADSIM_ClearLog()
    assert d.SetScaling([entry_of(initialised, form, name, *wanted[name]) for name in devices]) is None
    assert {name: sim.scaling(name) for name in devices} == wanted
    handle = d._connectionHandle[0]
    assert sim.log() == [(model_function(name, "SetScaling"), name, [handle, 1, 1]) for name in devices]


@pytest.mark.parametrize("names", SESSIONS)
def test_set_scaling_takes_back_what_get_scaling_gave(initialised, open_session, sim, names):
    devices = names.split(",")
    for i, name in enumerate(devices):
        sim.set_scaling(name, *scaling(i, name))
    d = open_session(names)
    read = d.GetScaling()
    for i, name in enumerate(devices):
        sim.set_scaling(name, *scaling(200 + i, name))
    d.SetScaling(scaling=read)
    assert [sim.scaling(name) for name in devices] == [scaling(i, name) for i, name in enumerate(devices)]


def test_set_scaling_puts_a_calibration_into_force_nan_and_all(initialised, open_session, sim):
    devices = MIXED.split(",")
    calibrated = {}
    for i, name in enumerate(devices):
        offset, factor = scaling(300 + i, name)
        offset[1] = factor[2] = math.nan  # channels the calibration failed on
        calibrated[name] = offset, factor
        sim.set_scaling(name, offset, factor, which=2)
    d = open_session(MIXED)
    result = d.Calibrate()
    assert [math.isnan(e.Offset[1]) and math.isnan(e.Factor[2]) for e in result] == [True] * 3
    d.SetScaling(result)
    # The Torva takes NaN as it is; the Merix and the Cassel put 0 and 1 in
    # its place, which they only do for NaN.
    offset, factor = sim.scaling("TV-0001")
    assert math.isnan(offset[1]) and math.isnan(factor[2])
    assert offset[2:] == calibrated["TV-0001"][0][2:]
    for name in devices[1:]:
        offset, factor = sim.scaling(name)
        assert (offset[1], factor[2]) == (0.0, 1.0)
        assert offset[2:] == calibrated[name][0][2:] and factor[3:] == calibrated[name][1][3:]


@pytest.mark.parametrize(
    "name,entry,offset,factor",
    [
        # Only the offsets: the factors are 0.
        ("MX-0001", {"Offset": [1.5, 2.5]}, [1.5, 2.5] + [0.0] * 254, [0.0] * 256),
        ("CS-0001", {"Factor": [3.0]}, [0.0] * 64, [3.0] + [0.0] * 63),
        # A field given under its name and its alias, with equal values.
        ("TV-0001", {"ScalingFactor": [2.0, 4.0], "Factor": [2.0, 4.0]}, [0.0] * 16, [2.0, 4.0] + [0.0] * 14),
        ("TV-0001", {"Factor": [0.5] * 16, "Offset": [0.25] * 16}, [0.25] * 16, [0.5] * 16),
    ],
)
def test_a_dict_names_some_fields(initialised, open_session, sim, name, entry, offset, factor):
    d = open_session(name)
    d.SetScaling([entry])
    assert sim.scaling(name) == (offset, factor)


@pytest.mark.parametrize(
    "name,entry,message",
    [
        (
            "TV-0001",
            {"ScalingFactor": [2.0], "Factor": [3.0]},
            "ZAD_TORVA_SCALING got two different values for ScalingFactor: [2.0] and [3.0]",
        ),
        (
            "MX-0001",
            {"ScalingFactor": [2.0]},
            "ZAD_MERIX_SCALING has no field 'ScalingFactor'. Known fields: Factor, Offset",
        ),
        ("CS-0001", {"Gain": [2.0]}, "ZAD_CASSEL_SCALING has no field 'Gain'. Known fields: Factor, Offset"),
    ],
)
def test_a_refused_dict_raises_before_the_device_is_written(initialised, open_session, sim, name, entry, message):
    d = open_session(name)
    before = sim.scaling(name)
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(ValueError) as raised:
        d.SetScaling([entry])
    assert str(raised.value) == message
    assert sim.calls() == [] and sim.scaling(name) == before


def test_a_conflicting_dict_at_the_second_device(initialised, open_session, sim):
    d = open_session("CS-0001,TV-0001,MX-0001")
    before = {name: sim.scaling(name) for name in ("TV-0001", "MX-0001")}
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(ValueError, match="two different values"):
        d.SetScaling([{"Offset": [1.0]}, {"ScalingFactor": [1.0], "Factor": [2.0]}, {"Offset": [1.0]}])
    assert sim.calls() == ["ZAD_CASSEL_SetScaling"]
    assert sim.scaling("CS-0001")[0][0] == 1.0
    assert {name: sim.scaling(name) for name in before} == before


def test_a_list_may_mix_kinds_of_entries(initialised, open_session, sim):
    d = open_session(MIXED)
    wanted = {name: scaling(90 + i, name) for i, name in enumerate(MIXED.split(","))}
    entries = [
        entry_of(initialised, form, name, *wanted[name])
        for form, name in zip(["dict", "wrapper", "pointer"], MIXED.split(","))
    ]
    d.SetScaling(entries)
    assert {name: sim.scaling(name) for name in wanted} == wanted


class FailingLookup(dict):
    """A dict whose `_ffi_struct` lookup raises: it is taken as the record itself."""

    @property
    def _ffi_struct(self):
        raise RuntimeError("not a wrapper")


def test_an_entry_whose_record_lookup_raises_is_the_record(initialised, open_session, sim):
    d = open_session("CS-0001")
    d.SetScaling([FailingLookup(Offset=[4.0])])
    assert sim.scaling("CS-0001")[0][:2] == [4.0, 0.0]


@pytest.mark.parametrize("entry", [[1.0] * 16, ([1.0] * 16, [2.0] * 16), None, 3, "Offset", b"\0" * 128])
def test_other_kinds_of_entries_are_refused(initialised, open_session, sim, entry):
    d = open_session("MX-0001,TV-0001")
    before = sim.scaling("TV-0001")
    sim.lib.ZADSIM_ClearLog()
    message = r"^scaling\[1\] must be a scaling wrapper, a ZAD_TORVA_SCALING pointer or a dict, not "
    with pytest.raises(TypeError, match=message):
        d.SetScaling([{"Offset": [1.0]}, entry])
    assert sim.calls() == ["ZAD_MERIX_SetScaling"]
    assert sim.scaling("TV-0001") == before


def test_a_record_of_another_model_is_refused_by_the_layer(initialised, open_session, sim):
    d = open_session("TV-0001,CS-0001")
    before = sim.scaling("CS-0001")
    merix = initialised._ffi.new("ZAD_MERIX_SCALING *")
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(TypeError):
        d.SetScaling([{"Offset": [6.0]}, merix])
    assert sim.calls() == ["ZAD_TORVA_SetScaling"]
    assert sim.scaling("TV-0001")[0][0] == 6.0 and sim.scaling("CS-0001") == before


class Duck:
    """Anything with an attribute `_ffi_struct` stands for a wrapper."""

    def __init__(self, record):
        self._ffi_struct = record


def nulled_wrapper(w, keep):
    wrapper = w._ffi_struct_wrap(w._ffi.new("ZAD_TORVA_SCALING *"))
    wrapper._ffi_struct = w._ffi.cast("ZAD_TORVA_SCALING *", 0)
    return wrapper


TORVA_AT_1 = r"scaling[1] must be a scaling wrapper, a ZAD_TORVA_SCALING pointer or a dict, not "


@pytest.mark.parametrize(
    "make,refused",
    [
        (lambda w, keep: w.NULL, "cdata 'void *' NULL"),
        (lambda w, keep: w._ffi.cast("void *", keep), "cdata 'void *'"),
        (lambda w, keep: w._ffi.cast("ZAD_TORVA_SCALING *", 0), "cdata 'ZAD_TORVA_SCALING *' NULL"),
        (lambda w, keep: w._ffi.cast("ZAD_MERIX_SCALING *", 0), "cdata 'ZAD_MERIX_SCALING *' NULL"),
        (lambda w, keep: w._ffi.cast("char *", 0), "cdata 'char *' NULL"),
        (lambda w, keep: w._ffi.new("ZAD_TORVA_SCALING[]", 0), "cdata 'ZAD_TORVA_SCALING[]' of length 0"),
        (lambda w, keep: w._ffi.new("ZAD_TORVA_SCALING[0]"), "cdata 'ZAD_TORVA_SCALING[0]' of length 0"),
        (nulled_wrapper, "cdata 'ZAD_TORVA_SCALING *' NULL"),
        (lambda w, keep: Duck(w.NULL), "cdata 'void *' NULL"),
        (lambda w, keep: Duck(w._ffi.cast("void *", keep)), "cdata 'void *'"),
        # Accepted: the device's own record type, behind a pointer, in an
        # array of one or more, or a dict behind a stand-in for a wrapper.
        (lambda w, keep: w._ffi.new("ZAD_TORVA_SCALING *", {"Offset": [7.0]}), None),
        (lambda w, keep: w._ffi.new("ZAD_TORVA_SCALING[1]", [{"Offset": [7.0]}]), None),
        (lambda w, keep: w._ffi.new("ZAD_TORVA_SCALING[2]", [{"Offset": [7.0]}]), None),
        (lambda w, keep: Duck(w._ffi.new("ZAD_TORVA_SCALING *", {"Offset": [7.0]})), None),
        (lambda w, keep: Duck({"Offset": [7.0]}), None),
    ],
)
def test_untyped_null_and_empty_records_never_reach_the_library(initialised, open_session, sim, make, refused):
    d = open_session("MX-0001,TV-0001")
    before = sim.scaling("TV-0001")
    keep = initialised._ffi.new("char[8]")
    entry = make(initialised, keep)
    sim.lib.ZADSIM_ClearLog()
    if refused is None:
        d.SetScaling([{"Offset": [1.0]}, entry])
        assert sim.calls() == ["ZAD_MERIX_SetScaling", "ZAD_TORVA_SetScaling"]
        assert sim.scaling("TV-0001")[0] == [7.0] + [0.0] * 15
    else:
        with pytest.raises(TypeError) as raised:
            d.SetScaling([{"Offset": [1.0]}, entry])
        assert str(raised.value) == TORVA_AT_1 + refused
        assert sim.calls() == ["ZAD_MERIX_SetScaling"]
        assert sim.scaling("TV-0001") == before
    assert sim.scaling("MX-0001")[0][0] == 1.0


@pytest.mark.parametrize("other", ["ZAD_MERIX_SCALING *", "ZAD_CASSEL_SCALING[1]"])
def test_cffi_refuses_a_record_of_another_type_in_its_own_words(initialised, open_session, sim, other):
    w = initialised
    d = open_session("MX-0001,TV-0001")
    record = w._ffi.new(other)
    with pytest.raises(TypeError) as direct:
        w._ffi_dll.ZAD_TORVA_SetScaling(d._connectionHandle[0], d._p_serials[1], record)
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(TypeError) as raised:
        d.SetScaling([{"Offset": [1.0]}, record])
    assert str(raised.value) == str(direct.value)
    assert sim.calls() == ["ZAD_MERIX_SetScaling"]


@pytest.mark.parametrize("device_type", [0, 7])
def test_a_device_of_no_known_model_refuses_nothing(initialised, open_session, sim, device_type):
    d = open_session("TV-0001,MX-0001")
    d.Configs[1].DeviceType = device_type
    sim.lib.ZADSIM_ClearLog()
    d.SetScaling([{"Offset": [1.0]}, initialised.NULL])
    assert sim.calls() == ["ZAD_TORVA_SetScaling"]


def test_entries_are_looked_up_by_position(initialised, open_session, sim):
    d = open_session(MIXED)
    # Entries past the last device are never looked at.
    d.SetScaling([{"Offset": [1.0]}, {"Offset": [2.0]}, {"Offset": [3.0]}, object()])
    assert [sim.scaling(name)[0][0] for name in MIXED.split(",")] == [1.0, 2.0, 3.0]
    # Too few: the leading devices are written, then the lookup fails.
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(IndexError):
        d.SetScaling(({"Offset": [4.0]},))
    assert sim.calls() == ["ZAD_TORVA_SetScaling"]
    assert [sim.scaling(name)[0][0] for name in MIXED.split(",")] == [4.0, 2.0, 3.0]


def test_one_wrapper_is_not_a_list_of_them(initialised, open_session, sim):
    d = open_session("TV-0001")
    (entry,) = d.GetScaling()
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(TypeError):
        d.SetScaling(entry)
    assert sim.calls() == []


# Reset


@pytest.mark.parametrize(
    "names,reset",
    [("TV-0001,MX-0001", []), (MIXED, ["CS-0001"]), ("CS-0002,TV-0001,CS-0001", ["CS-0002", "CS-0001"])],
)
def test_reset_scaling_resets_each_cassel(initialised, second_merix_and_cassel, open_session, sim, names, reset):
    devices = names.split(",")
    for i, name in enumerate(devices):
        sim.set_scaling(name, *scaling(i, name))
    d = open_session(names)
    sim.lib.ZADSIM_ClearLog()
    assert d.ResetScaling() is None
    handle = d._connectionHandle[0]
    assert sim.log() == [("ZAD_CASSEL_ResetScaling", name, [handle, 1]) for name in reset]
    for i, name in enumerate(devices):
        expected = ([0.0] * 64, [1.0] * 64) if name in reset else scaling(i, name)
        assert sim.scaling(name) == expected


# Failures, devices of no known model, after Close


FAILURES = [
    # method, failing function, session, the device it fails on
    ("GetScaling", "ZAD_TORVA_GetScaling", MIXED, "TV-0001"),
    ("GetScaling", "ZAD_MERIX_GetScaling", MIXED, "MX-0001"),
    ("GetScaling", "ZAD_CASSEL_GetScaling", MIXED, "CS-0001"),
    ("Calibrate", "ZAD_TORVA_Calibrate", MIXED, "TV-0001"),
    ("Calibrate", "ZAD_MERIX_Calibrate", MIXED, "MX-0001"),
    ("Calibrate", "ZAD_CASSEL_Calibrate", MIXED, "CS-0001"),
    ("GetFactoryScaling", "ZAD_MERIX_GetFactoryScaling", "MX-0001,TV-0001,MX-0002", "MX-0002"),
    ("SetScaling", "ZAD_TORVA_SetScaling", MIXED, "TV-0001"),
    ("SetScaling", "ZAD_MERIX_SetScaling", MIXED, "MX-0001"),
    ("SetScaling", "ZAD_CASSEL_SetScaling", MIXED, "CS-0001"),
    ("ResetScaling", "ZAD_CASSEL_ResetScaling", "CS-0001,MX-0001,CS-0002", "CS-0002"),
]


@pytest.mark.parametrize("method,function,names,failing", FAILURES)
def test_a_failed_call_ends_the_method_at_its_device(
    initialised, second_merix_and_cassel, open_session, sim, method, function, names, failing
):
    devices = names.split(",")
    for i, name in enumerate(devices):
        sim.set_scaling(name, *scaling(i, name))
    d = open_session(names)
    args = ([{"Offset": [9.0]}] * len(devices),) if method == "SetScaling" else ()
    sim.fail(function, device=failing, message=b"amplifier did not answer")
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(initialised.ZADError, match="^amplifier did not answer$"):
        getattr(d, method)(*args)
    assert sim.log()[-1][:2] == (function, failing)
    position = devices.index(failing)
    # The devices before the failing one keep what was written; the others
    # are as they were.
    for i, name in enumerate(devices):
        held = scaling(i, name)
        if i < position and method == "SetScaling":
            held = [9.0] + [0.0] * (SLOTS[kind(name)] - 1), [0.0] * SLOTS[kind(name)]
        if i < position and method == "ResetScaling" and kind(name) == "CS":
            held = [0.0] * 64, [1.0] * 64
        assert sim.scaling(name) == held
    d.Close()
    assert sim.counters().liveAllocations == 0


@pytest.mark.parametrize("device_type", [0, 7])
def test_a_device_of_no_known_model_has_none_in_its_place(initialised, open_session, sim, device_type):
    d = open_session(MIXED)
    d.Configs[1].DeviceType = device_type
    sim.lib.ZADSIM_ClearLog()
    read = d.GetScaling()
    calibrated = d.Calibrate()
    assert read[1] is None and calibrated[1] is None
    assert [list(e._to_python()) for e in (read[0], read[2])] == [ATTRIBUTES["TV"], ATTRIBUTES["CS"]]
    assert d.GetFactoryScaling() == []
    merix = sim.scaling("MX-0001")
    d.SetScaling(calibrated)
    assert sim.scaling("MX-0001") == merix
    assert sim.calls() == [
        "ZAD_TORVA_GetScaling",
        "ZAD_CASSEL_GetScaling",
        "ZAD_TORVA_Calibrate",
        "ZAD_CASSEL_Calibrate",
        "ZAD_TORVA_SetScaling",
        "ZAD_CASSEL_SetScaling",
    ]
    # Its entry is still looked up.
    with pytest.raises(IndexError):
        d.SetScaling(calibrated[:1])


@pytest.mark.parametrize(
    "method,args",
    [
        ("GetScaling", ()),
        ("Calibrate", ()),
        ("GetFactoryScaling", ()),
        ("SetScaling", ([{"Offset": [1.0]}] * 3,)),
        ("SetScaling", ([],)),
        ("ResetScaling", ()),
    ],
)
def test_after_close(initialised, open_session, sim, method, args):
    d = open_session(MIXED)
    d.Close()
    sim.lib.ZADSIM_ClearLog()
    with pytest.raises(IndexError):
        getattr(d, method)(*args)
    assert sim.calls() == []


def test_signatures(initialised):
    zad = initialised.ZAD
    assert str(inspect.signature(zad.SetScaling)) == "(self, scaling)"
    for name in ("GetScaling", "Calibrate", "GetFactoryScaling", "ResetScaling"):
        assert str(inspect.signature(getattr(zad, name))) == "(self)"
