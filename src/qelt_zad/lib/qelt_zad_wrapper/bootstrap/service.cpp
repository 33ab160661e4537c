// Whether the device service runs: on Windows by asking the service
// manager, elsewhere (or when that fails) by a TCP probe of the local port.
#include "bootstrap/definitions.hpp"
#include "runtime/python.hpp"

namespace qz::bootstrap {
namespace {

using rt::Frame;

py::object server_listening(const Call<"host", "port", "timeout">& f) {
    try {
        py::object sock =
            f.global("socket"_n)
                .attr("create_connection"_n)(py::make_tuple(f.arg<"host">(), f.arg<"port">()),
                                             f.arg<"timeout">());
        sock.attr("close"_n)();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) {
            throw;
        }
        return py::bool_(false);
    }
    return py::bool_(true);
}

// Running state of a Windows service in its status record.
constexpr long service_running = 4;

py::object zad_running(const Call<>& f) {
    if (f.global("_SYSTEM"_n).equal(py::str("Windows"))) {
        try {
            // Imported here, so the module works without the extension.
            py::object service_util = rt::import_name(f.globals(), "win32serviceutil");
            py::object status = service_util.attr("QueryServiceStatus"_n)("ZAD");
            PyObject* running = PyObject_RichCompare(py::object(status[py::int_(1)]).ptr(),
                                                     py::int_(service_running).ptr(), Py_EQ);
            if (!running) {
                throw py::error_already_set();
            }
            return py::reinterpret_steal<py::object>(running);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) {
                throw;
            }
        }
    }
    return f.global("_server_listening"_n)();
}

} // namespace

void define_service_presence(py::handle module) {
    py::dict g = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()));
    rt::def<server_listening>(module, "_server_listening",
                              py::make_tuple(g["_LOCALHOST"], g["_ZAD_SERVER_PORT"], 0.25));
    rt::def<zad_running>(module, "_zad_running");
}

} // namespace qz::bootstrap
