// A class with `__slots__` and no instance dict, as a class statement makes
// it, whose instances also carry a hidden lease over the foreign memory
// they view.
#pragma once

#include "runtime/python.hpp"

#include <initializer_list>

namespace qz::rt {

// `class name: __slots__ = slots` with `members` (functions and values, in
// class-body order; `__slots__` among them where the body has it), created
// in `module`. The slot names must outlive the class.
py::object make_slotted_class(py::handle module, const char* name,
                              std::initializer_list<const char*> slots, const Members& members);

// Makes the C-level name of `cls`, a class created from a dotted name
// (which sets `__module__`), its bare name, as `type` gives it: the
// interpreter's own messages then name the class as they name a class of a
// class statement. `__name__`, `__qualname__`, `__module__` and the repr
// are left as they are.
void use_bare_type_name(py::handle cls);

// The lease of an instance of such a class (borrowed; null when it has none
// or the object is of another class).
PyObject* slotted_lease(PyObject* self);
// Gives such an instance `lease` (a lease or null); other objects are left
// alone.
void set_slotted_lease(PyObject* self, PyObject* lease);

// The class dictionary in the order a class statement gives it: the module
// name, `members` in order, then `trailing` (the descriptors the class
// creation adds), then the docstring, then anything else.
void order_class_dict(py::handle cls, const Members& members,
                      std::initializer_list<const char*> trailing);

} // namespace qz::rt
