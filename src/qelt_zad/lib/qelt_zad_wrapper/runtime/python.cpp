#include "runtime/python.hpp"
#include "runtime/state.hpp"

// The rest of the module includes only pybind11's object and cast headers;
// the out-of-line parts they declare (error_already_set's virtual members
// among them) are defined by the full header, once, here.
#include "runtime/pybind_made.hpp"

#include <pybind11/pybind11.h>

#include "runtime/pybind_made_end.hpp"

#include <new>
#include <stdexcept>

namespace qz::rt {

void raise(py::handle exc) {
    if (PyExceptionClass_Check(exc.ptr())) {
        PyErr_SetNone(exc.ptr());
    } else {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    }
    throw py::error_already_set();
}

void raise(py::handle exc_type, py::handle arg) {
    py::object instance = exc_type(arg);
    raise(instance);
}

Handling::Handling(py::handle caught) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(caught.ptr());
}

Handling::~Handling() {
    // Without the GIL the thread is being ended: its state is not ours to
    // touch, and the reference is leaked.
    if (!gil_held()) {
        return;
    }
    // Dropping the exception handled until now may run finalisers.
    parked_if_ended([this] { PyErr_SetHandledException(previous_); });
    Py_XDECREF(previous_);
}

void raise_from(py::handle exc, py::handle cause) {
    // Also marks the context as suppressed, as `from` does.
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    raise(exc);
}

void raise_from_none(py::handle exc_type, py::handle arg, py::handle handled) {
    py::object instance = exc_type(arg);
    PyException_SetContext(instance.ptr(),
                           py::reinterpret_borrow<py::object>(handled).release().ptr());
    // Clearing the cause also sets __suppress_context__.
    PyException_SetCause(instance.ptr(), nullptr);
    // Restored as it is: raising it anew would chain it to whatever the
    // thread is handling instead.
    py::object type = py::type::of(instance);
    PyErr_Restore(type.release().ptr(), instance.release().ptr(), nullptr);
    throw py::error_already_set();
}

namespace detail {
void raise_not_made() {
    if (!PyErr_Occurred()) {
        PyErr_NoMemory();
    }
    throw py::error_already_set();
}
} // namespace detail

void set_error_from_current_exception() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        // pybind11 words a failed C API call this way, over the error the
        // call set: that error is the one to keep.
        if (PyErr_Occurred()) {
            return;
        }
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        rethrow_if_unwinding();
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

bool make_pybind_state() {
    // Room for the calls that making it nests, checked first: the failure
    // inside is the one that pybind11 cannot word.
    constexpr int needed = 50;
    int entered = 0;
    while (entered < needed && !Py_EnterRecursiveCall(" while importing")) {
        ++entered;
    }
    for (int i = 0; i < entered; ++i) {
        Py_LeaveRecursiveCall();
    }
    if (entered < needed) {
        return false;
    }
    try {
        py::detail::get_internals();
    } catch (...) {
        rethrow_if_unwinding();
        set_error_from_current_exception();
        return false;
    }
    return true;
}

py::object import_name(py::handle globals, const char* name, py::handle fromlist, int level) {
    py::str module_name(name);
    PyObject* result = PyImport_ImportModuleLevelObject(module_name.ptr(), globals.ptr(), nullptr,
                                                        fromlist.ptr(), level);
    if (!result) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

py::object import_module(const char* name) {
    PyObject* module = PyImport_ImportModule(name);
    if (!module) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(module);
}

py::object import_from(py::handle module, const char* name) {
    PyObject* value = PyObject_GetAttrString(module.ptr(), name);
    if (value) {
        return py::reinterpret_steal<py::object>(value);
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    py::object module_name = py::getattr(module, "__name__", py::str("<unknown module name>"));
    py::object file = py::getattr(module, "__file__", py::str("unknown location"));
    py::str message =
        py::str("cannot import name {!r} from {!r} ({})").format(py::str(name), module_name, file);
    PyErr_SetImportError(message.ptr(), module_name.ptr(), file.ptr());
    throw py::error_already_set();
}

py::object read_and_close(py::handle file) {
    py::object content;
    try {
        content = file.attr("read")();
    } catch (...) {
        rt::rethrow_if_unwinding();
        set_error_from_current_exception();
    }
    if (!content) {
        // Closed outside the handler, with the error set aside, as a
        // `finally` would; an error of the close replaces it.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        Kept<> kept_type = py::reinterpret_steal<py::object>(type);
        Kept<> kept_value = py::reinterpret_steal<py::object>(value);
        Kept<> kept_traceback = py::reinterpret_steal<py::object>(traceback);
        file.attr("close")();
        PyErr_Restore(kept_type.release().ptr(), kept_value.release().ptr(),
                      kept_traceback.release().ptr());
        throw py::error_already_set();
    }
    file.attr("close")();
    return content;
}

py::object os_path(const Frame& frame) {
    return getattr(frame.global("os"_n), "path"_n);
}

py::object interned(py::object text) {
    PyObject* raw = text.release().ptr();
    PyUnicode_InternInPlace(&raw);
    return py::reinterpret_steal<py::object>(raw);
}

bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

std::vector<py::object> unpack(py::handle iterable, size_t count) {
    std::vector<py::object> items;
    items.reserve(count);
    // A tuple of the right size unpacks as the interpreter does it, without
    // an iterator.
    PyObject* tuple = iterable.ptr();
    if (PyTuple_CheckExact(tuple) && static_cast<size_t>(PyTuple_GET_SIZE(tuple)) == count) {
        for (size_t i = 0; i < count; ++i) {
            items.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(tuple, i)));
        }
        return items;
    }
    py::iterator it = py::iter(iterable);
    for (; it != py::iterator::sentinel(); ++it) {
        if (items.size() == count) {
            throw py::value_error("too many values to unpack (expected " + std::to_string(count) +
                                  ")");
        }
        items.push_back(py::reinterpret_borrow<py::object>(*it));
    }
    if (items.size() < count) {
        throw py::value_error("not enough values to unpack (expected " + std::to_string(count) +
                              ", got " + std::to_string(items.size()) + ")");
    }
    return items;
}

void check(const Frame& frame, bool condition, const char* text) {
    if (frame.state().assertions_enabled && !condition) {
        raise(py::handle(PyExc_AssertionError), py::str(text));
    }
}

py::object make_class(py::handle module, const char* name, const char* qualname, py::tuple bases,
                      const Members& members) {
    py::dict globals = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()));
    py::dict ns;
    ns["__module__"] = globals["__name__"];
    ns["__qualname__"] = py::str(qualname);
    for (const auto& [member_name, value] : members) {
        ns[member_name] = value;
    }
    py::handle metaclass(reinterpret_cast<PyObject*>(&PyType_Type));
    return metaclass(py::str(name), bases, ns);
}

void bind(py::handle module, const char* name, py::handle value) {
    // Interned, as the compiler interns the names a module body binds, so
    // that lookups by interned name match by identity.
    auto key = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name));
    if (!key || PyDict_SetItem(PyModule_GetDict(module.ptr()), key.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

} // namespace qz::rt
