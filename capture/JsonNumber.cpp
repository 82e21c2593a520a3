/*
 * Converts one JSON value to a 32-bit integer according to its stored type. Booleans, signed
 * integers, unsigned integers and floats each take their own branch, while strings, nulls, arrays
 * and objects give nothing.
 */
#include "capture/JsonNumber.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tesk {

std::optional<int32_t> jsonInt32(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Integers outside the int32 range are narrowed by the cast and not clamped; only floats
    // saturate.
    if (value.is_number_integer()) return static_cast<int32_t>(value.get<int64_t>());
    if (value.is_number_unsigned()) return static_cast<int32_t>(value.get<uint64_t>());
    if (value.is_number_float()) {
        // Saturated so that an absurd value cannot make the conversion undefined.
        const double d = std::clamp(std::trunc(value.get<double>()),
                                    static_cast<double>(std::numeric_limits<int32_t>::min()),
                                    static_cast<double>(std::numeric_limits<int32_t>::max()));
        // Example: -2.7 becomes -2, and 1e20 becomes 2147483647.
        return static_cast<int32_t>(d);
    }
    return std::nullopt;
}

}  // namespace tesk
