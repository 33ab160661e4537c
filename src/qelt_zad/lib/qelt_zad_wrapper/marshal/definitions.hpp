// Definitions the module body makes for record marshalling, each at its
// own place in the body.
#pragma once

#include "runtime/pybind_core.hpp"

namespace py = pybind11;

namespace qz::marshal {

// name_maps
void bind_name_maps(py::handle module);
// _struct_from_dict
void define_record_building(py::handle module);
// _short, _struct_ctype
void define_short_and_struct_ctype(py::handle module);
// _field_ctype, _is_integer_ctype, _coerced_scalar, _coerced_sequence
void define_coercion(py::handle module);
// class _array_view
void define_array_view(py::handle module);

} // namespace qz::marshal
