// Ending a session, and its text form.
#include "runtime/lease.hpp"
#include "runtime/routed_class.hpp"
#include "runtime/session_lock.hpp"
#include "session/session.hpp"

namespace qz::session {

py::object zad::close(const Call<"self">& f) {
    py::handle self = f.arg<"self">();
    // Whoever holds the entry now, and whatever stands in the way, the
    // entry under this name goes.
    try {
        py::object name = rt::getattr(self, "Name"_n);
        if (PyObject_DelItem(f.global("OpenDevices"_n).ptr(), name.ptr()) < 0) {
            throw py::error_already_set();
        }
    } catch (py::error_already_set&) {
    }
    // One Close at a time, and none while another thread's call uses the
    // list or the connection: a Close that waited finds the cells gone.
    rt::SessionLocked locked(self);
    py::object configuration = attr_or_none(self, "_configuration"_n);
    py::object handle = attr_or_none(self, "_connectionHandle"_n);
    if (configuration.is_none() || handle.is_none()) {
        return py::none();
    }
    rt::Kept<> lease = py::reinterpret_borrow<py::object>(rt::routed_lease(self.ptr()));
    // The connection and its configuration list go back to the copy of the
    // library that handed them out; after its ZAD_Uninitialize it takes no
    // call, and they went with it.
    if (HandBack back{f, lease.ptr()}) {
        // The cells stay held across the calls, which write through them.
        back.checked_call("ZAD_Disconnect"_n, back.cell(handle, "ZAD_HANDLE *"));
        rt::Kept<> list_cell = back.cell(configuration, "ZAD_CONFIGURATION_BASE **");
        rt::Kept<> count = rt::getattr(self, "ConfigCount"_n);
        // Nothing read from the list reaches it once the library may reuse
        // its memory, which is as soon as the call releases the GIL; should
        // the library refuse it, the list is still the session's.
        bool released_before = rt::lease_released(lease.ptr());
        rt::release_lease(lease);
        try {
            back.checked_call("ZAD_FreeConfigurationList"_n, list_cell, count);
        } catch (...) {
            rt::rethrow_if_unwinding();
            if (!released_before) {
                rt::restore_lease(lease);
            }
            throw;
        }
    }
    rt::release_lease(lease);
    set_attr(self, "_configuration"_n, py::none());
    set_attr(self, "_connectionHandle"_n, py::none());
    set_attr(self, "Name"_n, py::none());
    set_attr(self, "Serials"_n, py::list());
    set_attr(self, "_serials"_n, py::list());
    set_attr(self, "_p_serials"_n, py::list());
    return py::none();
}

py::object zad::finalise(const Call<"self">& f) {
    try {
        rt::call_method(f.arg<"self">(), "Close"_n);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
    }
    return py::none();
}

py::object zad::text_form(const Call<"self">& f) {
    py::handle self = f.arg<"self">();
    py::object names = rt::call_method(
        rt::call_method(py::bytes(","), "join"_n, rt::getattr(self, "Serials"_n)), "decode"_n);
    py::list texts;
    // A session whose constructor failed before reading the configuration
    // (it may stay registered) has none to show.
    py::object configs = attr_or_none(self, "Configs"_n);
    for (py::handle config : configs.is_none() ? py::list() : configs) {
        texts.append(py::str(config));
    }
    py::str separator("\n\n");
    return names + separator + rt::call_method(separator, "join"_n, texts);
}

} // namespace qz::session
