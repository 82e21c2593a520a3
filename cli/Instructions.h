#pragma once
// The guidance for AI assistants: sent in the MCP server's initialize result and printed by the command
// `instructions`, so both always say the same thing.
#include <string>

namespace tesk {

// The constant text: plain ASCII, a line feed after every line. Built once; safe to call from any thread.
const std::string& instructions();

}  // namespace tesk
