// The Cassel model's functions.
#include "model_common.hpp"

#include <cstring>

using namespace zadsim;

namespace {

// Active electrodes, measured at Cz against each channel.
template <class Value>
void cassel_impedances(Device& d, double (*out)[ZAD_CASSEL_CHANNELS_MAX], Value value) {
    // Taken once before the loop, so all channels of a pass share one measurement number and the
    // next pass gets another. A call refused because of an acquisition never gets here and leaves
    // the counter alone.
    const std::uint32_t measurement = ++d.measurements;
    // Runs to the array's full length and not to the device's own channel count, so no entry keeps
    // stale contents: channels the device lacks become no_value. The others are tripled before the
    // conversion, so an electrode of 5000 ohm reaches value as 15000.
    for (std::uint32_t i = 0; i < ZAD_CASSEL_CHANNELS_MAX; ++i) {
        (*out)[i] = d.available(i) ? value(3.0 * electrode_ohm(d, i, measurement)) : no_value;
    }
    // Has to stay behind the loop: it is given the filled array, and anything it wrote there
    // earlier would be overwritten.
    impedances_as_set(d, *out, ZAD_CASSEL_CHANNELS_MAX);
}

// Common body of ZAD_CASSEL_GetImpedance and ZAD_CASSEL_GetImpedanceEx. Both measure in the same
// way and advance the same counter; they differ only in the conversion passed as value,
// whole_kiloohm for the first and whole_ohm for the second.
ZAD_RESULT cassel_impedance(Fn fn, ZAD_HANDLE h, char (*name)[DEVICE_NAME_LENGTH_MAX],
                            double (*impedances)[ZAD_CASSEL_CHANNELS_MAX],
                            double (*value)(double)) {
    return pointer_call(fn, Model::Cassel, h, name, impedances, "impedances",
                        [&](Call& call, Device& d, double(&out)[ZAD_CASSEL_CHANNELS_MAX]) {
                            // Refused before cassel_impedances runs, so a rejected call uses up no
                            // measurement number.
                            if (acquiring(d)) {
                                return busy_acquiring(call, d);
                            }
                            // The lambda received the array by reference; &out rebuilds the
                            // pointer to the whole array that cassel_impedances takes, with the
                            // length still part of its type.
                            cassel_impedances(d, &out, value);
                            return call.ok();
                        });
}

// Puts the device into the measuring state for both start functions. As no cycles run, the
// callback is tested for null but neither stored nor invoked, and userData goes no further than
// the argument list.
ZAD_RESULT start_measurement(Fn fn, ZAD_HANDLE h, char (*name)[DEVICE_NAME_LENGTH_MAX],
                             ZAD_CASSEL_ImpedanceMeasurementCallback callback, void* userData) {
    return model_call(
        fn, Model::Cassel,
        {h, present(name), present(reinterpret_cast<void*>(callback)), present(userData)}, h, name,
        [&](Call& call, Device& d) {
            // The argument is checked before the device's state. A null callback is therefore
            // reported as such even while the device acquires or measures.
            if (!callback) {
                return null_argument(call, "impedanceMeasurementCallback");
            }
            if (acquiring(d)) {
                return busy_acquiring(call, d);
            }
            // Starting twice is an error and not a no-op. The state is one flag per device rather
            // than a count, and both start functions set the same one, so either blocks the other
            // until ZAD_CASSEL_StopImpedanceMeasurement clears it.
            if (d.impedance_running) {
                return call.fail(ZAD_ERROR_INVALID_REQUEST_STATUS,
                                 "an impedance measurement is running already");
            }
            // Cycles are not simulated: the measurement only holds the device.
            d.impedance_running = true;
            return call.ok();
        });
}

} // namespace

