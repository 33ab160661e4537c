// Definitions the module body makes for device sessions, each at its own
// place in the body.
#pragma once

#include "runtime/pybind_core.hpp"

namespace py = pybind11;

namespace qz::session {

// _encoded, _this_ip, _server_client
void define_endpoints(py::handle module);
// class ConnectedDevices
void define_device_list(py::handle module);
// class ZAD
void define_session(py::handle module);
// __test__: the documentation of the methods that have one
void bind_documentation(py::handle module);

} // namespace qz::session
