/*
 * Checks a configuration record against one device and copies it into that device. check_record()
 * copies the raw bytes into a typed local and passes it to the check for the device's model, which
 * stops at the first problem it meets. The permitted rates, filters, sensitivities and the like
 * are asked of the device, so a test's overrides change what is accepted. apply_record() checks
 * nothing itself, so a record should pass check_record() on the same device first. The device's
 * model alone decides how the untyped pointer is read.
 */
#include "configuration.hpp"

#include "text.hpp"

#include <algorithm>
#include <cstring>

namespace zadsim {

namespace {

Problem invalid(const Device& d, std::string what) {
    return {ZAD_ERROR_INVALID_CONFIGURATION, cat("device ", printable(d.name), ": ", what)};
}

// Looks up both indexes in the device's own lists for the given rate. The number serves the
// message only: Torva and Merix callers pass i + 1, Cassel passes i, matching how each model
// counts its channels.
std::optional<Problem> check_filters(const Device& d, std::uint32_t rate, std::int32_t bandpass,
                                     std::int32_t notch, std::uint32_t number) {
    if (!filter_index_valid(bandpass_filters(d), bandpass, rate)) {
        return invalid(d, cat("channel ", number, ": band-pass filter index ", bandpass,
                              " is not a filter for ", rate, " Hz"));
    }
    if (!filter_index_valid(notch_filters(d), notch, rate)) {
        return invalid(d, cat("channel ", number, ": notch filter index ", notch,
                              " is not a filter for ", rate, " Hz"));
    }
    return std::nullopt;
}

std::optional<Problem> check_torva(const Device& d, const ZAD_TORVA_CONFIGURATION& c) {
    if (!rate_supported(d, c.SampleRate)) {
        return invalid(d, cat("sampling rate ", c.SampleRate, " Hz is not supported"));
    }
    const ZAD_TORVA_SIGNAL_GENERATOR_CONFIGURATION& g = c.InternalSignalGenerator;
    // The generator's other fields are examined only when it is enabled, so a disabled one may
    // hold any values.
    if (g.Enabled) {
        if (g.WaveShape > ZAD_TORVA_WAVESHAPE_NOISE) {
            return invalid(d, cat("signal generator wave shape ",
                                  static_cast<unsigned>(g.WaveShape), " is not defined"));
        }
        if (g.Frequency < 1 || g.Frequency > 100) {
            return invalid(
                d, cat("signal generator frequency ", g.Frequency, " Hz is outside 1 to 100 Hz"));
        }
        if (g.Amplitude < -250 || g.Amplitude > 250) {
            return invalid(d, cat("signal generator amplitude ", g.Amplitude,
                                  " mV is outside -250 to 250 mV"));
        }
        if (g.Offset < -200 || g.Offset > 200) {
            return invalid(
                d, cat("signal generator offset ", g.Offset, " mV is outside -200 to 200 mV"));
        }
    }
    // The Torva reports no availability, so clients may acquire all 16
    // channels of an 8-channel device; channels 9-16 then read flat.
    for (std::uint32_t i = 0; i < ZAD_TORVA_CHANNELS_MAX; ++i) {
        const ZAD_TORVA_CHANNEL_CONFIGURATION& ch = c.Channels[i];
        if (!ch.Acquire) {
            continue;
        }
        // Channels count from 1 here and 0 means no bipolar partner. At i = 2, which is channel 3,
        // a partner of 3 is refused as the channel itself. On an 8-channel device a partner of 9
        // is refused, even for an acquired channel 12.
        if (ch.BipolarChannel != 0 &&
            (ch.BipolarChannel > d.channels || ch.BipolarChannel == i + 1)) {
            return invalid(d, cat("channel ", i + 1, ": bipolar channel ", ch.BipolarChannel,
                                  " is not valid"));
        }
        if (auto problem = check_filters(d, c.SampleRate, ch.BandpassFilterIndex,
                                         ch.NotchFilterIndex, i + 1)) {
            return problem;
        }
    }
    return std::nullopt;
}

std::optional<Problem> check_merix(const Device& d, const ZAD_MERIX_CONFIGURATION& c) {
    if (!rate_supported(d, c.SamplingRate)) {
        return invalid(d, cat("sampling rate ", c.SamplingRate, " Hz is not supported"));
    }
    const ZAD_MERIX_SIGNAL_GENERATOR_CONFIGURATION& g = c.InternalSignalGenerator;
    if (g.Enabled && (g.Frequency < 1 || g.Frequency > 700)) {
        return invalid(
            d, cat("signal generator frequency ", g.Frequency, " Hz is outside 1 to 700 Hz"));
    }
    // Channels the device lacks are ignored, whatever they hold.
    for (std::uint32_t i = 0; i < d.channels; ++i) {
        const ZAD_MERIX_CHANNEL_CONFIGURATION& ch = c.Channels[i];
        if (!ch.Acquire) {
            continue;
        }
        if (ch.ReferenceChannel > ZAD_MERIX_CHANNELS_MAX) {
            return invalid(d, cat("channel ", i + 1, ": reference channel ", ch.ReferenceChannel,
                                  " is not valid"));
        }
        if (auto problem = check_filters(d, c.SamplingRate, ch.BandpassFilterIndex,
                                         ch.NotchFilterIndex, i + 1)) {
            return problem;
        }
    }
    return std::nullopt;
}

std::optional<Problem> check_cassel(const Device& d, const ZAD_CASSEL_CONFIGURATION& c) {
    if (!rate_supported(d, c.SamplingRate)) {
        return invalid(d, cat("sampling rate ", c.SamplingRate, " Hz is not supported"));
    }
    const auto& sources = supported_input_sources(d);
    // The input source applies to the whole device, so it is checked once, before the channels. An
    // empty override list refuses each source.
    if (std::find(sources.begin(), sources.end(), c.InputSignal) == sources.end()) {
        return invalid(
            d, cat("input source ", static_cast<unsigned>(c.InputSignal), " is not supported"));
    }
    if (!network_channel_supported(d, c.NetworkChannel)) {
        return invalid(d, cat("network channel ", c.NetworkChannel, " is not supported"));
    }
    const auto& sensitivities = supported_sensitivities(d);
    for (std::uint32_t i = 0; i < d.channels; ++i) {
        const ZAD_CASSEL_CHANNEL_CONFIGURATION& ch = c.Channels[i];
        if (!ch.Enabled) {
            continue;
        }
        // Compares doubles for exact equality: with the default list 187500.0 passes and 187500.5
        // does not. Nothing is rounded to the nearest entry.
        if (std::find(sensitivities.begin(), sensitivities.end(), ch.Sensitivity) ==
            sensitivities.end()) {
            return invalid(
                d, cat("channel ", i, ": sensitivity ", ch.Sensitivity, " is not supported"));
        }
        // Unlike the Torva, channels count from 0 here and -1 means no partner. With 32 channels,
        // channel 5 accepts 0 to 31 except 5. Negative values are ruled out before the casts to
        // unsigned.
        if (ch.BipolarChannel != -1 &&
            (ch.BipolarChannel < 0 || static_cast<std::uint32_t>(ch.BipolarChannel) >= d.channels ||
             static_cast<std::uint32_t>(ch.BipolarChannel) == i)) {
            return invalid(
                d, cat("channel ", i, ": bipolar channel ", ch.BipolarChannel, " is not valid"));
        }
        if (auto problem =
                check_filters(d, c.SamplingRate, ch.BandpassFilterIndex, ch.NotchFilterIndex, i)) {
            return problem;
        }
    }
    return std::nullopt;
}

} // namespace

// The number of bytes that check_record() and apply_record() read for this model, so a caller can
// compare a buffer's size with it beforehand.
std::size_t record_size(Model model) {
    switch (model) {
    case Model::Torva:
        return sizeof(ZAD_TORVA_CONFIGURATION);
    case Model::Merix:
        return sizeof(ZAD_MERIX_CONFIGURATION);
    case Model::Cassel:
        return sizeof(ZAD_CASSEL_CONFIGURATION);
    }
    return 0;
}

// Points into the device itself and hands over no ownership. The contents change with the next
// apply_record(), so copy them if they must outlast that.
const void* record_of(const Device& d) {
    switch (d.model) {
    case Model::Torva:
        return &d.torva;
    case Model::Merix:
        return &d.merix;
    case Model::Cassel:
        return &d.cassel;
    }
    return nullptr;
}

// The record must not be null and must hold record_size() bytes for the device's model, because
// neither is checked here.
std::optional<Problem> check_record(const Device& d, const void* record) {
    // Copies, so a caller's misaligned record is read safely.
    switch (d.model) {
    case Model::Torva: {
        ZAD_TORVA_CONFIGURATION c;
        std::memcpy(&c, record, sizeof c);
        return check_torva(d, c);
    }
    case Model::Merix: {
        ZAD_MERIX_CONFIGURATION c;
        std::memcpy(&c, record, sizeof c);
        return check_merix(d, c);
    }
    case Model::Cassel: {
        ZAD_CASSEL_CONFIGURATION c;
        std::memcpy(&c, record, sizeof c);
        return check_cassel(d, c);
    }
    }
    return std::nullopt;
}

// Replaces the whole record, including channels the checks skipped as inactive or absent. The
// source must not be the device's own record from record_of(), since memcpy() does not allow
// overlapping memory.
void apply_record(Device& d, const void* record) {
    switch (d.model) {
    case Model::Torva:
        std::memcpy(&d.torva, record, sizeof d.torva);
        break;
    case Model::Merix:
        std::memcpy(&d.merix, record, sizeof d.merix);
        break;
    case Model::Cassel:
        std::memcpy(&d.cassel, record, sizeof d.cassel);
        break;
    }
}

} // namespace zadsim
