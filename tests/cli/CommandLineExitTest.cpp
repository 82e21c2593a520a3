// The console program's answers and exit codes, from the real program: usage errors, refused options,
// failures after the options were accepted, and the commands that need no project.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "core/Version.h"
#include "tests/cli/CommandLineProcess.h"
#include "tests/support/Media.h"
#include "tests/support/TestSupport.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::CliResult;
using test::runCli;

class CommandLineExit : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir_ / "config");
        fs::create_directories(dir_ / "photos");
        test::writeTextFile(dir_ / "photos" / "a.jpg", "not really a picture");
        // A folder holding project.json, which import refuses as an existing project.
        test::writeTextFile(dir_ / "project" / "project.json", "{}");
        // Neither a project nor a COLMAP dataset, and holds no batch.json, so both train and batch
        // fail on it.
        fs::create_directories(dir_ / "empty");
        // Neither a picture nor a video, for the no-media failure.
        test::writeTextFile(dir_ / "notes.txt", "neither a picture nor a video");
    }
    // Every child gets its own settings folder, so no saved device or tool path of the machine's user
    // changes what it does.
    CliResult cli(const std::vector<std::string>& args, test::EnvList env = {}) {
        env.emplace_back("XDG_CONFIG_HOME", (dir_ / "config").string());
        return runCli(args, env);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // The project folders made inside `folder`.
    std::vector<std::string> projectsIn(const std::string& folder) const {
        std::vector<std::string> found;
        // Looks only at direct entries of the folder and picks those whose names carry the marker
        // that created project folders have.
        for (const auto& entry : fs::directory_iterator(dir_ / folder))
            if (entry.path().filename().string().find("_corvantis") != std::string::npos)
                found.push_back(entry.path().filename().string());
        return found;
    }

    test::TempDir dir_{"cli-exit"};
};

TEST_F(CommandLineExit, UsageErrorsAndFailures) {
    const std::string help = helpText();
    const std::string photos = path("photos");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string err;  // standard error exactly, or its beginning when `prefix`
        bool prefix = false;
    };
    // Exit code 2 marks refused options. Structural mistakes print the message, a blank line and
    // the help; bad values print the message alone. Code 1 marks failures after the options were
    // accepted. In the -v case the short word is taken as a second input path rather than an
    // unknown option, so it fails like a missing file.
    const std::vector<Case> cases = {
        // Usage errors: the message, an empty line and the help.
        {{"run", photos, "--frames"}, 2, "error: --frames needs a value\n\n" + help},
        {{"run", photos, "--verbose"}, 2, "error: unknown option --verbose\n\n" + help},
        {{"train"}, 2, "error: train needs a path\n\n" + help},
        {{"batch", "--json"}, 2, "error: batch needs a path\n\n" + help},
        {{"frobnicate", photos}, 2, "error: unknown command frobnicate\n\n" + help},
        {{"Run", photos}, 2, "error: unknown command Run\n\n" + help},
        // Refused words and counts: the message alone, before any GPU work or project folder.
        {{"run", photos, "--technique", "fast"}, 2, "error: unknown technique 'fast' (vanilla or mcmc)\n"},
        {{"run", photos, "--matcher", "fast"}, 2, "error: unknown matcher 'fast'\n"},
        {{"run", photos, "--mapper", "glomap"}, 2, "error: --mapper takes incremental or global\n"},
        {{"run", photos, "--iterations", "ten"},
         2,
         "error: --iterations takes a whole number of 0 or more, not 'ten'\n"},
        {{"import", photos, "--budget", "-1"},
         2,
         "error: --budget takes a whole number of 0 or more, not '-1'\n"},
        // Failures after the options were accepted.
        {{"run", path("missing.mp4")}, 1, "error: No such file or folder: " + path("missing.mp4") + "\n"},
        {{"run", photos, "-v"}, 1, "error: No such file or folder: -v\n"},
        {{"run", path("notes.txt")}, 1, "error: No images or videos in " + path("notes.txt") + "\n"},
        {{"import", path("project")},
         1,
         "error: " + path("project") +
             " is already a Corvantis project \xE2\x80\x94 use `train` to train it again.\n"},
        {{"train", path("empty")},
         1,
         "error: " + path("empty") +
             " is neither a Corvantis project nor a COLMAP dataset (images/ + sparse/0).\n"},
        {{"batch", path("empty")}, 1, "error: No batch.json in " + path("empty") + "\n"},
    };
    for (const Case& c : cases) {
        std::string line;
        // Joins the arguments so a failure names the command line that caused it.
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        // TESK_DEVICE is set but empty; as the next test shows, that counts as no choice, so a
        // value in the runner's own environment cannot change the device.
        const CliResult r = cli(c.args, {{"TESK_DEVICE", ""}});
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, "");
        // Failures after the options pass through the log echo first (the GPU line); the error comes last.
        if (c.exitCode == 1) {
            // Only the tail is compared, because log lines come before the error.
            ASSERT_GE(r.err.size(), c.err.size());
            EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err);
        } else {
            EXPECT_EQ(r.err, c.err);
        }
    }
    // None of the refusals left a project behind.
    EXPECT_TRUE(projectsIn("").empty());
}

