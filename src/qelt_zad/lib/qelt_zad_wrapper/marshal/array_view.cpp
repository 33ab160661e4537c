// A live, fixed-length, bounds-checked view of a C array inside a record:
// every read reads the record's memory at that moment, every write coerces
// the value for the element type and stores it at once. Unlike cffi's own
// array object it takes negative indexes from the end and names the field
// when it refuses an index or a value.
#include "marshal/layer.hpp"
#include "marshal/coercion.hpp"
#include "marshal/definitions.hpp"
#include "runtime/lease.hpp"
#include "runtime/leased_iterator.hpp"
#include "runtime/python.hpp"
#include "runtime/slotted_class.hpp"

namespace qz::marshal {
namespace {

using rt::Frame;
using rt::owned;

// len(self), through the class's __len__.
Py_ssize_t length_of(py::handle self) {
    Py_ssize_t size = PyObject_Size(self.ptr());
    if (size < 0) {
        throw py::error_already_set();
    }
    return size;
}

// range(*index.indices(len(self))) as its three numbers.
struct Selection {
    Py_ssize_t start, stop, step;
    Py_ssize_t count() const {
        if (step > 0) {
            return start < stop ? (stop - start - 1) / step + 1 : 0;
        }
        return start > stop ? (start - stop - 1) / -step + 1 : 0;
    }
    Py_ssize_t operator[](Py_ssize_t k) const { return start + k * step; }
};

Selection selection(py::handle self, py::handle slice) {
    py::object bounds = rt::call_method(slice, "indices"_n, py::int_(length_of(self)));
    std::vector<py::object> numbers = rt::unpack(bounds, 3);
    Selection result{};
    Py_ssize_t* fields[] = {&result.start, &result.stop, &result.step};
    for (size_t i = 0; i < 3; ++i) {
        *fields[i] = PyLong_AsSsize_t(numbers[i].ptr());
        if (*fields[i] == -1 && PyErr_Occurred()) {
            // Start and stop come back clipped to the length; a step too
            // large for the machine selects the start alone, as the largest
            // step that fits does.
            if (i != 2 || !PyErr_ExceptionMatches(PyExc_OverflowError)) {
                throw py::error_already_set();
            }
            PyErr_Clear();
            bool backwards = py::reinterpret_borrow<py::int_>(numbers[2]) < py::int_(0);
            result.step = backwards ? -PY_SSIZE_T_MAX : PY_SSIZE_T_MAX;
        }
    }
    // The same for the one step that fits but cannot be negated.
    if (result.step < -PY_SSIZE_T_MAX) {
        result.step = -PY_SSIZE_T_MAX;
    }
    return result;
}

// self._array, unless the memory it lies in was handed back. Looked up
// first, so that nothing comes between the check and the caller's use.
py::object array_of(py::handle self) {
    py::object array = rt::getattr(self, "_array"_n);
    if (rt::lease_released(rt::slotted_lease(self.ptr()))) {
        rt::raise_released();
    }
    return array;
}

// The position the layer takes an index for, taken before the memory is
// reached: the index's own __index__ may let Close hand it back. The same
// conversion, and so the same errors, as the layer's indexing makes.
py::object position_of(py::handle index) {
    if (PyLong_CheckExact(index.ptr())) {
        return py::reinterpret_borrow<py::object>(index);
    }
    Py_ssize_t position = PyNumber_AsSsize_t(index.ptr(), PyExc_IndexError);
    if (position == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return owned(PyLong_FromSsize_t(position));
}

// self._array[i] = value, `i` an index or an int.
void store(const Frame& f, py::handle self, py::handle i, py::handle value) {
    auto stored = py::reinterpret_borrow<py::object>(value);
    // A value whose making runs Python is made first: that Python may let
    // Close hand the record back before the store.
    if (!stored_plainly(stored)) {
        py::object item_type = ctype_attr(f, rt::getattr(self, "_ctype"_n), "item"_n);
        if (stored_through_python(f, item_type, stored)) {
            stored = made_by_layer(f, item_type, stored);
        }
    }
    if (!stored) {
        throw py::error_already_set();
    }
    py::object position = position_of(i);
    py::object array = array_of(self);
    if (PyObject_SetItem(array.ptr(), position.ptr(), stored.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// _coerced_scalar(value, self._ctype.item, self._where)
py::object coerced_element(const Frame& f, py::handle self, py::handle value) {
    py::object item_type = ctype_attr(f, rt::getattr(self, "_ctype"_n), "item"_n);
    py::object where = rt::getattr(self, "_where"_n);
    return call_coerced_scalar(f, value, item_type, [&] { return where; });
}

py::object view_init(const Call<"self", "array", "ctype", "where">& f) {
    py::handle self = f.arg<"self">();
    if (PyObject_SetAttr(self.ptr(), "_array"_n.str, f.arg<"array">().ptr()) < 0 ||
        PyObject_SetAttr(self.ptr(), "_ctype"_n.str, f.arg<"ctype">().ptr()) < 0 ||
        PyObject_SetAttr(self.ptr(), "_where"_n.str, f.arg<"where">().ptr()) < 0) {
        throw py::error_already_set();
    }
    return py::none();
}

py::object length(const Call<"self">& f) {
    return rt::getattr(rt::getattr(f.arg<"self">(), "_ctype"_n), "length"_n);
}

py::object iterate(const Call<"self">& f) {
    py::handle self = f.arg<"self">();
    py::object array = array_of(self);
    // An array of the layer's is read item by item, each read asked of the
    // view's lease as indexing asks it: the layer's own iterator would read
    // on after the memory went back. Anything else iterates as it does.
    Layer* layer = f.state().layer;
    if (layer && layer->is_cdata(array) &&
        layer->ctype_attr(layer->ctype_of(array), "kind"_n).equal(py::handle("array"_n))) {
        Py_ssize_t size = PyObject_Size(array.ptr());
        if (size < 0) {
            throw py::error_already_set();
        }
        return rt::new_leased_iterator(f.state(), self, array, size);
    }
    return owned(PyObject_GetIter(array.ptr()));
}

py::object checked_index(const Call<"self", "index">& f) {
    py::handle self = f.arg<"self">();
    auto index = py::reinterpret_borrow<py::object>(f.arg<"index">());
    Py_ssize_t size = length_of(self);
    py::int_ zero(0);
    py::int_ limit(size);
    // Compared and added as given: the caller's object reaches cffi's
    // indexing unconverted.
    if (index < zero) {
        index = owned(PyNumber_Add(index.ptr(), limit.ptr()));
    }
    if (!(zero <= index && index < limit)) {
        py::object where = rt::getattr(self, "_where"_n);
        rt::raise(PyExc_IndexError, owned(PyUnicode_FromFormat("%S index out of range: %zd values",
                                                               where.ptr(), size)));
    }
    return index;
}

py::object get_item(const Call<"self", "index">& f) {
    py::handle self = f.arg<"self">();
    py::handle index = f.arg<"index">();
    if (isinstance_of(index, &PySlice_Type)) {
        // Bounds outside the array are clipped, never refused.
        Selection chosen = selection(self, index);
        Py_ssize_t count = chosen.count();
        py::list values;
        // Taken after the bounds, whose computing may run Python that hands
        // the memory back, and after the list, whose making may collect
        // garbage, whose finalisers are Python too.
        py::object array = array_of(self);
        for (Py_ssize_t k = 0; k < count; ++k) {
            values.append(owned(PyObject_GetItem(array.ptr(), py::int_(chosen[k]).ptr())));
        }
        return values;
    }
    py::object i = position_of(rt::call_method(self, "_index"_n, index));
    return owned(PyObject_GetItem(array_of(self).ptr(), i.ptr()));
}

py::object set_item(const Call<"self", "index", "value">& f) {
    py::handle self = f.arg<"self">();
    py::handle index = f.arg<"index">();
    if (isinstance_of(index, &PySlice_Type)) {
        Selection targets = selection(self, index);
        py::object items = owned(PySequence_List(f.arg<"value">().ptr()));
        Py_ssize_t selected = targets.count();
        Py_ssize_t given = PyList_GET_SIZE(items.ptr());
        if (given != selected) {
            py::object where = rt::getattr(self, "_where"_n);
            rt::raise(PyExc_ValueError,
                      owned(PyUnicode_FromFormat("%S takes exactly %zd values for this slice, "
                                                 "got %zd",
                                                 where.ptr(), selected, given)));
        }
        // Each element is stored before the next is coerced: a refused value
        // leaves the ones before it written.
        for (Py_ssize_t k = 0; k < given; ++k) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), k));
            store(f, self, py::int_(targets[k]), coerced_element(f, self, item));
        }
        return py::none();
    }
    // The value is checked before the index.
    py::object value = coerced_element(f, self, f.arg<"value">());
    py::object i = rt::call_method(self, "_index"_n, index);
    store(f, self, i, value);
    return py::none();
}

py::object copy(const Call<"self">& f) {
    return owned(PySequence_List(f.arg<"self">().ptr()));
}

py::object equals(const Call<"self", "other">& f) {
    auto other = py::reinterpret_borrow<py::object>(f.arg<"other">());
    if (py::isinstance(other, f.global("_array_view"_n))) {
        other = owned(PySequence_List(other.ptr()));
    }
    if (!isinstance_of(other, &PyList_Type) && !isinstance_of(other, &PyTuple_Type)) {
        // The interpreter falls back to its default comparison.
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    }
    py::object mine = owned(PySequence_List(f.arg<"self">().ptr()));
    py::object theirs = owned(PySequence_List(other.ptr()));
    return owned(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ));
}

py::object represent(const Call<"self">& f) {
    py::object values = owned(PySequence_List(f.arg<"self">().ptr()));
    return owned(PyObject_Repr(values.ptr()));
}

template <auto Body> py::object method(py::handle module, const char* name, const char* qualname) {
    return rt::make_function<Body>(module, name, qualname);
}

} // namespace

void define_array_view(py::handle module) {
    // Native slots: views read from a released record must refuse to reach
    // its memory, and a view has no dict to note that in.
    py::object view = rt::make_slotted_class(
        module, "_array_view", {"_array", "_ctype", "_where"},
        {
            {"__slots__", py::make_tuple("_array", "_ctype", "_where")},
            {"__init__", method<view_init>(module, "__init__", "_array_view.__init__")},
            {"__len__", method<length>(module, "__len__", "_array_view.__len__")},
            {"__iter__", method<iterate>(module, "__iter__", "_array_view.__iter__")},
            {"_index", method<checked_index>(module, "_index", "_array_view._index")},
            {"__getitem__", method<get_item>(module, "__getitem__", "_array_view.__getitem__")},
            {"__setitem__", method<set_item>(module, "__setitem__", "_array_view.__setitem__")},
            {"copy", method<copy>(module, "copy", "_array_view.copy")},
            {"__eq__", method<equals>(module, "__eq__", "_array_view.__eq__")},
            {"__hash__", py::none()},
            {"__repr__", method<represent>(module, "__repr__", "_array_view.__repr__")},
        });
    rt::bind(module, "_array_view", view);
}

} // namespace qz::marshal
