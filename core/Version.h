#pragma once

namespace tesk {

// The one version string: start-up log line, help, `version`, MCP identification and crash reports.
inline constexpr const char* kVersion = "1.1.3";

}  // namespace tesk
