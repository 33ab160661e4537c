// Which values one scan holds, and their content.
#pragma once

#include "state.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zadsim {

struct DeviceLayout {
    const Device* device = nullptr;
    std::vector<std::uint32_t> analog; // acquired channel slots, in channel order
    std::int32_t counter_at = -1;      // position in `analog` whose value the counter replaces
    bool trigger = false;              // Torva and Merix: one value after the channels
    // Cassel extras, in scan order after the channels.
    bool acceleration = false, counter = false, link_quality = false, battery = false,
         digital_ios = false, validation = false;

    std::size_t width() const;
};

struct ScanLayout {
    std::vector<DeviceLayout> devices;
    std::size_t width = 0;
};

// From the devices' configurations in force.
ScanLayout layout_of(const Session& session);

// Writes scans first .. first + count - 1 one after the other.
void fill_scans(const ScanLayout& layout, std::uint32_t rate, std::uint64_t first,
                std::size_t count, float* out);

} // namespace zadsim
