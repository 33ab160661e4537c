// Ending a session, and its text form.
#include "runtime/lease.hpp"
#include "runtime/routed_class.hpp"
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
    py::object configuration = attr_or_none(self, "_configuration"_n);
    py::object handle = attr_or_none(self, "_connectionHandle"_n);
    if (configuration.is_none() || handle.is_none()) {
        return py::none();
    }
    // The connection and its configuration list go back to the copy of the
    // library that handed them out; after its ZAD_Uninitialize it takes no
    // call, and they went with it.
    if (HandBack back{f, rt::routed_lease(self.ptr())}) {
        // The cells stay held across the calls, which write through them.
        back.checked_call("ZAD_Disconnect"_n, back.cell(handle, "ZAD_HANDLE *"));
        back.checked_call("ZAD_FreeConfigurationList"_n,
                          back.cell(configuration, "ZAD_CONFIGURATION_BASE **"),
                          rt::getattr(self, "ConfigCount"_n));
    }
    // Nothing read from the list may reach it from now on.
    rt::release_lease(py::handle(rt::routed_lease(self.ptr())));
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
