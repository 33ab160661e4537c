"""Field accessors, record wrappers and configuration wrappers over records
of the simulated client library: aliases, live nested records and arrays,
the attribute routing and its refusals."""

import math
import types

import pytest
import simctl

MODEL = {"TV-0001": 1, "MX-0001": 2, "CS-0001": 3}
TORVA_FIELDS = [
    "SampleRate",
    "NumberOfScans",
    "ShortCutEnabled",
    "CounterEnabled",
    "TriggerEnabled",
    "InternalSignalGenerator",
    "CommonGround",
    "CommonReference",
    "Channels",
]
FILTER_KEYS = ["TypeId", "Order", "SamplingRate", "LowerCutoffFrequency", "UpperCutoffFrequency"]


@pytest.fixture
def entries(initialised):
    """The library's configuration entry of a simulated device, by name."""
    opened = simctl.ConfigurationEntries(initialised)
    yield opened
    opened.close()


@pytest.fixture
def torva(initialised, entries):
    return initialised._config_wrap(entries("TV-0001"))


def test_class_shapes(initialised):
    w = initialised
    compiled_only = {"__firstlineno__", "__static_attributes__"}

    class _ffi_struct_member:
        def __init__(self, actualname): ...
        def _where(self, aninstance): ...
        def __get__(self, aninstance): ...
        def __set__(self, aninstance, value): ...
        def _to_python(self, aninstance): ...

    class _ffi_struct_wrap(object):
        def __init__(self, ffi_struct, name_map={}): ...
        def __getattribute__(self, key): ...
        def __setattr__(self, key, value): ...
        def __delattr__(self, key): ...
        def __str__(self): ...
        def __repr__(self): ...
        def _to_python(self): ...

    class _config_wrap(_ffi_struct_wrap):
        def __init__(self, ffi_struct): ...

    for native, reference in [
        (w._ffi_struct_member, _ffi_struct_member),
        (w._ffi_struct_wrap, _ffi_struct_wrap),
        (w._config_wrap, _config_wrap),
    ]:
        assert type(native) is type
        assert list(vars(native)) == [n for n in vars(reference) if n not in compiled_only]
        assert native.__module__ == "qelt_zad.lib.qelt_zad_wrapper"
        assert native.__doc__ is None
    assert w._ffi_struct_wrap.__bases__ == (object,)
    assert w._config_wrap.__mro__ == (w._config_wrap, w._ffi_struct_wrap, object)
    assert w._ffi_struct_member.__mro__ == (w._ffi_struct_member, object)
    assert w._ffi_struct_wrap.__init__.__qualname__ == "_ffi_struct_wrap.__init__"
    assert w._ffi_struct_wrap.__init__.__defaults__ == ({},)


def test_shared_default_name_map_stays_empty(initialised):
    w = initialised
    default = w._ffi_struct_wrap.__init__.__defaults__[0]
    for _ in range(3):
        w._ffi_struct_wrap(w._ffi.new("ZAD_FILTER_INFO *"))
    assert default == {} and w._ffi_struct_wrap.__init__.__defaults__[0] is default


def test_filter_record_as_dict(initialised):
    w = initialised
    record = w._ffi.new("ZAD_FILTER_INFO *", {"Order": 4, "SamplingRate": 256.0})
    wrapper = w._ffi_struct_wrap(record)
    assert list(vars(wrapper)) == ["_ffi_struct"] + FILTER_KEYS
    assert list(wrapper._to_python()) == FILTER_KEYS
    assert wrapper._to_python()["Order"] == 4
    assert str(wrapper) == str(wrapper._to_python()) == repr(wrapper)


@pytest.mark.parametrize(
    "make",
    [lambda ffi: ffi.new("ZAD_FILTER_INFO[2]"), lambda ffi: ffi.new("ZAD_FILTER_INFO **")],
    ids=["array", "pointer to pointer"],
)
def test_wrapper_of_no_record_has_no_accessors(initialised, make):
    wrapper = initialised._ffi_struct_wrap(make(initialised._ffi))
    assert list(vars(wrapper)) == ["_ffi_struct"]
    assert wrapper._to_python() == {}


