// Electrode impedances of every device, in ohm as the library reports them:
// a Torva measures one channel per call, a Merix or Cassel all its channels
// in one call.
#include "session/session.hpp"

namespace qz::session {
namespace {

// Goes through the module's global `C`, so the channel counts used below come from the Python
// constants and are not repeated as numbers here.
py::object constant(const rt::Frame& f, const rt::Name& name) {
    return rt::getattr(f.global("C"_n), name);
}

Py_ssize_t as_count(py::handle number) {
    // The exception type given here makes a number too large for `Py_ssize_t` raise OverflowError;
    // with null it would be clipped silently. Since -1 is also a valid result, only a pending
    // exception tells a failure from the number itself.
    Py_ssize_t n = PyNumber_AsSsize_t(number.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return n;
}

// Channel numbers 1 to `channels`, one call each, all measured into one cell.
py::list torva_impedances(const rt::Frame& f, py::handle self, const Device& device,
                          const rt::Name& function, py::handle channels) {
    // Converted once, before any measurement. With a count of zero both loops are skipped, so the
    // result is an empty list and the library is not called.
    Py_ssize_t n = as_count(channels);
    py::list values;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The list gets its full length first, so the measuring loop only replaces items by index.
        // With 16 channels it starts as 16 zeros, and each of them is overwritten.
        values.append(py::int_(0));
    }
    py::object cell = ffi_new(f, py::str("double *"));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The list counts from 0 and the library from 1: the value of channel 1 lands at index 0
        // and that of channel 16 at index 15.
        library_call(f, function, SessionHandle{self}, DeviceName{self, device.index},
                     py::int_(i + 1), cell);
        // Has to be read before the next round, since every call writes its value into the same
        // cell.
        values[static_cast<size_t>(i)] = item(cell, 0);
    }
    return values;
}

// A zero-filled `double[length]` for all of a device's values, and its address.
std::pair<py::object, py::object> values_array(const rt::Frame& f, py::handle length) {
    // The length becomes part of a C type name: 256 gives "double [256]". The caller needs both
    // results, the address for the library call and the array itself for reading the values
    // afterwards.
    return fixed_array(f, py::str("double [") + py::str(length) + py::str("]"));
}

// Only a non-empty list names active electrodes, by its first `length`
// items; anything else leaves every flag FALSE.
void set_active_flags(py::handle flags, py::handle active, py::handle length) {
    // A tuple is passed over just like None, even when it holds true values. Subclasses of list
    // are accepted.
    if (!rt::truthy(active) || !PyList_Check(active.ptr())) {
        return;
    }
    Py_ssize_t n = as_count(length);
    // Runs over `length` and not over the list's own size, so for a Merix the list needs at least
    // 256 items. Items beyond that are not read.
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::int_ index(i);
        // Assigns through the array object, which converts the item to the array's element type. A
        // negative result means that a Python exception is already set, and it is passed on as it
        // is.
        if (PyObject_SetItem(flags.ptr(), index.ptr(), item(active, i).ptr()) < 0) {
            throw py::error_already_set();
        }
    }
}

} // namespace

// Must stay directly above the definition, whose line it records for the documentation entry. The
// method below picks the call by model and appends one entry for each device. `active` is read in
// the Merix branch only, and every Merix in the session gets the same list.
constexpr int get_impedance_line = __LINE__ + 1;
py::object zad::get_impedance(const Call<"self", "active">& f) {
    py::handle self = f.arg<"self">();
    py::list result;
    for_each_device(f, self, [&](const Device& device) {
        if (device.is(f, "DEVICE_TYPE_TORVA"_n)) {
            result.append(torva_impedances(f, self, device, "ZAD_TORVA_GetImpedance"_n,
                                           constant(f, "TORVA_CHANNELS_MAX"_n)));
        } else if (device.is(f, "DEVICE_TYPE_MERIX"_n)) {
            // One constant sizes both arrays, so flags and values always cover the same channels.
            py::object channels = constant(f, "MERIX_CHANNELS_MAX"_n);
            auto [values, values_address] = values_array(f, channels);
            auto [flags, flags_address] =
                fixed_array(f, py::str("BOOL [") + py::str(channels) + py::str("]"));
            // The flags have to be filled before the call, because the library is handed the
            // address of this very array.
            set_active_flags(flags, f.arg<"active">(), channels);
            library_call(f, "ZAD_MERIX_GetImpedance"_n, SessionHandle{self},
                         DeviceName{self, device.index}, flags_address, values_address);
            // Copies the values into a Python list, so the result no longer depends on the array
            // the library wrote to.
            result.append(py::list(values));
        } else if (device.is(f, "DEVICE_TYPE_CASSEL"_n)) {
            auto [values, address] = values_array(f, constant(f, "CASSEL_CHANNELS_MAX"_n));
            library_call(f, "ZAD_CASSEL_GetImpedance"_n, SessionHandle{self},
                         DeviceName{self, device.index}, address);
            result.append(py::list(values));
        } else {
            // A device of no known model is not measured; its None keeps the
            // list in step with the session's devices.
            result.append(py::none());
        }
    });
    return result;
}

