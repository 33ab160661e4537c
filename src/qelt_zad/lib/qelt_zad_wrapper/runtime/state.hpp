// Per-module native state: what the module needs but does not publish as
// attributes.
#pragma once

#include <Python.h>

#include <cstdint>

namespace qz::rt {

class GlobalCache;
class ClassGuard;

struct ModuleState {
    // Native function type of this module (owned reference).
    PyObject* function_type;
    // Fixed from __debug__ when the module body starts; under -O the
    // module's consistency checks are skipped for its whole life.
    bool assertions_enabled;
    // Owned; None after the module is cleared, when globals are looked up
    // in the dicts directly.
    GlobalCache* globals;

    // The record marshalling's classes: the field accessor and the cffi
    // layer's FFI class, guarded for the methods the record wrapper runs
    // directly, and the record wrapper (owned).
    ClassGuard* accessor_guard;
    ClassGuard* ffi_guard;
    PyObject* wrapper_type;
    // cffi's base of its data objects (owned), whose `__class__` is always
    // their type.
    PyObject* cdata_base;
    // The `_ffi` last found to have cffi's own `typeof`, its dict and that
    // dict's stamp then (owned).
    PyObject* checked_ffi;
    PyObject* checked_ffi_dict;
    uint64_t checked_ffi_stamp;
};

// The definition of the main module, by which its classes find its state.
extern PyModuleDef main_module_def;

inline ModuleState& state_of(PyObject* module) {
    return *static_cast<ModuleState*>(PyModule_GetState(module));
}

} // namespace qz::rt
