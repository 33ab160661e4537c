/*
 * Builds synthetic scan data for a session's simulated devices. layout_of turns each device's
 * current configuration into a DeviceLayout that says which values it contributes, and fill_scans
 * then writes those values as interleaved floats, device after device within each scan. Signals
 * are computed from the scan index and the rate, with no state carried here from one scan to the
 * next, so a block may start at an arbitrary index. The order in which fill_device writes its
 * values and the count given by width() must agree, since the layout's total width tells how many
 * floats one scan takes.
 */
#include "scan.hpp"

#include <cmath>
#include <numbers>

namespace zadsim {

namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;

// A layout of the device's first `slots` slots that are selected.
template <class Channel, std::size_t N, class Selected>
DeviceLayout acquired(const Device& d, const Channel (&channels)[N], Selected selected,
                      std::uint32_t slots) {
    DeviceLayout out;
    out.device = &d;
    // Both bounds matter: `slots` is what the device offers, N is the size of its configuration
    // array, and the smaller one ends the loop. The slot index is stored, not the channel's
    // position, so selecting slots 0, 2 and 5 gives {0, 2, 5}.
    for (std::uint32_t i = 0; i < slots && i < N; ++i) {
        if (channels[i].*selected) {
            out.analog.push_back(i);
        }
    }
    return out;
}

DeviceLayout torva_layout(const Device& d) {
    // Every slot can be acquired; one without a channel reads flat.
    DeviceLayout out = acquired(d, d.torva.Channels, &ZAD_TORVA_CHANNEL_CONFIGURATION::Acquire,
                                ZAD_TORVA_CHANNELS_MAX);
    // The Torva counter takes the place of the last acquired channel.
    if (d.torva.CounterEnabled && !out.analog.empty()) {
        // This is a position in `analog`, not a slot: with slots 0, 2 and 5 acquired it is 2, and
        // slot 5's value gives way to the counter. The width stays the same. With nothing acquired
        // the counter is left out.
        out.counter_at = static_cast<std::int32_t>(out.analog.size()) - 1;
    }
    out.trigger = d.torva.TriggerEnabled != 0;
    return out;
}

DeviceLayout merix_layout(const Device& d) {
    DeviceLayout out =
        acquired(d, d.merix.Channels, &ZAD_MERIX_CHANNEL_CONFIGURATION::Acquire, d.channels);
    // The Merix counter replaces the first channel selected for acquisition.
    if (d.merix.CounterEnabled && !out.analog.empty()) {
        out.counter_at = 0;
    }
    out.trigger = d.merix.TriggerLinesEnabled != 0;
    return out;
}

DeviceLayout cassel_layout(const Device& d) {
    DeviceLayout out =
        acquired(d, d.cassel.Channels, &ZAD_CASSEL_CHANNEL_CONFIGURATION::Enabled, d.channels);
    // Here the counter is an extra value after the channels, so counter_at stays -1 and no channel
    // is replaced.
    out.acceleration = d.cassel.AccelerationData != 0;
    out.counter = d.cassel.Counter != 0;
    out.link_quality = d.cassel.LinkQualityInformation != 0;
    out.battery = d.cassel.BatteryLevel != 0;
    out.digital_ios = d.cassel.DigitalIOs != 0;
    out.validation = d.cassel.ValidationIndicator != 0;
    return out;
}

double square(double cycles) {
    return cycles - std::floor(cycles) < 0.5 ? 1.0 : -1.0;
}

// Per scan, what every analog channel of a device shares.
struct ScanBase {
    // Eeg is the per-channel rhythm with noise, Common the same value on every input, Quiet noise
    // alone, and Constant a fixed level with noise. Eeg stays in force unless scan_base picks
    // another kind.
    enum class Kind { Eeg, Common, Quiet, Constant } kind = Kind::Eeg;
    double sine = 0;   // the 10 Hz rhythm
    double common = 0; // signal generator or test signal, microvolts
};

// Works out once per scan what does not depend on the slot, so channel_input only has to add the
// per-channel part. A disabled generator or an input signal not listed below leaves the kind at
// Eeg.
ScanBase scan_base(const Device& d, std::uint64_t k, double t) {
    ScanBase base;
    base.sine = std::sin(two_pi * 10.0 * t);
    switch (d.model) {
    case Model::Torva: {
        const ZAD_TORVA_SIGNAL_GENERATOR_CONFIGURATION& g = d.torva.InternalSignalGenerator;
        if (!g.Enabled) {
            break;
        }
        const double cycles = g.Frequency * t;
        double wave = 0;
        switch (g.WaveShape) {
        case ZAD_TORVA_WAVESHAPE_SQUARE:
            wave = square(cycles);
            break;
        case ZAD_TORVA_WAVESHAPE_SAWTOOTH:
            // Rises from -1 towards 1 within each cycle, then drops back: 3.25 cycles gives 2 *
            // 0.25 - 1 = -0.5.
            wave = 2.0 * (cycles - std::floor(cycles)) - 1.0;
            break;
        case ZAD_TORVA_WAVESHAPE_SINE:
            wave = std::sin(two_pi * cycles);
            break;
        case ZAD_TORVA_WAVESHAPE_DRL:
            wave = 0; // the common-mode drive, flat at the inputs
            break;
        case ZAD_TORVA_WAVESHAPE_NOISE:
            wave = 2.0 * unit_noise(d.identity, k, 7) - 1.0;
            break;
        }
        base.kind = ScanBase::Kind::Common;
        // The offset is added whatever the shape, so the DRL case still yields Offset * 1000. A
        // wave of 1 with amplitude 0.2 and offset 0 gives 200 microvolts.
        base.common = (wave * g.Amplitude + g.Offset) * 1000.0; // mV to microvolts
        break;
    }
    case Model::Merix:
        if (d.merix.InternalSignalGenerator.Enabled) {
            base.kind = ScanBase::Kind::Common;
            base.common = 100.0 * std::sin(two_pi * d.merix.InternalSignalGenerator.Frequency * t);
        }
        break;
    case Model::Cassel:
        switch (d.cassel.InputSignal) {
        case ZAD_CASSEL_INPUT_SIGNAL_SHORTED:
        case ZAD_CASEL_INPUT_SIGNAL_SHORTCUT_CHIP:
            base.kind = ScanBase::Kind::Quiet;
            break;
        case ZAD_CASSEL_INPUT_SIGNAL_MVDD:
            base.kind = ScanBase::Kind::Constant;
            base.common = 1650000.0; // half the 3.3 V supply
            break;
        case ZAD_CASSEL_INPUT_TEMPERATURE:
            base.kind = ScanBase::Kind::Constant;
            base.common = 145300.0; // the sensor's voltage near 25 degrees
            break;
        case ZAD_CASSEL_INPUT_SIGNAL_TEST_SIGNAL:
        case ZAD_CASEL_INPUT_SIGNAL_TEST_SIGNAL_CHIP:
            base.kind = ScanBase::Kind::Common;
            // Two cycles per second, so the level changes sign every quarter of a second, starting
            // at +187.5.
            base.common = 187.5 * square(2.0 * t);
            break;
        default:
            break;
        }
        break;
    }
    return base;
}

// A channel's input in microvolts before scaling.
double channel_input(const Device& d, const ScanBase& base, std::uint32_t slot, std::uint64_t k) {
    // The scan index is mixed into the first argument, so the noise draws on the scan as well as
    // the slot. The amplitude further down leaves k out and depends on device and slot alone,
    // which keeps a channel's strength steady over time.
    const double noise = unit_noise(d.identity ^ k, slot, 5) - 0.5;
    switch (base.kind) {
    case ScanBase::Kind::Common:
        return base.common;
    case ScanBase::Kind::Constant:
        return base.common + noise;
    case ScanBase::Kind::Quiet:
        return 2.0 * noise;
    case ScanBase::Kind::Eeg:
        break;
    }
    const double amplitude = 20.0 * (0.8 + 0.4 * unit_noise(d.identity, slot, 3));
    return amplitude * base.sine + 10.0 * noise;
}

// The slot subtracted from `slot` in a bipolar derivation, or -1.
std::int64_t bipolar_partner(const Device& d, std::uint32_t slot) {
    switch (d.model) {
    case Model::Torva: {
        const std::uint32_t other = d.torva.Channels[slot].BipolarChannel;
        // Torva numbers the partner from 1 and uses 0 for none, so 3 means slot 2. Cassel's value
        // below is passed on as a zero-based slot without that shift.
        return other == 0 ? -1 : static_cast<std::int64_t>(other) - 1;
    }
    case Model::Cassel:
        return d.cassel.Channels[slot].BipolarChannel;
    case Model::Merix:
        break;
    }
    return -1;
}

// The partner is subtracted in microvolts before scaling, so only this slot's factor and offset
// apply. Under a Common signal both inputs are equal and a bipolar channel comes out as its offset
// alone.
float analog_value(const Device& d, const ScanBase& base, std::uint32_t slot, std::uint64_t k) {
    if (!d.available(slot)) {
        return 0.0f; // no input stage: neither signal nor scaling
    }
    double input = channel_input(d, base, slot, k);
    const std::int64_t partner = bipolar_partner(d, slot);
    // The partner comes from the configuration and may lie outside the model's slots; such a value
    // is ignored and the channel stays unipolar.
    if (partner >= 0 && static_cast<std::uint32_t>(partner) < channel_slots(d.model)) {
        input -= channel_input(d, base, static_cast<std::uint32_t>(partner), k);
    }
    return static_cast<float>(input * d.factor[slot] + d.offset[slot]);
}

float trigger_value(const Device& d, std::uint64_t seconds) {
    if (d.model == Model::Merix) {
        // Lines 1-8 in bits 0-7, lines 9-16 in bits 16-23.
        const std::uint64_t lines = seconds % 65536;
        // Moves the upper eight lines up by eight more bits: second 258 is 0x0102, which becomes
        // 0x010002, or 65538. The largest result, 0xff00ff, is below 2^24, so a float holds each
        // pattern exactly.
        return static_cast<float>((lines & 0xff) | ((lines >> 8) << 16));
    }
    if (d.torva_hardware() == 3) {
        return static_cast<float>(seconds % 256); // eight lines, bit-encoded
    }
    return seconds % 2 ? 250000.0f : 0.0f; // one line, low or high
}

// Writes one device's part of scan k and returns the position just past it, where the next device
// continues. The rate must not be zero, since it divides k both as a float and as an integer.
float* fill_device(const DeviceLayout& layout, std::uint32_t rate, std::uint64_t k, float* out) {
    const Device& d = *layout.device;
    const double t = static_cast<double>(k) / rate;
    // Integer division, so triggers and slow status values hold for a whole second: at 500 scans
    // per second, scan 1250 has t = 2.5 and seconds = 2.
    const std::uint64_t seconds = k / rate;
    const ScanBase base = scan_base(d, k, t);
    for (std::size_t i = 0; i < layout.analog.size(); ++i) {
        // The default of -1 matches no position, so a layout without a replaced channel takes the
        // other branch throughout.
        if (static_cast<std::int32_t>(i) == layout.counter_at) {
            *out++ = static_cast<float>(d.model == Model::Merix ? k % 1000000 : k);
        } else {
            *out++ = analog_value(d, base, layout.analog[i], k);
        }
    }
    if (layout.trigger) {
        *out++ = trigger_value(d, seconds);
    }
    if (layout.acceleration) {
        *out++ = static_cast<float>(0.05 * std::sin(two_pi * 0.2 * t));
        *out++ = -0.02f;
        *out++ = 0.99f;
    }
    if (layout.counter) {
        *out++ = static_cast<float>(k);
    }
    // Steps through 100, 99, 98 and 97, one value per second, then starts again.
    if (layout.link_quality) {
        *out++ = static_cast<float>(100 - seconds % 4);
    }
    if (layout.battery) {
        *out++ = 87.0f;
    }
    if (layout.digital_ios) {
        *out++ = static_cast<float>(seconds % 16);
    }
    if (layout.validation) {
        *out++ = 1.0f;
    }
    return out;
}

} // namespace

