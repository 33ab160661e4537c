"""The live, bounds-checked view of a C array inside a record."""

import math

import numpy
import pytest

FLOATS = ("ZAD_TORVA_SCALING", "Offset")  # float[16]
UINTS = ("ZAD_TORVA_CONFIGURATION", "CommonGround")  # unsigned int[4]


@pytest.fixture
def w(initialised_once):
    return initialised_once


def make_view(w, cname, field):
    """(record, view): the record owns the memory the view addresses."""
    owner = w._ffi.new(cname + " *")
    array = getattr(owner, field)
    return owner, w._array_view(array, w._ffi.typeof(array), f"{cname}.{field}")


@pytest.fixture
def floats(w):
    owner, view = make_view(w, *FLOATS)
    for i in range(16):
        owner.Offset[i] = i
    return owner, view


@pytest.fixture
def uints(w):
    return make_view(w, *UINTS)


def error_of(call):
    try:
        call()
    except Exception as error:
        return error
    pytest.fail("no exception raised")


# The same class body in Python, for the namespace order Python gives it
# (without a docstring, which would come first).
class Twin:
    __slots__ = ("_array", "_ctype", "_where")

    def __init__(self, array, ctype, where): ...
    def __len__(self): ...
    def __iter__(self): ...
    def _index(self, index): ...
    def __getitem__(self, index): ...
    def __setitem__(self, index, value): ...
    def copy(self): ...
    def __eq__(self, other): ...

    __hash__ = None

    def __repr__(self): ...


def test_class(wrapper):
    cls = wrapper._array_view
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__name__ == cls.__qualname__ == "_array_view"
    assert cls.__module__ == "qelt_zad.lib.qelt_zad_wrapper"
    assert cls.__doc__ is None
    assert cls.__slots__ == ("_array", "_ctype", "_where")
    assert cls.__hash__ is None
    # 3.13 adds what only compiled class bodies have.
    compiled_only = {"__firstlineno__", "__static_attributes__"}
    assert list(vars(cls)) == [name for name in vars(Twin) if name not in compiled_only]
    for name, member in vars(Twin).items():
        if callable(member):
            assert getattr(cls, name).__qualname__ == "_array_view." + name
    # No comparison, membership, deletion or resizing of its own.
    for name in ("__ne__", "__contains__", "__delitem__", "append", "__iadd__"):
        assert name not in vars(cls)


def test_instances_hold_exactly_three_slots(wrapper):
    view = wrapper._array_view(1, "two", None)  # stored as given, without a test
    assert (view._array, view._ctype, view._where) == (1, "two", None)
    assert not hasattr(view, "__dict__")
    with pytest.raises(AttributeError):
        view.other = 1
    with pytest.raises(TypeError, match="unhashable"):
        hash(view)
    view._where = "w"
    assert view._where == "w"


def test_reads_follow_the_record(floats):
    owner, view = floats
    assert len(view) == 16
    assert list(view) == [float(i) for i in range(16)]
    assert repr(view) == repr([float(i) for i in range(16)])
    snapshot = view.copy()
    assert type(snapshot) is list
    owner.Offset[3] = 99.0
    assert view[3] == 99.0
    assert snapshot[3] == 3.0
    view[4] = 7.5
    assert owner.Offset[4] == 7.5


@pytest.mark.parametrize(
    "index,expected",
    [
        (0, 0.0),
        (15, 15.0),
        (-1, 15.0),
        (-16, 0.0),
        (True, 1.0),
        (numpy.int64(2), 2.0),
        (slice(2, 100), [float(i) for i in range(2, 16)]),
        (slice(None, None, -1), [float(i) for i in range(15, -1, -1)]),
        (slice(5, 2), []),
        (slice(-3, None), [13.0, 14.0, 15.0]),
        (slice(1, 8, 3), [1.0, 4.0, 7.0]),
        (slice(-100, 2), [0.0, 1.0]),
        # Steps beyond any machine size select as slice.indices does.
        (slice(None, None, -(2**70)), [15.0]),
        (slice(None, None, 2**70), [0.0]),
        (slice(3, None, 2**64), [3.0]),
        (slice(3, 3, -(2**64)), []),
    ],
)
def test_getitem(floats, index, expected):
    assert floats[1][index] == expected


