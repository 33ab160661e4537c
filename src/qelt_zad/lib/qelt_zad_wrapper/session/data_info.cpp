// Sizing an acquisition: the channels and buffer size the library reports,
// the sampling rates each device supports with their recommended block
// sizes, and setting each device's block size from them.
#include "session/prepared_call.hpp"
#include "session/session.hpp"

namespace qz::session {
namespace {

// Rate to recommended number of scans, from Torva or Merix feature records.
py::dict features_by_rate(py::handle records) {
    py::dict rates;
    for (py::handle record : records) {
        rates[py::int_(rt::getattr(record, "SamplingRate"_n))] =
            py::int_(rt::getattr(record, "RecommendedNumberOfScans"_n));
    }
    return rates;
}

// The Cassel lists bare rates; its recommendations are a table of ours,
// and 4000 Hz is left out.
py::dict cassel_rates(py::handle rates) {
    py::dict recommended;
    recommended[py::int_(250)] = py::int_(8);
    recommended[py::int_(500)] = py::int_(15);
    py::dict result;
    for (py::handle rate : rates) {
        if (equal(rate, py::int_(4000))) {
            continue;
        }
        result[rt::owned(PyNumber_Long(rate.ptr()))] =
            rt::call_method(recommended, "get"_n, rate, py::int_(8));
    }
    return result;
}

} // namespace

constexpr int get_data_info_line = __LINE__ + 1;
py::object zad::get_data_info(const Call<"self", "scanCount">& f) {
    py::handle self = f.arg<"self">();
    py::object scans = ffi_new(f, py::str("size_t *"));
    if (PyObject_SetItem(scans.ptr(), py::int_(0).ptr(), f.arg<"scanCount">().ptr()) < 0) {
        throw py::error_already_set();
    }
    py::object device_count = ffi_new(f, py::str("size_t *"));
    py::object samples = ffi_new(f, py::str("size_t *"));
    // Everything the two calls need is made first, the per-device array by
    // the layer's C backend from the count the first reports: between the
    // handle's read and the second call no Python code runs.
    py::object layer = f.global("_ffi"_n);
    py::object function = rt::getattr(f.global("_ffi_dll"_n), "ZAD_GetDataInfo"_n);
    PreparedCall ask(function, 5);
    PreparedCall fill(function, 5);
    PreparedCall make(rt::getattr(rt::getattr(layer, "_backend"_n), "newp"_n), 2);
    make.set(0, rt::call_method(layer, "typeof"_n, py::str("size_t[]")));
    ask.set(1, scans);
    ask.set(2, null_of(f, "size_t*"));
    ask.set(3, device_count);
    ask.set(4, samples);
    fill.set(1, scans);
    fill.set(3, device_count);
    fill.set(4, samples);
    py::object asked, filled, per_device;
    auto second = [&](py::object handle, rt::SessionLocked& locked) {
        make.set(1, item(device_count, 0));
        per_device = make.call();
        fill.set(0, std::move(handle));
        fill.set(2, per_device);
        filled = fill.call(locked);
    };
    {
        SessionGuard guard(self, SessionGuard::Reads::handle);
        py::object handle = guard.handle();
        ask.set(0, handle);
        asked = ask.call(guard.locked());
        if (reports_success(f, asked)) {
            second(handle, guard.locked());
        }
    }
    rt::call(f.global("_chk"_n), asked);
    if (!filled) {
        // A failure that `_chk` let pass: the second call all the same.
        SessionGuard guard(self, SessionGuard::Reads::handle);
        second(guard.handle(), guard.locked());
    }
    rt::call(f.global("_chk"_n), filled);
    py::list channels;
    for (py::handle count : per_device) {
        channels.append(rt::owned(PyNumber_Long(count.ptr())));
    }
    return py::make_tuple(channels, item(samples, 0));
}

py::object zad::number_of_scans_calc(const Call<"self">& f) {
    py::handle self = f.arg<"self">();
    py::object rates = rt::call_method(self, "GetSupportedSamplingRates"_n);
    Py_ssize_t i = 0;
    for (py::handle config : rt::getattr(self, "Configs"_n)) {
        py::object rate = rt::getattr(config, "SamplingRate"_n);
        set_attr(config, "NumberOfScans"_n,
                 rt::call_method(item(rates, i), "get"_n, rate, py::int_(8)));
        ++i;
    }
    return py::none();
}

py::object zad::get_supported_sampling_rates(const Call<"self">& f) {
    py::handle self = f.arg<"self">();
    py::list result;
    for_each_device(f, self, [&](const Device& device) {
        if (device.is(f, "DEVICE_TYPE_TORVA"_n)) {
            result.append(features_by_rate(counted_list(f, self, device,
                                                        "ZAD_TORVA_GetSupportedSamplingRates"_n,
                                                        "ZAD_TORVA_SAMPLING_RATE_FEATURES")));
        } else if (device.is(f, "DEVICE_TYPE_MERIX"_n)) {
            result.append(features_by_rate(counted_list(f, self, device,
                                                        "ZAD_MERIX_GetSupportedSamplingRates"_n,
                                                        "ZAD_MERIX_SAMPLING_RATE_FEATURES")));
        } else if (device.is(f, "DEVICE_TYPE_CASSEL"_n)) {
            result.append(cassel_rates(counted_list(
                f, self, device, "ZAD_CASSEL_GetSupportedSamplingRates"_n, "uint32_t")));
        }
    });
    return result;
}

const Documentation get_data_info_doc = {
    "ZAD.GetDataInfo", get_data_info_line,
    R"(The channels each device acquires and the samples a buffer for
`scanCount` scans must hold: a pair of the list of channels per device, in
the session's device order, and the total number of 32-bit samples.

A scan holds one sample of every acquired channel, so the total is the
scan count times the sum of the list. A scan count of 0 asks for the scans
available now.

>>> d = ZAD("M")
>>> channels, samples = d.GetDataInfo(500)
>>> sum(channels) * 500 == samples
True
>>> d.Close()
)"};

} // namespace qz::session
