// The Torva model's functions.
#include "model_common.hpp"

using namespace zadsim;

namespace {

constexpr std::uint32_t impedance_channels = ZAD_TORVA_CHANNELS_MAX + ZAD_TORVA_GROUPS_MAX;

// Channels 1-16 are the inputs, 17-20 the references of groups A-D; a
// group exists when its first channel does.
bool torva_channel_exists(const Device& d, unsigned channel) {
    if (channel <= ZAD_TORVA_CHANNELS_MAX) {
        return d.available(channel - 1);
    }
    return d.available((channel - ZAD_TORVA_CHANNELS_MAX - 1) * 4);
}

template <bool Rounded>
ZAD_RESULT torva_impedance(Fn fn, ZAD_HANDLE h, char (*name)[DEVICE_NAME_LENGTH_MAX],
                           unsigned char channel, double* impedance) {
    Call call(fn, {h, present(name), channel, present(impedance)});
    const Target t = call.device(h, name, Model::Torva);
    if (!t) {
        return call.result();
    }
    if (!impedance) {
        return null_argument(call, "impedance");
    }
    if (channel < 1 || channel > impedance_channels) {
        return call.fail(ZAD_ERROR_INVALID_PARAMETER,
                         cat("channel number ", static_cast<unsigned>(channel), " is outside 1 to ",
                             impedance_channels));
    }
    if (acquiring(*t.device)) {
        return busy_acquiring(call, *t.device);
    }
    if (!torva_channel_exists(*t.device, channel)) {
        *impedance = no_value;
        return call.ok();
    }
    const double ohm = electrode_ohm(*t.device, channel, ++t.device->measurements);
    *impedance = Rounded ? whole_ohm(ohm) : ohm;
    return call.ok();
}

} // namespace

