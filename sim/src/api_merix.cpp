// The Merix model's functions.
#include "model_common.hpp"

using namespace zadsim;

namespace {

// Channel 1 carries the reference, so it never gets a value of its own.
template <class Value>
void merix_impedances(Device& d, double (*out)[ZAD_MERIX_CHANNELS_MAX], Value value) {
    // The counter belongs to the device and advances once per pass, from either impedance
    // function. All channels of the pass are measured under the same number.
    const std::uint32_t measurement = ++d.measurements;
    // Index 0 gives no_value even where that channel is available. The index counts from zero, but
    // electrode_ohm is given i + 1, so the entry at index 1 asks for electrode 2. Channels the
    // device lacks also become no_value, which leaves no entry of the caller's array unset.
    for (std::uint32_t i = 0; i < ZAD_MERIX_CHANNELS_MAX; ++i) {
        (*out)[i] =
            (i == 0 || !d.available(i)) ? no_value : value(electrode_ohm(d, i + 1, measurement));
    }
    // Works on the finished array, so it must follow the loop, which would otherwise replace
    // whatever it set.
    impedances_as_set(d, *out, ZAD_MERIX_CHANNELS_MAX);
}

} // namespace

extern "C" {

ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetDeviceInformation(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    char (*deviceInformation)[ZAD_MERIX_DEVICE_INFORMATION_LENGTH_MAX]) {
    return information_call(Fn::ZAD_MERIX_GetDeviceInformation, Model::Merix, connectionHandle,
                            deviceName, deviceInformation);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetAvailableChannels(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    BOOL (*availableChannels)[ZAD_MERIX_CHANNELS_MAX]) {
    return available_call(Fn::ZAD_MERIX_GetAvailableChannels, Model::Merix, connectionHandle,
                          deviceName, availableChannels);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetSupportedSamplingRates(
    ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
    ZAD_MERIX_SAMPLING_RATE_FEATURES* supportedSamplingRates, size_t* supportedSamplingRatesCount) {
    // Unlike the Cassel query, the entries are ZAD_MERIX_SAMPLING_RATE_FEATURES records and not
    // bare rates, so the caller's buffer and count are in units of that record.
    return list_call(Fn::ZAD_MERIX_GetSupportedSamplingRates, Model::Merix, connectionHandle,
                     deviceName, supportedSamplingRates, supportedSamplingRatesCount,
                     "supportedSamplingRates", rate_list<ZAD_MERIX_SAMPLING_RATE_FEATURES>);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetBandpassFilters(ZAD_HANDLE connectionHandle,
                                                         char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                         ZAD_FILTER_INFO* bandpassFilters,
                                                         size_t* bandpassFiltersCount) {
    return list_call(Fn::ZAD_MERIX_GetBandpassFilters, Model::Merix, connectionHandle, deviceName,
                     bandpassFilters, bandpassFiltersCount, "bandpassFilters", bandpass_filters);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetNotchFilters(ZAD_HANDLE connectionHandle,
                                                      char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                      ZAD_FILTER_INFO* notchFilters,
                                                      size_t* notchFiltersCount) {
    return list_call(Fn::ZAD_MERIX_GetNotchFilters, Model::Merix, connectionHandle, deviceName,
                     notchFilters, notchFiltersCount, "notchFilters", notch_filters);
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetFactoryScaling(ZAD_HANDLE connectionHandle,
                                                        char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                        ZAD_MERIX_SCALING* factoryScaling) {
    return pointer_call(Fn::ZAD_MERIX_GetFactoryScaling, Model::Merix, connectionHandle, deviceName,
                        factoryScaling, "scaling", [](Call& call, Device& d, ZAD_MERIX_SCALING& s) {
                            // Factory values have arrays of their own on the device, apart from
                            // the offset and factor that ZAD_MERIX_GetScaling copies. Both
                            // functions fill the same record type, so a caller can compare the
                            // two.
                            return copy_scaling(call, d.factory_offset, d.factory_factor, s.Offset,
                                                s.Factor);
                        });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetScaling(ZAD_HANDLE connectionHandle,
                                                 char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                 ZAD_MERIX_SCALING* scaling) {
    return pointer_call(Fn::ZAD_MERIX_GetScaling, Model::Merix, connectionHandle, deviceName,
                        scaling, "scaling", [](Call& call, Device& d, ZAD_MERIX_SCALING& s) {
                            return copy_scaling(call, d.offset, d.factor, s.Offset, s.Factor);
                        });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_SetScaling(ZAD_HANDLE connectionHandle,
                                                 char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                 ZAD_MERIX_SCALING* scaling) {
    return pointer_call(Fn::ZAD_MERIX_SetScaling, Model::Merix, connectionHandle, deviceName,
                        scaling, "scaling", [](Call& call, Device& d, ZAD_MERIX_SCALING& s) {
                            return store_scaling(call, d, s.Offset, s.Factor, true);
                        });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_Calibrate(ZAD_HANDLE connectionHandle,
                                                char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                ZAD_MERIX_SCALING* scaling) {
    return pointer_call(Fn::ZAD_MERIX_Calibrate, Model::Merix, connectionHandle, deviceName,
                        scaling, "scaling", [](Call& call, Device& d, ZAD_MERIX_SCALING& s) {
                            // Converted to float once, as both trailing arguments take the same
                            // missing-value marker.
                            const float nan = static_cast<float>(no_value);
                            return calibrate(call, d, s.Offset, s.Factor, nan, nan);
                        });
}

ZADCLIENTAPI_API ZAD_RESULT
ZAD_MERIX_GetImpedance(ZAD_HANDLE connectionHandle, char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                       BOOL (*isActiveElectrode)[ZAD_MERIX_CHANNELS_MAX],
                       double (*impedances)[ZAD_MERIX_CHANNELS_MAX]) {
    // Takes one flag per channel but accepts only a uniform set: the flags settle a single scale
    // for the whole device. The checks run from null pointers over the acquisition state to mixed
    // flags, and the first that fails decides the result.
    return model_call(
        Fn::ZAD_MERIX_GetImpedance, Model::Merix,
        {connectionHandle, present(deviceName), present(isActiveElectrode), present(impedances)},
        connectionHandle, deviceName, [&](Call& call, Device& d) {
            if (!isActiveElectrode || !impedances) {
                return call.fail(ZAD_ERROR_INVALID_PARAMETER,
                                 "isActiveElectrode and impedances must not be null");
            }
            // The flags are kept before the remaining checks, so active_flags holds the latest set
            // given even if this call is then refused. emplace is needed first, since copy_n
            // writes into an array that must already exist. All ZAD_MERIX_CHANNELS_MAX flags are
            // copied, beyond the device's own channels too.
            d.active_flags.emplace();
            std::copy_n(*isActiveElectrode, ZAD_MERIX_CHANNELS_MAX, d.active_flags->begin());
            if (acquiring(d)) {
                return busy_acquiring(call, d);
            }
            const bool active = (*isActiveElectrode)[0] != 0;
            // Channel 1 sets the type, although it gets no impedance itself, and the others must
            // agree. Flags count as truth values, so 1 and 2 are both active. Only the device's
            // own channels are compared: flags of 1, 1, 0 fail at channel 3, but pass on a device
            // with two channels.
            for (std::uint32_t i = 1; i < d.channels; ++i) {
                if (((*isActiveElectrode)[i] != 0) != active) {
                    return call.fail(
                        ZAD_ERROR_INVALID_PARAMETER,
                        cat("active and passive electrodes cannot be mixed (channel 1 is ",
                            active ? "active" : "passive", ", channel ", i + 1, " is not)"));
                }
            }
            const double scale = active ? 4.0 : 1.0; // active electrodes show higher values
            // The factor is applied before the conversion, not to its result. An electrode of 5000
            // ohm enters whole_kiloohm as 20000 if active and as 5000 if passive.
            merix_impedances(d, impedances, [&](double ohm) { return whole_kiloohm(ohm * scale); });
            return call.ok();
        });
}

ZADCLIENTAPI_API ZAD_RESULT ZAD_MERIX_GetImpedanceEx(ZAD_HANDLE connectionHandle,
                                                     char (*deviceName)[DEVICE_NAME_LENGTH_MAX],
                                                     ZAD_ELECTRODE_TYPE electrodeType,
                                                     BOOL zadBoxCorrection,
                                                     BOOL firstMeasurementOfSession,
                                                     double (*impedances)[ZAD_MERIX_CHANNELS_MAX]) {
    // One electrode type covers the whole device here, so there are no flags to compare and
    // active_flags is left as it was. firstMeasurementOfSession is passed in the argument list but
    // does not affect the values.
    return model_call(
        Fn::ZAD_MERIX_GetImpedanceEx, Model::Merix,
        {connectionHandle, present(deviceName), static_cast<std::uint64_t>(electrodeType),
         zadBoxCorrection, firstMeasurementOfSession, present(impedances)},
        connectionHandle, deviceName, [&](Call& call, Device& d) {
            if (!impedances) {
                return null_argument(call, "impedances");
            }
            // A C caller can pass any number for the enum. Without this test, an undefined one
            // would fall into the passive branch of the scale below and yield plausible values.
            if (electrodeType != ZAD_ELECTRODE_TYPE_PASSIVE &&
                electrodeType != ZAD_ELECTRODE_TYPE_ACTIVE) {
                return call.fail(ZAD_ERROR_INVALID_PARAMETER,
                                 cat("electrode type ", static_cast<unsigned>(electrodeType),
                                     " is not defined"));
            }
            if (acquiring(d)) {
                return busy_acquiring(call, d);
            }
            const double scale = electrodeType == ZAD_ELECTRODE_TYPE_ACTIVE ? 4.0 : 1.0;
            // Any nonzero BOOL turns the correction on; when it is off, subtracting 0 leaves the
            // value alone.
            const double box = zadBoxCorrection ? 10000.0 : 0.0;
            // The correction is a fixed amount taken off after scaling, so it is not itself
            // multiplied. An active electrode of 5000 ohm gives 5000 * 4 - 10000 = 10000, and a
            // passive one of 12000 ohm gives 2000. The result then goes through whole_ohm.
            merix_impedances(d, impedances,
                             [&](double ohm) { return whole_ohm(ohm * scale - box); });
            return call.ok();
        });
}

} // extern "C"
