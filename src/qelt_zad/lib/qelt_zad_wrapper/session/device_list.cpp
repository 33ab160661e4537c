// The devices a service reports, as a list of (name, type, in use), and the
// lookup of the first free device of a model.
#include "session/definitions.hpp"
#include "session/session.hpp"
#include "runtime/python.hpp"

#include <string>
#include <vector>

namespace qz::session {
namespace {

// A device as the library's list gives it, copied out of the list.
struct Entry {
    std::string name;
    py::object type;
    bool in_use;
};

// The bytes of an array of char (or of bytes, given as small integers) up
// to the first NUL, as `_ffi.string` gives them, read one by one.
std::string name_of(py::handle array) {
    std::string name;
    for (Py_ssize_t k = 0, characters = length(array); k < characters; ++k) {
        py::object character = item(array, k);
        PyObject* c = character.ptr();
        long value = -1;
        if (PyBytes_Check(c) && PyBytes_GET_SIZE(c) == 1) {
            value = static_cast<unsigned char>(PyBytes_AS_STRING(c)[0]);
        } else if (PyLong_Check(c)) {
            int overflow = 0;
            long number = PyLong_AsLongAndOverflow(c, &overflow);
            if (!overflow && number >= -128 && number <= 255) {
                value = number & 0xff;
            }
        }
        if (value < 0) {
            PyErr_SetString(PyExc_TypeError, "a device name is not an array of characters");
            throw py::error_already_set();
        }
        if (value == 0) {
            break;
        }
        name.push_back(static_cast<char>(value));
    }
    return name;
}

// The devices of the list `cd` holds, `cdc` entries of them, read through
// cffi's C functions alone, which run no Python code and make no object
// that the collector tracks (a character of a char array is one of the
// interpreter's shared bytes objects): nothing can hand the list back
// while they read it.
std::vector<Entry> entries(py::handle cd, py::handle cdc) {
    std::vector<Entry> read;
    Py_ssize_t count = py::int_(item(cdc, 0)).cast<Py_ssize_t>();
    py::object list = item(cd, 0);
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object entry = item(list, i);
        bool in_use = rt::truthy(rt::getattr(entry, "InUse"_n));
        Py_ssize_t devices =
            py::int_(rt::getattr(entry, "ConnectedDevicesLength"_n)).cast<Py_ssize_t>();
        py::object infos = rt::getattr(entry, "ConnectedDevices"_n);
        for (Py_ssize_t j = 0; j < devices; ++j) {
            py::object device = item(infos, j);
            read.push_back(Entry{name_of(rt::getattr(device, "Name"_n)),
                                 rt::getattr(device, "DeviceType"_n), in_use});
        }
    }
    return read;
}

void hand_back(const rt::Frame& f, py::handle self, bool& call_made);
void hand_back(const rt::Frame& f, py::handle self) {
    bool call_made = false;
    hand_back(f, self, call_made);
}

py::object init(const Call<"self", "server_ip">& f) {
    py::handle self = f.arg<"self">();
    // Run again, the constructor would drop the cell of the list the object
    // holds: it goes back first, as the finaliser hands it back.
    hand_back(f, self);
    py::handle list_type(reinterpret_cast<PyObject*>(&PyList_Type));
    rt::call(rt::getattr(list_type, "__init__"_n), self);
    rt::call(f.global("_require_library"_n));
    // What the cell receives belongs to the copy of the library bound now,
    // which the list's lease keeps loaded; the layer and the library are
    // taken together, before any Python code runs (which may bind others).
    py::object ffi = f.global("_ffi"_n);
    py::object library = f.global("_ffi_dll"_n);
    py::object lease = rt::new_lease(f.state(), library, ffi);
    py::object cd_cell = rt::call_method(ffi, "new"_n, py::str("ZAD_DEVICE_CONNECTION_INFO **"));
    set_attr(self, "_cd"_n, cd_cell);
    set_attr(self, "_cdc"_n, rt::call_method(ffi, "new"_n, py::str("size_t *")));
    auto endpoints = rt::unpack(rt::call(f.global("_server_client"_n), f.arg<"server_ip">()), 2);
    set_attr(self, "serverip"_n, endpoints[0]);
    set_attr(self, "clientip"_n, endpoints[1]);

    py::object cd = rt::getattr(self, "_cd"_n);
    py::object cdc = rt::getattr(self, "_cdc"_n);
    // The lease is kept for this object, the one that made the list: a
    // copy of it shares the cell but never hands the list back. It is kept
    // as soon as the list is made, before anything can raise, and the
    // finaliser's call is resolved ahead, so that the finaliser runs no
    // Python code before it.
    resolve_ahead(library, "ZAD_FreeConnectedDevicesList"_n);
    PreparedCall get(rt::getattr(library, "ZAD_GetConnectedDevices"_n), 4);
    get.set(0, py::make_tuple(rt::getattr(self, "serverip"_n), f.global("SERVER_PORT"_n)));
    get.set(1, py::make_tuple(rt::getattr(self, "clientip"_n), f.global("CLIENT_PORT"_n)));
    get.set(2, cd);
    get.set(3, cdc);
    // Made ready before the check below: what it allocates may start the
    // collector, whose finalisers run Python code.
    rt::LeaseKeep keep(f.state(), self, cd, lease);
    // Python code run since `_require_library` (the layer's, a clean-up
    // that a signal or the collector started there) may have ended the
    // library: the call goes only to a copy that still takes calls, with
    // nothing in between.
    if (!library_still_bound(f, lease.ptr())) {
        rt::raise(f.global("RuntimeError"_n), f.global("_load_error"_n));
    }
    py::object result;
    {
        CallInFlight in_flight(f.state());
        result = get.call();
    }
    if (reports_success(f, result)) {
        keep.keep();
    }
    rt::call(f.global("_chk"_n), result);

    // A finaliser may have handed the list back since the call (one that
    // calls this object's __del__ by hand): then there is nothing to read.
    if (!rt::lease_kept_for(f.state(), self, cd).is(lease) ||
        rt::return_path(f.state(), lease.ptr()) == rt::ReturnPath::none) {
        return py::none();
    }
    std::vector<Entry> read = entries(cd, cdc);
    // The list's memory is left alone from here on.
    for (Entry& entry : read) {
        py::object name =
            rt::call_method(py::bytes(entry.name.data(), entry.name.size()), "decode"_n);
        rt::call_method(self, "append"_n,
                        py::make_tuple(name, entry.type, py::bool_(entry.in_use)));
    }
    return py::none();
}

// The library's list goes back once, from the object whose query made it
// (a copy shares the cell, but not the list), to the copy of the library
// that handed it out, and not after that copy's ZAD_Uninitialize: it then
// takes no call. The call takes the list over before it is made, so that
// a finaliser called by hand meanwhile (on another thread, while the call
// has let go of the GIL) finds nothing to free; one the library refused is
// not repeated, while one it never received (the layer refused its
// arguments) leaves the list to the object. No Python code runs before the
// call: an interrupt that arrives meanwhile stays pending for the program.
void hand_back(const rt::Frame& f, py::handle self, bool& call_made) {
    py::object cd = py::getattr(self, "_cd"_n, py::none());
    if (cd.is_none() || f.global("_ffi_dll"_n).is_none()) {
        return;
    }
    py::object lease = rt::lease_kept_for(f.state(), self, cd);
    if (lease.is_none()) {
        return;
    }
    rt::forget_lease_for(f.state(), self);
    HandBack back{f, lease.ptr()};
    if (!back) {
        // Its copy of the library took the list along.
        return;
    }
    rt::Kept<> result, failure;
    try {
        py::object count = item(rt::getattr(self, "_cdc"_n), 0);
        py::object cell = back.cell(cd, "ZAD_FreeConnectedDevicesList"_n);
        CallInFlight in_flight(f.state());
        call_made = true;
        result = back.call("ZAD_FreeConnectedDevicesList"_n, cell, count);
    } catch (...) {
        rt::rethrow_if_unwinding();
        failure = current_exception();
    }
    // A list the object was made anew with meanwhile (its __init__ called
    // again on another thread while the library had the free) stays its.
    bool still_held = py::getattr(self, "_cd"_n, py::none()).is(cd);
    if (failure) {
        if (still_held) {
            rt::keep_lease_for(f.state(), self, cd, lease);
        }
        reraise(failure);
    }
    if (still_held) {
        set_attr(self, "_cd"_n, py::none());
    }
    rt::call(f.global("_chk"_n), result);
}

// A MemoryError before the library had the list leaves the list kept for
// the object; the finaliser runs once, so it tries once more rather than
// leave the list to no one. After the call the library may have it: a
// second call could hand it back twice.
py::object del(const Call<"self">& f) {
    bool call_made = false;
    try {
        hand_back(f, f.arg<"self">(), call_made);
    } catch (py::error_already_set& error) {
        if (call_made || !error.matches(PyExc_MemoryError)) {
            throw;
        }
        hand_back(f, f.arg<"self">(), call_made);
    }
    return py::none();
}

constexpr int find_line = __LINE__ + 1;
py::object find(const Call<"self", "wanted_type", "exclude_serials">& f) {
    py::handle wanted = f.arg<"wanted_type">();
    py::handle excluded = f.arg<"exclude_serials">();
    for (py::handle item : f.arg<"self">()) {
        auto fields = rt::unpack(item, 3);
        const py::object& name = fields[0];
        const py::object& type = fields[1];
        if (rt::truthy(fields[2])) {
            continue;
        }
        py::object not_supported = rt::getattr(f.global("C"_n), "DEVICE_TYPE_NOT_SUPPORTED"_n);
        if (!type.not_equal(not_supported)) {
            continue;
        }
        not_supported = rt::getattr(f.global("C"_n), "DEVICE_TYPE_NOT_SUPPORTED"_n);
        if (!equal(wanted, not_supported) && !equal(type, wanted)) {
            continue;
        }
        if (equal(excluded, py::none())) {
            return name;
        }
        int skipped = PySequence_Contains(excluded.ptr(), name.ptr());
        if (skipped < 0) {
            throw py::error_already_set();
        }
        if (!skipped) {
            return name;
        }
    }
    return py::none();
}

} // namespace

const Documentation find_doc = {
    "ConnectedDevices.find", find_line,
    R"(The name of the first device of type `wanted_type` that is currently not
in use and not among `exclude_serials`, or None when there is none.
`C.DEVICE_TYPE_NOT_SUPPORTED` (0) takes a device of any supported type.

>>> name = ConnectedDevices().find(C.DEVICE_TYPE_MERIX)
>>> name is None or isinstance(name, str)
True
)"};

void define_device_list(py::handle module) {
    py::dict g = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()));
    py::handle list_type(reinterpret_cast<PyObject*>(&PyList_Type));
    // The default server address is the one SERVER_IP holds now.
    rt::bind(
        module, "ConnectedDevices",
        rt::make_class(
            module, "ConnectedDevices", "ConnectedDevices", py::make_tuple(list_type),
            {{"__init__", rt::make_function<init>(module, "__init__", "ConnectedDevices.__init__",
                                                  py::make_tuple(g["SERVER_IP"]))},
             {"__del__", rt::make_function<del>(module, "__del__", "ConnectedDevices.__del__")},
             {"find", rt::make_function<find>(module, "find", "ConnectedDevices.find",
                                              py::make_tuple(py::none()))}}));
}

} // namespace qz::session
