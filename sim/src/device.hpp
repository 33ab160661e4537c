// A simulated amplifier: identity, the settings it keeps between sessions,
// and what its model offers.
#pragma once

#include "ZADClientAPI.h"
#include "ZADClientAPI_Cassel.h"
#include "ZADClientAPI_Merix.h"
#include "ZADClientAPI_Torva.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zadsim {

enum class Model : std::uint32_t {
    Torva = ZAD_DEVICE_TYPE_TORVA,
    Merix = ZAD_DEVICE_TYPE_MERIX,
    Cassel = ZAD_DEVICE_TYPE_CASSEL,
};

std::string_view model_name(Model model);

// Length of the model's per-channel arrays (16, 256, 64).
std::uint32_t channel_slots(Model model);

struct Session;

struct RateFeature {
    std::uint32_t rate;
    std::uint16_t recommended;
};

// A raw electrode name field, NUL-padded or not.
using ElectrodeName = std::array<char, ZAD_CASSEL_ELECTRODE_NAME_LENGTH_MAX>;

struct Scaling {
    std::vector<float> offset, factor;
};

struct Device {
    std::string name;
    Model model;
    std::uint32_t channels; // analog channels present, the first `channels` slots
    std::size_t service;
    std::uint64_t identity; // hash of the name: makes each device's content its own

    // The configuration in force; it survives the sessions, as on hardware.
    ZAD_TORVA_CONFIGURATION torva{};
    ZAD_MERIX_CONFIGURATION merix{};
    ZAD_CASSEL_CONFIGURATION cassel{};

    // Scaling in force and factory scaling, one element per channel slot.
    std::vector<float> offset, factor;
    std::vector<float> factory_offset, factory_factor;

    // The digital lines the device reports: a Torva's asynchronous inputs
    // and outputs with their states, a Cassel's channels. A device may report
    // fewer than the API's array holds.
    std::vector<ZAD_TORVA_ASYNC_DIGITAL_IO_CHANNEL> async_ios;
    std::vector<ZAD_CASSEL_DIGITAL_IO_CHANNEL> digital_ios;
    bool impedance_running = false;
    std::uint32_t calibrations = 0; // successive calibrations give slightly different values
    std::uint32_t measurements = 0; // and successive impedance measurements too

    Session* session = nullptr; // the session holding the device, if any

    // Set through ZADSIM_SetSupportedSamplingRates: replaces the model's rates.
    std::optional<std::vector<RateFeature>> rates;
    // Set through ZADSIM_SetDeviceInformation: the bytes reported in place
    // of the model's text.
    std::optional<std::string> information;
    // Set through ZADSIM_SetImpedances: the values reported for the first
    // impedance positions in place of a measurement.
    std::vector<double> impedances;
    // The isActiveElectrode flags of the last ZAD_MERIX_GetImpedance call
    // that reached the device, for ZADSIM_GetActiveElectrodeFlags.
    std::optional<std::array<BOOL, ZAD_MERIX_CHANNELS_MAX>> active_flags;

    // Set through the other ZADSIM_Set... functions: each replaces what the
    // model reports.
    std::optional<std::vector<ZAD_FILTER_INFO>> bandpass, notch;
    std::optional<std::vector<double>> sensitivities;
    std::optional<std::vector<ZAD_CASSEL_INPUT_SIGNAL>> input_sources;
    std::optional<std::vector<ElectrodeName>> electrode_names;
    std::size_t electrode_names_filled = 0; // the leading names a filling call writes
    std::optional<Scaling> calibration;     // what every calibration computes
    // Set through ZADSIM_SetSupportedNetworkChannels: replaces the Cassel's list.
    std::optional<std::vector<std::uint32_t>> network_channels;

    bool available(std::uint32_t slot) const { return slot < channels; }
    std::uint32_t sampling_rate() const;
    // Torva hardware version: 3 for 16-channel devices, 2 for 8-channel ones.
    int torva_hardware() const { return channels == 8 ? 2 : 3; }
    std::uint32_t mounted_modules() const { return channels / ZAD_CASSEL_CHANNELS_PER_MODULE_MAX; }
};

// Validates nothing: callers check the channel count first.
std::unique_ptr<Device> make_device(std::string name, Model model, std::uint32_t channels,
                                    std::size_t service);
std::uint32_t default_channels(Model model);
bool valid_channel_count(Model model, std::uint32_t channels);

// Model catalogues.
std::vector<RateFeature> model_rates(const Device& device);
// The model's rates, or those a test set for the device.
std::vector<RateFeature> supported_rates(const Device& device);
bool rate_supported(const Device& device, std::uint32_t rate);
// The model's recommended block size at `rate`, 8 where it lists none.
std::uint16_t recommended_scans(const Device& device, std::uint32_t rate);

std::vector<ZAD_FILTER_INFO> bandpass_filters(const Device& device);
std::vector<ZAD_FILTER_INFO> notch_filters(const Device& device);
// -1, or an index whose filter belongs to `rate`.
bool filter_index_valid(const std::vector<ZAD_FILTER_INFO>& filters, std::int32_t index,
                        std::uint32_t rate);

std::string device_information(const Device& device);

// Positions of the model's impedance results: Torva 20 (channels 1-16 and
// the references of groups A-D), Merix 256, Cassel 64.
std::uint32_t impedance_positions(Model model);

const std::vector<double>& cassel_sensitivities();
const std::vector<std::uint32_t>& cassel_network_channels();
// The model's network channels, or those a test set for the device.
std::vector<std::uint32_t> supported_network_channels(const Device& device);
bool network_channel_supported(const Device& device, std::uint32_t channel);
const std::vector<ZAD_CASSEL_INPUT_SIGNAL>& cassel_input_sources();
// The model's lists, or those a test set for the device.
const std::vector<double>& supported_sensitivities(const Device& device);
const std::vector<ZAD_CASSEL_INPUT_SIGNAL>& supported_input_sources(const Device& device);
// One name per channel present, or the fields a test set.
std::vector<ElectrodeName> electrode_names(const Device& device);
// How many of those a filling call writes.
std::size_t electrode_names_filled(const Device& device);
std::array<ZAD_CASSEL_DIGITAL_IO_CHANNEL, ZAD_CASSEL_DIGITAL_IO_CHANNELS_MAX> cassel_digital_ios();

// A uniform value in [0, 1) fixed by its inputs.
double unit_noise(std::uint64_t a, std::uint64_t b, std::uint64_t c);

} // namespace zadsim
