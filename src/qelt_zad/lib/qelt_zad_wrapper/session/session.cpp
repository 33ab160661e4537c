/*
 * Wraps the Python C API and cffi for the session's members, turning a failed Python call into a
 * C++ exception so that callers need not test return codes. Attribute, item and comparison helpers
 * sit at the bottom. On them rest the cffi allocations, the reading of a result's error code and
 * the two-call list query, which passes its handle and device name as markers that `library_call`
 * resolves late.
 */
#include "session/session.hpp"
#include "marshal/layer.hpp"

namespace qz::session {

// Moves the C++ exception into Python's error indicator, then takes it out again, so the indicator
// is left clear and the caller owns the returned value.
py::object current_exception() {
    rt::set_error_from_current_exception();
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // A null traceback is possible and is skipped; the setter takes its own reference, so ours is
    // still dropped below.
    if (traceback) {
        PyException_SetTraceback(value, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return py::reinterpret_steal<py::object>(value);
}

void reraise(py::handle exception) {
    // `PyErr_Restore` steals all three references, hence the new ones here. Unlike
    // `PyErr_SetObject`, it chains no context onto the exception.
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())));
    PyErr_Restore(type, Py_NewRef(exception.ptr()), PyException_GetTraceback(exception.ptr()));
    throw py::error_already_set();
}

void set_attr(py::handle obj, const rt::Name& name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.str, value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

py::object attr_or_none(py::handle obj, const rt::Name& name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.str);
    if (value) {
        return py::reinterpret_steal<py::object>(value);
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    return py::none();
}

py::object item(py::handle seq, Py_ssize_t index) {
    py::int_ key(index);
    return rt::owned(PyObject_GetItem(seq.ptr(), key.ptr()));
}

bool compare(py::handle a, py::handle b, int op) {
    // Identity counts as equality here: for `Py_EQ`, an object matches itself without its `__eq__`
    // being run.
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

Py_ssize_t length(py::handle obj) {
    Py_ssize_t size = PyObject_Size(obj.ptr());
    if (size < 0) {
        throw py::error_already_set();
    }
    return size;
}

py::object ffi_new(const rt::Frame& f, py::handle type_text) {
    return rt::call_method(f.global("_ffi"_n), "new"_n, type_text);
}

py::object null_of(const rt::Frame& f, const char* pointer_type_text) {
    py::object ffi = f.global("_ffi"_n);
    return rt::call_method(ffi, "cast"_n, py::str(pointer_type_text), rt::getattr(ffi, "NULL"_n));
}

bool reports_success(const rt::Frame& f, py::handle result) {
    // A falsy result, such as 0 or None, is success with no `ErrorCode` looked up.
    if (!rt::truthy(result)) {
        return true;
    }
    py::object code = rt::getattr(result, "ErrorCode"_n);
    return equal(code, rt::getattr(f.global("C"_n), "ERROR_SUCCESS"_n));
}

void resolve_ahead(py::handle library, const rt::Name& function) {
    (void)attr_or_none(library, function);
}

py::object own_attribute(py::handle self, const rt::Name& name) {
    return rt::owned(PyObject_GenericGetAttr(self.ptr(), name.str));
}

py::object connection_handle(py::handle self) {
    return item(own_attribute(self, "_connectionHandle"_n), 0);
}

bool Device::is(const rt::Frame& f, const rt::Name& model) const {
    return equal(type, rt::getattr(f.global("C"_n), model));
}

py::object counted_list(const rt::Frame& f, py::handle self, const Device& device,
                        const rt::Name& function, const char* element_type) {
    py::object count = ffi_new(f, py::str("size_t *"));
    std::string pointer_type = std::string(element_type) + "*";
    library_call(f, function, SessionHandle{self}, DeviceName{self, device.index},
                 null_of(f, pointer_type.c_str()), count);
    // Read only after the first call passed its check. With "double" and a count of 3, the array
    // type becomes "double[3]".
    py::object counted = item(count, 0);
    py::object array =
        ffi_new(f, py::str(element_type) + py::str("[") + py::str(counted) + py::str("]"));
    library_call(f, function, SessionHandle{self}, DeviceName{self, device.index}, array, count);
    return array;
}

std::pair<py::object, py::object> fixed_array(const rt::Frame& f, py::handle type_text) {
    py::object array = ffi_new(f, type_text);
    // The array owns the memory, so the caller must hold it for as long as the address is in use.
    return {array, marshal::pointer_to(f, array)};
}

} // namespace qz::session
