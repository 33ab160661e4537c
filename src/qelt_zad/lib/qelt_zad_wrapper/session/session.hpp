// What the session's members share: attribute writes, the per-device walk
// over the session's devices, checked library calls, count-then-fill lists,
// and the member bodies the class is assembled from.
#pragma once

#include "runtime/lease.hpp"
#include "runtime/python.hpp"
#include "runtime/session_lock.hpp"
#include "session/prepared_call.hpp"
#include "session/session_guard.hpp"

#include <cxxabi.h>

namespace qz::session {

// The exception being handled in a C++ catch block, as the Python object
// that a re-raise hands on (normalised, its traceback attached).
py::object current_exception();

// `raise exception` where a `finally` block ends: the exception goes on as
// it was, its context and traceback untouched.
[[noreturn]] void reraise(py::handle exception);

// `obj.name = value`, through the object's own routing.
void set_attr(py::handle obj, const rt::Name& name, py::handle value);
// `getattr(obj, name, None)`: only an AttributeError means absent.
py::object attr_or_none(py::handle obj, const rt::Name& name);
// `seq[index]`.
py::object item(py::handle seq, Py_ssize_t index);
// `a <op> b` as a truth value, for a rich comparison `op` (Py_EQ, Py_LT, ...).
bool compare(py::handle a, py::handle b, int op);
// `a == b` as a truth value.
inline bool equal(py::handle a, py::handle b) {
    return compare(a, b, Py_EQ);
}
// `len(obj)`.
Py_ssize_t length(py::handle obj);

// `_ffi.new(type_text)`, `_ffi.cast(type_text + "*", _ffi.NULL)`.
py::object ffi_new(const rt::Frame& f, py::handle type_text);
py::object null_of(const rt::Frame& f, const char* pointer_type_text);

// Arguments of a library call that are the session's own memory. They are
// read only once everything else the call takes is ready (the function
// looked up, the other arguments converted, the argument tuple made), under
// the session lock, and the call follows with nothing in between that could
// close the session: no Python code, no allocation that could start the
// collector, no release of the GIL but the call's own.
//
// `self._connectionHandle[0]`.
struct SessionHandle {
    py::handle self;
};
// `self._p_serials[index]`, the address of a device's name buffer; the
// buffer itself (`self._serials[index]`) is held until the call returns.
struct DeviceName {
    py::handle self;
    Py_ssize_t index;
};

// The argument tuple of one library call, made before any of the session's
// memory is read, and the call.
class CallArguments {
  public:
    CallArguments(py::object function, Py_ssize_t count);
    void place(Py_ssize_t position, py::handle value);
    void place(Py_ssize_t position, const SessionHandle& handle);
    void place(Py_ssize_t position, const DeviceName& name);
    // `function(*arguments)`; with the session's memory among them, read
    // now, under the session lock, which is held until the call returns.
    // A closed session has no device names (IndexError) and no handle cell
    // (TypeError): then no call is made.
    py::object call();

  private:
    PreparedCall call_;
    py::handle self_;
    Py_ssize_t handle_at_ = -1;
    Py_ssize_t name_at_ = -1;
    Py_ssize_t device_ = 0;
};

// `_chk(_ffi_dll.function(args...))`: a failure raises ZADError at once.
// What the arguments take from the session is read last (see
// SessionHandle); the others are to reach the layer ready, as C data or
// plain numbers (see call_argument).
template <typename... Args>
void library_call(const rt::Frame& f, const rt::Name& function, const Args&... args) {
    CallArguments arguments(rt::getattr(f.global("_ffi_dll"_n), function),
                            static_cast<Py_ssize_t>(sizeof...(Args)));
    Py_ssize_t position = 0;
    (arguments.place(position++, args), ...);
    py::object result = arguments.call();
    rt::call(f.global("_chk"_n), result);
}

// `value` as the library's `function` takes it at `position` (a number
// parameter), converted now, by the layer, into a scratch cell of the
// parameter's own type: the conversion the call would make, with the same
// errors, but before the session's memory is read. A plain int or bool,
// whose conversion runs no Python code, and None, which the call refuses
// with none run, go on as they are.
py::object call_argument(const rt::Frame& f, const rt::Name& function, Py_ssize_t position,
                         py::handle value);

// Whether the copy of the library that `lease` was taken under still is the
// bound, initialised one, as `_require_library` finds it: an Uninitialize
// that ended the copy since (from a finaliser or a signal handler) left it
// taking no call. Runs no Python code, so a call made right after it goes
// to a live copy.
bool library_still_bound(const rt::Frame& f, PyObject* lease);

// Whether a client-API result reports success, as `_chk` decides it. Runs
// no Python code for the library's own results, so a pending signal stays
// pending until what the call made or released is recorded.
bool reports_success(const rt::Frame& f, py::handle result);

// Makes sure `library` resolved `function` already (cffi resolves a
// function at its first lookup, in Python code), so that a release call
// made later, from a finaliser or between other calls, runs none. A
// library object without it is left to fail where the call is made.
void resolve_ahead(py::handle library, const rt::Name& function);

// How what a lease covers (a session's connection and configuration list, a
// device list) goes back to the client library: through the library object
// and the layer that the lease keeps, which made its cells and resolved the
// release functions ahead, whether its copy of the library is the bound one
// or not (a later Initialize of the same copy binds new ones); not at all
// once that copy really received ZAD_Uninitialize since.
class HandBack {
  public:
    // `lease` may be null: then through the bound library while it is
    // initialised, its cells taken into `_ffi`'s types.
    HandBack(const rt::Frame& f, PyObject* lease);

