// The devices' configurations: read into live wrappers (the session itself
// wraps the first device's), masked with the channels each device has, and
// sent back.
#include "runtime/lease.hpp"
#include "runtime/routed_class.hpp"
#include "runtime/session_lock.hpp"
#include "session/prepared_call.hpp"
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
    // Made first; the handle and the name are read after the Python code.
    auto [array, address] = fixed_array(f, py::str("BOOL a[") + py::str(count) + py::str("]"));
    library_call(f, function, SessionHandle{self}, DeviceName{self, device.index}, address);
    return array;
}

// A new configuration wrapper over `record`, given `lease` before its
// __init__ reads the record: a Close that the collector or another thread
// makes meanwhile leaves the wrapper refusing instead of reading the list.
// A class whose metaclass makes its own instances is called as it is, and
// gets the lease once made.
py::object new_config_wrapper(py::handle cls, py::handle record, const py::object& lease) {
    if (!PyType_Check(cls.ptr()) || Py_TYPE(cls.ptr())->tp_call != PyType_Type.tp_call) {
        py::object wrapper = rt::call(cls, record);
        rt::set_routed_lease(wrapper.ptr(), lease.ptr());
        return wrapper;
    }
    // What calling the class does, with the lease given in between.
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (!type->tp_new) {
        return rt::call(cls, record);
    }
    py::object args = py::make_tuple(record);
    py::object wrapper = rt::owned(type->tp_new(type, args.ptr(), nullptr));
    rt::set_routed_lease(wrapper.ptr(), lease.ptr());
    PyTypeObject* made = Py_TYPE(wrapper.ptr());
    if (PyType_IsSubtype(made, type) && made->tp_init &&
        made->tp_init(wrapper.ptr(), args.ptr(), nullptr) < 0) {
        throw py::error_already_set();
    }
    return wrapper;
}

// Entry `i` of the configuration list `list`, refused once `lease` is
// released (the list handed back).
py::object configuration_entry(const py::object& list, const py::object& lease, Py_ssize_t i) {
    if (rt::lease_released(lease.ptr())) {
        rt::raise_released();
    }
    return item(list, i);
}

// The library object and layer through which the session's configuration
// calls go. While the copy its connection lives in is the bound one, in the
// same lifetime, those its lease keeps: they made the session's cells, whose
// record types a later Initialize of that copy binds anew, and cffi refuses
// to mix the two. A session of another copy, or one without a lease, calls
// through the bound ones.
struct ConfigurationPath {
    py::object library;
    py::object layer;
};

ConfigurationPath configuration_path(const rt::Frame& f, py::handle self) {
    PyObject* lease = rt::routed_lease(self.ptr());
    if (lease && rt::return_path(f.state(), lease) == rt::ReturnPath::bound) {
        py::object library = rt::lease_library(lease);
        py::object layer = rt::lease_layer(lease);
        if (library && layer) {
            return {std::move(library), std::move(layer)};
        }
    }
    return {f.global("_ffi_dll"_n), f.global("_ffi"_n)};
}

} // namespace

