// A flag shared by every object that views one block of foreign memory.
// The block's owner releases the lease when it hands the block back; from
// then on the views refuse to read or write it, since the memory may
// already belong to someone else.
//
// A lease also tells which lifetime of the client library the memory (and
// the connection it came with) belongs to, and keeps that library loaded:
// what one lifetime handed out means nothing to the next.
#pragma once

#include <cstdint>

#include "runtime/state.hpp"

#include "runtime/pybind_core.hpp"

namespace py = pybind11;

namespace qz::rt {

// The lease type of a module, made once when its body starts (new
// reference).
PyObject* create_lease_type(PyObject* module);

// A new lease, not released, over memory of `library` (the loaded client
// library, kept alive with the lease) in its lifetime `generation`.
py::object new_lease(const ModuleState& state, uint64_t generation, py::handle library);
// A new lease for what a holder of `lease` gets next from the same library
// lifetime; without one (null), for what it gets from `library` now.
py::object renewed_lease(const ModuleState& state, PyObject* lease, py::handle library);
// The library lifetime of `lease`, which must not be null.
uint64_t lease_generation(PyObject* lease);
// Marks `lease` released; None is left alone.
void release_lease(py::handle lease);
// Marks `lease` not released again, for memory whose hand-back failed;
// None is left alone.
void restore_lease(py::handle lease);
// Whether `lease` (a lease, or null) has been released.
bool lease_released(PyObject* lease);

// The ValueError a view raises for memory its lease no longer covers.
[[noreturn]] void raise_released();

} // namespace qz::rt
