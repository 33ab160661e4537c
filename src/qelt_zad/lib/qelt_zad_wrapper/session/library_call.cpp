// Library calls that take the session's memory: everything else is made
// ready first, and the handle and the device name are read last, under the
// session lock, right before the call.
#include "session/session.hpp"
#include "session/session_guard.hpp"

namespace qz::session {

CallArguments::CallArguments(py::object function, Py_ssize_t count)
    : call_(std::move(function), count) {}

void CallArguments::place(Py_ssize_t position, py::handle value) {
    call_.set(position, py::reinterpret_borrow<py::object>(value));
}

void CallArguments::place(Py_ssize_t position, const SessionHandle& handle) {
    self_ = handle.self;
    handle_at_ = position;
}

void CallArguments::place(Py_ssize_t position, const DeviceName& name) {
    self_ = name.self;
    name_at_ = position;
    device_ = name.index;
}

py::object CallArguments::call() {
    if (!self_) {
        return call_.call();
    }
    // Close waits while the library has the connection and the name buffer.
    // From here to the call nothing runs but reads of the session's
    // attributes and cells: the tuple's places were kept for what they
    // read.
    SessionGuard guard(self_, name_at_ >= 0 ? SessionGuard::Reads::device_name
                                            : SessionGuard::Reads::handle);
    py::object buffer;
    if (name_at_ >= 0) {
        // The name first, as the walk looked at it. The buffer is held, so
        // that whatever empties the lists meanwhile, the address the library
        // has stays good.
        call_.set(name_at_, guard.device_name(device_, buffer));
    }
    if (handle_at_ >= 0) {
        call_.set(handle_at_, guard.handle());
    }
    return call_.call(guard.locked());
}

bool library_still_bound(const rt::Frame& f, PyObject* lease) {
    return !f.global("OpenDevices"_n).is_none() && f.state().library_initialised &&
           rt::return_path(f.state(), lease) == rt::ReturnPath::bound;
}

py::object call_argument(const rt::Frame& f, const rt::Name& function, Py_ssize_t position,
                         py::handle value) {
    if (PyLong_CheckExact(value.ptr()) || PyBool_Check(value.ptr()) || value.is_none()) {
        return py::reinterpret_borrow<py::object>(value);
    }
    py::object ffi = f.global("_ffi"_n);
    py::object prototype =
        rt::call_method(ffi, "typeof"_n, rt::getattr(f.global("_ffi_dll"_n), function));
    py::object parameter = item(rt::getattr(prototype, "args"_n), position);
    // An array of one, made from a tuple: its item is converted as a call's
    // argument is (a pointer cell would take None as no value).
    py::object cell_type = rt::call_method(ffi, "getctype"_n, parameter, py::str("[1]"));
    py::object cell = rt::call_method(ffi, "new"_n, cell_type, py::make_tuple(value));
    return item(cell, 0);
}

} // namespace qz::session
