/*
 * Checks how jsonInt32 turns a JSON value into an int32. Booleans become 1 and 0, and integers
 * keep their low 32 bits, so 2^32+1 gives 1. Floating values are truncated and saturate at the
 * int32 limits, while strings, null, arrays and objects give no value.
 */
#include <gtest/gtest.h>

#include <limits>

#include "capture/JsonNumber.h"

namespace tesk {
namespace {

TEST(JsonNumberTest, Int32Rules) {
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    const struct {
        const char* text;
        std::optional<int32_t> expected;
    } cases[] = {
        {"7", 7},
        {"-7", -7},
        {"true", 1},
        {"false", 0},
        {"4294967297", 1},             // wide integers narrow
        {"18446744073709551615", -1},  // so do unsigned ones
        {"2.9", 2},
        {"-2.9", -2},  // toward zero
        {"1e20", kMax},
        {"-1e20", kMin},
        {"\"7\"", std::nullopt},
        {"null", std::nullopt},
        {"[7]", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonInt32(nlohmann::json::parse(c.text)), c.expected) << c.text;
}

}  // namespace
}  // namespace tesk
