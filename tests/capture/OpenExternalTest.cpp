/*
 * Tests openExternal and revealInFileManager by placing a script named xdg-open alone on PATH; the
 * script writes each argument it receives on its own line in opened.txt. The fixture swaps PATH in
 * SetUp and restores it in TearDown. opened() polls for the file, because the test does not assume
 * the handler has finished when the call returns.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "capture/OpenExternal.h"
#include "tests/support/TestSupport.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::readTextFile;
using test::TempDir;
using test::writeTextFile;

// A stand-in xdg-open on PATH records what it was asked to open.
class OpenExternalTest : public testing::Test {
  protected:
    void SetUp() override {
        // The script writes to a ".part" file and then renames it, so opened.txt only ever appears
        // complete and opened() never reads half a line.
        writeTextFile(dir / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" +
                                                    (dir / "opened.txt").string() + ".part\"\n/bin/mv \"" +
                                                    (dir / "opened.txt").string() + ".part\" \"" +
                                                    (dir / "opened.txt").string() + "\"\n");
        // owner_all makes the script executable. Without that, the PATH lookup would not use it.
        fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
        // PATH is saved so TearDown can put it back. Afterwards PATH holds only the script's
        // folder, so no other xdg-open can be found.
        if (const char* old = std::getenv("PATH")) oldPath = old;
        ::setenv("PATH", (dir / "bin").c_str(), 1);
    }
    void TearDown() override {
        if (oldPath) ::setenv("PATH", oldPath->c_str(), 1);
    }

    // Polls every 10 ms for up to 500 tries, about five seconds. The fallback text turns a failed
    // open into a plain mismatch.
    std::string opened() {
        for (int i = 0; i < 500; ++i) {
            if (fs::exists(dir / "opened.txt")) return readTextFile(dir / "opened.txt");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "(nothing opened)";
    }

    TempDir dir;
    std::optional<std::string> oldPath;
};

TEST_F(OpenExternalTest, PassesTheTargetAsOneArgument) {
    // Spaces, '?', ';' and a shell command in the target must reach xdg-open as one argument, so
    // the script prints exactly one line.
    openExternal("https://example.org/a b?c=1;rm -rf x");
    EXPECT_EQ(opened(), "https://example.org/a b?c=1;rm -rf x\n");
}

// For a file, the folder holding it is opened, not the file itself.
TEST_F(OpenExternalTest, RevealingAFileOpensItsFolder) {
    writeTextFile(dir / "out" / "scene.ply", "ply");
    revealInFileManager((dir / "out" / "scene.ply").string());
    EXPECT_EQ(opened(), (dir / "out").string() + "\n");
}

TEST_F(OpenExternalTest, RevealingAFolderOpensIt) {
    fs::create_directories(dir / "project");
    revealInFileManager((dir / "project").string());
    EXPECT_EQ(opened(), (dir / "project").string() + "\n");
}

// What the user is told when no handler opens the target: xdg-open missing, or reporting failure.
TEST_F(OpenExternalTest, AMissingOrFailingHandlerIsReported) {
    // Each case first removes the script, and writes a new one only for a non-empty script. The
    // first case therefore runs with no xdg-open on PATH at all.
    struct Case {
        const char* script;  // empty: no xdg-open at all
        const char* expected;
    };
    for (const Case& c :
         {Case{"", "xdg-open is not installed"}, Case{"#!/bin/sh\nexit 3\n", "ended with code 3"}}) {
        fs::remove(dir / "bin" / "xdg-open");
        if (*c.script) {
            writeTextFile(dir / "bin" / "xdg-open", c.script);
            fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
        }
        // The promise is shared into the callback so it stays alive even if the report comes late.
        // The 10 s wait turns a missing report into a failure instead of a hang.
        auto told = std::make_shared<std::promise<std::string>>();
        openExternal("/some/folder", [told](const std::string& sentence) { told->set_value(sentence); });
        auto answer = told->get_future();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.expected;
        const std::string sentence = answer.get();
        // The sentence must name both the target and the reason it was not opened.
        EXPECT_NE(sentence.find("/some/folder"), std::string::npos) << sentence;
        EXPECT_NE(sentence.find(c.expected), std::string::npos) << sentence;
    }
}

}  // namespace
}  // namespace tesk
