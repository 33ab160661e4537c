// Definitions the module body makes for start-up, errors and the client
// library's location, each at its own place in the body.
#pragma once

#include "runtime/pybind_core.hpp"

namespace py = pybind11;

namespace qz::rt {
class Frame;
}

namespace qz::bootstrap {

// Whether `value` is this module's own `_chk`, whose only effect on a
// successful result is none.
bool is_module_chk(const rt::Frame& f, py::handle value);

// _server_listening, _zad_running
void define_service_presence(py::handle module);
// _zadd_executables, _installed_library_dirs, _library_dirs,
// _versioned_names, _library_candidates
void define_library_search(py::handle module);
// class ZADError, _chk
void define_error_type(py::handle module);
// _initialize_failed, _require_library
void define_library_gate(py::handle module);
// _not_loaded
void define_not_loaded(py::handle module);
// _frozen_api
void define_frozen_api(py::handle module);
// Initialize, Uninitialize
void define_initialize(py::handle module);
// Initialize() at import, unless run as __main__ or QELT_ZAD_SKIP_AUTOINIT
// holds a value; a false result is followed by a notice.
void run_import_time_initialisation(py::handle module);

} // namespace qz::bootstrap
