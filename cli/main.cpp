// CorvantisCLI: the console program. Every argument list goes to the command line, "help" when there is
// none.
#include "capture/CrashHandler.h"
#include "cli/ConsoleEntry.h"
#include "core/VulkanContext.h"

int main(int argc, char** argv) {
    tesk::gs::disableImplicitLayers();
    // No log store: crash reports of the console program carry no log lines.
    tesk::CrashHandler::install("CorvantisCLI", nullptr);
    if (argc < 2) {
        char program[] = "CorvantisCLI";
        char help[] = "help";
        char* args[] = {argc >= 1 && argv[0] ? argv[0] : program, help, nullptr};
        return tesk::cliMain(2, args);
    }
    return tesk::cliMain(argc, argv);
}
