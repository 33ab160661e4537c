// The devices' configurations: read into live wrappers (the session itself
// wraps the first device's), masked with the channels each device has, and
// sent back.
#include "runtime/lease.hpp"
#include "runtime/routed_class.hpp"
#include "runtime/session_lock.hpp"
#include "session/session.hpp"

namespace qz::session {
namespace {

// A list of `count` ones.
py::list all_available(py::handle count) {
    Py_ssize_t n = PyNumber_AsSsize_t(count.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    py::list ones;
    for (Py_ssize_t i = 0; i < n; ++i) {
        ones.append(py::int_(1));
    }
    return ones;
}

// The availability a Merix or Cassel device reports into a BOOL array of
// `count` elements.
py::object reported_available(const rt::Frame& f, py::handle self, const Device& device,
                              const rt::Name& function, py::handle count) {
    auto [array, address] = fixed_array(f, py::str("BOOL a[") + py::str(count) + py::str("]"));
    library_call(f, function, SessionHandle{self}, DeviceName{self, device.index}, address);
    return array;
}

} // namespace

py::object zad::get_configuration(const Call<"self">& f) {
    py::handle self = f.arg<"self">();
    // Held until the new list's wrappers are made and share the session's
    // lease: Close neither frees the cell's list while the library replaces
    // it nor while the wrappers read it.
    rt::SessionLocked locked(self);
    py::object configuration = rt::getattr(self, "_configuration"_n);
    py::object count_cell = rt::getattr(self, "_configurationcount"_n);
    // The new list is recorded, with its count, before anything can raise:
    // Close frees it with that count whatever happens to the attributes.
    recorded_call(
        f, "ZAD_GetConfiguration"_n,
        [&] {
            rt::SessionHoldings* holdings = rt::routed_holdings(self.ptr());
            if (!holdings) {
                return;
            }
            size_t made = PyLong_AsSize_t(item(count_cell, 0).ptr());
            if (made == static_cast<size_t>(-1) && PyErr_Occurred()) {
                throw py::error_already_set();
            }
            holdings->list_made = true;
            holdings->list_freed = false;
            holdings->list_count = made;
        },
        connection_handle(self), configuration, count_cell);
    py::object count = item(rt::getattr(self, "_configurationcount"_n), 0);
    if (f.state().assertions_enabled &&
        !rt::truthy(rt::owned(PyObject_RichCompare(count.ptr(), py::int_(0).ptr(), Py_NE)))) {
        PyErr_SetString(PyExc_AssertionError, "configuration count is 0");
        throw py::error_already_set();
    }
    // Everything read from the new list shares one lease, which Close
    // releases when it hands the list back. The list belongs to the copy and
    // lifetime of the library the session's connection does.
    py::object library = f.global("_ffi_dll"_n);
    py::object layer = f.global("_ffi"_n);
    py::object lease = rt::renewed_lease(f.state(), rt::routed_lease(self.ptr()), library, layer);
    rt::set_routed_lease(self.ptr(), lease.ptr());

    set_attr(self, "Configs"_n, py::list());
    Py_ssize_t records = PyNumber_AsSsize_t(count.ptr(), PyExc_OverflowError);
    if (records == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    for (Py_ssize_t i = 0; i < records; ++i) {
        py::object record = item(item(rt::getattr(self, "_configuration"_n), 0), i);
        py::object wrapper = rt::call(f.global("_config_wrap"_n), record);
        rt::set_routed_lease(wrapper.ptr(), lease.ptr());
        rt::call_method(rt::getattr(self, "Configs"_n), "append"_n, wrapper);
    }
    set_attr(self, "ConfigCount"_n, count);
    if (records >= 1) {
        py::object wrapper_init = rt::getattr(f.global("_config_wrap"_n), "__init__"_n);
        rt::call(wrapper_init, self, item(item(rt::getattr(self, "_configuration"_n), 0), 0));
    }
    return py::none();
}

py::object zad::set_configuration(const Call<"self">& f) {
    py::handle self = f.arg<"self">();
    py::object available = rt::call_method(self, "GetAvailableChannels"_n);
    Py_ssize_t i = 0;
    for (py::handle config : rt::getattr(self, "Configs"_n)) {
        py::object entry = item(available, i);
        Py_ssize_t j = 0;
        for (py::handle channel : rt::getattr(config, "Channels"_n)) {
            py::object acquire = rt::getattr(channel, "Acquire"_n);
            if (rt::truthy(acquire)) {
                acquire = item(entry, j);
            }
            set_attr(channel, "Acquire"_n, acquire);
            ++j;
        }
        ++i;
    }
    // Not while Close hands the list back: one that came first leaves the
    // cells None.
    rt::SessionLocked locked(self);
    library_call(f, "ZAD_SetConfiguration"_n, connection_handle(self),
                 item(rt::getattr(self, "_configuration"_n), 0),
                 rt::getattr(self, "ConfigCount"_n));
    return py::none();
}

py::object zad::get_available_channels(const Call<"self", "combine">& f) {
    py::handle self = f.arg<"self">();
    py::list result;
    for_each_device(f, self, [&](const Device& device) {
        py::object availability;
        if (device.is(f, "DEVICE_TYPE_CASSEL"_n)) {
            availability =
                reported_available(f, self, device, "ZAD_CASSEL_GetAvailableChannels"_n,
                                   rt::getattr(f.global("C"_n), "CASSEL_CHANNELS_MAX"_n));
        } else if (device.is(f, "DEVICE_TYPE_MERIX"_n)) {
            availability = reported_available(f, self, device, "ZAD_MERIX_GetAvailableChannels"_n,
                                              rt::getattr(f.global("C"_n), "MERIX_CHANNELS_MAX"_n));
        } else if (device.is(f, "DEVICE_TYPE_TORVA"_n)) {
            // The Torva reports no availability: all its channels count.
            availability = all_available(rt::getattr(f.global("C"_n), "TORVA_CHANNELS_MAX"_n));
        } else {
            // A device of no known model has no channels to report; its
            // entry keeps the list in step with the session's devices.
            result.append(py::list());
            return;
        }
        if (!rt::truthy(f.arg<"combine">())) {
            result.append(availability);
            return;
        }
        py::list combined;
        py::object channels =
            rt::getattr(item(rt::getattr(self, "Configs"_n), device.index), "Channels"_n);
        py::object flags = rt::owned(PyObject_GetIter(availability.ptr()));
        py::object configs = rt::owned(PyObject_GetIter(channels.ptr()));
        while (true) {
            PyObject* x = PyIter_Next(flags.ptr());
            if (!x) {
                break;
            }
            auto flag = py::reinterpret_steal<py::object>(x);
            PyObject* c = PyIter_Next(configs.ptr());
            if (!c) {
                break;
            }
            auto channel = py::reinterpret_steal<py::object>(c);
            combined.append(rt::truthy(flag) ? rt::getattr(channel, "Acquire"_n) : flag);
        }
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        result.append(combined);
    });
    return result;
}

} // namespace qz::session
