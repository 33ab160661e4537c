// Whether a class still holds the methods it held when the module looked
// at it: the condition for running a method's C++ body directly instead of
// looking it up and calling it, with the same result.
#pragma once

#include "runtime/names.hpp"

#include <initializer_list>
#include <vector>

namespace qz::rt {

class ClassGuard {
  public:
    // Takes `cls` and what it holds under `methods` now; a name the class
    // does not have must stay missing. With `track_names`, the guard also
    // knows every name the class and its bases define (see `lacks`).
    ClassGuard(PyObject* cls, std::initializer_list<const Name*> methods, bool track_names = false);
    ~ClassGuard();
    ClassGuard(const ClassGuard&) = delete;
    ClassGuard& operator=(const ClassGuard&) = delete;

    PyObject* cls() const { return cls_; }

    // A class keeps its version tag until its dict or bases change, and
    // tags are never reused: while the tag is one already checked, nothing
    // needs looking up.
    bool unchanged() {
        unsigned int tag = reinterpret_cast<PyTypeObject*>(cls_)->tp_version_tag;
        return (tag != 0 && tag == checked_) || recheck();
    }

    // Whether the class is unchanged and neither it nor a base defines
    // `name` (a str), so that the generic lookup of `name` on an instance
    // consults the instance dict alone. False where that is not known.
    bool lacks(PyObject* name) {
        if (!unchanged() || !names_ || !PyUnicode_CheckExact(name)) {
            return false;
        }
        return PySet_Contains(names_, name) == 0;
    }

    int traverse(visitproc visit, void* arg) const;

  private:
    bool recheck();
    void collect_names();

    PyObject* cls_;
    std::vector<std::pair<const Name*, PyObject*>> methods_;
    unsigned int checked_ = 0;
    bool track_names_;
    // Every name in the dicts along the MRO, while all are exact str (only
    // then does a membership test run no Python code); else null.
    PyObject* names_ = nullptr;
};

// Whether calling `type` runs object's __new__ and then the class's
// __init__, and nothing besides: a class made by `type`, whose __new__ is
// object's, that allocates as the interpreter does and is not abstract.
inline bool constructs_plainly(PyTypeObject* type) {
    return Py_IS_TYPE(reinterpret_cast<PyObject*>(type), &PyType_Type) &&
           type->tp_new == PyBaseObject_Type.tp_new && type->tp_alloc == PyType_GenericAlloc &&
           !PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT);
}

// A new instance of such a class as its __new__ makes it (the instance's
// attribute storage set up as the interpreter version does it), before
// __init__ runs.
inline py::object new_instance(PyTypeObject* type) {
    PyObject* no_args = PyTuple_New(0);
    if (!no_args) {
        throw py::error_already_set();
    }
    PyObject* made = type->tp_new(type, no_args, nullptr);
    Py_DECREF(no_args);
    if (!made) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(made);
}

} // namespace qz::rt
