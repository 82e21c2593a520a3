// The desktop program: the command line for a command word, otherwise the desktop application.
#include "app/App.h"

int main(int argc, char** argv) {
    return tesk::appMain(argc, argv);
}
