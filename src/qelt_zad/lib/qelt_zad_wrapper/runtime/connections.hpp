// The sessions that may hold a connection, registered or not: a session the
// registry forgot (an earlier Uninitialize emptied it, a newer session of
// the same names took its entry, the program deleted it) still holds its
// device, and the copy of the library that connected it must not end
// under it.
#pragma once

#include "runtime/state.hpp"

#include "runtime/pybind_core.hpp"

namespace py = pybind11;

namespace qz::rt {

// The table of `watch_connection` of a module (new reference).
PyObject* create_watched_sessions();

// Watches `session` from before its connect on: whether it holds a
// connection is read from its holdings when asked. Only a weak reference is
// kept, so a session counts until it is deallocated or collected.
void watch_connection(ModuleState& state, py::handle session);

// Whether a live session records a connection made and not released
// through the bound copy of the library in its current lifetime. Runs no
// Python code and allocates nothing, so no collection starts meanwhile.
bool connection_held(const ModuleState& state);

} // namespace qz::rt
