// The C types of record fields, and the coercion of a value written into a
// field or array element: a whole-number float becomes an int for an
// integer target, a fractional, infinite or NaN number is refused with a
// message naming the target; any other value goes to cffi unchanged, whose
// own conversion and errors then apply.
#include "marshal/coercion.hpp"
#include "marshal/layer.hpp"
#include "marshal/definitions.hpp"
#include "runtime/python.hpp"

#include <cmath>

namespace qz::marshal {
namespace {

using rt::Frame;
using rt::owned;

py::object borrowed(py::handle value) {
    return py::reinterpret_borrow<py::object>(value);
}

// `value == text`, as `if` takes it.
bool equals(py::handle value, const rt::Name& text) {
    return value.equal(py::handle(text));
}

// `item in container`.
bool contains(py::handle container, py::handle item) {
    int result = PySequence_Contains(container.ptr(), item.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

// hasattr(value, "__index__"). The built-in types that plainly have or lack
// it are answered without a lookup, which for a float would build an
// AttributeError only to discard it.
bool has_index(py::handle value) {
    PyObject* object = value.ptr();
    if (PyLong_CheckExact(object) || PyBool_Check(object)) {
        return true;
    }
    if (PyFloat_CheckExact(object) || object == Py_None) {
        return false;
    }
    auto attribute = py::reinterpret_steal<py::object>(PyObject_GetAttr(object, "__index__"_n.str));
    if (attribute) {
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    return false;
}

bool judged_is_integer(const Frame& f, py::handle ctype, py::handle float_cnames) {
    py::object kind = ctype_attr(f, ctype, "kind"_n);
    if (equals(kind, "enum"_n)) {
        return true;
    }
    if (kind.not_equal(py::handle("primitive"_n))) {
        return false;
    }
    py::object cname = ctype_attr(f, ctype, "cname"_n);
    // "char", "unsigned char" and every other name containing it.
    return !contains(float_cnames, cname) && !contains(cname, "char"_n);
}

bool is_integer_ctype(const Frame& f, py::handle ctype) {
    py::object float_cnames = f.global("_FLOAT_CNAMES"_n);
    Layer* layer = f.state().layer;
    if (layer) {
        if (int known = layer->known_is_integer(ctype, float_cnames); known >= 0) {
            return known == 1;
        }
    }
    bool result = judged_is_integer(f, ctype, float_cnames);
    if (layer) {
        layer->keep_is_integer(ctype, float_cnames, result);
    }
    return result;
}

py::object short_body(const Call<"value", "limit">& f) {
    py::handle limit = f.arg<"limit">();
    if (PyLong_CheckExact(limit.ptr()) || PyBool_Check(limit.ptr())) {
        // Clipped to the Py_ssize_t range, which no text length reaches.
        return short_text(f.arg<"value">(), PyNumber_AsSsize_t(limit.ptr(), nullptr));
    }
    // Any other limit takes part in the comparison and the slice as given.
    py::object text = owned(PyObject_Repr(f.arg<"value">().ptr()));
    py::int_ length(PyUnicode_GET_LENGTH(text.ptr()));
    if (length <= limit) {
        return text;
    }
    py::object bounds = owned(PySlice_New(nullptr, limit.ptr(), nullptr));
    py::object head = owned(PyObject_GetItem(text.ptr(), bounds.ptr()));
    return owned(PyNumber_Add(head.ptr(), "..."_n.str));
}

py::object struct_ctype_body(const Call<"ffi_struct">& f) {
    return struct_ctype(f, f.arg<"ffi_struct">());
}

py::object field_ctype_body(const Call<"ffi_struct", "fieldname">& f) {
    return field_ctype(f, f.arg<"ffi_struct">(), f.arg<"fieldname">());
}

py::object is_integer_ctype_body(const Call<"ctype">& f) {
    return py::bool_(is_integer_ctype(f, f.arg<"ctype">()));
}

py::object coerced_scalar_body(const Call<"value", "ctype", "where">& f) {
    py::handle where = f.arg<"where">();
    return coerced_scalar(f, f.arg<"value">(), f.arg<"ctype">(), [&] { return borrowed(where); });
}

py::object coerced_sequence_body(const Call<"value", "ctype", "where">& f) {
    py::handle where = f.arg<"where">();
    return coerced_sequence(f, f.arg<"value">(), f.arg<"ctype">(), [&] { return borrowed(where); });
}

} // namespace

py::object short_text(py::handle value, Py_ssize_t limit) {
    py::object text = owned(PyObject_Repr(value.ptr()));
    if (PyUnicode_GET_LENGTH(text.ptr()) <= limit) {
        return text;
    }
    py::object head = owned(PySequence_GetSlice(text.ptr(), 0, limit));
    return owned(PyUnicode_Concat(head.ptr(), "..."_n.str));
}

py::object struct_ctype(const Frame& f, py::handle ffi_struct) {
    py::object tp;
    try {
        tp = layer_typeof(f, ffi_struct);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) {
            throw;
        }
        return py::none();
    }
    // One pointer level only: a pointer to a pointer gives None below.
    if (equals(ctype_attr(f, tp, "kind"_n), "pointer"_n)) {
        tp = ctype_attr(f, tp, "item"_n);
    }
    if (equals(ctype_attr(f, tp, "kind"_n), "struct"_n)) {
        return tp;
    }
    return py::none();
}

py::object field_ctype(const Frame& f, py::handle ffi_struct, py::handle fieldname) {
    py::object tp = call_struct_ctype(f, ffi_struct);
    if (tp.is_none()) {
        return tp;
    }
    py::object cname = ctype_attr(f, tp, "cname"_n);
    py::object key = owned(PyTuple_Pack(2, cname.ptr(), fieldname.ptr()));
    py::object cache = f.global("_FIELD_CTYPES"_n);
    if (PyDict_CheckExact(cache.ptr())) {
        PyObject* cached = PyDict_GetItemWithError(cache.ptr(), key.ptr());
        if (cached) {
            return borrowed(cached);
        }
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    } else if (contains(cache, key)) {
        return owned(PyObject_GetItem(cache.ptr(), key.ptr()));
    }

    py::object fields;
    try {
        fields = rt::getattr(tp, "fields"_n);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) {
            throw;
        }
        return py::none();
    }
    // Direct fields only: a nested record's field is not found by its name.
    py::object result = py::none();
    for (py::handle pair : fields) {
        std::vector<py::object> name_and_field = rt::unpack(pair, 2);
        if (rt::truthy(
                owned(PyObject_RichCompare(name_and_field[0].ptr(), fieldname.ptr(), Py_EQ)))) {
            result = rt::getattr(name_and_field[1], "type"_n);
            break;
        }
    }
    // Misses are kept too, so a missing field is looked for only once.
    cache = f.global("_FIELD_CTYPES"_n);
    if (PyObject_SetItem(cache.ptr(), key.ptr(), result.ptr()) < 0) {
        throw py::error_already_set();
    }
    return result;
}

py::object coerced_scalar(const Frame& f, py::handle value, py::handle ctype,
                          const WhereFn& where) {
    // An int, str or bytes passes unchanged whatever the target: asking the
    // module's own _is_integer_ctype (which has no effect) changes nothing
    // where it has answered for this type before, so it cannot raise.
    PyObject* v = value.ptr();
    if ((PyLong_CheckExact(v) || PyBool_Check(v) || PyUnicode_CheckExact(v) ||
         PyBytes_CheckExact(v)) &&
        rt::is_own_function<is_integer_ctype_body>(f, f.global("_is_integer_ctype"_n)) &&
        f.state().layer &&
        f.state().layer->known_is_integer(ctype, f.global("_FLOAT_CNAMES"_n)) >= 0) {
        return borrowed(value);
    }
    if (!rt::truthy(f.call_global<is_integer_ctype_body>("_is_integer_ctype"_n, ctype))) {
        return borrowed(value);
    }
    if (has_index(value) || isinstance_of(value, &PyUnicode_Type) ||
        isinstance_of(value, &PyBytes_Type)) {
        return borrowed(value);
    }
    auto number = py::reinterpret_steal<py::object>(PyNumber_Float(value.ptr()));
    if (!number) {
        // None, lists and the like reach cffi as they are; its error decides.
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return borrowed(value);
        }
        throw py::error_already_set();
    }
    double converted = PyFloat_AsDouble(number.ptr());
    if (std::isfinite(converted) && converted == std::trunc(converted)) {
        return owned(PyLong_FromDouble(converted));
    }
    py::object text = where();
    py::object cname = ctype_attr(f, ctype, "cname"_n);
    // The value as the caller gave it, not the float.
    py::object shown = call_short(f, value);
    rt::raise(PyExc_ValueError, owned(PyUnicode_FromFormat("%S takes a whole number (C %S), got %S",
                                                           text.ptr(), cname.ptr(), shown.ptr())));
}

py::object coerced_sequence(const Frame& f, py::handle value, py::handle ctype,
                            const WhereFn& where) {
    // cffi fills character arrays from bytes and refuses the rest itself.
    if (isinstance_of(value, &PyBytes_Type) || isinstance_of(value, &PyByteArray_Type) ||
        isinstance_of(value, &PyUnicode_Type)) {
        return borrowed(value);
    }
    auto items = py::reinterpret_steal<py::object>(PySequence_List(value.ptr()));
    if (!items) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            throw py::error_already_set();
        }
        py::error_already_set not_iterable;
        py::object text = where();
        py::object length = ctype_attr(f, ctype, "length"_n);
        py::object item_cname = ctype_attr(f, ctype_attr(f, ctype, "item"_n), "cname"_n);
        py::object type_name = owned(PyType_GetName(Py_TYPE(value.ptr())));
        py::object message =
            owned(PyUnicode_FromFormat("%S takes a sequence of %S %S values, got %S", text.ptr(),
                                       length.ptr(), item_cname.ptr(), type_name.ptr()));
        // The iteration's error would only repeat the message.
        rt::raise_from_none(PyExc_TypeError, message, not_iterable.value());
    }

    Py_ssize_t count = PyList_GET_SIZE(items.ptr());
    py::int_ given(count);
    py::object length = ctype_attr(f, ctype, "length"_n);
    if (given.not_equal(length)) {
        const char* reason = given < length
                                 ? "A shorter sequence would be applied to the leading elements "
                                   "only and leave the rest as the device last reported them."
                                 : "The array holds no more than that.";
        py::object text = where();
        py::object shown = call_short(f, items);
        rt::raise(PyExc_ValueError, owned(PyUnicode_FromFormat(
                                        "%S takes exactly %S values, got %zd: %S. %s", text.ptr(),
                                        length.ptr(), count, shown.ptr(), reason)));
    }

    // One where text for all elements, made at most once.
    py::object where_text;
    auto where_once = [&] {
        if (!where_text) {
            where_text = where();
        }
        return where_text;
    };
    py::object item_type = ctype_attr(f, ctype, "item"_n);
    py::list coerced;
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object item = borrowed(PyList_GET_ITEM(items.ptr(), i));
        coerced.append(call_coerced_scalar(f, item, item_type, where_once));
    }
    return coerced;
}