// Must also stay directly above its definition. The method below follows the same pattern as
// `get_impedance`, but the three options take the place of the flags and are read in the Merix
// branch only.
constexpr int get_impedance_ex_line = __LINE__ + 1;
py::object zad::get_impedance_ex(
    const Call<"self", "electrodeType", "zadBoxCorrection", "firstMeasurementOfSession">& f) {
    py::handle self = f.arg<"self">();
    py::list result;
    for_each_device(f, self, [&](const Device& device) {
        if (device.is(f, "DEVICE_TYPE_TORVA"_n)) {
            // The inputs, then the reference sockets of the electrode groups.
            py::object channels = rt::owned(PyNumber_Add(constant(f, "TORVA_CHANNELS_MAX"_n).ptr(),
                                                         constant(f, "TORVA_GROUPS_MAX"_n).ptr()));
            // The sum is 16 inputs plus 4 groups, so the helper makes 20 calls: channel numbers 1
            // to 16 are the inputs and 17 to 20 the reference sockets.
            result.append(
                torva_impedances(f, self, device, "ZAD_TORVA_GetImpedanceEx"_n, channels));
        } else if (device.is(f, "DEVICE_TYPE_MERIX"_n)) {
            auto [values, address] = values_array(f, constant(f, "MERIX_CHANNELS_MAX"_n));
            // The options go to the library as given, converted by the
            // layer for each Merix before the call reads its handle and name.
            const rt::Name& function = "ZAD_MERIX_GetImpedanceEx"_n;
            // The numbers 2, 3 and 4 are positions in the library function's parameter list,
            // counted from 0. The handle and the device name take 0 and 1, and the address of the
            // values comes last at 5. They must agree with the order of the arguments in the call
            // below.
            py::object electrode_type = call_argument(f, function, 2, f.arg<"electrodeType">());
            py::object box_correction = call_argument(f, function, 3, f.arg<"zadBoxCorrection">());
            py::object first_measurement =
                call_argument(f, function, 4, f.arg<"firstMeasurementOfSession">());
            library_call(f, function, SessionHandle{self}, DeviceName{self, device.index},
                         electrode_type, box_correction, first_measurement, address);
            result.append(py::list(values));
        } else if (device.is(f, "DEVICE_TYPE_CASSEL"_n)) {
            auto [values, address] = values_array(f, constant(f, "CASSEL_CHANNELS_MAX"_n));
            library_call(f, "ZAD_CASSEL_GetImpedanceEx"_n, SessionHandle{self},
                         DeviceName{self, device.index}, address);
            result.append(py::list(values));
        } else {
            // Here too None stands for a device of no known model, so that entry i of the result
            // still belongs to device i.
            result.append(py::none());
        }
    });
    return result;
}

// The counts in the text follow from the constants used in the method, so a change to those
// constants needs a change here too.
const Documentation get_impedance_doc = {
    "ZAD.GetImpedance", get_impedance_line,
    R"(The electrode impedances of every device of the session, in ohm: a list
of one list of floats per device, in the session's device order.
Deprecated: GetImpedanceEx is the current form.

A Torva gives the 16 values of its analog input channels 1 to 16, measured
one channel after the other; a Merix gives 256 values (channels 1 to 256)
and a Cassel 64 (channels 0 to 63), each from one measurement of all its
channels. NaN marks a channel without a value. Connect electrode Cz of a
Cassel to ground before measuring.

`active` matters to Merix devices only: a non-empty list whose first 256
items are true where an active electrode is connected, for channels 1 to
256. Anything else, None by default, means passive electrodes throughout.

>>> d = ZAD("K")
>>> (impedances,) = d.GetImpedance()
>>> len(impedances)
64
>>> d.Close()
)"};

// In the example each call returns a list with one entry for the single Merix. Adding the two
// lists gives two entries of 256 values, hence `[256, 256]`.
const Documentation get_impedance_ex_doc = {
    "ZAD.GetImpedanceEx", get_impedance_ex_line,
    R"(The electrode impedances of every device of the session, in ohm: a list
of one list of floats per device, in the session's device order.

A Torva gives 20 values: its analog input channels 1 to 16, then the
reference sockets of electrode groups A, B, C and D, measured one after
the other. A Merix gives 256 values (channels 1 to 256) and a Cassel 64
(channels 0 to 63), each from one measurement of all its channels. A
negative value is an error code of the measurement and NaN marks a channel
that is not available: the values come as the library reports them,
neither graded nor corrected.

The options reach Merix devices only. `electrodeType` is the type of all
connected electrodes, ELECTRODE_TYPE_PASSIVE (the default) or
ELECTRODE_TYPE_ACTIVE. `zadBoxCorrection` true corrects the values for a
ZAD electrode connector box. `firstMeasurementOfSession` is true for the
first of a series of repeated measurements, which drops the interim values
of earlier ones, and false for the measurements that follow in the series.

>>> d = ZAD("M")
>>> first = d.GetImpedanceEx(ELECTRODE_TYPE_PASSIVE, False, True)
>>> later = d.GetImpedanceEx(ELECTRODE_TYPE_PASSIVE, False, False)
>>> [len(entry) for entry in first + later]
[256, 256]
>>> d.Close()
)"};

} // namespace qz::session
