// The record wrappers: field accessors, the record wrapper with its
// attribute routing, and the configuration wrapper.
#pragma once

#include "runtime/pybind_core.hpp"

namespace py = pybind11;

namespace qz::marshal {

// class _ffi_struct_member
void define_field_accessor(py::handle module);
// class _ffi_struct_wrap
void define_record_wrapper(py::handle module);
// class _config_wrap
void define_config_wrapper(py::handle module);

} // namespace qz::marshal
