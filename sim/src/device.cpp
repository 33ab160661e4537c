/*
 * Builds simulated amplifiers and answers questions about each model's channel layout. make_device
 * hashes the name into an identity, then lets the model's default function fill its configuration
 * and default_scaling fill the scaling vectors. unit_noise turns that identity and an index into
 * repeatable values, so no generator state is kept. The defaults read the model, channel count and
 * identity from the device, so these must be set first.
 */
#include "device.hpp"

#include <cmath>

namespace zadsim {

namespace {

std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // Unsigned, so that bytes above 127 enter the hash as 128 to 255 whether or not plain char is
    // signed on the platform.
    for (unsigned char c : text) {
        hash = (hash ^ c) * 0x100000001b3ull;
    }
    return hash;
}

void default_torva(Device& d) {
    ZAD_TORVA_CONFIGURATION& c = d.torva;
    c.SampleRate = 256;
    c.NumberOfScans = recommended_scans(d, c.SampleRate);
    c.InternalSignalGenerator = {0, ZAD_TORVA_WAVESHAPE_SINE, 10, 100, 0};
    for (int g = 0; g < ZAD_TORVA_GROUPS_MAX; ++g) {
        c.CommonGround[g] = 1;
        c.CommonReference[g] = 1;
    }
    for (std::uint32_t i = 0; i < ZAD_TORVA_CHANNELS_MAX; ++i) {
        c.Channels[i] = {d.available(i) ? 1u : 0u, 0, -1, -1};
    }
}

void default_merix(Device& d) {
    ZAD_MERIX_CONFIGURATION& c = d.merix;
    c.SamplingRate = 256;
    c.NumberOfScans = recommended_scans(d, c.SamplingRate);
    c.InternalSignalGenerator = {0, 10};
    for (std::uint32_t i = 0; i < ZAD_MERIX_CHANNELS_MAX; ++i) {
        c.Channels[i] = {d.available(i) ? 1u : 0u, -1, -1, 0};
    }
}

void default_cassel(Device& d) {
    ZAD_CASSEL_CONFIGURATION& c = d.cassel;
    c.InputSignal = ZAD_CASSEL_INPUT_SIGNAL_ELECTRODE;
    c.SamplingRate = 250;
    c.NumberOfScans = recommended_scans(d, c.SamplingRate);
    const auto& channels = cassel_network_channels();
    // The remainder keeps the index inside the list and ties the choice to the device name: with 3
    // entries, identity 10 picks index 1. An empty list would divide by zero.
    c.NetworkChannel = channels[d.identity % channels.size()];
    for (std::uint32_t i = 0; i < ZAD_CASSEL_CHANNELS_MAX; ++i) {
        c.Channels[i] = {
            d.available(i) ? 1u : 0u, cassel_sensitivities().front(), 0, 0, -1, -1, -1};
    }
    const auto lines = cassel_digital_ios();
    d.digital_ios.assign(lines.begin(), lines.end());
}

void default_scaling(Device& d) {
    const std::uint32_t slots = channel_slots(d.model);
    d.offset.assign(slots, 0.0f);
    d.factor.assign(slots, 1.0f);
    d.factory_offset.assign(slots, 0.0f);
    d.factory_factor.assign(slots, 1.0f);
    // Slots past the last channel keep offset 0 and factor 1. A noise value of 0.75 gives factor
    // 1.001 and offset 0.25. The vectors have one element per slot, so channels must not exceed
    // slots.
    for (std::uint32_t i = 0; i < d.channels; ++i) {
        // Gain errors of a few per mille and offsets below a microvolt.
        d.factory_factor[i] =
            static_cast<float>(1.0 + (unit_noise(d.identity, i, 1) - 0.5) * 0.004);
        d.factory_offset[i] = static_cast<float>((unit_noise(d.identity, i, 2) - 0.5) * 1.0);
    }
    // The scaling in force starts as a copy; store_scaling later changes only that copy, and
    // calibrate keeps working from the factory factors.
    d.offset = d.factory_offset;
    d.factor = d.factory_factor;
}

void default_async_ios(Device& d) {
    // The line numbers restart for each direction in the second list, so a line is identified by
    // its number together with its direction.
    if (d.torva_hardware() == 3) {
        for (unsigned i = 0; i < 4; ++i) {
            d.async_ios.push_back({i + 1, ZAD_CHANNEL_DIRECTION_OUT, 0});
        }
    } else {
        d.async_ios = {{1, ZAD_CHANNEL_DIRECTION_IN, 0},
                       {2, ZAD_CHANNEL_DIRECTION_IN, 1},
                       {1, ZAD_CHANNEL_DIRECTION_OUT, 0},
                       {2, ZAD_CHANNEL_DIRECTION_OUT, 0}};
    }
}

} // namespace

