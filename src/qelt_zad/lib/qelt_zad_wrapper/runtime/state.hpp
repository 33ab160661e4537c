// Per-module native state: what the module needs but does not publish as
// attributes.
#pragma once

#include <Python.h>

#include <cstdint>

namespace qz::marshal {
class Layer;
}

namespace qz::rt {

class GlobalCache;
class ClassGuard;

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
    // Whether ZAD_Initialize ran and ZAD_Uninitialize has not since: the
    // client library takes no call in between. `OpenDevices` does not tell,
    // since Uninitialize leaves the library initialised while sessions are
    // registered.
    bool library_initialised;
    // The client library's lifetime as the module binds it: a new one
    // begins with a real ZAD_Uninitialize, and with an Initialize that binds
    // another loaded instance of the library. A connection and the lists
    // read through it are good only in the lifetime they were opened in.
    uint64_t library_generation;
    // The address of ZAD_Initialize in the library bound last, by which an
    // Initialize tells whether it found the same loaded instance again.
    uintptr_t library_identity;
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
};

// The definition of the main module, by which its classes find its state.
extern PyModuleDef main_module_def;

inline ModuleState& state_of(PyObject* module) {
    return *static_cast<ModuleState*>(PyModule_GetState(module));
}

} // namespace qz::rt
