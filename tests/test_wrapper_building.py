"""Building record wrappers: what a new wrapper does while it installs its
field accessors, as seen from classes, globals and name maps that callers
changed at run time."""

import pytest

FILTER_KEYS = ["TypeId", "Order", "SamplingRate", "LowerCutoffFrequency", "UpperCutoffFrequency"]
MERIX_CHANNEL = ["Acquire", "BandpassFilterIndex", "NotchFilterIndex", "ReferenceChannel"]
MERIX_CHANNEL_ALIASES = ["Enabled", "BipolarChannel"]


@pytest.fixture
def record(initialised):
    return initialised._ffi.new("ZAD_FILTER_INFO *", {"Order": 4})


def test_every_field_and_alias_gets_its_own_accessor(initialised):
    w = initialised
    channels = w._ffi.new("ZAD_MERIX_CONFIGURATION *").Channels
    row = w.name_maps["ZAD_MERIX_CHANNEL_CONFIGURATION"]
    first, second = w._ffi_struct_wrap(channels[0], row), w._ffi_struct_wrap(channels[1], row)
    assert list(vars(first)) == ["_ffi_struct"] + MERIX_CHANNEL + MERIX_CHANNEL_ALIASES
    accessors = list(vars(first).values())[1:] + list(vars(second).values())[1:]
    assert len({id(a) for a in accessors}) == 12
    assert all(type(a) is w._ffi_struct_member for a in accessors)
    assert [a.actualname for a in accessors[:6]] == MERIX_CHANNEL + ["Acquire", "ReferenceChannel"]
    assert all(vars(a) == {"actualname": a.actualname} for a in accessors)


def probed_names(make):
    """Builds a wrapper and returns the names that reads asked the wrapper
    for meanwhile (the field probe), through a class-level hook."""
    seen = []
    make(seen)
    return seen


def test_probe_runs_for_a_subclass(initialised, record):
    w = initialised
    seen = []

    class Watched(w._ffi_struct_wrap):
        def __getattr__(self, key):
            seen.append(key)
            raise AttributeError(key)

    wrapper = Watched(record, {"Rate": "SamplingRate"})
    assert seen == FILTER_KEYS + ["Rate"]
    assert wrapper.Order == 4 and wrapper.Rate == 0.0


def test_probe_runs_once_getattribute_is_added_to_the_class(initialised, record):
    w = initialised
    cls = w._ffi_struct_wrap
    routed = cls.__dict__["__getattribute__"]
    seen = []

    def watching(self, key):
        seen.append(key)
        return routed(self, key)

    cls.__getattribute__ = watching
    try:
        wrapper = cls(record)
        assert [k for k in seen if k in FILTER_KEYS] == FILTER_KEYS
        assert wrapper.Order == 4
    finally:
        cls.__getattribute__ = routed
    seen.clear()
    cls(record)
    assert seen == []


def unreadable(self):
    raise AttributeError("not now")


@pytest.mark.parametrize(
    "value,outcome",
    [
        # Found by the probe, so the wrapper deletes it from its own dict,
        # where it is not: the dict's KeyError.
        (7, KeyError),
        (property(lambda self: 7), KeyError),
        # Not found, so written: a data descriptor without a setter refuses.
        (property(unreadable), AttributeError),
    ],
    ids=["plain", "property", "unreadable property"],
)
def test_probe_finds_a_class_attribute_added_at_run_time(initialised, record, value, outcome):
    w = initialised
    w._ffi_struct_wrap.Order = value
    try:
        with pytest.raises(outcome):
            w._ffi_struct_wrap(record)
    finally:
        del w._ffi_struct_wrap.Order
    assert w._ffi_struct_wrap(record).Order == 4


def test_a_name_already_in_the_dict_is_probed_through_the_routing(initialised, record):
    w = initialised
    wrapper = w._ffi_struct_wrap(record)
    vars(wrapper)["Order"] = "plain"
    w._ffi_struct_wrap.__init__(wrapper, record)
    # Found, deleted and replaced.
    assert isinstance(vars(wrapper)["Order"], w._ffi_struct_member)
    # An accessor that cannot read is taken as missing, so the write routing
    # hands the new accessor to its __set__, which refuses.
    vars(wrapper)["TypeId"] = w._ffi_struct_member("NoSuchField")
    with pytest.raises(AttributeError, match="'TypeId' .* does not allow write access"):
        w._ffi_struct_wrap.__init__(wrapper, record)
    assert vars(wrapper)["TypeId"].actualname == "NoSuchField"


