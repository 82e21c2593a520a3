#pragma once
// Parsing of the command line shared by both programs: the command words, the value options and flags, the
// project options they set, and the help text.
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "capture/Project.h"

namespace tesk {

// The twelve words that make a program run as the command line rather than the desktop application.
inline constexpr std::array<const char*, 12> cliCommandWords = {
    "run",    "train", "import",    "batch", "devices",      "help",
    "--help", "-h",    "--version", "mcp",   "instructions", "version"};

// Exact, case-sensitive match against cliCommandWords.
bool isCliCommand(const std::string& word);

// The options that take the next argument as their value, and the flags.
bool isValueOption(const std::string& word);
bool isFlagOption(const std::string& word);

struct ParsedArgs {
    std::vector<std::string> positionals;       // in order
    std::map<std::string, std::string> values;  // a repeated option keeps its last value
    std::set<std::string> flags;

    bool has(const std::string& flag) const { return flags.count(flag) != 0; }
    // Null when the option was not given.
    const std::string* value(const std::string& option) const;
};

// Reads argv[2..argc) (argv[1] is the command word). On failure `error` holds "<option> needs a value" or
// "unknown option <word>" and false is returned.
bool parseArgs(int argc, const char* const* argv, ParsedArgs& out, std::string& error);

// Option readers: each sets `field` only when the option is present. Numbers follow the C library: text
// that is not a number gives 0.
void readIntOption(const ParsedArgs& args, const std::string& option, int32_t& field);
void readDoubleOption(const ParsedArgs& args, const std::string& option, double& field);

// A count that must be a whole number of 0 or more (--iterations, --budget): anything else is refused with a
// message, so that a typo never runs as 0 steps or as an endless budget.
bool readCountOption(const ParsedArgs& args, const std::string& option, uint64_t max, uint64_t& field,
                     std::string& error);

// Applies the project options to the stage settings, stopping at the first refusal (a bad --technique,
// --mapper or --matcher word, or a bad count). Options that do not concern the command still land in the
// project's settings.
bool applyOptions(const ParsedArgs& args, Project& project, std::string& error);

// One input of the kind named by `kindWord` (images when the word names no kind), with the absolute path.
InputSource makeInput(const std::string& path, const std::string& kindWord);

// The help text printed by help, --help, -h and after a usage error.
const std::string& helpText();

// "~" and "~/..." under $HOME; every other text (also "~user/...") unchanged. Without HOME the text is
// returned as it is.
std::string expandHome(const std::string& path);

}  // namespace tesk
