// Opening a session: choosing the devices, connecting, registering the
// session, and the per-device name buffers every per-model call names.
#include "marshal/layer.hpp"
#include "runtime/connections.hpp"
#include "runtime/lease.hpp"
#include "runtime/routed_class.hpp"
#include "runtime/session_lock.hpp"
#include "session/session.hpp"

#include <algorithm>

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

// What `open` needs to tell whether the session it opens was closed since
// it began: Close counts itself in the session's record under the session
// lock, whatever the session held then.
class OpenWatch {
  public:
    explicit OpenWatch(py::handle self)
        : holdings_(rt::routed_holdings(self.ptr())), closes_(holdings_ ? holdings_->closes : 0) {}

    bool closed_since() const { return holdings_ && holdings_->closes != closes_; }

    // Raises the error of an open whose session was closed meanwhile.
    [[noreturn]] void refuse() const {
        rt::raise(py::handle(PyExc_RuntimeError),
                  py::str("the ZAD session was closed while it was being opened"));
    }
    void refuse_if_closed() const {
        if (closed_since()) {
            refuse();
        }
    }

    // What the open made is recorded, the record started afresh but for the
    // count of closes.
    void record_connected() const {
        if (holdings_) {
            uint64_t closes = holdings_->closes;
            *holdings_ = rt::SessionHoldings{};
            holdings_->closes = closes;
            holdings_->connected = true;
        }
    }

  private:
    rt::SessionHoldings* holdings_;
    uint64_t closes_;
};

// The arguments of `ZAD_Connect` but the session's handle cell, converted
// now, by the layer, into cells of the prototype's own types: the
// conversions the call would make, with the same errors, before the session
// is looked at. The call itself then converts nothing that runs Python code.
// Each value fills the one element of an array: a cell made with the value
// as its initialiser would take None as no initialiser, and zero-fill where
// the call refuses it.
struct ConnectArguments {
    py::object server, client, names, count, exclusively;
    // The cells that hold the endpoints.
    py::object server_cell, client_cell;

    ConnectArguments(py::handle layer, py::handle connect, py::handle server_pair,
                     py::handle client_pair, py::handle serials, py::handle open_exclusively) {
        py::object parameters = rt::getattr(rt::call_method(layer, "typeof"_n, connect), "args"_n);
        py::object backend = rt::getattr(layer, "_backend"_n);
        auto cell_of = [&](Py_ssize_t position, py::handle value) {
            py::object pointer =
                rt::call_method(backend, "new_pointer_type"_n, item(parameters, position));
            py::object one = rt::call_method(backend, "new_array_type"_n, pointer, py::int_(1));
            py::list values;
            values.append(value);
            return rt::call_method(backend, "newp"_n, one, values);
        };
        server_cell = cell_of(0, server_pair);
        server = item(server_cell, 0);
        client_cell = cell_of(1, client_pair);
        client = item(client_cell, 0);
        // One row per name, as long as the prototype's name arrays: each
        // name's own bytes, however long it claims to be, and a name that
        // does not fit refused here.
        py::object rows =
            rt::call_method(backend, "new_array_type"_n, item(parameters, 2), py::none());
        names = rt::call_method(backend, "newp"_n, rows, serials);
        count = py::int_(length(names));
        exclusively = item(cell_of(4, open_exclusively), 0);
    }
};