@pytest.mark.parametrize("step", [2**70, -(2**70), 2**63, -(2**63)])
def test_slice_with_a_huge_step(floats, step):
    owner, view = floats
    chosen = slice(None, None, step)
    values = list(view)
    assert view[chosen] == [values[i] for i in range(*chosen.indices(16))]
    view[chosen] = [99.0]
    assert [i for i in range(16) if owner.Offset[i] == 99.0] == list(range(*chosen.indices(16)))
    with pytest.raises(ValueError, match="takes exactly 1 values for this slice, got 2"):
        view[chosen] = [1.0, 2.0]


@pytest.mark.parametrize("index", [16, -17, 100, 2**80, -(2**80)])
def test_index_out_of_range(floats, index):
    _, view = floats
    for call in (lambda: view[index], lambda: view.__setitem__(index, 1.0)):
        error = error_of(call)
        assert type(error) is IndexError
        assert str(error) == "ZAD_TORVA_SCALING.Offset index out of range: 16 values"


def test_index_is_returned_as_given(floats):
    _, view = floats
    three = numpy.int64(3)
    assert view._index(three) is three
    assert view._index(-1) == 15
    assert view._index(index=-16) == 0


@pytest.mark.parametrize(
    "index,error,raw",
    [
        ("a", TypeError, None),  # refused by the comparison with 0
        (1.0, TypeError, 1.0),  # passes the range test, refused by cffi's indexing
        (slice(0, 4, 0), ValueError, None),
        (slice("a", 2), TypeError, None),
    ],
)
def test_index_that_is_no_integer(floats, index, error, raw):
    owner, view = floats
    got = error_of(lambda: view[index])
    assert type(got) is error
    if raw is not None:
        assert str(got) == str(error_of(lambda: owner.Offset[raw]))


def test_indexing_goes_through_the_index_method(w, floats):
    owner, _ = floats

    class FirstOnly(w._array_view):
        def _index(self, index):
            return 0

    view = FirstOnly(owner.Offset, w._ffi.typeof(owner.Offset), "x")
    assert view[99] == 0.0


def test_setitem_coerces_for_the_element_type(uints, floats):
    owner, view = uints
    view[0] = 1.0
    assert owner.CommonGround[0] == 1
    assert type(view[0]) is int
    view[-1] = True
    assert list(owner.CommonGround) == [1, 0, 0, 1]
    float_owner, float_view = floats
    float_view[0] = 2.5
    assert float_owner.Offset[0] == 2.5


UINTS_WHERE = "ZAD_TORVA_CONFIGURATION.CommonGround"
WHOLE = UINTS_WHERE + " takes a whole number (C unsigned int), got "


@pytest.mark.parametrize(
    "index,value,error,message",
    [
        # The value is checked before the index.
        (99, 2.5, ValueError, WHOLE + "2.5"),
        (0, -math.inf, ValueError, WHOLE + "-inf"),
        (99, 1, IndexError, UINTS_WHERE + " index out of range: 4 values"),
        (-5, 1, IndexError, UINTS_WHERE + " index out of range: 4 values"),
    ],
)
def test_setitem_refusals(uints, index, value, error, message):
    owner, view = uints
    got = error_of(lambda: view.__setitem__(index, value))
    assert type(got) is error
    assert str(got) == message
    assert list(owner.CommonGround) == [0, 0, 0, 0]


@pytest.mark.parametrize("value", [-1, 2**40, "1", None])
def test_setitem_leaves_refusals_of_the_store_to_cffi(uints, value):
    owner, view = uints
    got = error_of(lambda: view.__setitem__(0, value))
    raw = error_of(lambda: owner.CommonGround.__setitem__(0, value))
    assert (type(got), str(got)) == (type(raw), str(raw))


def test_slice_assignment(floats):
    owner, view = floats
    view[::2] = [100.0 + k for k in range(8)]
    assert list(owner.Offset) == [100.0 + i / 2 if i % 2 == 0 else float(i) for i in range(16)]
    before = list(owner.Offset)
    view[3:3] = []
    view[20:30] = ()
    assert list(owner.Offset) == before
    view[-2:] = (x for x in (1.5, 2.5))
    assert list(owner.Offset)[-2:] == [1.5, 2.5]


