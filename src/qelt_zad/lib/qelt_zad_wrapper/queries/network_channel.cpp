// The Cassel's network channel, the radio channel between its headset and
// base station: read, listed and set. The channel read or set is also kept
// in the device's configuration.
#include "session/session.hpp"

namespace qz::session {

py::object zad::get_network_channel(const Call<"self">& f) {
    py::handle self = f.arg<"self">();
    py::list result;
    for_each_device(f, self, [&](const Device& device) {
        if (device.is(f, "DEVICE_TYPE_CASSEL"_n)) {
            py::object cell = ffi_new(f, py::str("uint32_t *"));
            library_call(f, "ZAD_CASSEL_GetNetworkChannel"_n, SessionHandle{self},
                         DeviceName{self, device.index}, cell);
            py::object networkchannel = item(cell, 0);
            result.append(networkchannel);
            set_attr(item(rt::getattr(self, "Configs"_n), device.index), "NetworkChannel"_n,
                     networkchannel);
        }
    });
    return result;
}

py::object zad::get_supported_network_channels(const Call<"self">& f) {
    return cassel_lists(f, f.arg<"self">(), "ZAD_CASSEL_GetSupportedNetworkChannels"_n, "uint32_t",
                        [](py::handle value) { return rt::owned(PyNumber_Long(value.ptr())); });
}

py::object zad::set_network_channel(const Call<"self", "networkchannels">& f) {
    py::handle self = f.arg<"self">();
    py::handle networkchannels = f.arg<"networkchannels">();
    // One value per device by session position, or one value for all: what
    // cannot be indexed by the position is the value itself.
    auto choose = [&](Py_ssize_t idev) -> py::object {
        try {
            return item(networkchannels, idev);
        } catch (py::error_already_set&) {
            return py::reinterpret_borrow<py::object>(networkchannels);
        }
    };
    for_each_device(f, self, choose, [&](const Device& device, py::object networkchannel) {
        if (device.is(f, "DEVICE_TYPE_CASSEL"_n)) {
            // Converted for the device before the call reads the handle and
            // the name.
            py::object channel =
                call_argument(f, "ZAD_CASSEL_SetNetworkChannel"_n, 2, networkchannel);
            library_call(f, "ZAD_CASSEL_SetNetworkChannel"_n, SessionHandle{self},
                         DeviceName{self, device.index}, channel);
            set_attr(item(rt::getattr(self, "Configs"_n), device.index), "NetworkChannel"_n,
                     networkchannel);
        }
    });
    return py::none();
}

} // namespace qz::session