TEST_F(CommandLineExit, SettingsOptionsAndEnvironmentInThatOrder) {
    const std::string saved = R"({"colmapPath": "/nonexistent/colmap", "deviceIndex": 7})";
    // Written where the child looks for its saved settings: under the XDG folder, in the program's
    // own folder.
    test::writeTextFile(dir_ / "config" / "Corvantis" / "settings.json", saved);
    const std::string neither =
        "error: " + path("empty") +
        " is neither a Corvantis project nor a COLMAP dataset (images/ + sparse/0).\n";
    const auto endsWith = [](const std::string& text, const std::string& tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    // The saved device, then --device over it, then TESK_DEVICE over both.
    CliResult r = cli({"train", path("empty")}, {{"TESK_DEVICE", ""}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(endsWith(r.err, "error: Vulkan device index out of range\n")) << r.err;
    // --device 0 replaces the saved 7, so the run gets past device choice to the project check.
    r = cli({"train", path("empty"), "--device", "0"}, {{"TESK_DEVICE", ""}});
    EXPECT_TRUE(endsWith(r.err, neither)) << r.err;
    // TESK_DEVICE=0 wins over --device 7.
    r = cli({"train", path("empty"), "--device", "7"}, {{"TESK_DEVICE", "0"}});
    EXPECT_TRUE(endsWith(r.err, neither)) << r.err;

    // --colmap replaces the saved COLMAP for this run only.
    const fs::path marker = dir_ / "colmap-called";
    const fs::path fake = dir_ / "fake-colmap";
    // The fake appends its arguments to the marker file and exits with 1, so the run stops at
    // COLMAP with code 1, and the marker proves this program was called instead of the saved path.
    test::writeTextFile(fake, "#!/bin/sh\necho \"$@\" >> '" + marker.string() + "'\nexit 1\n");
    fs::permissions(fake, fs::perms::owner_all);
    fs::create_directories(dir_ / "shots");
    // Four small PNG frames from ffmpeg's test source make a real photo folder, so the run reaches
    // the COLMAP step.
    for (int i = 0; i < 4; ++i)
        test::ffmpegOrThrow({"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1",
                             path("shots/shot" + std::to_string(i) + ".png")});
    r = cli({"run", path("shots"), "--out", path("out"), "--device", "0", "--colmap", fake.string()},
            {{"TESK_DEVICE", ""}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::exists(marker)) << r.err;
    // The saved settings are byte-for-byte unchanged after a run with --colmap.
    EXPECT_EQ(test::readTextFile(dir_ / "config" / "Corvantis" / "settings.json"), saved);
}

TEST_F(CommandLineExit, InformationCommands) {
    const std::string version = std::string("Corvantis ") + kVersion + " (Vulkan)\n";
    for (const char* word : {"version", "--version"}) {
        const CliResult r = cli({word});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, version);
        EXPECT_EQ(r.err, "");
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"help"}, {"--help"}, {"-h"}, {"help", "extra", "--bogus"}}) {
        const CliResult r = cli(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, helpText());
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(CommandLineExit, DevicesListsLavapipe) {
    const CliResult r = cli({"devices"});
    EXPECT_EQ(r.exitCode, 0);
    // The first line starts with the bracketed index [0], and the software driver llvmpipe must be
    // listed, so this test needs that driver installed.
    EXPECT_EQ(r.out.rfind("[0] ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("llvmpipe"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(CommandLineExit, DevicesWithoutADriverFailsWithAMessage) {
    const std::string missing = path("no-such-driver.json");
    const CliResult r =
        cli({"devices"},
            {{"VK_DRIVER_FILES", missing}, {"VK_ICD_FILENAMES", missing}, {"VK_ADD_DRIVER_FILES", ""}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
}

TEST_F(CommandLineExit, McpWordsRouteToTheServer) {
    const CliResult r = cli({"instructions"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(r.err, "");
    // With a path, the same instructions go to the file and nothing goes to standard output.
    const CliResult file = cli({"instructions", path("guide.txt")});
    EXPECT_EQ(file.exitCode, 0);
    EXPECT_EQ(file.out, "");
    EXPECT_EQ(test::readTextFile(dir_ / "guide.txt"), r.out);
    // Folders on the path that do not exist are not created, and the command fails with code 1.
    const CliResult bad = cli({"instructions", path("missing/folder/guide.txt")});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.err, "error: could not write " + path("missing/folder/guide.txt") + "\n");
    // Standard input is empty: the server ends at once.
    const CliResult mcp = cli({"mcp"});
    EXPECT_EQ(mcp.exitCode, 0) << mcp.err;
    EXPECT_EQ(mcp.out, "");
}

}  // namespace
}  // namespace tesk
