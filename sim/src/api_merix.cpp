// The Merix model's functions.
#include "model_common.hpp"

using namespace zadsim;

namespace {

template <class Fill>
ZAD_RESULT merix_scaling(Fn fn, ZAD_HANDLE h, char (*name)[DEVICE_NAME_LENGTH_MAX],
                         ZAD_MERIX_SCALING* scaling, Fill fill) {
    Call call(fn, {h, present(name), present(scaling)});
    const Target t = call.device(h, name, Model::Merix);
    if (!t) {
        return call.result();
    }
    if (!scaling) {
        return null_argument(call, "scaling");
    }
    return fill(call, *t.device, *scaling);
}

// Channel 1 carries the reference, so it never gets a value of its own.
template <class Value>
void merix_impedances(Device& d, double (*out)[ZAD_MERIX_CHANNELS_MAX], Value value) {
    const std::uint32_t measurement = ++d.measurements;
    for (std::uint32_t i = 0; i < ZAD_MERIX_CHANNELS_MAX; ++i) {
        (*out)[i] =
            (i == 0 || !d.available(i)) ? no_value : value(electrode_ohm(d, i + 1, measurement));
    }
}

} // namespace

extern "C" {

ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetDeviceInformation(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    char (*deviceInformation)[ZAD_MERIX_DEVICE_INFORMATION_LENGTH_MAX]) {
    Call call(Fn::ZAD_MERIX_GetDeviceInformation,
              {connectionHandle, present(deviceName), present(deviceInformation)});
    const Target t = call.device(connectionHandle, deviceName, Model::Merix);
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

ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetAvailableChannels(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    BOOL (*availableChannels)[ZAD_MERIX_CHANNELS_MAX]) {
    Call call(Fn::ZAD_MERIX_GetAvailableChannels,
              {connectionHandle, present(deviceName), present(availableChannels)});
    const Target t = call.device(connectionHandle, deviceName, Model::Merix);
    if (!t) {
        return call.result();
    }
    if (!availableChannels) {
        return null_argument(call, "availableChannels");
    }
    fill_available(*t.device, availableChannels);
    return call.ok();
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetSupportedSamplingRates(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_MERIX_SAMPLING_RATE_FEATURES* supportedSamplingRates, size_t* supportedSamplingRatesCount) {
    Call call(Fn::ZAD_MERIX_GetSupportedSamplingRates,
              {connectionHandle, present(deviceName), present(supportedSamplingRates),
               on_entry(supportedSamplingRatesCount)});
    const Target t = call.device(connectionHandle, deviceName, Model::Merix);
    if (!t) {
        return call.result();
    }
    std::vector<ZAD_MERIX_SAMPLING_RATE_FEATURES> rates;
    for (const RateFeature& f : supported_rates(*t.device)) {
        rates.push_back({f.rate, f.recommended});
    }
    return two_call_list(call, rates, supportedSamplingRates, supportedSamplingRatesCount,
                         "supportedSamplingRates");
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetBandpassFilters(ZAD_HANDLE connectionHandle,
                                                         char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                         ZAD_FILTER_INFO* bandpassFilters,
                                                         size_t* bandpassFiltersCount) {
    Call call(Fn::ZAD_MERIX_GetBandpassFilters,
              {connectionHandle, present(deviceName), present(bandpassFilters),
               on_entry(bandpassFiltersCount)});
    const Target t = call.device(connectionHandle, deviceName, Model::Merix);
    if (!t) {
        return call.result();
    }
    return two_call_list(call, bandpass_filters(*t.device), bandpassFilters, bandpassFiltersCount,
                         "bandpassFilters");
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetNotchFilters(ZAD_HANDLE connectionHandle,
                                                      char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                      ZAD_FILTER_INFO* notchFilters,
                                                      size_t* notchFiltersCount) {
    Call call(Fn::ZAD_MERIX_GetNotchFilters, {connectionHandle, present(deviceName),
                                              present(notchFilters), on_entry(notchFiltersCount)});
    const Target t = call.device(connectionHandle, deviceName, Model::Merix);
    if (!t) {
        return call.result();
    }
    return two_call_list(call, notch_filters(*t.device), notchFilters, notchFiltersCount,
                         "notchFilters");
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetFactoryScaling(ZAD_HANDLE connectionHandle,
                                                        char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                        ZAD_MERIX_SCALING* factoryScaling) {
    return merix_scaling(Fn::ZAD_MERIX_GetFactoryScaling, connectionHandle, deviceName,
                         factoryScaling, [](Call& call, Device& d, ZAD_MERIX_SCALING& s) {
                             copy_floats(d.factory_offset, s.Offset);
                             copy_floats(d.factory_factor, s.Factor);
                             return call.ok();
                         });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetScaling(ZAD_HANDLE connectionHandle,
                                                 char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                 ZAD_MERIX_SCALING* scaling) {
    return merix_scaling(Fn::ZAD_MERIX_GetScaling, connectionHandle, deviceName, scaling,
                         [](Call& call, Device& d, ZAD_MERIX_SCALING& s) {
                             copy_floats(d.offset, s.Offset);
                             copy_floats(d.factor, s.Factor);
                             return call.ok();
                         });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_SetScaling(ZAD_HANDLE connectionHandle,
                                                 char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                 ZAD_MERIX_SCALING* scaling) {
    return merix_scaling(Fn::ZAD_MERIX_SetScaling, connectionHandle, deviceName, scaling,
                         [](Call& call, Device& d, ZAD_MERIX_SCALING& s) {
                             store_scaling(d, s.Offset, s.Factor, true);
                             return call.ok();
                         });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_Calibrate(ZAD_HANDLE connectionHandle,
                                                char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                ZAD_MERIX_SCALING* scaling) {
    return merix_scaling(Fn::ZAD_MERIX_Calibrate, connectionHandle, deviceName, scaling,
                         [](Call& call, Device& d, ZAD_MERIX_SCALING& s) {
                             if (acquiring(d)) {
                                 return busy_acquiring(call, d);
                             }
                             const float nan = static_cast<float>(no_value);
                             calibration_values(d, s.Offset, s.Factor, nan, nan);
                             return call.ok();
                         });
}

ZADCLIENTAPI_API ZAD_RESULT
ZAD_MERIX_GetImpedance(ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                       BOOL (*isActiveElectrode)[ZAD_MERIX_CHANNELS_MAX],
                       double (*impedances)[ZAD_MERIX_CHANNELS_MAX]) {
    Call call(Fn::ZAD_MERIX_GetImpedance, {connectionHandle, present(deviceName),
                                           present(isActiveElectrode), present(impedances)});
    const Target t = call.device(connectionHandle, deviceName, Model::Merix);
    if (!t) {
        return call.result();
    }
    if (!isActiveElectrode || !impedances) {
        return call.fail(ZAD_ERROR_INVALID_PARAMETER,
                         "isActiveElectrode and impedances must not be null");
    }
    if (acquiring(*t.device)) {
        return busy_acquiring(call, *t.device);
    }
    const bool active = (*isActiveElectrode)[0] != 0;
    for (std::uint32_t i = 1; i < t.device->channels; ++i) {
        if (((*isActiveElectrode)[i] != 0) != active) {
            return call.fail(ZAD_ERROR_INVALID_PARAMETER,
                             cat("active and passive electrodes cannot be mixed (channel 1 is ",
                                 active ? "active" : "passive", ", channel ", i + 1, " is not)"));
        }
    }
    const double scale = active ? 4.0 : 1.0; // active electrodes show higher values
    merix_impedances(*t.device, impedances, [&](double ohm) { return whole_kiloohm(ohm * scale); });
    return call.ok();
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetImpedanceEx(ZAD_HANDLE connectionHandle,
                                                     char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                     ZAD_ELECTRODE_TYPE electrodeType,
                                                     BOOL zadBoxCorrection,
                                                     BOOL firstMeasurementOfSession,
                                                     double (*impedances)[ZAD_MERIX_CHANNELS_MAX]) {
    Call call(Fn::ZAD_MERIX_GetImpedanceEx,
              {connectionHandle, present(deviceName), static_cast<std::uint64_t>(electrodeType),
               zadBoxCorrection, firstMeasurementOfSession, present(impedances)});
    const Target t = call.device(connectionHandle, deviceName, Model::Merix);
    if (!t) {
        return call.result();
    }
    if (!impedances) {
        return null_argument(call, "impedances");
    }
    if (electrodeType != ZAD_ELECTRODE_TYPE_PASSIVE && electrodeType != ZAD_ELECTRODE_TYPE_ACTIVE) {
        return call.fail(
            ZAD_ERROR_INVALID_PARAMETER,
            cat("electrode type ", static_cast<unsigned>(electrodeType), " is not defined"));
    }
    if (acquiring(*t.device)) {
        return busy_acquiring(call, *t.device);
    }
    const double scale = electrodeType == ZAD_ELECTRODE_TYPE_ACTIVE ? 4.0 : 1.0;
    const double box = zadBoxCorrection ? 10000.0 : 0.0;
    merix_impedances(*t.device, impedances,
                     [&](double ohm) { return whole_ohm(ohm * scale - box); });
    return call.ok();
}

} // extern "C"
