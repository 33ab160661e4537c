// The Torva model's functions.
#include "model_common.hpp"

using namespace zadsim;

namespace {

// One number range covers both kinds of channel, 16 inputs plus 4 references, so valid numbers run
// from 1 to 20.
constexpr std::uint32_t impedance_channels = ZAD_TORVA_CHANNELS_MAX + ZAD_TORVA_GROUPS_MAX;

// Channels 1-16 are the inputs, 17-20 the references of groups A-D; a
// group exists when its first channel does.
bool torva_channel_exists(const Device& d, unsigned channel) {
    if (channel <= ZAD_TORVA_CHANNELS_MAX) {
        return d.available(channel - 1);
    }
    return d.available((channel - ZAD_TORVA_CHANNELS_MAX - 1) * 4);
}

// Shared body of the two impedance functions; Rounded decides whether a computed value is passed
// through whole_ohm. The checks run in a fixed order: null pointer, channel range, then
// acquisition. A wrong channel number is therefore reported as such even while the device is
// acquiring.
template <bool Rounded>
ZAD_RESULT torva_impedance(Fn fn, ZAD_HANDLE h, char (*name)[DEVICE_NAME_LENGTH_MAX],
                           unsigned char channel, double* impedance) {
    return model_call(fn, Model::Torva, {h, present(name), channel, present(impedance)}, h, name,
                      [&](Call& call, Device& d) {
                          if (!impedance) {
                              return null_argument(call, "impedance");
                          }
                          if (channel < 1 || channel > impedance_channels) {
                              // The cast makes the message show a number, since an unsigned char
                              // would be written to a stream as a character.
                              return call.fail(ZAD_ERROR_INVALID_PARAMETER,
                                               cat("channel number ",
                                                   static_cast<unsigned>(channel),
                                                   " is outside 1 to ", impedance_channels));
                          }
                          // Impedance is refused during acquisition, and the caller's variable is
                          // left as it was.
                          if (acquiring(d)) {
                              return busy_acquiring(call, d);
                          }
                          // Values stored on the device take precedence over computed ones. With
                          // four stored values, channels 1 to 4 are answered from the list and 5
                          // upwards go on to the steps below. A stored value is returned as it is,
                          // without rounding, without asking whether the channel exists and
                          // without advancing the measurement count.
                          if (channel <= d.impedances.size()) {
                              *impedance = d.impedances[channel - 1];
                              return call.ok();
                          }
                          // A channel number that is in range but not fitted is no error: the call
                          // succeeds and hands back no_value. Callers must look at the value as
                          // well as the result code.
                          if (!torva_channel_exists(d, channel)) {
                              *impedance = no_value;
                              return call.ok();
                          }
                          // The count goes up before use, so the first computed measurement after
                          // a count of 0 is number 1. It belongs to the device, not to the
                          // channel, so measuring channel 1 and then channel 2 uses numbers 1 and
                          // 2.
                          const double ohm = electrode_ohm(d, channel, ++d.measurements);
                          *impedance = Rounded ? whole_ohm(ohm) : ohm;
                          return call.ok();
                      });
}

} // namespace

