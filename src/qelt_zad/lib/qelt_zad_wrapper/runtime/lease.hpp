// A flag shared by every object that views one block of foreign memory.
// The block's owner releases the lease when it hands the block back; from
// then on the views refuse to read or write it, since the memory may
// already belong to someone else.
//
// A lease also tells which loaded copy of the client library the memory
// (and the connection it came with) belongs to, and in which of that copy's
// lifetimes, and keeps that copy loaded with the layer that bound it: what
// one copy handed out means nothing to another, nor to the copy's next
// lifetime.
#pragma once

#include <cstdint>

#include "runtime/state.hpp"

#include "runtime/pybind_core.hpp"

namespace py = pybind11;

namespace qz::rt {

// The lease type of a module, made once when its body starts (new
// reference).
PyObject* create_lease_type(PyObject* module);
// The table of `keep_lease_for` of a module (new reference).
PyObject* create_kept_leases();

// A new lease, not released, over memory that the bound copy of the library
// hands out now through `library` (its library object) and `layer` (the
// layer that opened it); both are kept alive with the lease.
py::object new_lease(const ModuleState& state, py::handle library, py::handle layer);
// A new lease for what a holder of `lease` gets next from the same copy and
// lifetime; without one (null), what it gets from the bound copy now.
py::object renewed_lease(const ModuleState& state, PyObject* lease, py::handle library,
                         py::handle layer);
// Marks `lease` released; None is left alone.
void release_lease(py::handle lease);
// Marks `lease` not released again, for memory whose hand-back failed;
// None is left alone.
void restore_lease(py::handle lease);
// Whether `lease` (a lease, or null) has been released, or its copy of the
// library really ended since, taking the memory with it.
bool lease_released(PyObject* lease);

// Whether what a lease covers goes back to the library.
enum class ReturnPath {
    // Not at all: its copy really ended since, and took it along.
    none,
    // To its copy, which is the bound one.
    bound,
    // To its copy, which is no longer bound.
    own,
};
// How for `lease`; without one (null), through the bound library while it
// is initialised.
ReturnPath return_path(const ModuleState& state, PyObject* lease);
// The library object and layer that `lease` keeps.
py::object lease_library(PyObject* lease);
py::object lease_layer(PyObject* lease);

// Keeps `lease` for `holder` and the `cell` it holds, until forgotten.
void keep_lease_for(const ModuleState& state, py::handle holder, py::handle cell,
                    py::handle lease);
// A keep_lease_for made ready ahead, for a lease whose memory a library call
// is about to hand out: what keeping it allocates is made now, before the
// call, so that `keep()` after it cannot fail (a MemoryError there would
// leave the memory with no one to hand it back). Until then the holder
// keeps what it had, or nothing that a finaliser would hand back.
class LeaseKeep {
  public:
    LeaseKeep(const ModuleState& state, py::handle holder, py::handle cell, py::handle lease);
    ~LeaseKeep();
    LeaseKeep(const LeaseKeep&) = delete;
    LeaseKeep& operator=(const LeaseKeep&) = delete;

    void keep();

  private:
    PyObject* kept_leases_;
    py::object key_;
    py::object entry_;
    // Whether the holder had no entry, so that one was made to be replaced.
    bool placeholder_ = false;
};

// The lease kept for `holder` with this `cell`, or None: an object that
// shares the cell (a copy) has none.
py::object lease_kept_for(const ModuleState& state, py::handle holder, py::handle cell);
// Drops the lease kept for `holder`, if any.
void forget_lease_for(const ModuleState& state, py::handle holder);

// The ValueError a view raises for memory its lease no longer covers.
[[noreturn]] void raise_released();
// The same error, set as the pending one.
void set_released_error();

} // namespace qz::rt
