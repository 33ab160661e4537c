// Python statements the module body and the function bodies need, written
// once: import, raise, class creation, unpacking, assert.
#pragma once

#include "runtime/function.hpp"
#include "runtime/thread_exit.hpp"

#include <string>
#include <utility>
#include <vector>

namespace qz::rt {

// `raise exc`: an exception instance, or a class to be instantiated.
[[noreturn]] void raise(py::handle exc);
// `raise exc_type(arg)`.
[[noreturn]] void raise(py::handle exc_type, py::handle arg);

// While it lives, `caught` is the exception being handled, as inside an
// `except` block: an exception raised meanwhile gets it as its context.
// Made outside the C++ handler that caught it: a handler must not call
// Python while it holds a pybind11 exception, whose destruction re-takes
// the GIL (see thread_exit.hpp).
class Handling {
  public:
    explicit Handling(py::handle caught);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

  private:
    PyObject* previous_;
};

// `raise exc from cause`.
[[noreturn]] void raise_from(py::handle exc, py::handle cause);

// `raise exc_type(arg) from None` in the handler of `handled`: the new
// exception has `handled` as its context, which tracebacks do not show.
[[noreturn]] void raise_from_none(py::handle exc_type, py::handle arg, py::handle handled);

// The new reference a C API call returned, or its error as an exception.
inline py::object owned(PyObject* result) {
    if (!result) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// The new reference an attribute lookup returned, or a null object where it
// raised AttributeError (then cleared); any other error as an exception.
// Where a missing attribute is routine, as for each field a new wrapper
// installs, this spares a C++ throw per miss, which costs microseconds.
inline py::object owned_or_missing(PyObject* result) {
    if (!result) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        return {};
    }
    return py::reinterpret_steal<py::object>(result);
}

// Whether `value` is this module's own function with body `Body`, which the
// caller may then run directly instead of calling the function.
template <auto Body> bool is_own_function(const Frame& frame, py::handle value) {
    return detail::is_function_with(value.ptr(), &detail::thunk<Body>, frame.state());
}

// Makes pybind11's shared state, as pybind11's own module entry does; false
// with the error set where that fails. Left to its first use, it would be
// made in the destructor of the module's first exception, and where that
// fails (near the recursion limit on CPython 3.11) pybind11 words the
// failure through str(), which fails the same way, over and over until the
// stack overflows.
bool make_pybind_state();

// Turns the C++ exception being handled into the pending Python error; a
// forced unwind goes on (see thread_exit.hpp).
void set_error_from_current_exception();

// `import name` (binds the top-level package, as the statement does) and,
// with a fromlist and a level, `from .name import ...`.
py::object import_name(py::handle globals, const char* name, py::handle fromlist = py::none(),
                       int level = 0);
// The module `name`, imported by absolute name (what `import a.b` finds in
// sys.modules or loads).
py::object import_module(const char* name);
// The attribute fetch of `from module import name`, with its ImportError.
py::object import_from(py::handle module, const char* name);

// The whole content of an opened file, which is closed also when reading
// fails, as a `with` block closes it.
py::object read_and_close(py::handle file);

// `os.path`, through the module global `os` as a function body reads it.
py::object os_path(const Frame& frame);

// The truth value of `value`, as `if value:` takes it.
bool truthy(py::handle value);

// The interned str equal to `text`.
py::object interned(py::object text);

// The calls below into Python park a thread that the interpreter ends
// inside them (see thread_exit.hpp): the module frames above stay as they
// are, as on CPython 3.14.

// `obj.name`, without the temporaries of pybind11's attribute accessor.
inline py::object getattr(py::handle obj, const Name& name) {
    PyObject* value;
    try {
        value = PyObject_GetAttr(obj.ptr(), name.str);
    } catch (...) {
        if (handling_forced_unwind()) {
            park_if_finalizing();
        }
        throw;
    }
    if (!value) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

// `callable(args...)` by vectorcall, as the interpreter calls: no argument
// tuple is built (pybind11's call operator builds one per call).
template <typename... Args> py::object call(py::handle callable, const Args&... args) {
    PyObject* stack[] = {nullptr, py::handle(args).ptr()...};
    PyObject* result;
    try {
        result = PyObject_Vectorcall(callable.ptr(), stack + 1,
                                     sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    } catch (...) {
        if (handling_forced_unwind()) {
            park_if_finalizing();
        }
        throw;
    }
    if (!result) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// `obj.name(args...)`, looked up and called as the interpreter does.
template <typename... Args>
py::object call_method(py::handle obj, const Name& name, const Args&... args) {
    PyObject* stack[] = {obj.ptr(), py::handle(args).ptr()...};
    PyObject* result;
    try {
        result = PyObject_VectorcallMethod(
            name.str, stack, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    } catch (...) {
        if (handling_forced_unwind()) {
            park_if_finalizing();
        }
        throw;
    }
    if (!result) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// `a, b, ... = iterable` for exactly `count` items, with Python's ValueError.
std::vector<py::object> unpack(py::handle iterable, size_t count);

// `assert condition, text`, skipped when the module runs under -O.
void check(const Frame& frame, bool condition, const char* text);

// `class name(bases): members`, made by calling the metaclass `type` so the
// class is an ordinary Python class. Members are bound in the given order.
using Members = std::vector<std::pair<const char*, py::object>>;
py::object make_class(py::handle module, const char* name, const char* qualname, py::tuple bases,
                      const Members& members);

// Binds `value` under `name` in the module globals.
void bind(py::handle module, const char* name, py::handle value);
// Defines a module-level function and binds it under its name.
template <auto Body>
void def(py::handle module, const char* name, py::object defaults = py::none()) {
    bind(module, name, make_function<Body>(module, name, name, std::move(defaults)));
}

} // namespace qz::rt

namespace qz {
// Every part of the module writes its bodies with these.
using namespace rt::literals;
using rt::Call;
} // namespace qz