def test_accessors_come_from_the_global_and_the_class_as_they_are(initialised, record, monkeypatch):
    w = initialised
    made = []
    init = w._ffi_struct_member.__init__

    def recording(self, actualname):
        made.append(actualname)
        init(self, actualname)

    monkeypatch.setattr(w._ffi_struct_member, "__init__", recording)
    w._ffi_struct_wrap(record, {"Rate": "SamplingRate"})
    assert made == FILTER_KEYS + ["SamplingRate"]
    monkeypatch.undo()

    class Counted(w._ffi_struct_member):
        pass

    monkeypatch.setattr(w, "_ffi_struct_member", Counted)
    wrapper = w._ffi_struct_wrap(record)
    assert all(type(vars(wrapper)[k]) is Counted for k in FILTER_KEYS)
    assert wrapper.Order == 4
    monkeypatch.undo()

    def new(cls, *args):
        made.append(("new", args))
        return object.__new__(cls)

    made.clear()
    monkeypatch.setattr(w._ffi_struct_member, "__new__", new)
    w._ffi_struct_wrap(record)
    assert made == [("new", (k,)) for k in FILTER_KEYS]


def test_nested_wrappers_come_from_the_global_and_the_class_as_they_are(initialised, monkeypatch):
    w = initialised
    config = w._ffi_struct_wrap(
        w._ffi.new("ZAD_MERIX_CONFIGURATION *"), w.name_maps["ZAD_MERIX_CONFIGURATION"]
    )
    made = []
    init = w._ffi_struct_wrap.__init__

    def recording(self, ffi_struct, name_map={}):
        made.append(name_map)
        init(self, ffi_struct, name_map)

    monkeypatch.setattr(w._ffi_struct_wrap, "__init__", recording)
    channels = config.Channels
    assert len(made) == 256 and made[0] is made[255]
    assert made[0] == w.name_maps["ZAD_MERIX_CHANNEL_CONFIGURATION"]
    assert list(vars(channels[5]))[1:] == MERIX_CHANNEL + MERIX_CHANNEL_ALIASES
    monkeypatch.undo()

    class Channel(w._ffi_struct_wrap):
        pass

    monkeypatch.setattr(w, "_ffi_struct_wrap", Channel)
    assert all(type(c) is Channel for c in config.Channels)
    assert type(config.InternalSignalGenerator) is Channel


def test_name_map_that_is_no_plain_dict_gives_its_own_items(initialised, record):
    w = initialised

    class Listed(dict):
        def items(self):
            return [("Rate", "SamplingRate"), ("Kind", "TypeId")]

    wrapper = w._ffi_struct_wrap(record, Listed(Ignored="Order"))
    assert list(vars(wrapper))[-2:] == ["Rate", "Kind"] and "Ignored" not in vars(wrapper)


def test_name_map_changed_while_accessors_are_installed(initialised, record, monkeypatch):
    w = initialised
    name_map = {"Rate": "Nothing", "Kind": "TypeId"}

    class Growing(w._ffi_struct_member):
        def __init__(self, actualname):
            if actualname == "Nothing":
                name_map["Late"] = "Order"
            super().__init__(actualname)

    monkeypatch.setattr(w, "_ffi_struct_member", Growing)
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        w._ffi_struct_wrap(record, name_map)


@pytest.mark.parametrize("hook", ["__getattribute__", "__getattr__"])
def test_lookup_hook_added_to_the_accessor_class_sees_reads_and_writes(initialised, record, hook):
    """The wrapper looks up the accessor's methods as the interpreter does,
    so a hook the class gains at run time takes part."""
    w = initialised
    wrapper = w._ffi_struct_wrap(record)
    asked = []

    if hook == "__getattribute__":

        def looking(self, name):
            asked.append(name)
            if name == "__get__":
                return lambda aninstance: "from the hook"
            return object.__getattribute__(self, name)

    else:

        def looking(self, name):
            asked.append(name)
            raise AttributeError(name)

    cls = w._ffi_struct_member
    setattr(cls, hook, looking)
    try:
        read = wrapper.Order
        wrapper.Order = 9
        plain = wrapper._to_python()["Order"]
    finally:
        delattr(cls, hook)
    if hook == "__getattribute__":
        assert read == "from the hook"
        assert "__get__" in asked and "__set__" in asked and "_to_python" in asked
    else:
        # Only a failed lookup reaches __getattr__: none here.
        assert read == 4 and asked == []
    assert plain == 9 and record.Order == 9
    assert wrapper.Order == 9


def test_accessor_class_rebound_while_the_probe_runs(initialised, monkeypatch):
    """Initialised again, a wrapper probes each field through its old
    accessor, which can run code: accessors made after that come from the
    class the global holds then."""
    w = initialised
    record = w._ffi.new("ZAD_MERIX_CONFIGURATION *")
    wrapper = w._ffi_struct_wrap(record)
    original = w._ffi_struct_member

    class Later(w._ffi_struct_member):
        pass

    class Rebinding(dict):
        def get(self, key, default=None):
            monkeypatch.setattr(w, "_ffi_struct_member", Later)
            return dict.get(self, key, default)

    monkeypatch.setattr(w, "name_maps", Rebinding(w.name_maps))
    w._ffi_struct_wrap.__init__(wrapper, record)
    assert type(vars(wrapper)["CounterEnabled"]) is original
    assert type(vars(wrapper)["InternalSignalGenerator"]) is Later
    assert type(vars(wrapper)["Channels"]) is Later
