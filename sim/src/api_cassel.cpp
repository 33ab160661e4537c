// The Cassel model's functions.
#include "model_common.hpp"

#include <cstring>

using namespace zadsim;

namespace {

// The first call checks and resolves the device; `body` does the rest.
template <class Body>
ZAD_RESULT cassel_call(Fn fn, std::initializer_list<std::uint64_t> args, ZAD_HANDLE h,
                       char (*name)[DEVICE_NAME_LENGTH_MAX], Body body) {
    Call call(fn, args);
    const Target t = call.device(h, name, Model::Cassel);
    if (!t) {
        return call.result();
    }
    return body(call, *t.device);
}

// Active electrodes, measured at Cz against each channel.
template <class Value>
void cassel_impedances(Device& d, double (*out)[ZAD_CASSEL_CHANNELS_MAX], Value value) {
    const std::uint32_t measurement = ++d.measurements;
    for (std::uint32_t i = 0; i < ZAD_CASSEL_CHANNELS_MAX; ++i) {
        (*out)[i] = d.available(i) ? value(3.0 * electrode_ohm(d, i, measurement)) : no_value;
    }
}

ZAD_RESULT start_measurement(Fn fn, ZAD_HANDLE h, char (*name)[DEVICE_NAME_LENGTH_MAX],
                             ZAD_CASSEL_ImpedanceMeasurementCallback callback, void* userData) {
    return cassel_call(
        fn, {h, present(name), present(reinterpret_cast<void*>(callback)), present(userData)}, h,
        name, [&](Call& call, Device& d) {
            if (!callback) {
                return null_argument(call, "impedanceMeasurementCallback");
            }
            if (acquiring(d)) {
                return busy_acquiring(call, d);
            }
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
    return cassel_call(Fn::ZAD_CASSEL_GetDeviceInformation,
                       {connectionHandle, present(deviceName), present(deviceInformation)},
                       connectionHandle, deviceName, [&](Call& call, Device& d) {
                           if (!deviceInformation) {
                               return null_argument(call, "deviceInformation");
                           }
                           store_text(
                               *deviceInformation, sizeof *deviceInformation,
                               utf8_prefix(device_information(d), sizeof *deviceInformation - 1));
                           return call.ok();
                       });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetChannelNames(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    uint32_t* mountedModulesCount, char (*electrodeNames)[ZAD_CASSEL_ELECTRODE_NAME_LENGTH_MAX],
    size_t* electrodeNamesCount) {
    return cassel_call(
        Fn::ZAD_CASSEL_GetChannelNames,
        {connectionHandle, present(deviceName), on_entry(mountedModulesCount),
         present(electrodeNames), on_entry(electrodeNamesCount)},
        connectionHandle, deviceName, [&](Call& call, Device& d) {
            if (!mountedModulesCount || !electrodeNamesCount) {
                return call.fail(ZAD_ERROR_INVALID_PARAMETER,
                                 "mountedModulesCount and electrodeNamesCount must not be null");
            }
            const std::size_t n = d.channels;
            if (electrodeNames && *electrodeNamesCount < n) {
                return call.fail(ZAD_ERROR_BUFFER_TOO_SMALL,
                                 cat("electrodeNames holds ", *electrodeNamesCount,
                                     " names, the device has ", n));
            }
            if (electrodeNames) {
                for (std::uint32_t i = 0; i < n; ++i) {
                    store_text(electrodeNames[i], ZAD_CASSEL_ELECTRODE_NAME_LENGTH_MAX,
                               cassel_electrode_name(i));
                }
            }
            *mountedModulesCount = d.mounted_modules();
            *electrodeNamesCount = n;
            return call.ok();
        });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetAvailableChannels(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    BOOL (*availableChannels)[ZAD_CASSEL_CHANNELS_MAX]) {
    return cassel_call(Fn::ZAD_CASSEL_GetAvailableChannels,
                       {connectionHandle, present(deviceName), present(availableChannels)},
                       connectionHandle, deviceName, [&](Call& call, Device& d) {
                           if (!availableChannels) {
                               return null_argument(call, "availableChannels");
                           }
                           fill_available(d, availableChannels);
                           return call.ok();
                       });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetAvailableDigitalIOs(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_CASSEL_DIGITAL_IO_CHANNEL (
        *availableDigitalIOChannels)[ZAD_CASSEL_DIGITAL_IO_CHANNELS_MAX]) {
    return cassel_call(Fn::ZAD_CASSEL_GetAvailableDigitalIOs,
                       {connectionHandle, present(deviceName), present(availableDigitalIOChannels)},
                       connectionHandle, deviceName, [&](Call& call, Device&) {
                           if (!availableDigitalIOChannels) {
                               return null_argument(call, "availableDigitalIOChannels");
                           }
                           const auto lines = cassel_digital_ios();
                           std::copy(lines.begin(), lines.end(), *availableDigitalIOChannels);
                           return call.ok();
                       });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetSupportedSamplingRates(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    uint32_t* supportedSamplingRates, size_t* supportedSamplingRatesCount) {
    return cassel_call(Fn::ZAD_CASSEL_GetSupportedSamplingRates,
                       {connectionHandle, present(deviceName), present(supportedSamplingRates),
                        on_entry(supportedSamplingRatesCount)},
                       connectionHandle, deviceName, [&](Call& call, Device& d) {
                           std::vector<std::uint32_t> rates;
                           for (const RateFeature& f : supported_rates(d)) {
                               rates.push_back(f.rate);
                           }
                           return two_call_list(call, rates, supportedSamplingRates,
                                                supportedSamplingRatesCount,
                                                "supportedSamplingRates");
                       });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetSupportedSensitivities(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    double* supportedSensitivities, size_t* supportedSensitivitiesCount) {
    return cassel_call(Fn::ZAD_CASSEL_GetSupportedSensitivities,
                       {connectionHandle, present(deviceName), present(supportedSensitivities),
                        on_entry(supportedSensitivitiesCount)},
                       connectionHandle, deviceName, [&](Call& call, Device&) {
                           return two_call_list(call, cassel_sensitivities(),
                                                supportedSensitivities, supportedSensitivitiesCount,
                                                "supportedSensitivities");
                       });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetSupportedNetworkChannels(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    uint32_t* supportedNetworkChannels, size_t* supportedNetworkChannelsCount) {
    return cassel_call(Fn::ZAD_CASSEL_GetSupportedNetworkChannels,
                       {connectionHandle, present(deviceName), present(supportedNetworkChannels),
                        on_entry(supportedNetworkChannelsCount)},
                       connectionHandle, deviceName, [&](Call& call, Device&) {
                           return two_call_list(
                               call, cassel_network_channels(), supportedNetworkChannels,
                               supportedNetworkChannelsCount, "supportedNetworkChannels");
                       });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetSupportedInputSources(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_CASSEL_INPUT_SIGNAL* supportedInputSources, size_t* supportedInputSourcesCount) {
    return cassel_call(Fn::ZAD_CASSEL_GetSupportedInputSources,
                       {connectionHandle, present(deviceName), present(supportedInputSources),
                        on_entry(supportedInputSourcesCount)},
                       connectionHandle, deviceName, [&](Call& call, Device&) {
                           return two_call_list(call, cassel_input_sources(), supportedInputSources,
                                                supportedInputSourcesCount,
                                                "supportedInputSources");
                       });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_SetNetworkChannel(ZAD_HANDLE connectionHandle,
                                                         char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                         uint32_t networkChannel) {
    return cassel_call(
        Fn::ZAD_CASSEL_SetNetworkChannel, {connectionHandle, present(deviceName), networkChannel},
        connectionHandle, deviceName, [&](Call& call, Device& d) {
            const auto& supported = cassel_network_channels();
            if (std::find(supported.begin(), supported.end(), networkChannel) == supported.end()) {
                return call.fail(ZAD_ERROR_INVALID_PARAMETER,
                                 cat("network channel ", networkChannel, " is not supported (",
                                     supported.front(), " to ", supported.back(), ")"));
            }
            if (acquiring(d)) {
                return busy_acquiring(call, d);
            }
            d.cassel.NetworkChannel = networkChannel;
            return call.ok();
        });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetNetworkChannel(ZAD_HANDLE connectionHandle,
                                                         char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                         uint32_t* networkChannel) {
    return cassel_call(Fn::ZAD_CASSEL_GetNetworkChannel,
                       {connectionHandle, present(deviceName), present(networkChannel)},
                       connectionHandle, deviceName, [&](Call& call, Device& d) {
                           if (!networkChannel) {
                               return null_argument(call, "networkChannel");
                           }
                           *networkChannel = d.cassel.NetworkChannel;
                           return call.ok();
                       });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetScaling(ZAD_HANDLE connectionHandle,
                                                  char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                  ZAD_CASSEL_SCALING* scaling) {
    return cassel_call(Fn::ZAD_CASSEL_GetScaling,
                       {connectionHandle, present(deviceName), present(scaling)}, connectionHandle,
                       deviceName, [&](Call& call, Device& d) {
                           if (!scaling) {
                               return null_argument(call, "scaling");
                           }
                           copy_floats(d.offset, scaling->Offset);
                           copy_floats(d.factor, scaling->Factor);
                           return call.ok();
                       });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_SetScaling(ZAD_HANDLE connectionHandle,
                                                  char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                  ZAD_CASSEL_SCALING* scaling) {
    return cassel_call(Fn::ZAD_CASSEL_SetScaling,
                       {connectionHandle, present(deviceName), present(scaling)}, connectionHandle,
                       deviceName, [&](Call& call, Device& d) {
                           if (!scaling) {
                               return null_argument(call, "scaling");
                           }
                           store_scaling(d, scaling->Offset, scaling->Factor, true);
                           return call.ok();
                       });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_ResetScaling(ZAD_HANDLE connectionHandle,
                                                    char (*deviceName)[DEVICE_NAME_LENGTH_MAX]) {
    return cassel_call(Fn::ZAD_CASSEL_ResetScaling, {connectionHandle, present(deviceName)},
                       connectionHandle, deviceName, [&](Call& call, Device& d) {
                           std::fill(d.offset.begin(), d.offset.end(), 0.0f);
                           std::fill(d.factor.begin(), d.factor.end(), 1.0f);
                           return call.ok();
                       });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_Calibrate(ZAD_HANDLE connectionHandle,
                                                 char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                 ZAD_CASSEL_SCALING* scaling) {
    return cassel_call(Fn::ZAD_CASSEL_Calibrate,
                       {connectionHandle, present(deviceName), present(scaling)}, connectionHandle,
                       deviceName, [&](Call& call, Device& d) {
                           if (!scaling) {
                               return null_argument(call, "scaling");
                           }
                           if (acquiring(d)) {
                               return busy_acquiring(call, d);
                           }
                           const float nan = static_cast<float>(no_value);
                           calibration_values(d, scaling->Offset, scaling->Factor, nan, nan);
                           return call.ok();
                       });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetBandpassFilters(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_FILTER_INFO* bandpassFilters, size_t* bandpassFiltersCount) {
    return cassel_call(Fn::ZAD_CASSEL_GetBandpassFilters,
                       {connectionHandle, present(deviceName), present(bandpassFilters),
                        on_entry(bandpassFiltersCount)},
                       connectionHandle, deviceName, [&](Call& call, Device& d) {
                           return two_call_list(call, bandpass_filters(d), bandpassFilters,
                                                bandpassFiltersCount, "bandpassFilters");
                       });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetNotchFilters(ZAD_HANDLE connectionHandle,
                                                       char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                       ZAD_FILTER_INFO* notchFilters,
                                                       size_t* notchFiltersCount) {
    return cassel_call(
        Fn::ZAD_CASSEL_GetNotchFilters,
        {connectionHandle, present(deviceName), present(notchFilters), on_entry(notchFiltersCount)},
        connectionHandle, deviceName, [&](Call& call, Device& d) {
            return two_call_list(call, notch_filters(d), notchFilters, notchFiltersCount,
                                 "notchFilters");
        });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_GetImpedance(ZAD_HANDLE connectionHandle,
                                                    char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                    double (*impedances)[ZAD_CASSEL_CHANNELS_MAX]) {
    return cassel_call(Fn::ZAD_CASSEL_GetImpedance,
                       {connectionHandle, present(deviceName), present(impedances)},
                       connectionHandle, deviceName, [&](Call& call, Device& d) {
                           if (!impedances) {
                               return null_argument(call, "impedances");
                           }
                           if (acquiring(d)) {
                               return busy_acquiring(call, d);
                           }
                           cassel_impedances(d, impedances, whole_kiloohm);
                           return call.ok();
                       });
}

ZADCLIENTAPI_API ZAD_RESULT
ZAD_CASSEL_GetImpedanceEx(ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                          double (*impedances)[ZAD_CASSEL_CHANNELS_MAX]) {
    return cassel_call(Fn::ZAD_CASSEL_GetImpedanceEx,
                       {connectionHandle, present(deviceName), present(impedances)},
                       connectionHandle, deviceName, [&](Call& call, Device& d) {
                           if (!impedances) {
                               return null_argument(call, "impedances");
                           }
                           if (acquiring(d)) {
                               return busy_acquiring(call, d);
                           }
                           cassel_impedances(d, impedances, whole_ohm);
                           return call.ok();
                       });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_StartImpedanceMeasurement(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_CASSEL_ImpedanceMeasurementCallback impedanceMeasurementCallback, void* userData) {
    return start_measurement(Fn::ZAD_CASSEL_StartImpedanceMeasurement, connectionHandle, deviceName,
                             impedanceMeasurementCallback, userData);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_StartImpedanceMeasurementEx(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_CASSEL_ImpedanceMeasurementCallback impedanceMeasurementCallback, void* userData) {
    return start_measurement(Fn::ZAD_CASSEL_StartImpedanceMeasurementEx, connectionHandle,
                             deviceName, impedanceMeasurementCallback, userData);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_CASSEL_StopImpedanceMeasurement(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    BOOL waitUntilCompleted) {
    return cassel_call(Fn::ZAD_CASSEL_StopImpedanceMeasurement,
                       {connectionHandle, present(deviceName), waitUntilCompleted},
                       connectionHandle, deviceName, [&](Call& call, Device& d) {
                           if (!d.impedance_running) {
                               return call.fail(ZAD_ERROR_INVALID_REQUEST_STATUS,
                                                "no impedance measurement is running");
                           }
                           d.impedance_running = false;
                           return call.ok();
                       });
}

} // extern "C"
