// A flag shared by every object that views one block of foreign memory.
// The block's owner releases the lease when it hands the block back; from
// then on the views refuse to read or write it, since the memory may
// already belong to someone else.
#pragma once

#include "runtime/state.hpp"

#include "runtime/pybind_core.hpp"

namespace py = pybind11;

namespace qz::rt {

// The lease type of a module, made once when its body starts (new
// reference).
PyObject* create_lease_type(PyObject* module);

// A new lease, not released.
py::object new_lease(const ModuleState& state);
// Marks `lease` released; None is left alone.
void release_lease(py::handle lease);
// Whether `lease` (a lease, or null) has been released.
bool lease_released(PyObject* lease);

// The ValueError a view raises for memory its lease no longer covers.
[[noreturn]] void raise_released();

} // namespace qz::rt