extern "C" {

ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetDeviceInformation(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    char (*deviceInformation)[ZAD_TORVA_DEVICE_INFORMATION_LENGTH_MAX]) {
    Call call(Fn::ZAD_TORVA_GetDeviceInformation,
              {connectionHandle, present(deviceName), present(deviceInformation)});
    const Target t = call.device(connectionHandle, deviceName, Model::Torva);
    if (!t) {
        return call.result();
    }
    if (!deviceInformation) {
        return null_argument(call, "deviceInformation");
    }
    store_text(*deviceInformation, sizeof *deviceInformation,
               utf8_prefix(device_information(*t.device), sizeof *deviceInformation - 1));
    return call.ok();
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetSupportedSamplingRates(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_TORVA_SAMPLING_RATE_FEATURES* supportedSamplingRates, size_t* supportedSamplingRatesCount) {
    Call call(Fn::ZAD_TORVA_GetSupportedSamplingRates,
              {connectionHandle, present(deviceName), present(supportedSamplingRates),
               on_entry(supportedSamplingRatesCount)});
    const Target t = call.device(connectionHandle, deviceName, Model::Torva);
    if (!t) {
        return call.result();
    }
    std::vector<ZAD_TORVA_SAMPLING_RATE_FEATURES> rates;
    for (const RateFeature& f : supported_rates(*t.device)) {
        rates.push_back({f.rate, f.recommended});
    }
    return two_call_list(call, rates, supportedSamplingRates, supportedSamplingRatesCount,
                         "supportedSamplingRates");
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetBandpassFilters(ZAD_HANDLE connectionHandle,
                                                         char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                         ZAD_FILTER_INFO* bandpassFilters,
                                                         size_t* bandpassFiltersCount) {
    Call call(Fn::ZAD_TORVA_GetBandpassFilters,
              {connectionHandle, present(deviceName), present(bandpassFilters),
               on_entry(bandpassFiltersCount)});
    const Target t = call.device(connectionHandle, deviceName, Model::Torva);
    if (!t) {
        return call.result();
    }
    return two_call_list(call, bandpass_filters(*t.device), bandpassFilters, bandpassFiltersCount,
                         "bandpassFilters");
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetNotchFilters(ZAD_HANDLE connectionHandle,
                                                      char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                      ZAD_FILTER_INFO* notchFilters,
                                                      size_t* notchFiltersCount) {
    Call call(Fn::ZAD_TORVA_GetNotchFilters, {connectionHandle, present(deviceName),
                                              present(notchFilters), on_entry(notchFiltersCount)});
    const Target t = call.device(connectionHandle, deviceName, Model::Torva);
    if (!t) {
        return call.result();
    }
    return two_call_list(call, notch_filters(*t.device), notchFilters, notchFiltersCount,
                         "notchFilters");
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetAsyncDigitalIOs(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNEL (
        *asyncDigitalIOs)[ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNELS_MAX]) {
    Call call(Fn::ZAD_TORVA_GetAsyncDigitalIOs,
              {connectionHandle, present(deviceName), present(asyncDigitalIOs)});
    const Target t = call.device(connectionHandle, deviceName, Model::Torva);
    if (!t) {
        return call.result();
    }
    if (!asyncDigitalIOs) {
        return null_argument(call, "asyncDigitalIOs");
    }
    std::copy(t.device->async_ios.begin(), t.device->async_ios.end(), *asyncDigitalIOs);
    return call.ok();
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_SetAsyncDigitalOutputs(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNEL* asyncDigitalOutputs, size_t asyncDigitalOutputsCount) {
    Call call(Fn::ZAD_TORVA_SetAsyncDigitalOutputs,
              {connectionHandle, present(deviceName), present(asyncDigitalOutputs),
               asyncDigitalOutputsCount});
    const Target t = call.device(connectionHandle, deviceName, Model::Torva);
    if (!t) {
        return call.result();
    }
    if (asyncDigitalOutputsCount == 0) {
        return call.ok();
    }
    if (!asyncDigitalOutputs) {
        return null_argument(call, "asyncDigitalOutputs");
    }
    const unsigned outputs = t.device->torva_hardware() == 3 ? 4 : 2;
    for (size_t i = 0; i < asyncDigitalOutputsCount; ++i) {
        const ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNEL& record = asyncDigitalOutputs[i];
        if (record.Direction != ZAD_CHANNEL_DIRECTION_OUT) {
            return call.fail(
                ZAD_ERROR_INVALID_PARAMETER,
                cat("record ", i, " (channel ", record.ChannelNumber, ") is not an output"));
        }
        if (record.ChannelNumber < 1 || record.ChannelNumber > outputs) {
            return call.fail(ZAD_ERROR_INVALID_PARAMETER,
                             cat("record ", i, ": output channel ", record.ChannelNumber,
                                 " is outside 1 to ", outputs, " on hardware version ",
                                 t.device->torva_hardware(), ".0"));
        }
    }
    for (size_t i = 0; i < asyncDigitalOutputsCount; ++i) {
        for (auto& line : t.device->async_ios) {
            if (line.Direction == ZAD_CHANNEL_DIRECTION_OUT &&
                line.ChannelNumber == asyncDigitalOutputs[i].ChannelNumber) {
                line.Value = asyncDigitalOutputs[i].Value ? 1 : 0;
            }
        }
    }
    return call.ok();
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetScaling(ZAD_HANDLE connectionHandle,
                                                 char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                 ZAD_TORVA_SCALING* scaling) {
    Call call(Fn::ZAD_TORVA_GetScaling, {connectionHandle, present(deviceName), present(scaling)});
    const Target t = call.device(connectionHandle, deviceName, Model::Torva);
    if (!t) {
        return call.result();
    }
    if (!scaling) {
        return null_argument(call, "scaling");
    }
    copy_floats(t.device->offset, scaling->Offset);
    copy_floats(t.device->factor, scaling->ScalingFactor);
    return call.ok();
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_SetScaling(ZAD_HANDLE connectionHandle,
                                                 char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                 ZAD_TORVA_SCALING* scaling) {
    Call call(Fn::ZAD_TORVA_SetScaling, {connectionHandle, present(deviceName), present(scaling)});
    const Target t = call.device(connectionHandle, deviceName, Model::Torva);
    if (!t) {
        return call.result();
    }
    if (!scaling) {
        return null_argument(call, "scaling");
    }
    store_scaling(*t.device, scaling->Offset, scaling->ScalingFactor, false);
    return call.ok();
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_Calibrate(ZAD_HANDLE connectionHandle,
                                                char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                ZAD_TORVA_SCALING* scaling) {
    Call call(Fn::ZAD_TORVA_Calibrate, {connectionHandle, present(deviceName), present(scaling)});
    const Target t = call.device(connectionHandle, deviceName, Model::Torva);
    if (!t) {
        return call.result();
    }
    if (!scaling) {
        return null_argument(call, "scaling");
    }
    if (acquiring(*t.device)) {
        return busy_acquiring(call, *t.device);
    }
    calibration_values(*t.device, scaling->Offset, scaling->ScalingFactor, 0.0f, 1.0f);
    return call.ok();
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetImpedance(ZAD_HANDLE connectionHandle,
                                                   char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                   unsigned char channelNumber, double* impedance) {
    return torva_impedance<false>(Fn::ZAD_TORVA_GetImpedance, connectionHandle, deviceName,
                                  channelNumber, impedance);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_TORVA_GetImpedanceEx(ZAD_HANDLE connectionHandle,
                                                     char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                     unsigned char channelNumber,
                                                     double* impedance) {
    return torva_impedance<true>(Fn::ZAD_TORVA_GetImpedanceEx, connectionHandle, deviceName,
                                 channelNumber, impedance);
}

} // extern "C"
