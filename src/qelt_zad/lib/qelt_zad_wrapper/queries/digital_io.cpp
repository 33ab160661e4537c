// Digital lines: the Cassel's digital input and output channels, and the
// Torva's asynchronous digital inputs and outputs, read and set.
#include "session/session.hpp"

#include <string>

namespace qz::session {
namespace {

// The API fixes the arrays' lengths: the functions take a pointer to the
// whole array.
constexpr int cassel_digital_io_channels = 8;
constexpr int torva_async_digital_io_channels = 4;

// A device's channel records from `function(handle, name, &array)`, each as
// a dict of its fields, in array order.
py::list channel_dicts(const rt::Frame& f, py::handle self, const Device& device,
                       const rt::Name& function, const char* record_type, int length) {
    auto [array, address] =
        fixed_array(f, py::str(std::string(record_type) + " [" + std::to_string(length) + "]"));
    library_call(f, function, SessionHandle{self}, DeviceName{self, device.index}, address);
    py::list channels;
    for (py::handle element : array) {
        channels.append(
            rt::call_method(rt::call(f.global("_ffi_struct_wrap"_n), element), "_to_python"_n));
    }
    return channels;
}

// The records a Torva device's entry gives. The layer copies a list or tuple
// into an array from the items it holds, whatever its `len` claims; copied
// here once, the same way, the count sent is the copy's own length and the
// library never reads past the records. Anything else goes to the call as
// it is (an array of records with its own length), and the layer takes or
// refuses it there.
py::object output_records(const rt::Frame& f, py::handle entry) {
    if (!PyList_Check(entry.ptr()) && !PyTuple_Check(entry.ptr())) {
        return py::reinterpret_borrow<py::object>(entry);
    }
    return rt::call_method(f.global("_ffi"_n), "new"_n,
                           py::str("ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNEL[]"), entry);
}

} // namespace

py::object zad::get_available_digital_ios(const Call<"self">& f) {
    py::handle self = f.arg<"self">();
    py::list result;
    for_each_device(f, self, [&](const Device& device) {
        if (device.is(f, "DEVICE_TYPE_CASSEL"_n)) {
            result.append(channel_dicts(f, self, device, "ZAD_CASSEL_GetAvailableDigitalIOs"_n,
                                        "ZAD_CASSEL_DIGITAL_IO_CHANNEL",
                                        cassel_digital_io_channels));
        }
    });
    return result;
}

py::object zad::get_async_digital_ios(const Call<"self">& f) {
    py::handle self = f.arg<"self">();
    py::list result;
    for_each_device(f, self, [&](const Device& device) {
        if (device.is(f, "DEVICE_TYPE_TORVA"_n)) {
            result.append(channel_dicts(f, self, device, "ZAD_TORVA_GetAsyncDigitalIOs"_n,
                                        "ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNEL",
                                        torva_async_digital_io_channels));
        }
    });
    return result;
}

py::object zad::set_async_digital_outputs(const Call<"self", "outputs">& f) {
    py::handle self = f.arg<"self">();
    py::handle outputs = f.arg<"outputs">();
    for_each_device(
        f, self, [&](Py_ssize_t idev) { return item(outputs, idev); },
        [&](const Device& device, py::object entry) {
            if (device.is(f, "DEVICE_TYPE_TORVA"_n)) {
                // Copied and counted before the call reads the handle and
                // the name: copying converts the entry's values, which may
                // run their code.
                py::object records = output_records(f, entry);
                py::int_ count(length(records));
                library_call(f, "ZAD_TORVA_SetAsyncDigitalOutputs"_n, SessionHandle{self},
                             DeviceName{self, device.index}, records, count);
            }
        });
    return py::none();
}

} // namespace qz::session
