// Checking and applying a device's configuration record.
#pragma once

#include "device.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zadsim {

struct Problem {
    std::uint32_t code;
    std::string message;
};

std::size_t record_size(Model model);
const void* record_of(const Device& device);

// Why the record cannot be applied to the device, or nothing.
std::optional<Problem> check_record(const Device& device, const void* record);
void apply_record(Device& device, const void* record);

} // namespace zadsim
