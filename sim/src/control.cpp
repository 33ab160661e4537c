// The ZADSIM_ control functions that tests use to steer the simulation.
#include "call.hpp"
#include "zadsim.h"

#include <algorithm>
#include <cstring>

using namespace zadsim;

namespace {

// The caller has to keep the returned lock in a named variable; a discarded result would unlock at
// once. It is the mutex of the library state, so control functions and client calls take turns.
std::unique_lock<std::mutex> locked(Library& lib) {
    return std::unique_lock(lib.mutex);
}

// Reads one character more than a name may have. An overlong name thus stays too long to match,
// where cutting it to the limit could hit a device that has the shortened name. Use the result
// only while the library lock is held.
Device* named_device(Library& lib, const char* name) {
    return name ? find_device(lib, bounded(name, DEVICE_NAME_LENGTH_MAX + 1)) : nullptr;
}

// A Cassel device under `name`, else nullptr.
Device* named_cassel(Library& lib, const char* name) {
    Device* d = named_device(lib, name);
    return d && d->model == Model::Cassel ? d : nullptr;
}

} // namespace

extern "C" {

ZADSIM_API void ZADSIM_Reset(void) {
    Library& lib = library();
    {
        // The state is reset before blocked calls are let go, so a call that was waiting continues
        // on the reset library. The inner scope gives up the lock before release_all_functions()
        // runs.
        auto lock = locked(lib);
        reset_state(lib);
    }
    release_all_functions();
}

ZADSIM_API int ZADSIM_IsInitialized(void) {
    Library& lib = library();
    auto lock = locked(lib);
    return lib.initialised ? 1 : 0;
}

ZADSIM_API int ZADSIM_ClearDevices(void) {
    Library& lib = library();
    auto lock = locked(lib);
    // Devices stay while a session is open, so no session loses its devices underneath it. Close
    // the sessions first, or use ZADSIM_Reset().
    if (!lib.sessions.empty()) {
        return -1;
    }
    lib.devices.clear();
    return 0;
}

ZADSIM_API int ZADSIM_AddService(const char* ip, uint16_t port) {
    if (!ip) {
        return -1;
    }
    // Reading up to one character past the limit makes an overlong address detectable, so it is
    // refused rather than shortened.
    const std::string address = bounded(ip, IP_ADDRESS_LENGTH_MAX + 1);
    if (address.empty() || address.size() > IP_ADDRESS_LENGTH_MAX) {
        return -1;
    }
    Library& lib = library();
    auto lock = locked(lib);
    // Adding a service that is already there succeeds and changes nothing, so the list holds no
    // duplicates from here.
    for (const Service& s : lib.services) {
        if (s.ip == address && s.port == port) {
            return 0;
        }
    }
    lib.services.push_back({address, port});
    return 0;
}

ZADSIM_API int ZADSIM_AddDevice(const char* name, uint32_t deviceType, uint32_t channels,
                                const char* serviceIp, uint16_t servicePort) {
    // The range check has to come before the cast to Model below, which relies on both
    // enumerations sharing their values. Results are -1 for a bad argument, -2 for an unknown
    // service and -3 for a name already taken.
    if (!name || deviceType < ZAD_DEVICE_TYPE_TORVA || deviceType > ZAD_DEVICE_TYPE_CASSEL) {
        return -1;
    }
    const std::string device_name = bounded(name, DEVICE_NAME_LENGTH_MAX + 1);
    if (device_name.empty() || device_name.size() > DEVICE_NAME_LENGTH_MAX) {
        return -1;
    }
    const Model model = static_cast<Model>(deviceType);
    // Zero asks for the model's default count, and the result still goes through the same validity
    // check as an explicit count.
    if (channels == 0) {
        channels = default_channels(model);
    }
    if (!valid_channel_count(model, channels)) {
        return -1;
    }
    Library& lib = library();
    auto lock = locked(lib);
    // A null address selects the default service, and the port argument is then ignored. The
    // service must exist already; it is not created here.
    const auto service =
        serviceIp ? find_service(lib, bounded(serviceIp, IP_ADDRESS_LENGTH_MAX + 1), servicePort)
                  : find_service(lib, default_ip, default_port);
    if (!service) {
        return -2;
    }
    if (find_device(lib, device_name)) {
        return -3;
    }
    lib.devices.push_back(make_device(device_name, model, channels, *service));
    return 0;
}

ZADSIM_API int ZADSIM_SetSupportedSamplingRates(const char* device, const uint32_t* rates,
                                               const uint16_t* recommendedScans, size_t count) {
    if (!device || (count != 0 && !rates)) {
        return -1;
    }
    Library& lib = library();
    auto lock = locked(lib);
    Device* d = named_device(lib, device);
    // Whether recommendations may be missing depends on the model, so this test has to wait until
    // the device is found: only a Cassel may go without them.
    if (!d || (count != 0 && !recommendedScans && d->model != Model::Cassel)) {
        return -1;
    }
    std::vector<RateFeature> list;
    for (size_t i = 0; i < count; ++i) {
        // Cassel lists bare rates; a recommendation it is given goes unused.
        list.push_back({rates[i], recommendedScans ? recommendedScans[i] : std::uint16_t{0}});
    }
    // A count of zero stores an empty list, not the absence of one, so the device then supports no
    // rate.
    d->rates = std::move(list);
    return 0;
}

ZADSIM_API int ZADSIM_SetDeviceInformation(const char* device, const char* text, size_t length) {
    // Null text is accepted only with length 0. The length is explicit, so the text may contain
    // zero bytes, and it may reach twice the Merix length constant, which lets a test store more
    // than that constant.
    if (!device || (!text && length != 0) || length > 2 * ZAD_MERIX_DEVICE_INFORMATION_LENGTH_MAX) {
        return -1;
    }
    Library& lib = library();
    auto lock = locked(lib);
    Device* d = named_device(lib, device);
    if (!d) {
        return -1;
    }
    d->information = std::string(text ? text : "", length);
    return 0;
}

ZADSIM_API int ZADSIM_SetImpedances(const char* device, const double* ohms, size_t count) {
    if (!device || (!ohms && count != 0)) {
        return -1;
    }
    Library& lib = library();
    auto lock = locked(lib);
    Device* d = named_device(lib, device);
    // Fewer values than positions are accepted. The assignment below replaces the old list
    // entirely, so the stored list is then exactly as long as the count.
    if (!d || count > impedance_positions(d->model)) {
        return -1;
    }
    d->impedances.assign(ohms, ohms + count);
    return 0;
}

ZADSIM_API int ZADSIM_GetActiveElectrodeFlags(const char* device, uint32_t* flags) {
    if (!device || !flags) {
        return -1;
    }
    Library& lib = library();
    auto lock = locked(lib);
    const Device* d = named_device(lib, device);
    // Fails until the device has flags. The function takes no capacity, so the caller's array must
    // have room for the complete set.
    if (!d || !d->active_flags) {
        return -1;
    }
    std::copy(d->active_flags->begin(), d->active_flags->end(), flags);
    return 0;
}

ZADSIM_API int ZADSIM_SetScaling(const char* device, int which, const float* offset,
                                 const float* factor, size_t count) {
    if (!offset || !factor || which < 0 || which > 2) {
        return -1;
    }
    Library& lib = library();
    auto lock = locked(lib);
    Device* d = named_device(lib, device);
    // The count must match the model's channel slots exactly, not the channels the device has.
    // This keeps offsets and factors equally long, which ZADSIM_GetScaling() relies on when it
    // copies both with one length.
    if (!d || count != channel_slots(d->model)) {
        return -1;
    }
    Scaling values{{offset, offset + count}, {factor, factor + count}};
    // 0 sets the current scaling, 1 the factory values and 2 the calibration. Each choice leaves
    // the other two untouched.
    if (which == 0) {
        d->offset = std::move(values.offset);
        d->factor = std::move(values.factor);
    } else if (which == 1) {
        d->factory_offset = std::move(values.offset);
        d->factory_factor = std::move(values.factor);
    } else {
        d->calibration = std::move(values);
    }
    return 0;
}

ZADSIM_API int ZADSIM_GetScaling(const char* device, float* offset, float* factor,
                                 size_t capacity) {
    Library& lib = library();
    auto lock = locked(lib);
    const Device* d = named_device(lib, device);
    if (!d) {
        return -1;
    }
    // Copies no more than the capacity but returns the full size. With capacity 4 and 16 stored
    // values, four are written and 16 is returned. Either pointer may be null, so a caller can ask
    // for the size alone.
    const std::size_t n = std::min(capacity, d->offset.size());
    if (offset) {
        std::copy_n(d->offset.begin(), n, offset);
    }
    if (factor) {
        std::copy_n(d->factor.begin(), n, factor);
    }
    return static_cast<int>(d->offset.size());
}

ZADSIM_API int ZADSIM_SetFilters(const char* device, int notch, const ZADSIM_FILTER* filters,
                                 size_t count) {
    if (count != 0 && !filters) {
        return -1;
    }
    Library& lib = library();
    auto lock = locked(lib);
    Device* d = named_device(lib, device);
    if (!d) {
        return -1;
    }
    // Entries are taken as given, without checking type, order or rate. Their order defines the
    // indexes that filter_index_valid() accepts, and an empty list leaves only -1 valid.
    std::vector<ZAD_FILTER_INFO> list;
    for (size_t i = 0; i < count; ++i) {
        const ZADSIM_FILTER& f = filters[i];
        list.push_back({static_cast<ZAD_FILTER_TYPE>(f.typeId), f.order, f.samplingRate,
                        f.lowerCutoffFrequency, f.upperCutoffFrequency});
    }
    (notch ? d->notch : d->bandpass) = std::move(list);
    return 0;
}

ZADSIM_API int ZADSIM_SetSupportedSensitivities(const char* device, const double* values,
                                                size_t count) {
    if (count != 0 && !values) {
        return -1;
    }
    Library& lib = library();
    auto lock = locked(lib);
    Device* d = named_cassel(lib, device);
    if (!d) {
        return -1;
    }
    // Builds the override in place from the pointer range. A count of zero gives an empty list,
    // after which check_cassel() refuses each enabled channel.
    d->sensitivities.emplace(values, values + count);
    return 0;
}

ZADSIM_API int ZADSIM_SetSupportedInputSources(const char* device, const uint32_t* values,
                                               size_t count) {
    if (count != 0 && !values) {
        return -1;
    }
    Library& lib = library();
    auto lock = locked(lib);
    Device* d = named_cassel(lib, device);
    if (!d) {
        return -1;
    }
    std::vector<ZAD_CASSEL_INPUT_SIGNAL> list;
    for (size_t i = 0; i < count; ++i) {
        // Casts without a range check, so a test can list source values outside the default set
        // and have check_cassel() accept them.
        list.push_back(static_cast<ZAD_CASSEL_INPUT_SIGNAL>(values[i]));
    }
    d->input_sources = std::move(list);
    return 0;
}

ZADSIM_API int ZADSIM_SetChannelNames(const char* device, const char* names, size_t count,
                                      size_t filled) {
    if ((count != 0 && !names) || filled > count) {
        return -1;
    }
    Library& lib = library();
    auto lock = locked(lib);
    Device* d = named_cassel(lib, device);
    if (!d) {
        return -1;
    }
    std::vector<ElectrodeName> fields(count);
    for (size_t i = 0; i < count; ++i) {
        // The names arrive as one block of fixed-width fields, so field i starts at i times the
        // field size. The caller must supply count full fields; a shorter string still needs its
        // field padded.
        std::memcpy(fields[i].data(), names + i * fields[i].size(), fields[i].size());
    }
    // Both members are set under one lock because electrode_names_filled() reads the count only
    // when the list is present.
    d->electrode_names = std::move(fields);
    d->electrode_names_filled = filled;
    return 0;
}

ZADSIM_API int ZADSIM_SetDigitalIOs(const char* device, const ZADSIM_DIGITAL_IO* lines,
                                    size_t count) {
    if (!device || (count != 0 && !lines)) {
        return -1;
    }
    Library& lib = library();
    auto lock = locked(lib);
    Device* d = named_device(lib, device);
    if (!d) {
        return -1;
    }
    // A list too long for its model falls through to the final -1 with the stored lines untouched,
    // since clearing happens only after the size test. Merix devices end there too.
    if (d->model == Model::Torva && count <= ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNELS_MAX) {
        d->async_ios.clear();
        for (size_t i = 0; i < count; ++i) {
            d->async_ios.push_back({lines[i].channelNumber,
                                    static_cast<ZAD_CHANNEL_DIRECTION>(lines[i].direction),
                                    lines[i].value});
        }
        return 0;
    }
    if (d->model == Model::Cassel && count <= ZAD_CASSEL_DIGITAL_IO_CHANNELS_MAX) {
        d->digital_ios.clear();
        for (size_t i = 0; i < count; ++i) {
            // Cassel lines store only number and direction; the value passed in is dropped, and
            // ZADSIM_GetDigitalIOs() reports 0 for it.
            d->digital_ios.push_back(
                {lines[i].channelNumber, static_cast<ZAD_CHANNEL_DIRECTION>(lines[i].direction)});
        }
        return 0;
    }
    return -1;
}

ZADSIM_API int ZADSIM_GetDigitalIOs(const char* device, ZADSIM_DIGITAL_IO* out, size_t capacity) {
    if (!device || (capacity != 0 && !out)) {
        return -1;
    }
    Library& lib = library();
    auto lock = locked(lib);
    const Device* d = named_device(lib, device);
    if (!d || d->model == Model::Merix) {
        return -1;
    }
    std::vector<ZADSIM_DIGITAL_IO> lines;
    for (const auto& line : d->async_ios) {
        lines.push_back({line.ChannelNumber, static_cast<uint32_t>(line.Direction), line.Value});
    }
    for (const auto& line : d->digital_ios) {
        lines.push_back({line.ChannelNumber, static_cast<uint32_t>(line.Direction), 0});
    }
    // Writes at most the capacity but returns the total, so a caller can pass a null array with
    // capacity 0 to learn the size, then call again.
    std::copy_n(lines.begin(), std::min(capacity, lines.size()), out);
    return static_cast<int>(lines.size());
}

ZADSIM_API int ZADSIM_SetSupportedNetworkChannels(const char* device, const uint32_t* channels,
                                                  size_t count) {
    if (!device || (count != 0 && !channels)) {
        return -1;
    }
    Library& lib = library();
    auto lock = locked(lib);
    Device* d = named_device(lib, device);
    if (!d || d->model != Model::Cassel) {
        return -1;
    }
    // Changes only what is supported, not the channel in the device's current record;
    // ZADSIM_SetNetworkChannel() sets that one.
    d->network_channels = std::vector<std::uint32_t>(channels, channels + count);
    return 0;
}

ZADSIM_API int ZADSIM_SetNetworkChannel(const char* device, uint32_t channel) {
    if (!device) {
        return -1;
    }
    Library& lib = library();
    auto lock = locked(lib);
    Device* d = named_device(lib, device);
    if (!d || d->model != Model::Cassel) {
        return -1;
    }
    // Stored without consulting the supported list, so a test can put the device on any channel.
    // check_cassel() would refuse a record carrying an unsupported one.
    d->cassel.NetworkChannel = channel;
    return 0;
}

ZADSIM_API int ZADSIM_FailCall(const char* function, const char* device, uint64_t nth,
                               uint64_t times, uint32_t code, const char* message,
                               size_t messageLength) {
    if (!function) {
        return -1;
    }
    const auto fn = function_named(function);
    // Initialise and uninitialise cannot be made to fail. Calls count from 1, so nth 0 names none,
    // and null message text is accepted only with length 0.
    if (!fn || *fn == Fn::ZAD_Initialize || *fn == Fn::ZAD_Uninitialize || nth == 0 ||
        messageLength > ERROR_MESSAGE_LENGTH_MAX || (!message && messageLength != 0)) {
        return -1;
    }
    // Device name and message are copied into the rule, so the caller may free its strings
    // afterwards. The two zeros start the rule's own fields afresh.
    FailureRule rule{
        *fn,  device ? bounded(device, DEVICE_NAME_LENGTH_MAX) : std::string{}, nth, times, 0, 0,
        code, message ? std::string(message, messageLength) : std::string{}};
    Library& lib = library();
    auto lock = locked(lib);
    lib.failures.push_back(std::move(rule));
    return 0;
}

ZADSIM_API void ZADSIM_ClearFailures(void) {
    Library& lib = library();
    auto lock = locked(lib);
    lib.failures.clear();
}

ZADSIM_API void ZADSIM_ScriptGetData(const size_t* counts, size_t count) {
    Library& lib = library();
    auto lock = locked(lib);
    // Each script replaces the previous one rather than extending it, and a null pointer just
    // clears it, whatever the count.
    lib.script.clear();
    if (counts) {
        lib.script.assign(counts, counts + count);
    }
}

ZADSIM_API void ZADSIM_SetPacing(int mode) {
    Library& lib = library();
    auto lock = locked(lib);
    // Mode 1 and unknown values both land in the default, real time.
    switch (mode) {
    case 0:
        lib.pacing = Pacing::Fast;
        break;
    case 2:
        lib.pacing = Pacing::Stalled;
        break;
    case 3:
        lib.pacing = Pacing::RealTimeBusy;
        break;
    default:
        lib.pacing = Pacing::RealTime;
        break;
    }
}

ZADSIM_API void ZADSIM_SetBufferCapacity(size_t scans) {
    Library& lib = library();
    auto lock = locked(lib);
    lib.buffer_capacity = scans;
}

ZADSIM_API void ZADSIM_GuardFreedLists(int guarded) {
    Library& lib = library();
    auto lock = locked(lib);
    lib.allocations.set_guarded(guarded != 0);
}

// The functions for blocking take no library lock here and pass straight to block_function() and
// its relatives. Null names are ignored.
ZADSIM_API void ZADSIM_BlockCall(const char* function) {
    if (function) {
        block_function(function);
    }
}

ZADSIM_API int ZADSIM_BlockCallAt(const char* function, uint64_t nth) {
    // nth is 1-based and counts from now on: 1 blocks the next call, and 0 is refused.
    if (!function || nth == 0) {
        return -1;
    }
    block_function_at(function, nth);
    return 0;
}

ZADSIM_API void ZADSIM_ReleaseCall(const char* function) {
    if (function) {
        release_function(function);
    }
}

ZADSIM_API int ZADSIM_BlockedCount(const char* function) {
    return function ? blocked_calls(function) : 0;
}

ZADSIM_API size_t ZADSIM_GetLog(ZADSIM_CALL* out, size_t capacity) {
    Library& lib = library();
    auto lock = locked(lib);
    if (out) {
        // Copies from the front of the log, up to the capacity. The return value is the separate
        // running total, not the number copied, and it is given even when the output pointer is
        // null.
        const std::size_t n = std::min(capacity, lib.log.size());
        std::copy_n(lib.log.begin(), n, out);
    }
    return static_cast<size_t>(lib.log_total);
}

ZADSIM_API void ZADSIM_ClearLog(void) {
    Library& lib = library();
    auto lock = locked(lib);
    // The list and the total must be cleared together, or ZADSIM_GetLog() would go on counting
    // calls it can no longer show.
    lib.log.clear();
    lib.log_total = 0;
}

ZADSIM_API void ZADSIM_GetCounters(ZADSIM_COUNTERS* out) {
    if (!out) {
        return;
    }
    Library& lib = library();
    auto lock = locked(lib);
    *out = lib.counters;
    // These three are read from the live state and must be written after the structure copy, which
    // would otherwise overwrite them. One lock covers both, so the figures belong to the same
    // moment.
    out->liveAllocations = lib.allocations.live();
    out->openSessions = lib.sessions.size();
    out->openConnections = lib.connections.size();
}

} // extern "C"
