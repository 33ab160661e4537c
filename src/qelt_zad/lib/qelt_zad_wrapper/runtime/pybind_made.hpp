// Included right before pybind11's headers, with pybind_made_end.hpp right
// after them. pybind11 words a failure to make one of its objects (a tuple,
// list, dict, set, bytes, int or float) as a C++ runtime_error, over the
// MemoryError that the interpreter set: handlers that take the interpreter's
// errors (py::error_already_set) miss it, and it reaches Python as
// SystemError. Inside pybind11's headers, the calls that make those objects
// raise the interpreter's error instead, the moment they fail.
#ifndef QZ_RUNTIME_PYBIND_MADE_DECLARED
#define QZ_RUNTIME_PYBIND_MADE_DECLARED

#include <Python.h>

namespace qz::rt::detail {

// Throws the pending error as py::error_already_set (MemoryError where none
// is pending).
[[noreturn, gnu::cold]] void raise_not_made();

[[gnu::always_inline]] inline PyObject* made_or_raise(PyObject* made) {
    if (made == nullptr) [[unlikely]] {
        raise_not_made();
    }
    return made;
}

} // namespace qz::rt::detail

#endif

#define PyTuple_New(size) ::qz::rt::detail::made_or_raise(PyTuple_New(size))
#define PyList_New(size) ::qz::rt::detail::made_or_raise(PyList_New(size))
#define PyDict_New() ::qz::rt::detail::made_or_raise(PyDict_New())
#define PySet_New(iterable) ::qz::rt::detail::made_or_raise(PySet_New(iterable))
#define PySlice_New(start, stop, step)                                                            \
    ::qz::rt::detail::made_or_raise(PySlice_New(start, stop, step))
#define PyBytes_FromString(text) ::qz::rt::detail::made_or_raise(PyBytes_FromString(text))
#define PyBytes_FromStringAndSize(text, size)                                                     \
    ::qz::rt::detail::made_or_raise(PyBytes_FromStringAndSize(text, size))
#define PyByteArray_FromStringAndSize(text, size)                                                 \
    ::qz::rt::detail::made_or_raise(PyByteArray_FromStringAndSize(text, size))
#define PyLong_FromLong(value) ::qz::rt::detail::made_or_raise(PyLong_FromLong(value))
#define PyLong_FromUnsignedLong(value)                                                            \
    ::qz::rt::detail::made_or_raise(PyLong_FromUnsignedLong(value))
#define PyLong_FromLongLong(value) ::qz::rt::detail::made_or_raise(PyLong_FromLongLong(value))
#define PyLong_FromUnsignedLongLong(value)                                                        \
    ::qz::rt::detail::made_or_raise(PyLong_FromUnsignedLongLong(value))
#define PyLong_FromSsize_t(value) ::qz::rt::detail::made_or_raise(PyLong_FromSsize_t(value))
#define PyLong_FromSize_t(value) ::qz::rt::detail::made_or_raise(PyLong_FromSize_t(value))
#define PyFloat_FromDouble(value) ::qz::rt::detail::made_or_raise(PyFloat_FromDouble(value))
