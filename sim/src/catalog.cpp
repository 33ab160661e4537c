// What each model offers: sampling rates, filters, texts and Cassel lists.
#include "device.hpp"
#include "text.hpp"

#include <algorithm>

namespace zadsim {

namespace {

// Each pair is a rate in Hz and the recommended scans per block. A block lasts 1/32 s up to 512 Hz
// (256 Hz, 8 scans) and stops growing at 512 scans from 9600 Hz on. Row order matters:
// filters_for() walks the rates in this order, so moving a row shifts filter indexes.
constexpr RateFeature torva_rates[] = {
    {32, 1},    {64, 2},     {128, 4},    {256, 8},    {512, 16},    {600, 32},
    {1200, 64}, {2400, 128}, {4800, 256}, {9600, 512}, {19200, 512}, {38400, 512},
};

constexpr RateFeature merix_rates[] = {
    {256, 8},    {512, 16},   {600, 32},    {1200, 64},   {2400, 128},
    {4800, 256}, {9600, 256}, {19200, 256}, {38400, 256},
};

// Cassel lists bare rates; the recommendations only give its default block size.
constexpr RateFeature cassel_rates[] = {{250, 8}, {500, 15}, {4000, 8}};

// Must stay in ascending order: add_bandpass() drops entries from the front to keep the highest
// three, and gives the first one left to the Bessel filter.
constexpr double upper_cutoffs[] = {5, 10, 15, 30, 60, 100, 200, 500, 1000, 2000, 5000, 10000};

ZAD_FILTER_INFO filter(ZAD_FILTER_TYPE type, std::uint32_t order, std::uint32_t rate, double low,
                       double high) {
    return ZAD_FILTER_INFO{type, order, static_cast<double>(rate), low, high};
}

// Up to three band-pass corners below 0.4 x rate, each as Butterworth and Chebyshev.
void add_bandpass(std::vector<ZAD_FILTER_INFO>& out, std::uint32_t rate) {
    // At 32 Hz the limit is 12.8, so 5 and 10 remain and five filters come out. At 256 Hz the
    // limit is 102.4: six corners fit, the last three (30, 60, 100) are kept and seven filters
    // come out. A rate of 12 Hz or less yields none.
    std::vector<double> highs;
    for (double high : upper_cutoffs) {
        if (high < 0.4 * rate) {
            highs.push_back(high);
        }
    }
    if (highs.size() > 3) {
        highs.erase(highs.begin(), highs.end() - 3);
    }
    for (double high : highs) {
        out.push_back(filter(ZAD_FILTER_TYPE_BUTTERWORTH, 8, rate, 0.1, high));
        out.push_back(filter(ZAD_FILTER_TYPE_CHEBYSHEV, 4, rate, 0.5, high));
    }
    if (!highs.empty()) {
        out.push_back(filter(ZAD_FILTER_TYPE_BESSEL, 4, rate, 1.0, highs.front()));
    }
}

// Mains notches (50 and 60 Hz) and, at higher rates, their first harmonics.
void add_notch(std::vector<ZAD_FILTER_INFO>& out, std::uint32_t rate) {
    // The upper edge of a notch has to stay below 0.45 x rate. At 128 Hz that is 57.6, so the 50
    // Hz notch (edge 52) is listed and the 60 Hz one (edge 62) is not; at 64 Hz neither is.
    const double nyquist_margin = 0.45 * rate;
    for (double mains : {50.0, 60.0}) {
        if (mains + 2 < nyquist_margin) {
            out.push_back(filter(ZAD_FILTER_TYPE_BUTTERWORTH, 4, rate, mains - 2, mains + 2));
        }
    }
    // At 256 Hz the 100 Hz harmonic would still clear the margin (102 against 115.2), but this
    // gate holds harmonics back until 500 Hz.
    if (rate >= 500) {
        for (double harmonic : {100.0, 120.0}) {
            if (harmonic + 2 < nyquist_margin) {
                out.push_back(
                    filter(ZAD_FILTER_TYPE_BUTTERWORTH, 4, rate, harmonic - 2, harmonic + 2));
            }
        }
    }
}

// Joins the filters of all rates into one list; a filter's position in it is the index that
// channel configurations use. On a 16-channel Torva the band-pass list opens with five filters for
// 32 Hz, so index 5 is the first one for 64 Hz.
template <class Add> std::vector<ZAD_FILTER_INFO> filters_for(const Device& device, Add add) {
    std::vector<ZAD_FILTER_INFO> out;
    // The model's filters, whatever rates a test made the device report.
    for (const RateFeature& feature : model_rates(device)) {
        add(out, feature.rate);
    }
    return out;
}

constexpr std::string_view cassel_electrode_names[ZAD_CASSEL_CHANNELS_MAX] = {
    "Fp1", "Fp2", "F7",  "F3",  "Fz",  "F4",  "F8",  "FC5", "FC1",  "FC2", "FC6",  "T7",  "C3",
    "Cz",  "C4",  "T8",  "CP5", "CP1", "CP2", "CP6", "P7",  "P3",   "Pz",  "P4",   "P8",  "PO3",
    "PO4", "O1",  "Oz",  "O2",  "AF3", "AF4", "AF7", "AF8", "F5",   "F1",  "F2",   "F6",  "FT7",
    "FC3", "FCz", "FC4", "FT8", "C5",  "C1",  "C2",  "C6",  "TP7",  "CP3", "CPz",  "CP4", "TP8",
    "P5",  "P1",  "P2",  "P6",  "PO7", "POz", "PO8", "FT9", "FT10", "TP9", "TP10", "Iz",
};
static_assert(std::size(cassel_electrode_names) == ZAD_CASSEL_CHANNELS_MAX);

} // namespace

// The model's own table, before any override. A caller that must respect a test's rates needs
// supported_rates() instead.
std::vector<RateFeature> model_rates(const Device& device) {
    switch (device.model) {
    case Model::Torva: {
        std::vector<RateFeature> out;
        for (const RateFeature& f : torva_rates) {
            // Eight-channel devices run at 128, 256 and 512 Hz only.
            if (device.channels != 8 || f.rate == 128 || f.rate == 256 || f.rate == 512) {
                out.push_back(f);
            }
        }
        return out;
    }
    case Model::Merix:
        return {std::begin(merix_rates), std::end(merix_rates)};
    case Model::Cassel:
        return {std::begin(cassel_rates), std::end(cassel_rates)};
    }
    return {};
}

// An override that is present but empty still counts: the device then supports no rate at all,
// rather than falling back to the model's table.
std::vector<RateFeature> supported_rates(const Device& device) {
    return device.rates ? *device.rates : model_rates(device);
}

bool rate_supported(const Device& device, std::uint32_t rate) {
    const auto rates = supported_rates(device);
    return std::any_of(rates.begin(), rates.end(),
                       [&](const RateFeature& f) { return f.rate == rate; });
}

// Reads the model's table even when the rates are overridden, so a rate that only the override
// knows gets 8. A 16-channel Torva at 600 Hz gets 32; an 8-channel one gets 8, because
// model_rates() leaves 600 out.
std::uint16_t recommended_scans(const Device& device, std::uint32_t rate) {
    for (const RateFeature& f : model_rates(device)) {
        if (f.rate == rate) {
            return f.recommended;
        }
    }
    return 8;
}

std::vector<ZAD_FILTER_INFO> bandpass_filters(const Device& device) {
    return device.bandpass ? *device.bandpass : filters_for(device, add_bandpass);
}

std::vector<ZAD_FILTER_INFO> notch_filters(const Device& device) {
    return device.notch ? *device.notch : filters_for(device, add_notch);
}

// Index -1 selects no filter and passes at any rate. Any other index must lie in the list and
// belong to a filter made for exactly this rate, since the list mixes all rates. The bounds are
// tested before the element is read.
bool filter_index_valid(const std::vector<ZAD_FILTER_INFO>& filters, std::int32_t index,
                        std::uint32_t rate) {
    if (index == -1) {
        return true;
    }
    return index >= 0 && static_cast<std::size_t>(index) < filters.size() &&
           filters[static_cast<std::size_t>(index)].SamplingRate == static_cast<double>(rate);
}

std::string device_information(const Device& d) {
    const std::string serial = printable(d.name);
    switch (d.model) {
    case Model::Torva:
        return cat("Model: Torva\nSerial number: ", serial,
                   "\nHardware version: ", d.torva_hardware(),
                   ".0\nFirmware version: 4.2.7\nAnalog channels: ", d.channels,
                   "\nElectrode groups: A-", d.channels == 8 ? "B" : "D",
                   "\nTrigger inputs: ", d.torva_hardware() == 3 ? 8 : 1, "\n");
    case Model::Merix: {
        std::string text =
            cat("Model: Merix\nSerial number: ", serial,
                "\nFirmware version: 7.11.2\nFPGA version: 3.4\nAnalog channels: ", d.channels,
                "\nTrigger inputs: 16\nHold input: yes\nFactory calibration: 2023-03-14\n"
                "Channel boards:\n");
        // Boards carry 32 channels and the last one may be partly filled: 40 channels would print
        // 1-32 for board 1 and 33-40 for board 2.
        for (std::uint32_t first = 0; first < d.channels; first += 32) {
            const std::uint32_t last = std::min(first + 32, d.channels);
            text += cat("  board ", first / 32 + 1, ": channels ", first + 1, "-", last, "\n");
        }
        return text;
    }
    case Model::Cassel:
        return cat("Model: Cassel\nSerial number: ", serial,
                   "\nHeadset firmware: 2.8.0\nBase station firmware: 2.8.1\nMounted modules: ",
                   d.mounted_modules(), "\nAnalog channels: ", d.channels,
                   "\nNetwork channel: ", d.cassel.NetworkChannel,
                   "\nBattery level: 87 %\nAcceleration sensor: 3 axes, +/-6 g\n");
    }
    return {};
}

const std::vector<double>& cassel_sensitivities() {
    static const std::vector<double> values = {187500.0,  375000.0,  562500.0, 750000.0,
                                               1125000.0, 2250000.0, 4500000.0};
    return values;
}

const std::vector<std::uint32_t>& cassel_network_channels() {
    static const std::vector<std::uint32_t> values = {11, 12, 13, 14, 15, 16, 17, 18,
                                                      19, 20, 21, 22, 23, 24, 25, 26};
    return values;
}

std::vector<std::uint32_t> supported_network_channels(const Device& device) {
    return device.network_channels ? *device.network_channels : cassel_network_channels();
}

bool network_channel_supported(const Device& device, std::uint32_t channel) {
    const auto channels = supported_network_channels(device);
    return std::find(channels.begin(), channels.end(), channel) != channels.end();
}

const std::vector<ZAD_CASSEL_INPUT_SIGNAL>& cassel_input_sources() {
    static const std::vector<ZAD_CASSEL_INPUT_SIGNAL> values = {
        ZAD_CASSEL_INPUT_SIGNAL_ELECTRODE, ZAD_CASSEL_INPUT_SIGNAL_SHORTED,
        ZAD_CASSEL_INPUT_SIGNAL_MVDD,      ZAD_CASEL_INPUT_SIGNAL_DRL,
        ZAD_CASSEL_INPUT_TEMPERATURE,      ZAD_CASSEL_INPUT_SIGNAL_TEST_SIGNAL,
    };
    return values;
}

// Returns a reference, so it is good only until the device's override is replaced or the device
// goes away. Both branches must remain lvalues of one type; a branch returning by value would
// leave the reference dangling.
const std::vector<double>& supported_sensitivities(const Device& device) {
    return device.sensitivities ? *device.sensitivities : cassel_sensitivities();
}

const std::vector<ZAD_CASSEL_INPUT_SIGNAL>& supported_input_sources(const Device& device) {
    return device.input_sources ? *device.input_sources : cassel_input_sources();
}

std::vector<ElectrodeName> electrode_names(const Device& device) {
    if (device.electrode_names) {
        return *device.electrode_names;
    }
    std::vector<ElectrodeName> names(device.channels);
    // Stops at the shorter of the channel count and the name table; names past the table would
    // stay zeroed.
    for (std::uint32_t i = 0; i < device.channels && i < ZAD_CASSEL_CHANNELS_MAX; ++i) {
        store_text(names[i].data(), names[i].size(), cassel_electrode_names[i]);
    }
    return names;
}

// The stored count has meaning only together with an override, which may hold more fields than are
// filled. The default list counts as filled for each channel.
std::size_t electrode_names_filled(const Device& device) {
    return device.electrode_names ? device.electrode_names_filled : device.channels;
}

std::array<ZAD_CASSEL_DIGITAL_IO_CHANNEL, ZAD_CASSEL_DIGITAL_IO_CHANNELS_MAX> cassel_digital_ios() {
    std::array<ZAD_CASSEL_DIGITAL_IO_CHANNEL, ZAD_CASSEL_DIGITAL_IO_CHANNELS_MAX> out{};
    for (unsigned i = 0; i < out.size(); ++i) {
        // Lines 0-3 are trigger inputs, 4-7 outputs.
        out[i] = {i, i < 4 ? ZAD_CHANNEL_DIRECTION_IN : ZAD_CHANNEL_DIRECTION_OUT};
    }
    return out;
}

} // namespace zadsim