    // Whether any call is to be made.
    explicit operator bool() const { return way_ != rt::ReturnPath::none; }
    // `library.function(args...)`, its result not yet checked.
    template <typename... Args>
    py::object call(const rt::Name& function, const Args&... args) const {
        return rt::call_method(library(), function, args...);
    }
    // `library.function`, looked up now for a call made later.
    py::object function(const rt::Name& function) const {
        return rt::getattr(library(), function);
    }
    // `cell` in the type that `function` takes first, in the layer the
    // calls go through. A cell the lease's own layer made goes on as it is,
    // with no Python code run; the type of another comes from the resolved
    // prototype, never from parsing a type's text (cffi parses under a lock
    // that the code a finaliser interrupts may hold).
    py::object cell(const py::object& cell, const rt::Name& function) const;

  private:
    py::object library() const;
    py::object layer() const;

    const rt::Frame& f_;
    rt::ReturnPath way_;
    // What the lease keeps, or null without a lease or a call to make.
    py::object lease_library_;
    py::object lease_layer_;
};

// `self.name` as object.__getattribute__ finds it, for the session's own
// cells and name lists: read under the session lock, where a subclass's
// __getattribute__ would run Python code (and could close the session or
// wait for a Close). For these names, plain instance attributes, the
// session's routing gives the same, and no Python code runs.
py::object own_attribute(py::handle self, const rt::Name& name);

// The connection handle, `self._connectionHandle[0]`, read anew each time.
py::object connection_handle(py::handle self);

// One device of the session as the per-device walk sees it. Its name goes
// to a call as `DeviceName{self, index}`, read by the call itself.
struct Device {
    Py_ssize_t index;
    // `Configs[index].DeviceType`
    py::object type;

