/*
 * Exercises writeFileAtomically, which writes the new contents into a side file beside the
 * destination and only then replaces the destination with it. The side file's name is the
 * destination plus a suffix: ".partial" unless a third argument gives another.
 */
#include "core/SafeFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using tesk::test::readTextFile;
using tesk::test::TempDir;
using tesk::test::writeTextFile;

TEST(SafeFile, ReplacesTheDestinationAndLeavesNoSideFile) {
    TempDir dir;
    const std::string path = (dir / "scene.ply").string();
    writeTextFile(path, "old");
    tesk::writeFileAtomically(path, std::string("new"));
    EXPECT_EQ(readTextFile(path), "new");
    // A successful write leaves only the destination; the side file is gone.
    EXPECT_FALSE(fs::exists(path + ".partial"));
}

TEST(SafeFile, FailedBodyKeepsThePreviousFileAndRemovesTheSideFile) {
    TempDir dir;
    const std::string path = (dir / "project.json").string();
    writeTextFile(path, "old");
    // The body throws before writing anything, and that same exception type must reach the caller.
    EXPECT_THROW(tesk::writeFileAtomically(
                     path, [](std::ostream&) { throw std::runtime_error("boom"); }, ".tmp"),
                 std::runtime_error);
    EXPECT_EQ(readTextFile(path), "old");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(SafeFile, FailedRenameKeepsTheDestinationAndTheCompleteSideFile) {
    TempDir dir;
    // A non-empty folder cannot be replaced by a file, so the rename fails.
    const std::string path = (dir / "out").string();
    writeTextFile(dir / "out" / "keep.txt", "precious");
    try {
        tesk::writeFileAtomically(path, std::string("new"));
        FAIL() << "expected a throw";
    } catch (const std::runtime_error& e) {
        // Only the prefix is fixed, since the text after the colon comes from the failed rename;
        // rfind at position 0 tests for a prefix match.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot replace " + path + ": ", 0), 0u) << e.what();
    }
    EXPECT_EQ(readTextFile(dir / "out" / "keep.txt"), "precious");
    // The side file survives whole, so the new contents are not lost when the replace fails.
    EXPECT_EQ(readTextFile(path + ".partial"), "new");
}

TEST(SafeFile, UnwritableSideFileReportsTheDestination) {
    TempDir dir;
    const std::string path = (dir / "missing-folder" / "scene.splat").string();
    try {
        tesk::writeFileAtomically(path, std::string("x"));
        FAIL() << "expected a throw";
    } catch (const std::runtime_error& e) {
        // The side file cannot be opened because its folder does not exist, and the message names
        // the destination, not the side file.
        EXPECT_EQ(std::string(e.what()), "Cannot write " + path);
    }
}
