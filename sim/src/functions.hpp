// The client API's functions, by name, for the log, failure injection and
// call blocking.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zadsim {

// X stands for a macro that takes one function name, and the list applies it to the entries in
// order. The enum and the name table below both expand this list, so a function added here gets
// its enumerator and its text at the same position in one edit. For ZAD_Connect the enum receives
// the bare name and the table the quoted one. Entries carry no commas, since the expanding macro
// supplies them. Each line but the last needs its trailing backslash, because the definition must
// form one logical line. Reordering entries changes the numeric values of Fn.
#define ZADSIM_API_FUNCTIONS(X)                                                                    \
    X(ZAD_Initialize)                                                                              \
    X(ZAD_Uninitialize)                                                                            \
    X(ZAD_GetConnectedDevices)                                                                     \
    X(ZAD_FreeConnectedDevicesList)                                                                \
    X(ZAD_Connect)                                                                                 \
    X(ZAD_Disconnect)                                                                              \
    X(ZAD_BecomeCreator)                                                                           \
    X(ZAD_BecomeParticipant)                                                                       \
    X(ZAD_SetConfiguration)                                                                        \
    X(ZAD_GetConfiguration)                                                                        \
    X(ZAD_FreeConfigurationList)                                                                   \
    X(ZAD_StartAcquisition)                                                                        \
    X(ZAD_StopAcquisition)                                                                         \
    X(ZAD_StartStreaming)                                                                          \
    X(ZAD_StopStreaming)                                                                           \
    X(ZAD_GetDataInfo)                                                                             \
    X(ZAD_GetData)                                                                                 \
    X(ZAD_SetConfigurationChangedCallback)                                                         \
    X(ZAD_SetDataAcquisitionStartedCallback)                                                       \
    X(ZAD_SetDataAcquisitionStoppedCallback)                                                       \
    X(ZAD_SetDataAcquisitionErrorCallback)                                                         \
    X(ZAD_SetDataReadyCallback)                                                                    \
    X(ZAD_SetSessionCreatorDiedCallback)                                                           \
    X(ZAD_SetNewSessionCreatorCallback)                                                            \
    X(ZAD_SetServerDiedCallback)                                                                   \
    X(ZAD_SetForcedClientShutdownCallback)                                                         \
    X(ZAD_MERIX_GetDeviceInformation)                                                              \
    X(ZAD_MERIX_GetAvailableChannels)                                                              \
    X(ZAD_MERIX_GetSupportedSamplingRates)                                                         \
    X(ZAD_MERIX_GetBandpassFilters)                                                                \
    X(ZAD_MERIX_GetNotchFilters)                                                                   \
    X(ZAD_MERIX_GetFactoryScaling)                                                                 \
    X(ZAD_MERIX_GetScaling)                                                                        \
    X(ZAD_MERIX_SetScaling)                                                                        \
    X(ZAD_MERIX_Calibrate)                                                                         \
    X(ZAD_MERIX_GetImpedance)                                                                      \
    X(ZAD_MERIX_GetImpedanceEx)                                                                    \
    X(ZAD_CASSEL_GetDeviceInformation)                                                             \
    X(ZAD_CASSEL_GetChannelNames)                                                                  \
    X(ZAD_CASSEL_GetAvailableChannels)                                                             \
    X(ZAD_CASSEL_GetAvailableDigitalIOs)                                                           \
    X(ZAD_CASSEL_GetSupportedSamplingRates)                                                        \
    X(ZAD_CASSEL_GetSupportedSensitivities)                                                        \
    X(ZAD_CASSEL_GetSupportedNetworkChannels)                                                      \
    X(ZAD_CASSEL_GetSupportedInputSources)                                                         \
    X(ZAD_CASSEL_SetNetworkChannel)                                                                \
    X(ZAD_CASSEL_GetNetworkChannel)                                                                \
    X(ZAD_CASSEL_GetScaling)                                                                       \
    X(ZAD_CASSEL_SetScaling)                                                                       \
    X(ZAD_CASSEL_ResetScaling)                                                                     \
    X(ZAD_CASSEL_Calibrate)                                                                        \
    X(ZAD_CASSEL_GetBandpassFilters)                                                               \
    X(ZAD_CASSEL_GetNotchFilters)                                                                  \
    X(ZAD_CASSEL_GetImpedance)                                                                     \
    X(ZAD_CASSEL_GetImpedanceEx)                                                                   \
    X(ZAD_CASSEL_StartImpedanceMeasurement)                                                        \
    X(ZAD_CASSEL_StartImpedanceMeasurementEx)                                                      \
    X(ZAD_CASSEL_StopImpedanceMeasurement)                                                         \
    X(ZAD_TORVA_GetDeviceInformation)                                                              \
    X(ZAD_TORVA_GetSupportedSamplingRates)                                                         \
    X(ZAD_TORVA_GetBandpassFilters)                                                                \
    X(ZAD_TORVA_GetNotchFilters)                                                                   \
    X(ZAD_TORVA_GetAsyncDigitalIOs)                                                                \
    X(ZAD_TORVA_SetAsyncDigitalOutputs)                                                            \
    X(ZAD_TORVA_GetScaling)                                                                        \
    X(ZAD_TORVA_SetScaling)                                                                        \
    X(ZAD_TORVA_Calibrate)                                                                         \
    X(ZAD_TORVA_GetImpedance)                                                                      \
    X(ZAD_TORVA_GetImpedanceEx)