py::object call_coerced_scalar(const Frame& f, py::handle value, py::handle ctype,
                               const WhereFn& where) {
    py::object function = f.global("_coerced_scalar"_n);
    if (rt::is_own_function<coerced_scalar_body>(f, function)) {
        return coerced_scalar(f, value, ctype, where);
    }
    return rt::call(function, value, ctype, where());
}

py::object call_coerced_sequence(const Frame& f, py::handle value, py::handle ctype,
                                 const WhereFn& where) {
    py::object function = f.global("_coerced_sequence"_n);
    if (rt::is_own_function<coerced_sequence_body>(f, function)) {
        return coerced_sequence(f, value, ctype, where);
    }
    return rt::call(function, value, ctype, where());
}

bool struct_ctype_is_own(const Frame& f) {
    return rt::is_own_function<struct_ctype_body>(f, f.global("_struct_ctype"_n));
}

py::object call_struct_ctype(const Frame& f, py::handle ffi_struct) {
    return f.call_global<struct_ctype_body>("_struct_ctype"_n, ffi_struct);
}

py::object call_field_ctype(const Frame& f, py::handle ffi_struct, py::handle fieldname) {
    // The module's own `_field_ctype` and `_struct_ctype` over cffi's own
    // layer, on one of cffi's records, give for records of one type and the
    // same field the same answer while the globals and the cache dict stay
    // as they are.
    Layer* layer = f.state().layer;
    rt::GlobalCache* globals = f.state().globals;
    if (!layer || !globals || !layer->is_cdata(ffi_struct)) {
        return f.call_global<field_ctype_body>("_field_ctype"_n, ffi_struct, fieldname);
    }
    rt::Stamp globals_stamp = globals->stamp();
    py::object cache = f.global("_FIELD_CTYPES"_n);
    if (!PyDict_CheckExact(cache.ptr())) {
        return f.call_global<field_ctype_body>("_field_ctype"_n, ffi_struct, fieldname);
    }
    py::object record_ctype = layer->ctype_of(ffi_struct);
    Layer::FieldTypeBasis now{globals_stamp, cache.ptr(), rt::dict_stamp(cache.ptr())};
    if (py::object known = layer->known_field_ctype(record_ctype, fieldname, now)) {
        return known;
    }
    py::object result = f.call_global<field_ctype_body>("_field_ctype"_n, ffi_struct, fieldname);
    if (!PyUnicode_CheckExact(fieldname.ptr()) ||
        !rt::is_own_function<field_ctype_body>(f, f.global("_field_ctype"_n)) ||
        !struct_ctype_is_own(f) || !layer->is_cffi(f.global("_ffi"_n)) ||
        globals->stamp() != globals_stamp) {
        return result;
    }
    // Kept only as what the cache dict holds now; looking that up can run a
    // key's __eq__, so the dict's stamp is taken before and checked after.
    py::object tp = struct_ctype(f, ffi_struct);
    if (tp.is_none()) {
        return result;
    }
    rt::watch_dict(cache.ptr());
    uint64_t cache_stamp = rt::dict_stamp(cache.ptr());
    py::object cname = ctype_attr(f, tp, "cname"_n);
    py::object key = owned(PyTuple_Pack(2, cname.ptr(), fieldname.ptr()));
    PyObject* cached = PyDict_GetItemWithError(cache.ptr(), key.ptr());
    if (!cached && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (cached == result.ptr() && rt::dict_stamp(cache.ptr()) == cache_stamp &&
        globals->stamp() == globals_stamp) {
        layer->keep_field_ctype(record_ctype, fieldname, {globals_stamp, cache.ptr(), cache_stamp},
                                result);
    }
    return result;
}

py::object call_short(const Frame& f, py::handle value) {
    py::object function = f.global("_short"_n);
    // Its limit defaults to 120 and its defaults cannot be changed.
    if (rt::is_own_function<short_body>(f, function)) {
        return short_text(value);
    }
    return rt::call(function, value);
}

void define_short_and_struct_ctype(py::handle module) {
    rt::def<short_body>(module, "_short", py::make_tuple(120));
    rt::def<struct_ctype_body>(module, "_struct_ctype");
}

void define_coercion(py::handle module) {
    rt::def<field_ctype_body>(module, "_field_ctype");
    rt::def<is_integer_ctype_body>(module, "_is_integer_ctype");
    rt::def<coerced_scalar_body>(module, "_coerced_scalar");
    rt::def<coerced_sequence_body>(module, "_coerced_sequence");
}

} // namespace qz::marshal