def test_wrapper_of_a_plain_value_fails_after_storing_it(initialised):
    w = initialised
    wrapper = w._ffi_struct_wrap.__new__(w._ffi_struct_wrap)
    with pytest.raises(TypeError):
        w._ffi_struct_wrap.__init__(wrapper, 5)
    assert vars(wrapper) == {"_ffi_struct": 5}
    with pytest.raises(TypeError):
        w._ffi_struct_wrap(w._ffi.new("int *"))


def test_plain_attributes_and_refusals(initialised):
    w = initialised
    wrapper = w._ffi_struct_wrap(w._ffi.new("ZAD_FILTER_INFO *"))
    wrapper.Order = 3
    wrapper.Order = 5
    assert wrapper._ffi_struct.Order == 5
    assert isinstance(vars(wrapper)["Order"], w._ffi_struct_member)
    with pytest.raises(AttributeError) as refused:
        del wrapper.Order
    assert str(refused.value) == (
        f"Property 'Order' on object {wrapper} does not allow deletion"
    )
    assert wrapper.Order == 5
    wrapper.note = 1
    wrapper._note = 2
    assert wrapper._to_python()["note"] == 1 and "_note" not in wrapper._to_python()
    del wrapper.note
    assert "note" not in vars(wrapper)
    with pytest.raises(AttributeError, match="note"):
        del wrapper.note
    with pytest.raises(AttributeError, match="missing"):
        wrapper.missing


@pytest.mark.parametrize("error", [ValueError, KeyError, AttributeError])
def test_an_error_of_the_lookup_itself(initialised, error):
    """Only AttributeError means "no such attribute"; any other error of the
    lookup reaches the caller of a read, a write or the wrapper's own field
    installation."""
    w = initialised

    class Wrapper(w._ffi_struct_wrap):
        @property
        def Order(self):
            raise error("from the lookup")

        @property
        def note(self):
            raise error("from the lookup")

    record = w._ffi.new("ZAD_FILTER_INFO *")
    if error is AttributeError:
        # Taken as missing, so the name is written: the class's property, a
        # data descriptor without a setter, refuses that.
        with pytest.raises(AttributeError, match="setter"):
            Wrapper(record)
        wrapper = Wrapper.__new__(Wrapper)
        assert not hasattr(wrapper, "note")
        with pytest.raises(AttributeError, match="setter"):
            wrapper.note = 1
        return
    with pytest.raises(error, match="from the lookup"):
        Wrapper(record)
    wrapper = Wrapper.__new__(Wrapper)
    with pytest.raises(error, match="from the lookup"):
        wrapper.note
    with pytest.raises(error, match="from the lookup"):
        hasattr(wrapper, "note")
    with pytest.raises(error, match="from the lookup"):
        wrapper.note = 1


def test_alias_whose_target_is_missing(initialised):
    w = initialised
    wrapper = w._ffi_struct_wrap(w._ffi.new("ZAD_FILTER_INFO *"), {"Ghost": "NoSuchField"})
    accessor = vars(wrapper)["Ghost"]
    with pytest.raises(AttributeError) as read:
        wrapper.Ghost
    assert str(read.value) == f"Property 'Ghost' on object {wrapper} does not allow read access"
    assert isinstance(read.value.__context__, AttributeError)
    assert read.value.__cause__ is None
    with pytest.raises(AttributeError) as write:
        wrapper.Ghost = 1
    assert str(write.value).endswith("does not allow write access")
    assert isinstance(write.value.__context__, AttributeError)
    assert wrapper._to_python()["Ghost"] is accessor


