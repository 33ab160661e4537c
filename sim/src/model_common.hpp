// Pieces the per-model functions share: the call's device check, two-call
// lists, scaling records, calibration and impedance values.
#pragma once

#include "call.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <type_traits>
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

// The first call checks and resolves the device, of `model`; `body` does the rest.
template <class Body>
ZAD_RESULT model_call(Fn fn, Model model, std::initializer_list<std::uint64_t> args, ZAD_HANDLE h,
                      char (*name)[DEVICE_NAME_LENGTH_MAX], Body body) {
    Call call(fn, args);
    const Target t = call.device(h, name, model);
    if (!t) {
        return call.result();
    }
    return body(call, *t.device);
}

// A call whose only argument after the device is a pointer that must not be
// null; `body` gets what it points to.
template <class T, class Body>
ZAD_RESULT pointer_call(Fn fn, Model model, ZAD_HANDLE h, char (*name)[DEVICE_NAME_LENGTH_MAX],
                        T* pointer, std::string_view what, Body body) {
    return model_call(fn, model, {h, present(name), present(pointer)}, h, name,
                      [&](Call& call, Device& d) {
                          if (!pointer) {
                              return null_argument(call, what);
                          }
                          return body(call, d, *pointer);
                      });
}

// A two-call list query; `items` gives the list, of the device or of the whole model.
template <class Out, class Items>
ZAD_RESULT list_call(Fn fn, Model model, ZAD_HANDLE h, char (*name)[DEVICE_NAME_LENGTH_MAX],
                     Out* array, size_t* count, std::string_view what, Items items) {
    return model_call(fn, model, {h, present(name), present(array), on_entry(count)}, h, name,
                      [&](Call& call, Device& d) {
                          if constexpr (std::is_invocable_v<Items, const Device&>) {
                              return two_call_list(call, items(d), array, count, what);
                          } else {
                              return two_call_list(call, items(), array, count, what);
                          }
                      });
}

// The sampling rates as a model lists them: bare numbers, or records that
// add the recommended scan count.
template <class T> std::vector<T> rate_list(const Device& device) {
    std::vector<T> rates;
    for (const RateFeature& f : supported_rates(device)) {
        if constexpr (std::is_integral_v<T>) {
            rates.push_back(f.rate);
        } else {
            rates.push_back({f.rate, f.recommended});
        }
    }
    return rates;
}

// The device's information text, cut to the caller's array. Bytes a test
// set are written as they are: N of them or more leave no NUL.
template <std::size_t N>
ZAD_RESULT information_call(Fn fn, Model model, ZAD_HANDLE h, char (*name)[DEVICE_NAME_LENGTH_MAX],
                            char (*information)[N]) {
    return pointer_call(fn, model, h, name, information, "deviceInformation",
                        [](Call& call, Device& d, char(&out)[N]) {
                            if (d.information) {
                                store_text(out, N, *d.information);
                            } else {
                                store_text(out, N, utf8_prefix(device_information(d), N - 1));
                            }
                            return call.ok();
                        });
}

// Flags the slots that hold a channel, one element per slot.
template <std::size_t N>
ZAD_RESULT available_call(Fn fn, Model model, ZAD_HANDLE h, char (*name)[DEVICE_NAME_LENGTH_MAX],
                          BOOL (*channels)[N]) {
    return pointer_call(fn, model, h, name, channels, "availableChannels",
                        [](Call& call, Device& d, BOOL(&out)[N]) {
                            for (std::uint32_t i = 0; i < N; ++i) {
                                out[i] = d.available(i) ? 1 : 0;
                            }
                            return call.ok();
                        });
}

// Hands out a scaling record, one element per channel slot.
inline ZAD_RESULT copy_scaling(Call& call, const std::vector<float>& offset,
                               const std::vector<float>& factor, float* to_offset,
                               float* to_factor) {
    std::copy(offset.begin(), offset.end(), to_offset);
    std::copy(factor.begin(), factor.end(), to_factor);
    return call.ok();
}

// New scaling values as a calibration finds them: near the factory values,
// a little different each time, or those a test set. `absent` fills the
// slots without a channel.
inline ZAD_RESULT calibrate(Call& call, Device& device, float* offset, float* factor,
                            float absent_offset, float absent_factor) {
    if (acquiring(device)) {
        return busy_acquiring(call, device);
    }
    const std::uint32_t run = ++device.calibrations;
    if (device.calibration) {
        return copy_scaling(call, device.calibration->offset, device.calibration->factor, offset,
                            factor);
    }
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
    return call.ok();
}

// Stores a scaling record; NaN becomes factor 1 and offset 0 where the model replaces it.
inline ZAD_RESULT store_scaling(Call& call, Device& device, const float* offset,
                                const float* factor, bool replace_nan) {
    for (std::uint32_t i = 0; i < channel_slots(device.model); ++i) {
        device.offset[i] = replace_nan && std::isnan(offset[i]) ? 0.0f : offset[i];
        device.factor[i] = replace_nan && std::isnan(factor[i]) ? 1.0f : factor[i];
    }
    return call.ok();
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

// The values a test set replace the measured ones at their positions.
inline void impedances_as_set(const Device& device, double* values, std::size_t positions) {
    std::copy_n(device.impedances.begin(), std::min(positions, device.impedances.size()), values);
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
