// What each Cassel device supports and how its electrodes are named: the
// channel sensitivities, the input sources and one name per channel.
#include "session/session.hpp"

namespace qz::session {
namespace {

// The electrode names of one Cassel device: asked for their count, then
// into an array of exactly that many 4-byte fields.
py::list electrode_names(const rt::Frame& f, py::handle self, const Device& device) {
    py::object modules = ffi_new(f, py::str("uint32_t *"));
    py::object count = ffi_new(f, py::str("size_t *"));
    library_call(f, "ZAD_CASSEL_GetChannelNames"_n, SessionHandle{self},
                 DeviceName{self, device.index}, modules, null_of(f, "char(*)[4]"), count);
    py::object fields = ffi_new(f, py::str("char[") + py::str(item(count, 0)) + py::str("][4]"));
    library_call(f, "ZAD_CASSEL_GetChannelNames"_n, SessionHandle{self},
                 DeviceName{self, device.index}, modules, fields, count);
    py::list names;
    for (py::handle field : fields) {
        py::object bytes = rt::call_method(f.global("_ffi"_n), "string"_n, field);
        names.append(rt::owned(PyUnicode_FromEncodedObject(bytes.ptr(), "utf-8", "strict")));
    }
    return names;
}

} // namespace

py::object zad::get_supported_sensitivities(const Call<"self">& f) {
    // The sensitivities stay floats as read, whole-numbered ones too.
    return cassel_lists(f, f.arg<"self">(), "ZAD_CASSEL_GetSupportedSensitivities"_n, "double",
                        [](py::handle value) { return py::reinterpret_borrow<py::object>(value); });
}

py::object zad::get_supported_input_sources(const Call<"self">& f) {
    return cassel_lists(f, f.arg<"self">(), "ZAD_CASSEL_GetSupportedInputSources"_n,
                        "ZAD_CASSEL_INPUT_SIGNAL",
                        [](py::handle value) { return rt::owned(PyNumber_Long(value.ptr())); });
}

py::object zad::get_channel_names(const Call<"self">& f) {
    py::handle self = f.arg<"self">();
    py::list result;
    for_each_device(f, self, [&](const Device& device) {
        if (device.is(f, "DEVICE_TYPE_CASSEL"_n)) {
            result.append(electrode_names(f, self, device));
        }
    });
    return result;
}

} // namespace qz::session
