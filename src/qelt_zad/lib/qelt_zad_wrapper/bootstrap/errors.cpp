// The package's exception, the check every client-API result passes
// through, and the gate that keeps device objects from being built while
// the client library is not initialised.
#include "bootstrap/definitions.hpp"
#include "marshal/layer.hpp"
#include "runtime/python.hpp"

namespace qz::bootstrap {
namespace {

using rt::Frame;

py::object zaderror_init(const Call<"self", "message">& f) {
    py::object exception_init = f.global("Exception"_n).attr("__init__"_n);
    exception_init(f.arg<"self">(), f.arg<"message">());
    return py::none();
}

py::object chk(const Call<"zad_res">& f) {
    py::handle result = f.arg<"zad_res">();
    // A call declared to return nothing yields None; every record is true.
    if (!rt::truthy(result)) {
        return py::none();
    }
    py::object code = rt::getattr(result, "ErrorCode"_n);
    if (!code.not_equal(rt::getattr(f.global("C"_n), "ERROR_SUCCESS"_n))) {
        return py::none();
    }
    py::object ffi = f.global("_ffi"_n);
    py::object text = rt::getattr(result, "ErrorMessage"_n);
    py::object raw = f.state().layer ? f.state().layer->string(ffi, text)
                                     : rt::call_method(ffi, "string"_n, text);
    // Strict UTF-8: a message that does not decode raises UnicodeDecodeError.
    py::object message = rt::call_method(raw, "decode"_n);
    rt::raise(rt::call(f.global("ZADError"_n), message));
}

py::object initialize_failed(const Call<"message">& f) {
    py::handle message = f.arg<"message">();
    f.set_global("_load_error"_n, message);
    py::object line = py::str("qelt_zad_wrapper: ") + py::reinterpret_borrow<py::object>(message);
    f.global("print"_n)(line);
    return py::bool_(false);
}

py::object require_library(const Call<>& f) {
    if (!f.global("OpenDevices"_n).is_none()) {
        return py::none();
    }
    rt::raise(f.global("RuntimeError"_n), f.global("_load_error"_n));
}

} // namespace

bool is_module_chk(const rt::Frame& f, py::handle value) {
    return rt::is_own_function<chk>(f, value);
}

void define_error_type(py::handle module) {
    py::object init = rt::make_function<zaderror_init>(module, "__init__", "ZADError.__init__",
                                                       py::make_tuple(py::none()));
    auto exception = py::reinterpret_borrow<py::object>(PyExc_Exception);
    rt::bind(module, "ZADError",
             rt::make_class(module, "ZADError", "ZADError", py::make_tuple(exception),
                            {{"__init__", init}}));
    rt::def<chk>(module, "_chk");
}

void define_library_gate(py::handle module) {
    rt::def<initialize_failed>(module, "_initialize_failed");
    rt::def<require_library>(module, "_require_library");
}

} // namespace qz::bootstrap