extern "C" {

ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetDeviceInformation(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    char (*deviceInformation)[ZAD_TORVA_DEVICE_INFORMATION_LENGTH_MAX]) {
    // The model argument makes the call fail for a device of another model, as it does in the
    // other functions here.
    return information_call(Fn::ZAD_TORVA_GetDeviceInformation, Model::Torva, connectionHandle,
                            deviceName, deviceInformation);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetSupportedSamplingRates(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_TORVA_SAMPLING_RATE_FEATURES* supportedSamplingRates, size_t* supportedSamplingRatesCount) {
    // rate_list is a template over the record type, so the Torva's own type has to be named. The
    // two filter lists below use the common ZAD_FILTER_INFO and need no such argument.
    return list_call(Fn::ZAD_TORVA_GetSupportedSamplingRates, Model::Torva, connectionHandle,
                     deviceName, supportedSamplingRates, supportedSamplingRatesCount,
                     "supportedSamplingRates", rate_list<ZAD_TORVA_SAMPLING_RATE_FEATURES>);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetBandpassFilters(ZAD_HANDLE connectionHandle,
                                                         char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                         ZAD_FILTER_INFO* bandpassFilters,
                                                         size_t* bandpassFiltersCount) {
    return list_call(Fn::ZAD_TORVA_GetBandpassFilters, Model::Torva, connectionHandle, deviceName,
                     bandpassFilters, bandpassFiltersCount, "bandpassFilters", bandpass_filters);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetNotchFilters(ZAD_HANDLE connectionHandle,
                                                      char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                      ZAD_FILTER_INFO* notchFilters,
                                                      size_t* notchFiltersCount) {
    return list_call(Fn::ZAD_TORVA_GetNotchFilters, Model::Torva, connectionHandle, deviceName,
                     notchFilters, notchFiltersCount, "notchFilters", notch_filters);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetAsyncDigitalIOs(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNEL (
        *asyncDigitalIOs)[ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNELS_MAX]) {
    // The lambda takes its output as auto& so that it stays a reference to the caller's whole
    // array.
    return pointer_call(Fn::ZAD_TORVA_GetAsyncDigitalIOs, Model::Torva, connectionHandle,
                        deviceName, asyncDigitalIOs, "asyncDigitalIOs",
                        [](Call& call, Device& d, auto& out) {
                            // std::copy checks no bounds: async_ios must never hold more than
                            // ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNELS_MAX lines, or the caller's array
                            // is overrun. Array elements beyond the device's lines are not written
                            // here.
                            std::copy(d.async_ios.begin(), d.async_ios.end(), out);
                            return call.ok();
                        });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_SetAsyncDigitalOutputs(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNEL* asyncDigitalOutputs, size_t asyncDigitalOutputsCount) {
    // Uses model_call rather than pointer_call because a null array is acceptable when the count
    // is 0.
    return model_call(
        Fn::ZAD_TORVA_SetAsyncDigitalOutputs, Model::Torva,
        {connectionHandle, present(deviceName), present(asyncDigitalOutputs),
         asyncDigitalOutputsCount},
        connectionHandle, deviceName, [&](Call& call, Device& d) {
            // Must stay ahead of the null check: zero records is a successful call that changes
            // nothing, whatever the pointer.
            if (asyncDigitalOutputsCount == 0) {
                return call.ok();
            }
            if (!asyncDigitalOutputs) {
                return null_argument(call, "asyncDigitalOutputs");
            }
            // Hardware version 3 has four outputs, the others two. Channel 3 is therefore accepted
            // on version 3 and refused on version 2.
            const unsigned outputs = d.torva_hardware() == 3 ? 4 : 2;
            // A separate pass over all records before anything is written. If record 0 is valid
            // and record 1 is not, output 1 does not change either; merging the two loops would
            // lose this.
            for (size_t i = 0; i < asyncDigitalOutputsCount; ++i) {
                const ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNEL& record = asyncDigitalOutputs[i];
                if (record.ChannelNumber < 1 || record.ChannelNumber > outputs) {
                    return call.fail(ZAD_ERROR_INVALID_PARAMETER,
                                     cat("record ", i, ": output channel ", record.ChannelNumber,
                                         " is outside 1 to ", outputs, " on hardware version ",
                                         d.torva_hardware(), ".0"));
                }
            }
            // A record names an output by its channel number alone; in order,
            // so a later record for the same output wins.
            for (size_t i = 0; i < asyncDigitalOutputsCount; ++i) {
                // The direction test is needed because an input line may carry the same channel
                // number, and it must keep its value. The record's own Direction is not consulted.
                for (auto& line : d.async_ios) {
                    if (line.Direction == ZAD_CHANNEL_DIRECTION_OUT &&
                        line.ChannelNumber == asyncDigitalOutputs[i].ChannelNumber) {
                        // Any non-zero value is stored as 1. The records (1, 5) and (1, 0), given
                        // as channel and value, leave output 1 at 0.
                        line.Value = asyncDigitalOutputs[i].Value ? 1 : 0;
                    }
                }
            }
            return call.ok();
        });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetScaling(ZAD_HANDLE connectionHandle,
                                                 char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                 ZAD_TORVA_SCALING* scaling) {
    // The caller's structure is purely a destination here: copy_scaling gets the device's offsets
    // and factors as the source.
    return pointer_call(Fn::ZAD_TORVA_GetScaling, Model::Torva, connectionHandle, deviceName,
                        scaling, "scaling", [](Call& call, Device& d, ZAD_TORVA_SCALING& s) {
                            return copy_scaling(call, d.offset, d.factor, s.Offset,
                                                s.ScalingFactor);
                        });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_SetScaling(ZAD_HANDLE connectionHandle,
                                                 char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                 ZAD_TORVA_SCALING* scaling) {
    // Same structure as in ZAD_TORVA_GetScaling, with the data flowing the other way, from the
    // caller to the device.
    return pointer_call(Fn::ZAD_TORVA_SetScaling, Model::Torva, connectionHandle, deviceName,
                        scaling, "scaling", [](Call& call, Device& d, ZAD_TORVA_SCALING& s) {
                            return store_scaling(call, d, s.Offset, s.ScalingFactor, false);
                        });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_Calibrate(ZAD_HANDLE connectionHandle,
                                                char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                ZAD_TORVA_SCALING* scaling) {
    return pointer_call(Fn::ZAD_TORVA_Calibrate, Model::Torva, connectionHandle, deviceName,
                        scaling, "scaling", [](Call& call, Device& d, ZAD_TORVA_SCALING& s) {
                            // Offset comes before factor in each of the three scaling calls; both
                            // arguments must keep that order.
                            return calibrate(call, d, s.Offset, s.ScalingFactor, 0.0f, 1.0f);
                        });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetImpedance(ZAD_HANDLE connectionHandle,
                                                   char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                   unsigned char channelNumber, double* impedance) {
    // Gives the computed value unrounded. It shares the device's measurement count with the Ex
    // form: one call to each on a fresh count uses numbers 1 and 2.
    return torva_impedance<false>(Fn::ZAD_TORVA_GetImpedance, connectionHandle, deviceName,
                                  channelNumber, impedance);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetImpedanceEx(ZAD_HANDLE connectionHandle,
                                                     char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                     unsigned char channelNumber,
                                                     double* impedance) {
    // Differs from the plain form in nothing but the template argument, so any change to checks or
    // precedence belongs in torva_impedance.
    return torva_impedance<true>(Fn::ZAD_TORVA_GetImpedanceEx, connectionHandle, deviceName,
                                 channelNumber, impedance);
}

} // extern "C"
