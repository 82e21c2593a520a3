#pragma once
// The command line shared by both programs: the console program sends every argument list here, the GUI
// program those whose first argument is a command word.

namespace tesk {

// argv[0] is the program, argv[1] the command word (argc is at least 2); the arguments are UTF-8. Returns
// the exit code: 0 success, 1 a failure after the arguments were accepted, 2 a usage error.
int cliMain(int argc, char** argv);

}  // namespace tesk