@pytest.mark.parametrize(
    "tag,aliased",
    [
        # cffi names such a record by its structure keyword and tag; the row
        # of the alias table is found under the name the record is declared by.
        ("_ZAD_TORVA_SCALING", True),
        ("ZAD_TORVA_SCALING", True),
        # Only one leading underscore belongs to the tag.
        ("__ZAD_TORVA_SCALING", False),
    ],
)
def test_a_record_named_struct_tag_finds_its_alias_row(fresh, monkeypatch, tag, aliased):
    import cffi

    w = fresh
    ffi = cffi.FFI()
    ffi.cdef(
        f"struct {tag} {{ float Offset[2]; float ScalingFactor[2]; }};"
        f"struct _HOLDER {{ struct {tag} Scaling; struct {tag} Many[2]; }};"
    )
    assert ffi.typeof(f"struct {tag}").cname == f"struct {tag}"
    monkeypatch.setattr(w, "_ffi", ffi)
    record = ffi.new("struct _HOLDER *")
    holder = w._ffi_struct_wrap(record)
    names = ["Offset", "ScalingFactor"] + ["Factor"] * aliased
    assert list(holder.Scaling._to_python()) == names
    assert [list(e._to_python()) for e in holder.Many] == [names, names]
    assert [list(e) for e in holder._to_python()["Many"]] == [names, names]
    if aliased:
        holder.Scaling.Factor = [1.5, 2.5]
        assert list(record.Scaling.ScalingFactor) == [1.5, 2.5]
        assert list(holder._to_python()["Scaling"]["Factor"]) == [1.5, 2.5]


def test_scaling_alias_reads_the_same_array(initialised):
    w = initialised
    record = w._ffi.new("ZAD_TORVA_SCALING *")
    wrapper = w._ffi_struct_wrap(record, w.name_maps["ZAD_TORVA_SCALING"])
    factor, scaling = wrapper.Factor, wrapper.ScalingFactor
    assert isinstance(factor, w._array_view) and len(factor) == 16
    assert factor is not wrapper.Factor
    factor[3] = 2.5
    assert scaling[3] == 2.5 and record.ScalingFactor[3] == 2.5
    plain = wrapper._to_python()
    assert plain["Factor"] == plain["ScalingFactor"] and len(plain["Offset"]) == 16


def test_reassigned_record_is_used_by_every_accessor(initialised):
    w = initialised
    first, second = w._ffi.new("ZAD_FILTER_INFO *"), w._ffi.new("ZAD_FILTER_INFO *")
    wrapper = w._ffi_struct_wrap(first)
    wrapper._ffi_struct = second
    wrapper.Order = 7
    assert second.Order == 7 and first.Order == 0


def test_torva_configuration_entry(initialised, torva):
    w = initialised
    plain = torva._to_python()
    aliases = list(w.name_maps["ZAD_TORVA_CONFIGURATION"])
    assert list(plain) == ["DeviceType"] + TORVA_FIELDS + aliases
    assert plain["DeviceType"] == 1
    assert str(torva) == str(plain)
    torva.SamplingRate = 512
    assert torva._ffi_struct.SampleRate == 512 and torva.SampleRate == 512
    assert len(torva.CommonGround) == 4
    torva.CommonGround = [1, 0, 1.0, 0]
    assert list(torva._ffi_struct.CommonGround) == [1, 0, 1, 0]
    torva.CommonGround[3] = 1
    assert torva._ffi_struct.CommonGround[3] == 1
    generator = torva.InternalSignalGenerator
    generator.Amplitude = 3
    assert torva._ffi_struct.InternalSignalGenerator.Amplitude == 3


def test_channels_are_live_wrappers_in_a_new_list(initialised, entries):
    w = initialised
    merix = w._config_wrap(entries("MX-0001"))
    channels = merix.Channels
    assert len(channels) == 256 and channels is not merix.Channels
    channels[3].Enabled = 0
    assert merix._ffi_struct.Channels[3].Acquire == 0
    channels[3].Acquire = 1
    assert channels[3].Enabled == 1
    channels[3] = None
    assert merix._ffi_struct.Channels[3].Acquire == 1
    # The channel records carry their own aliases in the dict form.
    assert "Enabled" in merix._to_python()["Channels"][0]


@pytest.mark.parametrize("name", ["SampleRate", "Trigger", "TriggerEnabled", "DI"])
def test_cassel_aliases(initialised, entries, name):
    w = initialised
    cassel = w._config_wrap(entries("CS-0001"))
    target = w.name_maps["ZAD_CASSEL_CONFIGURATION"][name]
    assert getattr(cassel, name) == getattr(cassel._ffi_struct, target)
    assert cassel.Channels[0].Acquire == cassel._ffi_struct.Channels[0].Enabled


