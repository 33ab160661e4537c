// Pieces the per-model functions share: two-call lists, scaling records,
// calibration and impedance values.
#pragma once

#include "call.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace zadsim {

inline constexpr double no_value = std::numeric_limits<double>::quiet_NaN();

// A null array asks for the count; otherwise the count on entry is the
// array's capacity and receives the number filled.
template <class T, class Out>
ZAD_RESULT two_call_list(Call& call, const std::vector<T>& items, Out* array, size_t* count,
                         std::string_view what) {
    if (!count) {
        return call.fail(ZAD_ERROR_INVALID_PARAMETER, cat(what, "Count must not be null"));
    }
    if (!array) {
        *count = items.size();
        return call.ok();
    }
    if (*count < items.size()) {
        return call.fail(ZAD_ERROR_BUFFER_TOO_SMALL,
                         cat(what, " holds ", *count, " elements, the list has ", items.size()));
    }
    std::copy(items.begin(), items.end(), array);
    *count = items.size();
    return call.ok();
}

inline ZAD_RESULT null_argument(Call& call, std::string_view name) {
    return call.fail(ZAD_ERROR_INVALID_PARAMETER, cat(name, " must not be null"));
}

inline ZAD_RESULT busy_acquiring(Call& call, const Device& device) {
    return call.fail(
        ZAD_ERROR_INVALID_ACQUISITION_STATE,
        cat("device ", printable(device.name), " is acquiring; stop acquisition first"));
}

inline bool acquiring(const Device& device) {
    return device.session && device.session->acquiring;
}

// Fills a caller's per-channel text or flag array, one element per slot.
template <class T, std::size_t N> void fill_available(const Device& device, T (*out)[N]) {
    for (std::uint32_t i = 0; i < N; ++i) {
        (*out)[i] = device.available(i) ? 1 : 0;
    }
}

inline void copy_floats(const std::vector<float>& from, float* to) {
    std::copy(from.begin(), from.end(), to);
}

// New scaling values as a calibration finds them: near the factory values,
// a little different each time. `absent` fills the slots without a channel.
inline void calibration_values(Device& device, float* offset, float* factor, float absent_offset,
                               float absent_factor) {
    const std::uint32_t run = ++device.calibrations;
    for (std::uint32_t i = 0; i < channel_slots(device.model); ++i) {
        if (!device.available(i)) {
            offset[i] = absent_offset;
            factor[i] = absent_factor;
            continue;
        }
        factor[i] =
            static_cast<float>(device.factory_factor[i] *
                               (1.0 + (unit_noise(device.identity, i, 100 + run) - 0.5) * 0.001));
        offset[i] = static_cast<float>((unit_noise(device.identity, i, 200 + run) - 0.5) * 0.8);
    }
}

// Stores a scaling record; NaN becomes factor 1 and offset 0 where the model replaces it.
inline void store_scaling(Device& device, const float* offset, const float* factor,
                          bool replace_nan) {
    for (std::uint32_t i = 0; i < channel_slots(device.model); ++i) {
        device.offset[i] = replace_nan && std::isnan(offset[i]) ? 0.0f : offset[i];
        device.factor[i] = replace_nan && std::isnan(factor[i]) ? 1.0f : factor[i];
    }
}

// An electrode's impedance in ohm for one measurement: fixed per device and
// channel (mostly good contacts, a few poorer ones), with a small scatter.
inline double electrode_ohm(const Device& device, std::uint32_t channel_key,
                            std::uint32_t measurement) {
    const double u = unit_noise(device.identity, channel_key, 11);
    const double contact = 1500.0 + 23000.0 * u * u;
    return contact *
           (1.0 + 0.02 * (unit_noise(device.identity, channel_key, 1000 + measurement) - 0.5));
}

// Whole ohm within 600 to 500,000; estimates below and above as the error codes -2 and -3.
inline double whole_ohm(double ohm) {
    if (ohm < 600.0) {
        return -2.0;
    }
    if (ohm > 500000.0) {
        return -3.0;
    }
    return std::round(ohm);
}

// Whole kilo-ohm within 5,000 to 500,000; estimates as 4,000 below and 501,000 above.
inline double whole_kiloohm(double ohm) {
    if (ohm < 5000.0) {
        return 4000.0;
    }
    if (ohm > 500000.0) {
        return 501000.0;
    }
    return std::round(ohm / 1000.0) * 1000.0;
}

} // namespace zadsim
