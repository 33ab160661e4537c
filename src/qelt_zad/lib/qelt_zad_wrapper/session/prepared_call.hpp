// A library call whose function and argument tuple are made before the
// session's memory (its connection handle, a name pointer, its list) is
// read into it: between that read and the call nothing allocates what can
// start the collector, so no finaliser can close the session meanwhile.
#pragma once

#include "runtime/python.hpp"

namespace qz::session {

class PreparedCall {
  public:
    // `function` looked up beforehand; `count` arguments, set before the
    // call.
    PreparedCall(py::object function, Py_ssize_t count)
        : function_(std::move(function)), args_(rt::owned(PyTuple_New(count))) {}

    // Argument `index`: the tuple is ours alone between calls, so it can be
    // filled and refilled in place.
    void set(Py_ssize_t index, py::object value) {
        if (PyTuple_SetItem(args_.ptr(), index, value.release().ptr()) < 0) {
            throw py::error_already_set();
        }
    }

    // `function(*args)`, the tuple handed over as it is (cffi's functions
    // take one), its result not yet checked.
    py::object call() const {
        PyObject* result;
        try {
            result = PyObject_Call(function_.ptr(), args_.ptr(), nullptr);
        } catch (...) {
            if (rt::handling_forced_unwind()) {
                rt::park_if_finalizing();
            }
            throw;
        }
        return rt::owned(result);
    }

  private:
    py::object function_;
    py::object args_;
};

} // namespace qz::session