extern "C" {

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetDeviceInformation(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    char (*deviceInformation)[ZAD_CASSEL_DEVICE_INFORMATION_LENGTH_MAX]) {
    // The pointer to the whole array is passed on, not a pointer to its first char, so the
    // buffer's length stays in the type.
    return information_call(Fn::ZAD_CASSEL_GetDeviceInformation, Model::Cassel, connectionHandle,
                            deviceName, deviceInformation);
}

// Can be used in two steps: a null electrodeNames asks for the number of names, and a second call
// passes an array with room for them. electrodeNamesCount is the capacity on entry and the count
// on return. With 64 names, a null array stores 64, a capacity of 40 fails with
// ZAD_ERROR_BUFFER_TOO_SMALL, and a capacity of 64 succeeds.
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetChannelNames(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    uint32_t* mountedModulesCount, char (*electrodeNames)[ZAD_CASSEL_ELECTRODE_NAME_LENGTH_MAX],
    size_t* electrodeNamesCount) {
    return model_call(
        Fn::ZAD_CASSEL_GetChannelNames, Model::Cassel,
        {connectionHandle, present(deviceName), on_entry(mountedModulesCount),
         present(electrodeNames), on_entry(electrodeNamesCount)},
        connectionHandle, deviceName, [&](Call& call, Device& d) {
            // electrodeNames is left out of this test because null is how a caller asks for the
            // size.
            if (!mountedModulesCount || !electrodeNamesCount) {
                return call.fail(ZAD_ERROR_INVALID_PARAMETER,
                                 "mountedModulesCount and electrodeNamesCount must not be null");
            }
            const std::vector<ElectrodeName> names = electrode_names(d);
            const std::size_t n = names.size();
            // The capacity is held against the full number of names, even if fewer will be filled
            // in below. The test comes before the first store, so a caller whose buffer is too
            // small finds its counts unchanged by this lambda.
            if (electrodeNames && *electrodeNamesCount < n) {
                return call.fail(ZAD_ERROR_BUFFER_TOO_SMALL,
                                 cat("electrodeNames holds ", *electrodeNamesCount,
                                     " names, the device has ", n));
            }
            *mountedModulesCount = d.mounted_modules();
            // The size query still delivers the module count, stored just above. It reports all n
            // names, which can be more than the count a call with a buffer returns.
            if (!electrodeNames) {
                *electrodeNamesCount = n;
                return call.ok();
            }
            // The device may fill in fewer names than it has; entries from filled on are not
            // written. The minimum keeps the index inside names should electrode_names_filled
            // return more. With 64 names of which 32 are filled, the caller gets 32 names and a
            // count of 32.
            const std::size_t filled = std::min(n, electrode_names_filled(d));
            for (std::size_t i = 0; i < filled; ++i) {
                // One name must fit in a row of ZAD_CASSEL_ELECTRODE_NAME_LENGTH_MAX chars.
                // Nothing is appended, so a terminator has to be among the bytes copied.
                std::memcpy(electrodeNames[i], names[i].data(), names[i].size());
            }
            *electrodeNamesCount = filled;
            return call.ok();
        });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetAvailableChannels(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    BOOL (*availableChannels)[ZAD_CASSEL_CHANNELS_MAX]) {
    return available_call(Fn::ZAD_CASSEL_GetAvailableChannels, Model::Cassel, connectionHandle,
                          deviceName, availableChannels);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetAvailableDigitalIOs(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_CASSEL_DIGITAL_IO_CHANNEL (
        *availableDigitalIOChannels)[ZAD_CASSEL_DIGITAL_IO_CHANNELS_MAX]) {
    return pointer_call(Fn::ZAD_CASSEL_GetAvailableDigitalIOs, Model::Cassel, connectionHandle,
                        deviceName, availableDigitalIOChannels, "availableDigitalIOChannels",
                        [](Call& call, Device& d, auto& out) {
                            // Copies all of the device's entries, so digital_ios must not hold
                            // more than ZAD_CASSEL_DIGITAL_IO_CHANNELS_MAX of them, the length of
                            // the caller's array.
                            std::copy(d.digital_ios.begin(), d.digital_ios.end(), out);
                            return call.ok();
                        });
}

// This and the other list queries leave the work to list_call. Each hands over the caller's buffer
// and count, the argument's name and the function that supplies the entries, so a new list needs
// only such a function. Here rate_list is instantiated for bare numbers, whereas the Merix model
// uses it with a feature record.
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetSupportedSamplingRates(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    uint32_t* supportedSamplingRates, size_t* supportedSamplingRatesCount) {
    return list_call(Fn::ZAD_CASSEL_GetSupportedSamplingRates, Model::Cassel, connectionHandle,
                     deviceName, supportedSamplingRates, supportedSamplingRatesCount,
                     "supportedSamplingRates", rate_list<std::uint32_t>);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetSupportedSensitivities(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    double* supportedSensitivities, size_t* supportedSensitivitiesCount) {
    return list_call(Fn::ZAD_CASSEL_GetSupportedSensitivities, Model::Cassel, connectionHandle,
                     deviceName, supportedSensitivities, supportedSensitivitiesCount,
                     "supportedSensitivities", supported_sensitivities);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetSupportedNetworkChannels(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    uint32_t* supportedNetworkChannels, size_t* supportedNetworkChannelsCount) {
    return list_call(Fn::ZAD_CASSEL_GetSupportedNetworkChannels, Model::Cassel, connectionHandle,
                     deviceName, supportedNetworkChannels, supportedNetworkChannelsCount,
                     "supportedNetworkChannels", supported_network_channels);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetSupportedInputSources(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_CASSEL_INPUT_SIGNAL* supportedInputSources, size_t* supportedInputSourcesCount) {
    return list_call(Fn::ZAD_CASSEL_GetSupportedInputSources, Model::Cassel, connectionHandle,
                     deviceName, supportedInputSources, supportedInputSourcesCount,
                     "supportedInputSources", supported_input_sources);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_SetNetworkChannel(ZAD_HANDLE connectionHandle,
                                                         char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                         uint32_t networkChannel) {
    return model_call(Fn::ZAD_CASSEL_SetNetworkChannel, Model::Cassel,
                      {connectionHandle, present(deviceName), networkChannel}, connectionHandle,
                      deviceName, [&](Call& call, Device& d) {
                          // The value is tested before the device's state, so an unsupported
                          // channel gives ZAD_ERROR_INVALID_PARAMETER even while the device
                          // acquires. What counts as supported is decided for this device, not for
                          // the model as a whole.
                          if (!network_channel_supported(d, networkChannel)) {
                              return call.fail(
                                  ZAD_ERROR_INVALID_PARAMETER,
                                  cat("network channel ", networkChannel, " is not supported"));
                          }
                          if (acquiring(d)) {
                              return busy_acquiring(call, d);
                          }
                          // Stored in the device's Cassel record, in the field that
                          // ZAD_CASSEL_GetNetworkChannel reads back.
                          d.cassel.NetworkChannel = networkChannel;
                          return call.ok();
                      });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetNetworkChannel(ZAD_HANDLE connectionHandle,
                                                         char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                         uint32_t* networkChannel) {
    return pointer_call(Fn::ZAD_CASSEL_GetNetworkChannel, Model::Cassel, connectionHandle,
                        deviceName, networkChannel, "networkChannel",
                        [](Call& call, Device& d, uint32_t& out) {
                            out = d.cassel.NetworkChannel;
                            return call.ok();
                        });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetScaling(ZAD_HANDLE connectionHandle,
                                                  char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                  ZAD_CASSEL_SCALING* scaling) {
    return pointer_call(Fn::ZAD_CASSEL_GetScaling, Model::Cassel, connectionHandle, deviceName,
                        scaling, "scaling", [](Call& call, Device& d, ZAD_CASSEL_SCALING& s) {
                            // The scaling in use is kept on the device as two separate arrays,
                            // while the caller's record holds both as fields.
                            // ZAD_CASSEL_ResetScaling overwrites the same two arrays.
                            return copy_scaling(call, d.offset, d.factor, s.Offset, s.Factor);
                        });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_SetScaling(ZAD_HANDLE connectionHandle,
                                                  char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                  ZAD_CASSEL_SCALING* scaling) {
    return pointer_call(Fn::ZAD_CASSEL_SetScaling, Model::Cassel, connectionHandle, deviceName,
                        scaling, "scaling", [](Call& call, Device& d, ZAD_CASSEL_SCALING& s) {
                            return store_scaling(call, d, s.Offset, s.Factor, true);
                        });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_ResetScaling(ZAD_HANDLE connectionHandle,
                                                    char (*deviceName)[DEVICE_NAME_LENGTH_MAX]) {
    return model_call(Fn::ZAD_CASSEL_ResetScaling, Model::Cassel,
                      {connectionHandle, present(deviceName)}, connectionHandle, deviceName,
                      [&](Call& call, Device& d) {
                          // Offset 0 and factor 1 leave a value as it is: 12.5 stays 12.5. All
                          // elements are reset, whether or not their channel is available.
                          std::fill(d.offset.begin(), d.offset.end(), 0.0f);
                          std::fill(d.factor.begin(), d.factor.end(), 1.0f);
                          return call.ok();
                      });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_Calibrate(ZAD_HANDLE connectionHandle,
                                                 char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                 ZAD_CASSEL_SCALING* scaling) {
    return pointer_call(Fn::ZAD_CASSEL_Calibrate, Model::Cassel, connectionHandle, deviceName,
                        scaling, "scaling", [](Call& call, Device& d, ZAD_CASSEL_SCALING& s) {
                            // The marker that also stands for a missing impedance is converted to
                            // float once and passed for both trailing arguments.
                            const float nan = static_cast<float>(no_value);
                            return calibrate(call, d, s.Offset, s.Factor, nan, nan);
                        });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetBandpassFilters(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_FILTER_INFO* bandpassFilters, size_t* bandpassFiltersCount) {
    return list_call(Fn::ZAD_CASSEL_GetBandpassFilters, Model::Cassel, connectionHandle, deviceName,
                     bandpassFilters, bandpassFiltersCount, "bandpassFilters", bandpass_filters);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetNotchFilters(ZAD_HANDLE connectionHandle,
                                                       char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                       ZAD_FILTER_INFO* notchFilters,
                                                       size_t* notchFiltersCount) {
    return list_call(Fn::ZAD_CASSEL_GetNotchFilters, Model::Cassel, connectionHandle, deviceName,
                     notchFilters, notchFiltersCount, "notchFilters", notch_filters);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetImpedance(ZAD_HANDLE connectionHandle,
                                                    char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                    double (*impedances)[ZAD_CASSEL_CHANNELS_MAX]) {
    return cassel_impedance(Fn::ZAD_CASSEL_GetImpedance, connectionHandle, deviceName, impedances,
                            whole_kiloohm);
}

ZADCLIENTAPI_API ZAD_RESULT
ZAD_CASSEL_GetImpedanceEx(ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                          double (*impedances)[ZAD_CASSEL_CHANNELS_MAX]) {
    return cassel_impedance(Fn::ZAD_CASSEL_GetImpedanceEx, connectionHandle, deviceName, impedances,
                            whole_ohm);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_StartImpedanceMeasurement(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_CASSEL_ImpedanceMeasurementCallback impedanceMeasurementCallback, void* userData) {
    return start_measurement(Fn::ZAD_CASSEL_StartImpedanceMeasurement, connectionHandle, deviceName,
                             impedanceMeasurementCallback, userData);
}

// Shares its state with the plain start function: a measurement begun by one blocks the other, and
// the same stop function ends both.
ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_StartImpedanceMeasurementEx(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_CASSEL_ImpedanceMeasurementCallback impedanceMeasurementCallback, void* userData) {
    return start_measurement(Fn::ZAD_CASSEL_StartImpedanceMeasurementEx, connectionHandle,
                             deviceName, impedanceMeasurementCallback, userData);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_StopImpedanceMeasurement(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    BOOL waitUntilCompleted) {
    return model_call(Fn::ZAD_CASSEL_StopImpedanceMeasurement, Model::Cassel,
                      {connectionHandle, present(deviceName), waitUntilCompleted}, connectionHandle,
                      deviceName, [&](Call& call, Device& d) {
                          // Starts and stops must pair up. After start and stop, a second stop
                          // fails with ZAD_ERROR_INVALID_REQUEST_STATUS, as does a stop without
                          // any start.
                          if (!d.impedance_running) {
                              return call.fail(ZAD_ERROR_INVALID_REQUEST_STATUS,
                                               "no impedance measurement is running");
                          }
                          // The flag is all there is to a running measurement, so it is over at
                          // once and there is nothing to wait for. waitUntilCompleted therefore
                          // appears only in the argument list.
                          d.impedance_running = false;
                          return call.ok();
                      });
}

} // extern "C"