// Values count up from 0 without gaps, as no entry sets its own: ZAD_Initialize is 0, ZAD_Connect
// is 4 and ZAD_TORVA_GetImpedanceEx is 68. The functions below rely on this to use a value as a
// table index. The enum is scoped because its enumerators are spelled like the API functions;
// unscoped, they would hide those functions inside this namespace. An unsigned char has room for
// 256 entries, and a longer list would not compile.
enum class Fn : unsigned char {
// The comma after the last enumerator is allowed, so the list needs no special final entry. The
// helper is undefined right after use to keep it out of the files that include this header.
#define ZADSIM_ENUM_ENTRY(name) name,
    ZADSIM_API_FUNCTIONS(ZADSIM_ENUM_ENTRY)
#undef ZADSIM_ENUM_ENTRY
};

// The # operator quotes each name exactly as it is spelled in the list, so the text cannot drift
// from the enumerator. Being inline, the table is one object shared by the source files that
// include the header, and being constexpr, its size can be checked at compile time.
inline constexpr std::string_view function_names[] = {
#define ZADSIM_NAME_ENTRY(name) #name,
    ZADSIM_API_FUNCTIONS(ZADSIM_NAME_ENTRY)
#undef ZADSIM_NAME_ENTRY
};

// Taken from the table itself, so it follows the list without being maintained by hand.
inline constexpr std::size_t function_count = std::size(function_names);
// Stops the build when an entry is added or dropped without this number being changed too. It
// checks only the count: swapping two entries or misspelling one still passes.
static_assert(function_count == 69);

// The value serves directly as the index: Fn::ZAD_Connect is 4, and element 4 is "ZAD_Connect".
// There is no range check, so fn must be one of the enumerators; a value of 69 or more made by a
// cast would read past the table. The view refers to a string literal and stays valid for the
// whole run.
inline std::string_view name_of(Fn fn) {
    return function_names[static_cast<std::size_t>(fn)];
}

// The inverse of name_of, found by a linear search over the table. The result is optional because
// 0 is a real function, ZAD_Initialize, and cannot double as "not found"; callers must test it
// before reading the value.
inline std::optional<Fn> function_named(std::string_view name) {
    for (std::size_t i = 0; i < function_count; ++i) {
        // Compares whole names with case: "ZAD_connect" and the prefix "ZAD_Get" match nothing. At
        // most one entry can match, since a repeated name would already fail to compile as a
        // duplicate enumerator.
        if (function_names[i] == name) {
            // The cast is valid because i is below function_count and the enum has an enumerator
            // for each table position.
            return static_cast<Fn>(i);
        }
    }
    // Reached for unknown names, and for an empty one too, as no entry is empty.
    return std::nullopt;
}

} // namespace zadsim