// `ffi.sizeof(cdata)`.
Py_ssize_t size_of(py::handle ffi, py::handle cdata) {
    py::object size = rt::call_method(ffi, "sizeof"_n, cdata);
    Py_ssize_t n = PyLong_AsSsize_t(size.ptr());
    if (n == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return n;
}

// The open once connected: the session checked and registered, its name
// buffers made, its configuration read and its electrodes counted.
void opened(const rt::Frame& f, py::handle self, const OpenWatch& watch, py::handle creator,
            py::handle rows) {
    set_attr(self, "IsCreator"_n, item(creator, 0));
    // The open stops where it finds the session closed: the caller says so.
    if (watch.closed_since()) {
        return;
    }
    if (f.state().assertions_enabled) {
        py::object handle = connection_handle(self);
        if (!rt::truthy(rt::owned(PyObject_RichCompare(handle.ptr(), py::int_(0).ptr(), Py_NE)))) {
            assertion_failed("device could not be connected");
        }
    }
    py::object name = rt::getattr(self, "Name"_n);
    py::object registry = f.global("OpenDevices"_n);
    if (watch.closed_since()) {
        return;
    }
    if (PyObject_SetItem(registry.ptr(), name.ptr(), self.ptr()) < 0) {
        throw py::error_already_set();
    }

    // One zero-filled name buffer per device, kept alive with its address,
    // holding the name as the connect took it, never more than the buffer
    // holds. Both lists are filled whole before they are the session's, so
    // that the address at each position lies in the buffer at the same
    // position of `_serials`, which a library call holds while it has the
    // address, whatever a Close run meanwhile left.
    set_attr(self, "_serials"_n, py::list());
    set_attr(self, "_p_serials"_n, py::list());
    py::object ffi = f.global("_ffi"_n);
    py::list buffers, addresses;
    Py_ssize_t devices = length(rows);
    for (Py_ssize_t i = 0; i < devices; ++i) {
        py::str buffer_type = py::str("char[") +
                              py::str(rt::getattr(f.global("C"_n), "DEVICE_NAME_LENGTH_MAX"_n)) +
                              py::str("]");
        py::object buffer = rt::call_method(ffi, "new"_n, buffer_type);
        py::object row = item(rows, i);
        Py_ssize_t size = std::min(size_of(ffi, buffer), size_of(ffi, row));
        rt::call_method(ffi, "memmove"_n, buffer, row, py::int_(size));
        buffers.append(buffer);
        addresses.append(marshal::pointer_to(f, buffer));
    }
    // A closed session keeps no name buffers, and no cells.
    if (watch.closed_since()) {
        return;
    }
    set_attr(self, "_serials"_n, buffers);
    set_attr(self, "_p_serials"_n, addresses);
    py::object configuration = ffi_new(f, py::str("ZAD_CONFIGURATION_BASE **"));
    if (watch.closed_since()) {
        return;
    }
    set_attr(self, "_configuration"_n, configuration);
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
    // Run again on a session that still holds a connection (a constructor
    // retried after a failure past the connect), the open would drop the
    // cells that the connection and its list go back through, and the
    // device would stay taken: they go back first, as Close hands them back.
    if (const rt::SessionHoldings* holdings = rt::routed_holdings(self.ptr());
        holdings && (holdings->holds_connection() || holdings->list_owed())) {
        rt::call_method(self, "Close"_n);
    }
    rt::call(f.global("_require_library"_n));
    // A Close of the session from Python code the open runs (a value's
    // conversion, a finaliser, a signal handler) ends the open.
    OpenWatch watch(self);
    // The connection lives in this copy and lifetime of the library, and
    // keeps the copy loaded until the session lets go of it.
    py::object library = f.global("_ffi_dll"_n);
    py::object layer = f.global("_ffi"_n);
    py::object lease = rt::new_lease(f.state(), library, layer);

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
    // Close, and the finaliser, hand back what the calls below make with
    // no Python code run between their calls.
    resolve_ahead(library, "ZAD_Disconnect"_n);
    resolve_ahead(library, "ZAD_FreeConfigurationList"_n);
    // Uninitialize leaves the copy initialised while the session holds the
    // connection, registered or not.
    rt::watch_connection(f.state(), self);
    // Everything the call takes is ready before the session is looked at:
    // the function, the converted arguments, the argument tuple.
    py::object connect = rt::getattr(library, "ZAD_Connect"_n);
    ConnectArguments arguments(layer, connect, py::make_tuple(server, f.global("SERVER_PORT"_n)),
                               py::make_tuple(client, f.global("CLIENT_PORT"_n)),
                               rt::getattr(self, "Serials"_n), f.arg<"open_exclusively">());
    PreparedCall call(connect, 7);
    call.set(0, arguments.server);
    call.set(1, arguments.client);
    call.set(2, arguments.names);
    call.set(3, arguments.count);
    call.set(4, arguments.exclusively);
    call.set(6, creator);
    py::object result;
    rt::Kept<> previous;
    {
        // Under the session lock, with no Python code run from the look at
        // the record to the record of what the call made: a Close waits,
        // and one that came since the open began ends it before it
        // connects. Once the connection is made, it is recorded before
        // anything can raise (a Ctrl-C during the call is raised at the next
        // Python code).
        rt::SessionLocked locked(self);
        watch.refuse_if_closed();
        if (!library_still_bound(f, lease.ptr())) {
            rt::raise(f.global("RuntimeError"_n), f.global("_load_error"_n));
        }
        call.set(5, own_attribute(self, "_connectionHandle"_n));
        CallInFlight in_flight(f.state());
        result = call.call(locked, rt::routed_holdings(self.ptr()), rt::Unsure::connection);
        if (reports_success(f, result)) {
            watch.record_connected();
            previous = py::reinterpret_borrow<py::object>(rt::routed_lease(self.ptr()));
            rt::set_routed_lease(self.ptr(), lease.ptr());
        }
        locked.sure();
    }
    rt::call(f.global("_chk"_n), result);

    // A Close from here on hands the connection back itself; the open then
    // says that the session was closed meanwhile, and leaves it
    // unregistered.
    rt::Kept<> failure;
    try {
        opened(f, self, watch, creator, arguments.names);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception) || !watch.closed_since()) {
            throw;
        }
        failure = current_exception();
    }
    if (failure) {
        rt::Handling handling(failure);
        watch.refuse();
    }
    watch.refuse_if_closed();
    return py::none();
}

} // namespace qz::session
