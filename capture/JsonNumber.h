#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace tesk {

// The integer rules of the files we read: integers narrowed, floats truncated toward zero and saturated,
// booleans 0 and 1; nothing for a value of any other type.
std::optional<int32_t> jsonInt32(const nlohmann::json& value);

}  // namespace tesk
