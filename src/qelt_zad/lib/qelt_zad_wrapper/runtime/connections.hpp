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

// Starts the module's chain of watched sessions, empty.
void start_watching(ModuleState& state);
// Lets go of every session in the chain, which stays empty: for a module
// being cleared, whose sessions may outlive it.
void stop_watching(ModuleState& state);

// Takes `link` out of its chain, if it is in one: a session being
// deallocated.
void unlink_watch(WatchLink* link);

// Watches `session` from before its connect on: whether it holds a
// connection is read from its holdings when asked. The chain holds no
// reference: a session counts until it is deallocated, also while the
// collector finalises it (when its weak references are already cleared).
void watch_connection(ModuleState& state, py::handle session);

// Whether a live session records a connection made and not released
// through the bound copy of the library in its current lifetime. Runs no
// Python code and allocates nothing, so no collection starts meanwhile.
bool connection_held(const ModuleState& state);

} // namespace qz::rt
