// Opening a session: choosing the devices, connecting, registering the
// session, and the per-device name buffers every per-model call names.
#include "marshal/layer.hpp"
#include "runtime/connections.hpp"
#include "runtime/lease.hpp"
#include "runtime/routed_class.hpp"
#include "session/session.hpp"

namespace qz::session {
namespace {

[[noreturn]] void assertion_failed(const char* text) {
    PyErr_SetString(PyExc_AssertionError, text);
    throw py::error_already_set();
}

// `Name` as bytes: `zad_device.encode()`, or `zad_device` itself when it
// cannot be encoded (bytes, or anything else).
py::object encoded_name(py::handle zad_device) {
    try {
        return rt::call_method(zad_device, "encode"_n);
    } catch (py::error_already_set&) {
        return py::reinterpret_borrow<py::object>(zad_device);
    }
}

// The wanted device type of a one-element selector: "K", "M" or "T", else
// any supported type.
py::object type_of_letter(const rt::Frame& f, py::handle letter, py::object any) {
    const std::pair<const char*, const rt::Name*> letters[] = {
        {"K", &"DEVICE_TYPE_CASSEL"_n},
        {"M", &"DEVICE_TYPE_MERIX"_n},
        {"T", &"DEVICE_TYPE_TORVA"_n},
    };
    for (const auto& [text, model] : letters) {
        if (equal(letter, py::str(text))) {
            return rt::getattr(f.global("C"_n), *model);
        }
    }
    return any;
}

// `getattr(self, method)(**{keyword: value})`.
py::object call_with_keyword(py::handle self, const rt::Name& method, const rt::Name& keyword,
                             py::handle value) {
    py::object bound = rt::getattr(self, method);
    PyObject* args[] = {value.ptr()};
    auto names = py::make_tuple(py::handle(keyword.str));
    return rt::owned(PyObject_Vectorcall(bound.ptr(), args, 0, names.ptr()));
}

} // namespace

py::object zad::null_pointer(const Call<>& f) {
    return null_of(f, "double*");
}

py::object
zad::init(const Call<"self", "zad_device", "exclude_serials", "open_exclusively", "server_ip">& f) {
    py::handle self = f.arg<"self">();
    auto zad_device = py::reinterpret_borrow<py::object>(f.arg<"zad_device">());
    py::handle server_ip = f.arg<"server_ip">();
    rt::call(f.global("_require_library"_n));

    set_attr(self, "ConfigCount"_n, py::int_(0));
    set_attr(self, "_connectionHandle"_n, py::none());
    set_attr(self, "_configuration"_n, py::none());
    set_attr(self, "_acquisitionError"_n, py::none());
    set_attr(self, "Name"_n, py::bytes(""));
    set_attr(self, "Serials"_n, py::list());
    set_attr(self, "_server_ip"_n, server_ip);

    // The device choice: a type to look up, or names given.
    py::object wanted = rt::getattr(f.global("C"_n), "DEVICE_TYPE_NOT_SUPPORTED"_n);
    py::object devices;
    bool look_up = true;
    if (PyLong_Check(zad_device.ptr())) {
        wanted = zad_device;
    } else {
        Py_ssize_t n = rt::truthy(zad_device) ? length(zad_device) : 0;
        if (n >= 2) {
            look_up = false;
        } else if (n == 1) {
            wanted = type_of_letter(f, item(zad_device, 0), wanted);
        }
    }
    if (look_up) {
        devices = rt::call(f.global("ConnectedDevices"_n), server_ip);
        zad_device = rt::call_method(devices, "find"_n, wanted, f.arg<"exclude_serials">());
    }
    if (f.state().assertions_enabled) {
        if (!rt::truthy(rt::owned(PyObject_RichCompare(zad_device.ptr(), Py_None, Py_NE)))) {
            assertion_failed("no device found");
        }
    }

    set_attr(self, "Name"_n, encoded_name(zad_device));
    py::object serials = rt::call_method(rt::getattr(self, "Name"_n), "split"_n, py::bytes(","));
    set_attr(self, "Serials"_n, serials);
    if (!rt::truthy(item(rt::getattr(self, "Serials"_n), 0))) {
        set_attr(self, "Serials"_n, py::list());
    }
    set_attr(self, "Name"_n, rt::call_method(rt::getattr(self, "Name"_n), "decode"_n));

    // An older session of the same names loses its entry, but stays open.
    py::object name = rt::getattr(self, "Name"_n);
    py::object registry = f.global("OpenDevices"_n);
    int registered = PySequence_Contains(registry.ptr(), name.ptr());
    if (registered < 0) {
        throw py::error_already_set();
    }
    if (registered && PyObject_DelItem(registry.ptr(), name.ptr()) < 0) {
        throw py::error_already_set();
    }

    set_attr(self, "_connectionHandle"_n, ffi_new(f, py::str("ZAD_HANDLE *")));
    py::object creator = ffi_new(f, py::str("BOOL *"));
    py::object server, client;
    if (devices) {
        server = rt::getattr(devices, "serverip"_n);
        client = rt::getattr(devices, "clientip"_n);
    } else {
        auto pair = rt::unpack(rt::call(f.global("_server_client"_n), server_ip), 2);
        server = pair[0];
        client = pair[1];
    }
    py::object names = rt::getattr(self, "Serials"_n);
    // The connection lives in this copy and lifetime of the library, and
    // keeps the copy loaded until the session lets go of it.
    py::object library = f.global("_ffi_dll"_n);
    py::object lease = rt::new_lease(f.state(), library, f.global("_ffi"_n));
    // Close, and the finaliser, hand back what the calls below make with
    // no Python code run between their calls.
    resolve_ahead(library, "ZAD_Disconnect"_n);
    resolve_ahead(library, "ZAD_FreeConfigurationList"_n);
    // Uninitialize leaves the copy initialised while the session holds the
    // connection, registered or not.
    rt::watch_connection(f.state(), self);
    // Once the connection is made, it is recorded before anything can
    // raise (a Ctrl-C during the call is raised at the next Python code).
    recorded_call(
        f, "ZAD_Connect"_n,
        [&] {
            if (rt::SessionHoldings* holdings = rt::routed_holdings(self.ptr())) {
                *holdings = rt::SessionHoldings{};
                holdings->connected = true;
            }
            rt::set_routed_lease(self.ptr(), lease.ptr());
        },
        py::make_tuple(server, f.global("SERVER_PORT"_n)),
        py::make_tuple(client, f.global("CLIENT_PORT"_n)), names, py::int_(length(names)),
        f.arg<"open_exclusively">(), rt::getattr(self, "_connectionHandle"_n), creator);
    set_attr(self, "IsCreator"_n, item(creator, 0));
    if (f.state().assertions_enabled) {
        py::object handle = connection_handle(self);
        if (!rt::truthy(rt::owned(PyObject_RichCompare(handle.ptr(), py::int_(0).ptr(), Py_NE)))) {
            assertion_failed("device could not be connected");
        }
    }
    if (PyObject_SetItem(f.global("OpenDevices"_n).ptr(), rt::getattr(self, "Name"_n).ptr(),
                         self.ptr()) < 0) {
        throw py::error_already_set();
    }

    // One zero-filled name buffer per device, kept alive with its address.
    // Both lists are filled whole before they are the session's, so that
    // the address at each position lies in the buffer at the same position
    // of `_serials`, which a library call holds while it has the address,
    // whatever a Close run meanwhile left.
    set_attr(self, "_serials"_n, py::list());
    set_attr(self, "_p_serials"_n, py::list());
    py::object ffi = f.global("_ffi"_n);
    py::list buffers, addresses;
    for (py::handle serial : rt::getattr(self, "Serials"_n)) {
        py::str buffer_type = py::str("char[") +
                              py::str(rt::getattr(f.global("C"_n), "DEVICE_NAME_LENGTH_MAX"_n)) +
                              py::str("]");
        py::object buffer = rt::call_method(ffi, "new"_n, buffer_type);
        rt::call_method(ffi, "memmove"_n, buffer, serial, py::int_(length(serial)));
        buffers.append(buffer);
        addresses.append(marshal::pointer_to(f, buffer));
    }
    set_attr(self, "_serials"_n, buffers);
    set_attr(self, "_p_serials"_n, addresses);
    set_attr(self, "_configuration"_n, ffi_new(f, py::str("ZAD_CONFIGURATION_BASE **")));
    set_attr(self, "_configurationcount"_n, ffi_new(f, py::str("size_t *")));
    rt::call_method(self, "GetConfiguration"_n);

    // Every channel each device reports available.
    py::object total = py::int_(0);
    py::object entries =
        call_with_keyword(self, "GetAvailableChannels"_n, "combine"_n, py::bool_(false));
    for (py::handle entry : entries) {
        py::object sum = py::int_(0);
        for (py::handle value : entry) {
            sum = rt::owned(PyNumber_Add(sum.ptr(), value.ptr()));
        }
        total = rt::owned(PyNumber_Add(total.ptr(), sum.ptr()));
    }
    set_attr(self, "N_electrodes"_n, total);
    return py::none();
}

} // namespace qz::session
