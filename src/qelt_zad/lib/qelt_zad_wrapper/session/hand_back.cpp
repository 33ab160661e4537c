// Which copy of the client library, and which layer, what a lease covers
// goes back through.
#include "session/session.hpp"

namespace qz::session {

HandBack::HandBack(const rt::Frame& f, PyObject* lease)
    : f_(f), way_(rt::return_path(f.state(), lease)) {
    if (lease && way_ != rt::ReturnPath::none) {
        lease_library_ = rt::lease_library(lease);
        lease_layer_ = rt::lease_layer(lease);
    }
}

// The library object and layer the lease keeps are those that made what it
// covers, and looked up its release functions then; a later Initialize of
// the same copy binds new ones, which have looked up nothing yet.
py::object HandBack::library() const {
    return lease_library_ ? lease_library_ : f_.global("_ffi_dll"_n);
}

py::object HandBack::layer() const {
    return lease_layer_ ? lease_layer_ : f_.global("_ffi"_n);
}

// A cell made by another layer has the same C type there, which cffi refuses
// to mix; the copy of the library is the same one, so its address goes on in
// this layer's type. Anything else goes on as it is, to be accepted or
// refused by the layer.
py::object HandBack::cell(const py::object& cell, const rt::Name& function) const {
    if (lease_layer_) {
        return cell;
    }
    py::object ffi = layer();
    try {
        py::object prototype = rt::call_method(ffi, "typeof"_n, this->function(function));
        py::object wanted = item(rt::getattr(prototype, "args"_n), 0);
        py::object actual = rt::call_method(ffi, "typeof"_n, cell);
        if (actual.is(wanted) ||
            !equal(rt::getattr(actual, "cname"_n), rt::getattr(wanted, "cname"_n))) {
            return cell;
        }
        return rt::call_method(ffi, "cast"_n, wanted, cell);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        return cell;
    }
}

} // namespace qz::session