@pytest.mark.parametrize(
    "index,values,selected,given",
    [
        (slice(0, 2), [1, 2, 3], 2, 3),
        (slice(None), [], 4, 0),
        (slice(None, None, -2), [1], 2, 1),
        (slice(3, 3), [1], 0, 1),
    ],
)
def test_slice_assignment_of_another_length(uints, index, values, selected, given):
    owner, view = uints
    got = error_of(lambda: view.__setitem__(index, values))
    assert type(got) is ValueError
    assert str(got) == f"{UINTS_WHERE} takes exactly {selected} values for this slice, got {given}"
    assert list(owner.CommonGround) == [0, 0, 0, 0]


def test_slice_assignment_stores_up_to_the_first_refused_value(uints):
    owner, view = uints
    with pytest.raises(ValueError, match=r"takes a whole number \(C unsigned int\), got 2.5$"):
        view[0:3] = [1, 2.5, 3]
    assert list(owner.CommonGround) == [1, 0, 0, 0]
    with pytest.raises(OverflowError):
        view[1:4] = [1.0, -1, 1]
    assert list(owner.CommonGround) == [1, 1, 0, 0]


def test_slice_assignment_of_a_non_iterable(uints):
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        uints[1][0:2] = 5


def test_setitem_uses_the_module_coercion(w, uints, monkeypatch):
    owner, view = uints
    seen = []
    monkeypatch.setattr(w, "_coerced_scalar", lambda v, c, where: seen.append((v, where)) or 3)
    view[0] = "x"
    view[1:3] = ["y", "z"]
    assert list(owner.CommonGround) == [3, 3, 3, 0]
    assert seen == [("x", UINTS_WHERE), ("y", UINTS_WHERE), ("z", UINTS_WHERE)]


class ListSub(list):
    pass


@pytest.mark.parametrize(
    "other,equal",
    [
        ([0, 0, 0, 0], True),
        ([0.0, 0.0, 0.0, 0.0], True),
        ((0, 0, 0, 0), True),
        (ListSub([0, 0, 0, 0]), True),
        ([0, 0, 0], False),
        ([0, 0, 0, 0, 0], False),
        ([0, 0, 0, 1], False),
        (0, False),
        ("0000", False),
        ("", False),
        ({0: 0}, False),
    ],
)
def test_equality(uints, other, equal):
    view = uints[1]
    assert (view == other) is equal
    assert (other == view) is equal
    assert (view != other) is not equal


def test_equality_with_views(w, uints):
    owner, view = uints
    _, other = make_view(w, *UINTS)
    assert view == other
    assert view == view
    owner.CommonGround[2] = 1
    assert view != other
    assert view.__eq__(0) is NotImplemented
    _, floats = make_view(w, *FLOATS)
    assert view != floats


def view_over(view, values):
    return type(view)(values, view._ctype, view._where)


def test_iteration_reads_the_record_at_each_item(floats):
    owner, view = floats
    items = iter(view)
    assert iter(items) is items
    assert next(items) == 0.0
    owner.Offset[1] = 41.0
    assert next(items) == 41.0
    owner.Offset[1] = 42.0
    assert list(items) == [float(i) for i in range(2, 16)]
    assert next(items, "end") == "end"
    # A view over something that is no array of the layer's iterates it.
    assert list(view_over(view, [3, 2, 1])) == [3, 2, 1]


@pytest.mark.parametrize(
    "use",
    [
        lambda view, items: next(items),
        lambda view, items: list(items),
        lambda view, items: iter(view),
        lambda view, items: list(view),
        lambda view, items: sum(view),
        lambda view, items: view.copy(),
        lambda view, items: view == [1, 1, 1, 1],
        lambda view, items: repr(view),
        lambda view, items: numpy.asarray(view),
    ],
    ids=["next", "list of the iterator", "iter", "list", "sum", "copy", "==", "repr",
         "numpy.asarray"],
)
def test_iteration_after_close_refuses(open_session, use):
    d = open_session("T")
    view = d.CommonGround
    items = iter(view)
    assert next(items) == view[0]
    d.Close()
    with pytest.raises(ValueError, match="released"):
        use(view, items)
