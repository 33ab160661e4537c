// A new C record built from a dict of field values, keyed by declared field
// names or their aliases. Every key is resolved and every conflict found
// before cffi is asked for the record, so a refused dict allocates nothing.
#include "marshal/coercion.hpp"
#include "marshal/definitions.hpp"
#include "runtime/python.hpp"

namespace qz::marshal {
namespace {

using rt::owned;

// The record's declared field names, sorted and joined by ", ".
py::object known_fields(const py::set& declared) {
    py::object names = owned(PySequence_List(declared.ptr()));
    if (PyList_Sort(names.ptr()) < 0) {
        throw py::error_already_set();
    }
    return owned(PyUnicode_Join(py::str(", ").ptr(), names.ptr()));
}

py::object struct_from_dict(const Call<"cname", "mapping">& f) {
    py::handle cname = f.arg<"cname">();
    py::object aliases = rt::call_method(f.global("name_maps"_n), "get"_n, cname, py::dict());
    py::object tp = rt::call_method(f.global("_ffi"_n), "typeof"_n, cname);
    py::set declared;
    for (py::handle pair : rt::getattr(tp, "fields"_n)) {
        if (PySet_Add(declared.ptr(), rt::unpack(pair, 2)[0].ptr()) < 0) {
            throw py::error_already_set();
        }
    }

    py::dict resolved;
    for (py::handle item : rt::call_method(f.arg<"mapping">(), "items"_n)) {
        std::vector<py::object> key_and_value = rt::unpack(item, 2);
        const py::object& key = key_and_value[0];
        const py::object& value = key_and_value[1];
        // A declared name wins over an alias of the same text.
        int is_declared = PySet_Contains(declared.ptr(), key.ptr());
        if (is_declared < 0) {
            throw py::error_already_set();
        }
        py::object field = is_declared ? key : rt::call_method(aliases, "get"_n, key);
        if (field.is_none()) {
            py::object known = known_fields(declared);
            rt::raise(PyExc_ValueError,
                      owned(PyUnicode_FromFormat("%S has no field %R. Known fields: %S",
                                                 cname.ptr(), key.ptr(), known.ptr())));
        }
        auto first = py::reinterpret_borrow<py::object>(
            PyDict_GetItemWithError(resolved.ptr(), field.ptr()));
        if (!first && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        // `!=` as written: a NaN given twice differs from itself.
        if (first && rt::truthy(owned(PyObject_RichCompare(first.ptr(), value.ptr(), Py_NE)))) {
            py::object shown_first = call_short(f, first);
            py::object shown_value = call_short(f, value);
            rt::raise(PyExc_ValueError,
                      owned(PyUnicode_FromFormat("%S got two different values for %S: %S and %S",
                                                 cname.ptr(), field.ptr(), shown_first.ptr(),
                                                 shown_value.ptr())));
        }
        resolved[field] = value;
    }
    py::object pointer_type = owned(PyNumber_Add(cname.ptr(), py::str(" *").ptr()));
    return rt::call_method(f.global("_ffi"_n), "new"_n, pointer_type, resolved);
}

} // namespace

void define_record_building(py::handle module) {
    rt::def<struct_from_dict>(module, "_struct_from_dict");
}

} // namespace qz::marshal