    // `type == C.<model>`
    bool is(const rt::Frame& f, const rt::Name& model) const;
};

// Walks the session's devices in session order: `ConfigCount` read once,
// then for every device its type, and a look at its name pointer through
// the session's guard, also where the caller then calls nothing: a Close
// under way is waited for, and a closed session raises (IndexError)
// whatever its devices. A setter that looks up its value for the device
// before reading the device does so in `argument(idev)`, and the body gets
// that value. The body runs with no lock held: each library call takes the
// guard for itself, and reads the handle and the name there.
template <typename Argument, typename Body>
void for_each_device(const rt::Frame& f, py::handle self, Argument argument, Body body) {
    py::object count = rt::getattr(self, "ConfigCount"_n);
    Py_ssize_t devices = PyNumber_AsSsize_t(count.ptr(), PyExc_OverflowError);
    if (devices == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    for (Py_ssize_t idev = 0; idev < devices; ++idev) {
        py::object value = argument(idev);
        py::object type = rt::getattr(item(rt::getattr(self, "Configs"_n), idev), "DeviceType"_n);
        {
            SessionGuard guard(self, SessionGuard::Reads::device_name);
            py::object buffer;
            (void)guard.device_name(idev, buffer);
        }
        body(Device{idev, std::move(type)}, std::move(value));
    }
    (void)f;
}

template <typename Body> void for_each_device(const rt::Frame& f, py::handle self, Body body) {
    for_each_device(
        f, self, [](Py_ssize_t) { return py::object(); },
        [&](const Device& device, py::object) { body(device); });
}

// A list of variable length from `function(handle, name, array, count)`:
// asked first with a null `element_type *` for the count, then with a new
// array of exactly that many elements and the same count cell. The array
// keeps the first call's length whatever the second writes back. A Close
// between the calls leaves the second one to find the session closed.
py::object counted_list(const rt::Frame& f, py::handle self, const Device& device,
                        const rt::Name& function, const char* element_type);

// Per Cassel device (other devices give none), the list `function`
// reports of `element_type`, each element made a Python value by `convert`.
template <typename Convert>
py::object cassel_lists(const rt::Frame& f, py::handle self, const rt::Name& function,
                        const char* element_type, Convert convert) {
    py::list result;
    for_each_device(f, self, [&](const Device& device) {
        if (device.is(f, "DEVICE_TYPE_CASSEL"_n)) {
            py::list values;
            for (py::handle element : counted_list(f, self, device, function, element_type)) {
                values.append(convert(element));
            }
            result.append(values);
        }
    });
    return result;
}

// A fixed-size output: a new zero-filled array of `type_text` (such as
// "BOOL[64]") and its address, for a prototype that takes `T (*)[N]`.
std::pair<py::object, py::object> fixed_array(const rt::Frame& f, py::handle type_text);

// The documentation of a member, kept in the module's `__test__` under its
// qualified name and the line of its definition.
struct Documentation {
    const char* qualname;
    int line;
    const char* text;
};

// The session class's member bodies: the core in the order of the class
// body, then the queries and settings by concern.
namespace zad {
py::object null_pointer(const Call<>& f);
py::object
init(const Call<"self", "zad_device", "exclude_serials", "open_exclusively", "server_ip">& f);
py::object set_configuration(const Call<"self">& f);
py::object get_configuration(const Call<"self">& f);
py::object get_data_info(const Call<"self", "scanCount">& f);
py::object n_ch_calc(const Call<"self">& f);
py::object number_of_scans_calc(const Call<"self">& f);
py::object index_after(const Call<"self", "chname">& f);
py::object get_data(const Call<"self", "scanCount", "more">& f);
py::object release_waiter(const Call<"self">& f);
py::object getdata(const Call<"self">& f);
py::object get_available_channels(const Call<"self", "combine">& f);
// Device information and impedance measurement.
py::object get_device_information(const Call<"self">& f);
py::object get_impedance(const Call<"self", "active">& f);
py::object get_impedance_ex(
    const Call<"self", "electrodeType", "zadBoxCorrection", "firstMeasurementOfSession">& f);
// Scaling and calibration.
py::object get_scaling(const Call<"self">& f);
py::object calibrate(const Call<"self">& f);
py::object set_scaling(const Call<"self", "scaling">& f);
py::object reset_scaling(const Call<"self">& f);
py::object get_factory_scaling(const Call<"self">& f);
py::object get_supported_sampling_rates(const Call<"self">& f);
// Filter lists.
py::object get_bandpass_filters(const Call<"self">& f);
py::object get_notch_filters(const Call<"self">& f);
// Cassel sensitivities, input sources and electrode names.
py::object get_supported_sensitivities(const Call<"self">& f);
py::object get_supported_input_sources(const Call<"self">& f);
py::object get_channel_names(const Call<"self">& f);
py::object close(const Call<"self">& f);
py::object finalise(const Call<"self">& f);
py::object text_form(const Call<"self">& f);

// Digital inputs and outputs.
py::object get_available_digital_ios(const Call<"self">& f);
py::object get_async_digital_ios(const Call<"self">& f);
py::object set_async_digital_outputs(const Call<"self", "outputs">& f);

// The Cassel's network channel.
py::object get_network_channel(const Call<"self">& f);
py::object get_supported_network_channels(const Call<"self">& f);
py::object set_network_channel(const Call<"self", "networkchannels">& f);
} // namespace zad

extern const Documentation get_data_info_doc;
extern const Documentation n_ch_calc_doc;
extern const Documentation index_after_doc;
extern const Documentation get_data_doc;
extern const Documentation get_impedance_doc;
extern const Documentation get_impedance_ex_doc;
extern const Documentation find_doc;
extern const Documentation get_bandpass_filters_doc;
extern const Documentation get_notch_filters_doc;

} // namespace qz::session