def test_device_name_reads_as_bytes(initialised):
    w = initialised
    info = w._ffi.new("ZAD_DEVICE_INFO *", {"Name": b"AB", "DeviceType": 2})
    name = w._ffi_struct_wrap(info).Name
    assert name == [b"A", b"B"] + [b"\0"] * 30


def test_two_wrappers_over_one_entry(initialised, entries):
    w = initialised
    entry = entries("TV-0001")
    first, second = w._config_wrap(entry), w._config_wrap(entry)
    first.NumberOfScans = 40
    assert second.NumberOfScans == 40


@pytest.mark.parametrize("device_type", [0, 4, 2**70])
def test_unsupported_device_type(initialised, device_type):
    w = initialised
    record = w._ffi.new("ZAD_TORVA_CONFIGURATION *")
    info = {"DeviceType": device_type} if device_type < 2**32 else {}
    entry = w._ffi.new("ZAD_CONFIGURATION_BASE *", {"DeviceInfo": info, "Configuration": record})
    if device_type >= 2**32:
        entry = types.SimpleNamespace(
            DeviceInfo=types.SimpleNamespace(DeviceType=device_type), Configuration=record
        )
    with pytest.raises(IndexError):
        w._config_wrap(entry)


@pytest.mark.parametrize("device_type", [-1, -2, -3])
def test_negative_device_type_does_not_wrap_around(initialised, device_type):
    # The library's enumeration is unsigned; any other object may hold one.
    w = initialised
    record = w._ffi.new("ZAD_TORVA_CONFIGURATION *")
    entry = types.SimpleNamespace(
        DeviceInfo=types.SimpleNamespace(DeviceType=device_type), Configuration=record
    )
    with pytest.raises(IndexError, match="list index out of range"):
        w._config_wrap(entry)


def test_reinitialised_with_an_unsupported_type_keeps_its_record(initialised, torva):
    w = initialised
    before = torva._ffi_struct
    entry = w._ffi.new("ZAD_CONFIGURATION_BASE *", {"DeviceInfo": {"DeviceType": 0}})
    with pytest.raises(IndexError):
        w._config_wrap.__init__(torva, entry[0])
    assert torva.DeviceType == 0 and torva._ffi_struct is before


def test_reinitialising_moves_accessors_to_the_end(initialised, entries, torva):
    w = initialised
    torva.note = "kept"
    w._config_wrap.__init__(torva, entries("TV-0001"))
    keys = list(vars(torva))
    aliases = list(w.name_maps["ZAD_TORVA_CONFIGURATION"])
    assert keys == ["DeviceType", "_ffi_struct", "note"] + TORVA_FIELDS + aliases


@pytest.mark.parametrize(
    "field,value,error",
    [
        ("NumberOfScans", 70000, None),  # size_t takes it
        ("SampleRate", 2**40, OverflowError),
        ("SampleRate", "abc", TypeError),
    ],
)
def test_layer_refusals_name_the_field(initialised, torva, field, value, error):
    if error is None:
        setattr(torva, field, value)
        assert getattr(torva, field) == value
        return
    with pytest.raises(error) as refused:
        setattr(torva, field, value)
    assert str(refused.value).startswith(
        f"ZAD_TORVA_CONFIGURATION.{field} does not accept {type(value).__name__} {value!r}: "
    )
    assert type(refused.value.__cause__) is error
    assert refused.value.__suppress_context__


def test_uint16_overflow_message(initialised, entries):
    w = initialised
    channel = w._config_wrap(entries("MX-0001")).Channels[0]
    with pytest.raises(OverflowError) as refused:
        channel.ReferenceChannel = 70000
    cause = refused.value.__cause__
    assert isinstance(cause, OverflowError)
    assert str(refused.value) == (
        f"ZAD_MERIX_CHANNEL_CONFIGURATION.ReferenceChannel does not accept int 70000: {cause}"
    )


