// Per-module native state: what the module needs but does not publish as
// attributes.
#pragma once

#include <Python.h>

#include <cstdint>
#include <atomic>
#include <unordered_map>

namespace qz::marshal {
class Layer;
class StoreLayouts;
}

namespace qz::rt {

class GlobalCache;
class ClassGuard;

// A place in a module's chain of the sessions that connected (see
// connections.hpp): in each such session, and the chain's anchor in the
// module state. Unlinked: both null.
struct WatchLink {
    WatchLink* prev;
    WatchLink* next;
};

struct ModuleState {
    // Native function type of this module (owned reference).
    PyObject* function_type;
    // Type of the leases over foreign memory (owned reference).
    PyObject* lease_type;
    // The clock the module body bound as `timer`, when it is the
    // interpreter's perf_counter, which native code can read itself (owned
    // reference, or null).
    PyObject* clock;
    // Fixed from __debug__ when the module body starts; under -O the
    // module's consistency checks are skipped for its whole life.
    bool assertions_enabled;
    // Whether ZAD_Initialize ran on the bound copy of the library and
    // ZAD_Uninitialize has not since: the client library takes no call in
    // between. `OpenDevices` does not tell, since Uninitialize leaves the
    // library initialised while sessions are registered.
    bool library_initialised;
    // The loaded copy of the library that `_ffi_dll` holds, by the address
    // of its ZAD_Initialize; 0 while none is bound.
    uintptr_t library_identity;
    // Copies whose address could not be told so far, each taken for a copy
    // of its own.
    uintptr_t unknown_copies;
    // Per loaded copy, by identity: how often it really received
    // ZAD_Uninitialize. What a copy handed out (a connection, the lists read
    // through it) is good while that count is what it was then; copies
    // switched away keep theirs. Owned.
    std::unordered_map<uintptr_t, uint64_t>* library_endings;
    // Leases kept for objects that cannot hold one themselves, by a weak
    // reference to the object (owned dict).
    PyObject* kept_leases;
    // The anchor of the chain of sessions that connected, each linked until
    // it is deallocated (see connections.hpp).
    WatchLink watched_sessions;
    // Owned; null after the module is cleared, when globals are looked up
    // in the dicts directly.
    GlobalCache* globals;

    // The field accessor class, guarded for the methods the record wrapper
    // runs directly.
    ClassGuard* accessor_guard;
    // The record wrapper class, guarded for its __init__ and the names it
    // defines, for the wrappers the accessors build.
    ClassGuard* wrapper_guard;
    // The cffi layer as the module body found it.
    marshal::Layer* layer;
    // Type of the iterators that ask a lease before each item (owned
    // reference). Last: the fields above are read on every attribute access.
    PyObject* leased_iterator_type;
    // The layouts by which stores into a copy write back.
    marshal::StoreLayouts* store_layouts;
    // Library calls under way that no session's connection accounts for
    // (an open's connect, Close's release calls, a device list's calls):
    // while one is, Uninitialize does not end the library under it.
    // Changed with the GIL held, or by a thread being ended at exit.
    std::atomic<unsigned int> calls_in_flight;
    // A ZAD_Uninitialize that Uninitialize owes the bound copy: it found no
    // session registered but held the ending back (for a connection or a
    // call under way) or failed after it let go of the registry. The copy
    // it is owed to (0: none) and how often that copy had ended then; a
    // later Uninitialize makes it once nothing holds the copy, and any
    // ending of the copy meanwhile settles it.
    uintptr_t owed_ending_copy;
    uint64_t owed_ending_after;
};

// The definition of the main module, by which its classes find its state.
extern PyModuleDef main_module_def;

inline ModuleState& state_of(PyObject* module) {
    return *static_cast<ModuleState*>(PyModule_GetState(module));
}

} // namespace qz::rt
