// Each device's information text, which its model writes into a character
// buffer of the model's own size.
#include "session/session.hpp"

namespace qz::session {
namespace {

// The buffer of `C.<length>` characters that `function` filled.
py::object information_buffer(const rt::Frame& f, py::handle self, const Device& device,
                              const rt::Name& function, const rt::Name& length) {
    py::object size = rt::getattr(f.global("C"_n), length);
    auto [buffer, address] = fixed_array(f, py::str("char [") + py::str(size) + py::str("]"));
    library_call(f, function, SessionHandle{self}, DeviceName{self, device.index}, address);
    return buffer;
}

} // namespace

py::object zad::get_device_information(const Call<"self">& f) {
    py::handle self = f.arg<"self">();
    py::list result;
    for_each_device(f, self, [&](const Device& device) {
        py::object buffer;
        if (device.is(f, "DEVICE_TYPE_TORVA"_n)) {
            buffer = information_buffer(f, self, device, "ZAD_TORVA_GetDeviceInformation"_n,
                                        "TORVA_DEVICE_INFORMATION_LENGTH_MAX"_n);
        } else if (device.is(f, "DEVICE_TYPE_MERIX"_n)) {
            buffer = information_buffer(f, self, device, "ZAD_MERIX_GetDeviceInformation"_n,
                                        "MERIX_DEVICE_INFORMATION_LENGTH_MAX"_n);
        } else if (device.is(f, "DEVICE_TYPE_CASSEL"_n)) {
            buffer = information_buffer(f, self, device, "ZAD_CASSEL_GetDeviceInformation"_n,
                                        "CASSEL_DEVICE_INFORMATION_LENGTH_MAX"_n);
        }
        if (!buffer) {
            // A device of no known model has no text to ask for; its None
            // keeps the list in step with the session's devices.
            result.append(py::none());
            return;
        }
        py::object text = rt::call_method(f.global("_ffi"_n), "string"_n, buffer);
        result.append(rt::call_method(text, "decode"_n));
    });
    return result;
}

} // namespace qz::session