std::string_view model_name(Model model) {
    switch (model) {
    case Model::Torva:
        return "Torva";
    case Model::Merix:
        return "Merix";
    case Model::Cassel:
        return "Cassel";
    }
    return "unknown";
}

std::uint32_t channel_slots(Model model) {
    switch (model) {
    case Model::Torva:
        return ZAD_TORVA_CHANNELS_MAX;
    case Model::Merix:
        return ZAD_MERIX_CHANNELS_MAX;
    case Model::Cassel:
        return ZAD_CASSEL_CHANNELS_MAX;
    }
    return 0;
}

std::uint32_t impedance_positions(Model model) {
    return model == Model::Torva ? ZAD_TORVA_CHANNELS_MAX + ZAD_TORVA_GROUPS_MAX
                                 : channel_slots(model);
}

std::uint32_t default_channels(Model model) {
    switch (model) {
    case Model::Torva:
        return 16;
    case Model::Merix:
        return 64;
    case Model::Cassel:
        return 32;
    }
    return 0;
}

bool valid_channel_count(Model model, std::uint32_t channels) {
    switch (model) {
    case Model::Torva:
        return channels == 8 || channels == 16;
    case Model::Merix:
        return channels >= 1 && channels <= ZAD_MERIX_CHANNELS_MAX;
    case Model::Cassel:
        // The lower bound is needed because 0 also passes the remainder test; 12 is in range but
        // fails it.
        return channels >= 8 && channels <= ZAD_CASSEL_CHANNELS_MAX && channels % 8 == 0;
    }
    return false;
}

std::uint32_t Device::sampling_rate() const {
    switch (model) {
    case Model::Torva:
        return torva.SampleRate;
    case Model::Merix:
        return merix.SamplingRate;
    case Model::Cassel:
        return cassel.SamplingRate;
    }
    return 0;
}

// Multiplying b and c by different odd constants keeps swapped or neighbouring small indices from
// cancelling in the XOR.
double unit_noise(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    // splitmix64 finaliser over the three inputs.
    std::uint64_t z = a ^ (b * 0x9e3779b97f4a7c15ull) ^ (c * 0xc2b2ae3d27d4eb4full);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // The upper 53 bits fit a double exactly, and the largest, 2^53 - 1, still scales to below 1.
    // A shifted value of 2^52 gives 0.5.
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

std::unique_ptr<Device> make_device(std::string name, Model model, std::uint32_t channels,
                                    std::size_t service) {
    auto d = std::make_unique<Device>();
    // Hashed before the move below, which leaves the parameter's content unspecified.
    d->identity = fnv1a(name);
    d->name = std::move(name);
    d->model = model;
    d->channels = channels;
    d->service = service;
    switch (model) {
    case Model::Torva:
        default_torva(*d);
        default_async_ios(*d);
        break;
    case Model::Merix:
        default_merix(*d);
        break;
    case Model::Cassel:
        default_cassel(*d);
        break;
    }
    default_scaling(*d);
    return d;
}

} // namespace zadsim
