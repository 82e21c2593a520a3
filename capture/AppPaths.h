#pragma once
#include <cstdint>
#include <string>

namespace tesk {

// The per-user application-data folder ($XDG_CONFIG_HOME/Corvantis, by default ~/.config/Corvantis), created
// when missing. Holds settings.json, logs/ and crashes/.
std::string appDataDir();

// appDataDir() joined with "settings.json".
std::string settingsPath();

// The folder that holds the running executable (from /proc/self/exe).
std::string exeDir();

// Private memory of the process in bytes (resident anonymous memory plus swapped-out memory); 0 when it
// cannot be read.
uint64_t processMemoryBytes();

}  // namespace tesk
