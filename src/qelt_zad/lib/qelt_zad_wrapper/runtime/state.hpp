// Per-module native state: what the module needs but does not publish as
// attributes.
#pragma once

#include <Python.h>

namespace qz::rt {

struct ModuleState {
    // Native function type of this module (owned reference).
    PyObject* function_type;
    // Fixed from __debug__ when the module body starts; under -O the
    // module's consistency checks are skipped for its whole life.
    bool assertions_enabled;
};

inline ModuleState& state_of(PyObject* module) {
    return *static_cast<ModuleState*>(PyModule_GetState(module));
}

} // namespace qz::rt