// The number of floats fill_device writes for this device in one scan. Acceleration counts three,
// one per axis, and the other flags add one each when set. A replaced channel is already counted
// in `analog`.
std::size_t DeviceLayout::width() const {
    return analog.size() + (trigger ? 1 : 0) + (acceleration ? 3 : 0) + counter + link_quality +
           battery + digital_ios + validation;
}

// The layout keeps plain pointers to the session's devices, so they must outlive it. It also
// copies the selection, so it has to be built again after a configuration change.
ScanLayout layout_of(const Session& session) {
    ScanLayout layout;
    for (const Device* d : session.devices) {
        switch (d->model) {
        case Model::Torva:
            layout.devices.push_back(torva_layout(*d));
            break;
        case Model::Merix:
            layout.devices.push_back(merix_layout(*d));
            break;
        case Model::Cassel:
            layout.devices.push_back(cassel_layout(*d));
            break;
        }
        layout.width += layout.devices.back().width();
    }
    return layout;
}

// The caller provides room for count * layout.width floats; nothing here checks it. With a width
// of 18, ten scans fill 180 floats, and `out` runs on through devices and scans without gaps.
void fill_scans(const ScanLayout& layout, std::uint32_t rate, std::uint64_t first,
                std::size_t count, float* out) {
    for (std::size_t s = 0; s < count; ++s) {
        for (const DeviceLayout& device : layout.devices) {
            out = fill_device(device, rate, first + s, out);
        }
    }
}

} // namespace zadsim
