/*
 * Tests how the tool search finds COLMAP and ffmpeg: a configured file or folder first, then the
 * executable search path, and for COLMAP also folders under the home directory's .local. Each
 * found tool comes back as a ToolLocation holding the program, the folders its runtime libraries
 * may live in, and a word naming where it was found. The fixture points PATH and HOME at empty
 * places inside a temporary folder. makeProgram writes small shell scripts with or without the
 * owner's execute bit, so each test controls exactly what can be found.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "capture/ToolDiscovery.h"
#include "tests/support/TestSupport.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::writeTextFile;

fs::path makeProgram(const fs::path& file, bool executable = true) {
    writeTextFile(file, "#!/bin/sh\nexit 0\n");
    // owner_all includes execute; the other choice gives read and write only, which the search
    // must not treat as a program.
    fs::permissions(file, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return file;
}

// Searches that would otherwise find the machine's own tools look only into empty places.
class ToolDiscoveryTest : public testing::Test {
  protected:
    TempDir dir;
    // The named folder is never created, so the default search path finds nothing.
    ScopedEnv path{"PATH", (dir / "empty-path").string()};
    // The installed-folder search looks under this home, which starts with no .local folder.
    ScopedEnv home{"HOME", (dir / "home").string()};
};

TEST_F(ToolDiscoveryTest, ColmapInstallationFolder) {
    const fs::path root = dir / "COLMAP";
    makeProgram(root / "bin" / "colmap");
    fs::create_directories(root / "lib");
    const ToolLocation found = findColmap(root.string());
    EXPECT_EQ(found.exe, (root / "bin" / "colmap").string());
    // Runtime folders come in this order: lib, then bin, then the installation root.
    EXPECT_EQ(found.runtimeDirs,
              (std::vector<std::string>{(root / "lib").string(), (root / "bin").string(), root.string()}));
    EXPECT_EQ(found.source, "settings");

    const fs::path flat = dir / "flat";
    makeProgram(flat / "colmap");
    // A program placed directly in the folder gives that folder as the only runtime folder, and
    // the source word is whatever the caller passed.
    EXPECT_EQ(probeColmapDir(flat.string(), "x"),
              (ToolLocation{(flat / "colmap").string(), {flat.string()}, "x"}));

    // A file that cannot be run is no COLMAP.
    const fs::path broken = dir / "broken";
    makeProgram(broken / "bin" / "colmap", false);
    EXPECT_TRUE(probeColmapDir(broken.string(), "x").exe.empty());
}

TEST_F(ToolDiscoveryTest, ConfiguredColmapFile) {
    const fs::path exe = makeProgram(dir / "C" / "bin" / "colmap");
    fs::create_directories(dir / "C" / "lib");
    // For a configured file, the runtime folders are the sibling lib and the program's own folder,
    // not their shared parent.
    EXPECT_EQ(resolveConfiguredTool(exe.string(), "settings"),
              (ToolLocation{
                  exe.string(), {(dir / "C" / "lib").string(), (dir / "C" / "bin").string()}, "settings"}));
    // An empty or nonexistent configured path yields an all-default ToolLocation rather than an
    // error.
    EXPECT_EQ(resolveConfiguredTool("", "settings"), ToolLocation{});
    EXPECT_EQ(resolveConfiguredTool((dir / "missing").string(), "settings"), ToolLocation{});
}

TEST_F(ToolDiscoveryTest, MissingConfiguredPathFallsThroughToPath) {
    const fs::path bin = dir / "bin";
    makeProgram(bin / "colmap");
    ScopedEnv p("PATH", bin.string());
    // The configured path does not exist, so the search goes on to PATH, and the runtime folder is
    // the one the program was found in.
    const ToolLocation found = findColmap((dir / "gone").string());
    EXPECT_EQ(found.exe, (bin / "colmap").string());
    EXPECT_EQ(found.source, "PATH");
    EXPECT_EQ(found.runtimeDirs, (std::vector<std::string>{bin.string()}));
}

TEST_F(ToolDiscoveryTest, InstalledFoldersNamedAfterColmap) {
    const fs::path local = dir / "home" / ".local";
    makeProgram(local / "Colmap" / "bin" / "colmap");
    makeProgram(local / "COLMA" / "bin" / "colmap");
    // Folder names are compared case-sensitively: Colmap and COLMA both hold a program but are
    // passed over.
    EXPECT_TRUE(findColmap("").exe.empty());

    makeProgram(local / "COLMAP-3.9-linux" / "bin" / "colmap");
    const ToolLocation found = findColmap("");
    EXPECT_EQ(found.exe, (local / "COLMAP-3.9-linux" / "bin" / "colmap").string());
    EXPECT_EQ(found.source, "installed");
}

TEST_F(ToolDiscoveryTest, FindOnPathRules) {
    const fs::path a = dir / "a", b = dir / "b";
    makeProgram(a / "tool", false);  // not executable: skipped
    makeProgram(b / "tool");
    fs::create_directories(dir / "c" / "tool");  // a folder: skipped
    {
        // The search path has an empty entry, a trailing colon, a folder with a non-executable
        // file and one with a folder named tool; only b holds a usable program.
        ScopedEnv p("PATH", a.string() + "::" + (dir / "c").string() + ":" + b.string() + ":");
        EXPECT_EQ(findOnPath("tool"), (b / "tool").string());
        EXPECT_EQ(findOnPath("absent"), "");
    }
    {
        ScopedEnv p("PATH", "");
        ::unsetenv("PATH");
        EXPECT_EQ(findOnPath("tool"), "");
    }
}

TEST_F(ToolDiscoveryTest, FfmpegSearch) {
    // With no setting and the empty search path there is nothing to find.
    EXPECT_EQ(findFfmpeg(""), ToolLocation{});

    const fs::path folder = dir / "ff";
    makeProgram(folder / "bin" / "ffmpeg");
    // ffmpeg is found in a configured folder's bin and, unlike COLMAP, gets no runtime folders.
    EXPECT_EQ(findFfmpeg(folder.string()),
              (ToolLocation{(folder / "bin" / "ffmpeg").string(), {}, "settings"}));

    const fs::path anyName = makeProgram(dir / "my-encoder");
    // A configured file is taken whatever its name.
    EXPECT_EQ(findFfmpeg(anyName.string()), (ToolLocation{anyName.string(), {}, "settings"}));

    const fs::path bin = dir / "pathbin";
    makeProgram(bin / "ffmpeg");
    ScopedEnv p("PATH", bin.string());
    EXPECT_EQ(findFfmpeg((dir / "nothing-here").string()),
              (ToolLocation{(bin / "ffmpeg").string(), {}, "PATH"}));
}

// Runs outside the fixture, so the real PATH and HOME apply; it passes only on a machine with both
// tools installed.
TEST(ToolDiscoveryLong, FindsTheInstalledTools) {
    // The machine's real COLMAP and ffmpeg, as the pipeline would find them.
    const ToolLocation colmap = findColmap("");
    const ToolLocation ffmpeg = findFfmpeg("");
    ASSERT_FALSE(colmap.exe.empty());
    ASSERT_FALSE(ffmpeg.exe.empty());
    EXPECT_TRUE(fs::is_regular_file(colmap.exe));
    EXPECT_TRUE(fs::is_regular_file(ffmpeg.exe));
}

}  // namespace
}  // namespace tesk