py::object zad::get_configuration(const Call<"self">& f) {
    py::handle self = f.arg<"self">();
    // Whatever can run Python code comes before the session's cells are
    // read into the call: the function, the argument tuple, and the lease
    // of the new list, which belongs to the copy and lifetime of the
    // library the session's connection does.
    ConfigurationPath path = configuration_path(f, self);
    PreparedCall get(rt::getattr(path.library, "ZAD_GetConfiguration"_n), 3);
    py::object lease =
        rt::renewed_lease(f.state(), rt::routed_lease(self.ptr()), path.library, path.layer);
    py::object result, list, count;
    // Held while the library replaces the list, so that Close does not free
    // the cell's list meanwhile; the lease, not the lock, guards the reads
    // that follow, so a Close from Python code they run goes on at once.
    // The lease the new one replaces goes only once the lock is let go: its
    // end may end the library object and layer it keeps, which runs Python.
    rt::Kept<> previous;
    {
        SessionGuard guard(self, SessionGuard::Reads::handle);
        py::object configuration = own_attribute(self, "_configuration"_n);
        py::object count_cell = own_attribute(self, "_configurationcount"_n);
        get.set(0, guard.handle());
        get.set(1, configuration);
        get.set(2, count_cell);
        result = get.call(guard.locked(), rt::routed_holdings(self.ptr()), rt::Unsure::list);
        // The new list is recorded, with its count, before anything can
        // raise: Close frees it with that count whatever happens to the
        // attributes. Everything read from it shares the new lease, which
        // Close releases when it hands the list back. The list and its count
        // are taken as this call left them: a list that a later call
        // replaces stays the program's, and is not freed under the reads.
        bool leased = false;
        auto record = [&] {
            if (!reports_success(f, result)) {
                return;
            }
            list = item(configuration, 0);
            count = item(count_cell, 0);
            if (rt::SessionHoldings* holdings = rt::routed_holdings(self.ptr())) {
                size_t made = PyLong_AsSize_t(count.ptr());
                if (made == static_cast<size_t>(-1) && PyErr_Occurred()) {
                    throw py::error_already_set();
                }
                holdings->list_made = true;
                holdings->list_freed = false;
                holdings->list_count = made;
            }
            if (!leased) {
                previous = py::reinterpret_borrow<py::object>(rt::routed_lease(self.ptr()));
                rt::set_routed_lease(self.ptr(), lease.ptr());
                leased = true;
            }
        };
        rt::Kept<> failure;
        try {
            record();
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_MemoryError)) {
                throw;
            }
            failure = current_exception();
        }
        if (failure) {
            // An allocation that failed between the call and its record
            // would leave the library's new list to no one: the record is
            // tried once more, so that Close frees the list, and the call
            // raises the first error.
            try {
                record();
            } catch (py::error_already_set&) {
            }
            guard.locked().sure();
            reraise(failure);
        }
        guard.locked().sure();
    }
    rt::call(f.global("_chk"_n), result);
    if (!list) {
        // A failure that `_chk` let pass: the cells as the call left them.
        list = item(rt::getattr(self, "_configuration"_n), 0);
        count = item(rt::getattr(self, "_configurationcount"_n), 0);
        rt::set_routed_lease(self.ptr(), lease.ptr());
    }
    if (f.state().assertions_enabled &&
        !rt::truthy(rt::owned(PyObject_RichCompare(count.ptr(), py::int_(0).ptr(), Py_NE)))) {
        PyErr_SetString(PyExc_AssertionError, "configuration count is 0");
        throw py::error_already_set();
    }

    set_attr(self, "Configs"_n, py::list());
    Py_ssize_t records = PyNumber_AsSsize_t(count.ptr(), PyExc_OverflowError);
    if (records == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    py::object cls = f.global("_config_wrap"_n);
    for (Py_ssize_t i = 0; i < records; ++i) {
        py::object wrapper = new_config_wrapper(cls, configuration_entry(list, lease, i), lease);
        rt::call_method(rt::getattr(self, "Configs"_n), "append"_n, wrapper);
    }
    set_attr(self, "ConfigCount"_n, count);
    if (records >= 1) {
        py::object wrapper_init = rt::getattr(f.global("_config_wrap"_n), "__init__"_n);
        rt::call(wrapper_init, self, configuration_entry(list, lease, 0));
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
    // The count is converted first, by the layer from the value itself (its
    // hooks may close the session), and only then are the handle and the
    // list read.
    ConfigurationPath path = configuration_path(f, self);
    PreparedCall send(rt::getattr(path.library, "ZAD_SetConfiguration"_n), 3);
    send.set(2, call_argument(f, "ZAD_SetConfiguration"_n, 2, rt::getattr(self, "ConfigCount"_n)));
    py::object result;
    {
        // Not while Close hands the list back: one that came first leaves
        // the cells None.
        SessionGuard guard(self, SessionGuard::Reads::handle);
        send.set(0, guard.handle());
        send.set(1, item(own_attribute(self, "_configuration"_n), 0));
        // A Close that failed after the list went back leaves the cell.
        if (rt::lease_released(rt::routed_lease(self.ptr()))) {
            rt::raise_released();
        }
        result = send.call(guard.locked());
    }
    rt::call(f.global("_chk"_n), result);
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
