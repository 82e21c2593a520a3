/*
 * Entry point for the GUI program. appMain turns the arguments into strings and hands them to
 * cliMain when routesToCommandLine accepts them; otherwise it runs an App that opens the first
 * argument, if one is given.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "app/App.h"
#include "app/AppText.h"
#include "capture/ProcessRunner.h"
#include "capture/ToolDiscovery.h"
#include "cli/ConsoleEntry.h"
#include "core/VulkanContext.h"

namespace tesk {

std::vector<std::string> utf8Arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    return args;
}

void showStartupError(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    const std::string zenity = findOnPath("zenity");
    const char* display = std::getenv("DISPLAY");
    // The dialog needs both zenity on the PATH and a non-empty DISPLAY; without either, the
    // message goes only to standard error.
    if (zenity.empty() || !display || !*display) return;
    runProcess(zenity, {"--error", "--title=Corvantis", "--no-markup", "--text=" + message}, {});
}

int appMain(int argc, char** argv) {
    gs::disableImplicitLayers();
    std::vector<std::string> args = utf8Arguments(argc, argv);
    std::vector<char*> pointers;
    // These pointers point into args, which outlives the cliMain call; the closing nullptr ends
    // the array the way argv is ended.
    for (std::string& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    if (routesToCommandLine(args)) {
        // The console is inherited here: there is nothing to attach to (so no blank line is printed first),
        // and output is UTF-8 already.
        return cliMain(int(args.size()), pointers.data());
    }
    App app;
    return app.run(args.size() >= 2 ? args[1] : std::string());
}

}  // namespace tesk
