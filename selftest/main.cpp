// tesk_selftest: checks the GPU kernels of this machine against CPU references. Takes no arguments,
// reads and writes no files; exits 0 when every check passed, 1 when one failed, 2 on an error.
#include <cstdio>

#include "core/VulkanContext.h"
#include "selftest/SelfTest.h"

int main() {
    tesk::gs::disableImplicitLayers();
    // Line by line, so that a run cut short by a hang or a crash still shows how far it got.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return tesk::runSelfTest();
}
