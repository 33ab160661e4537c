// Definitions the module body makes for finding and reading API headers.
#pragma once

#include "runtime/pybind_core.hpp"

namespace py = pybind11;

namespace qz::headers {

// _has_headers, _read_header, _header_dirs, _morlink_dir
void define_header_location(py::handle module);
// _platform_macros, _eval_cond, _select_platform_branches
void define_preprocessor(py::handle module);
// _cdefines, _ccode, _enum_names, _parse_headers
void define_declaration_building(py::handle module);

} // namespace qz::headers
