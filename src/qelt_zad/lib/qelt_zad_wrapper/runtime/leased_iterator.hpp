// An iterator over the items of a view of foreign memory that asks the
// view's lease before each item: one taken before the memory went back
// refuses from then on, as the view's own indexing does, where the foreign
// layer's own iterator would read the memory after it was handed back.
#pragma once

#include "runtime/pybind_core.hpp"
#include "runtime/state.hpp"

namespace py = pybind11;

namespace qz::rt {

// The iterator type of a module, made once when its body starts (new
// reference).
PyObject* create_leased_iterator_type(PyObject* module);

// An iterator over `sequence[0]` to `sequence[length - 1]`, read one at a
// time when asked for, for `owner`, an instance of a slotted class whose
// lease covers the memory `sequence` reads.
py::object new_leased_iterator(const ModuleState& state, py::handle owner, py::handle sequence,
                               Py_ssize_t length);

} // namespace qz::rt
