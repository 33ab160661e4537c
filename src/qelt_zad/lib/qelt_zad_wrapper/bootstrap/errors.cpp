// The package's exception, the check every client-API result passes
// through, and the gate that keeps device objects from being built while
// the client library is not initialised.
#include "bootstrap/definitions.hpp"
#include "runtime/python.hpp"

namespace qz::bootstrap {
namespace {

using rt::Frame;

py::object zaderror_init(const Frame& f) {
    py::object exception_init = f.global("Exception").attr("__init__");
    exception_init(f.arg(0), f.arg(1));
    return py::none();
}

py::object chk(const Frame& f) {
    py::handle result = f.arg(0);
    // A call declared to return nothing yields None; every record is true.
    if (!rt::truthy(result)) {
        return py::none();
    }
    py::object code = result.attr("ErrorCode");
    if (!code.not_equal(f.global("C").attr("ERROR_SUCCESS"))) {
        return py::none();
    }
    py::object raw = f.global("_ffi").attr("string")(result.attr("ErrorMessage"));
    // Strict UTF-8: a message that does not decode raises UnicodeDecodeError.
    py::object message = raw.attr("decode")();
    rt::raise(f.global("ZADError")(message));
}

py::object initialize_failed(const Frame& f) {
    py::handle message = f.arg(0);
    f.set_global("_load_error", message);
    py::object line = py::str("qelt_zad_wrapper: ") + py::reinterpret_borrow<py::object>(message);
    f.global("print")(line);
    return py::bool_(false);
}

py::object require_library(const Frame& f) {
    if (!f.global("OpenDevices").is_none()) {
        return py::none();
    }
    rt::raise(f.global("RuntimeError"), f.global("_load_error"));
}

} // namespace

void define_error_type(py::handle module) {
    py::object init = rt::make_function(
        module, {"__init__", "ZADError.__init__", {"self", "message"}, zaderror_init},
        py::make_tuple(py::none()));
    auto exception = py::reinterpret_borrow<py::object>(PyExc_Exception);
    rt::bind(module, "ZADError",
             rt::make_class(module, "ZADError", "ZADError", py::make_tuple(exception),
                            {{"__init__", init}}));
    rt::def(module, {"_chk", "_chk", {"zad_res"}, chk});
}

void define_library_gate(py::handle module) {
    rt::def(module, {"_initialize_failed", "_initialize_failed", {"message"}, initialize_failed});
    rt::def(module, {"_require_library", "_require_library", {}, require_library});
}

} // namespace qz::bootstrap