def test_whole_numbers_are_coerced_and_fractions_refused(initialised, torva):
    torva.SampleRate = 2.0
    assert torva.SampleRate == 2 and type(torva._ffi_struct.SampleRate) is int
    with pytest.raises(ValueError, match=r"takes a whole number"):
        torva.SampleRate = 2.5
    with pytest.raises(ValueError):
        torva.SampleRate = math.nan
    assert torva.SampleRate == 2


def test_accessor_subclass_and_replaced_methods_take_the_general_path(initialised, monkeypatch):
    w = initialised
    wrapper = w._ffi_struct_wrap(w._ffi.new("ZAD_FILTER_INFO *"))

    class Doubling(w._ffi_struct_member):
        def __get__(self, aninstance):
            return 2 * w._ffi_struct_member.__get__(self, aninstance)

    vars(wrapper)["Twice"] = Doubling("Order")
    wrapper.Order = 21
    assert wrapper.Twice == 42
    monkeypatch.setattr(w._ffi_struct_member, "__get__", lambda self, inst: "replaced")
    assert wrapper.Order == "replaced"
    monkeypatch.undo()
    accessor = vars(wrapper)["Order"]
    accessor.__get__ = lambda inst: "shadowed"
    assert wrapper.Order == "shadowed"
    del accessor.__get__
    assert wrapper.Order == 21
    # A rebound module global changes what counts as an accessor.
    wrapper.note = 5
    monkeypatch.setattr(w, "_ffi_struct_member", int)
    assert wrapper.Order is accessor
    with pytest.raises(AttributeError, match="Property 'note' on object .* read access"):
        wrapper.note


def test_replaced_layer_is_asked_for_plain_values(initialised, monkeypatch):
    w = initialised
    wrapper = w._ffi_struct_wrap(w._ffi.new("ZAD_FILTER_INFO *"))
    real = w._ffi

    class Layer:
        def __getattr__(self, name):
            return getattr(real, name)

        def typeof(self, value):
            if isinstance(value, int):
                raise RuntimeError("asked")
            return real.typeof(value)

    monkeypatch.setattr(w, "_ffi", Layer())
    assert wrapper.Order == 0  # the guard discards the layer's error
    asked = []
    monkeypatch.setattr(real, "typeof", lambda value: asked.append(value) or real.__class__.typeof(real, value), raising=False)
    monkeypatch.setattr(w, "_ffi", real)
    assert wrapper.Order == 0 and asked == [0]


def test_record_lookup_follows_the_class_and_the_dict(initialised):
    w = initialised

    class Sub(w._ffi_struct_wrap):
        pass

    first = w._ffi.new("ZAD_FILTER_INFO *", {"Order": 1})
    second = w._ffi.new("ZAD_FILTER_INFO *", {"Order": 2})
    wrapper = Sub(first)
    assert wrapper.Order == 1
    # A data descriptor of the class comes before the instance dict.
    Sub._ffi_struct = property(lambda self: second)
    assert wrapper.Order == 2
    del Sub._ffi_struct
    assert wrapper.Order == 1
    vars(wrapper)["_ffi_struct"] = second
    assert wrapper.Order == 2
    vars(wrapper)["_ffi_struct"] = first
    assert wrapper.Order == 1


def test_writes_follow_the_field_type_cache_and_its_functions(initialised, monkeypatch):
    w = initialised
    wrapper = w._ffi_struct_wrap(w._ffi.new("ZAD_FILTER_INFO *"))
    with pytest.raises(ValueError, match="takes a whole number"):
        wrapper.Order = 2.5
    key = next(k for k in w._FIELD_CTYPES if k[1] == "Order")
    # The cache says what the field takes: a float type lets 2.5 reach cffi.
    w._FIELD_CTYPES[key] = w._ffi.typeof("double")
    with pytest.raises(TypeError, match="does not accept float 2.5"):
        wrapper.Order = 2.5
    w._FIELD_CTYPES.clear()
    with pytest.raises(ValueError, match="takes a whole number"):
        wrapper.Order = 2.5
    monkeypatch.setattr(w, "_field_ctype", lambda record, name: None)
    with pytest.raises(TypeError, match="does not accept float 2.5"):
        wrapper.Order = 2.5
