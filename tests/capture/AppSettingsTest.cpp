/*
 * Checks that AppSettings loading never fails: a missing, damaged or non-object file yields the
 * defaults, and a value of the wrong type ends reading, with the keys read before it kept. Saving
 * goes through a ".tmp" file beside the target, leaves the old file untouched when any step fails,
 * and drops strings that are not valid UTF-8 with a warning. Further tests cover the
 * recent-project list, and how AppPaths picks the configuration folder from XDG_CONFIG_HOME or
 * HOME and finds the program folder. Each test works inside its own TempDir.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "capture/AppPaths.h"
#include "capture/AppSettings.h"
#include "capture/IngestError.h"
#include "capture/LogStore.h"
#include "tests/support/TestSupport.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::readTextFile;
using test::ScopedEnv;
using test::TempDir;
using test::writeTextFile;

// A missing file is not an error. These are the default values the other tests compare against.
TEST(AppSettingsTest, MissingFileGivesDefaults) {
    TempDir dir;
    const AppSettings s = AppSettings::load((dir / "settings.json").string());
    EXPECT_EQ(s, AppSettings{});
    EXPECT_EQ(s.colmapPath, "");
    EXPECT_TRUE(s.recentProjects.empty());
    EXPECT_EQ(s.deviceIndex, -1);
    EXPECT_TRUE(s.visualizer);
    EXPECT_EQ(s.uiScale, 0.0f);
    EXPECT_EQ(s.textSize, 1.0f);
}

TEST(AppSettingsTest, SaveAndLoadRoundTrip) {
    TempDir dir;
    const std::string path = (dir / "settings.json").string();
    AppSettings::save(AppSettings{}, path);
    EXPECT_EQ(AppSettings::load(path), AppSettings{});
    const std::string text = readTextFile(path);
    // The saved text ends without a newline after the closing brace.
    EXPECT_NE(text.back(), '\n');
    const auto doc = nlohmann::json::parse(text);
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"colmapPath", "deviceIndex", "ffmpegPath", "lastDirectory",
                                              "recentProjects", "textSize", "uiScale", "visualizer"}));
    // Iterating a parsed nlohmann::json object always yields sorted keys, so the key list above
    // cannot show the file's order; comparing raw text positions checks that colmapPath really
    // comes first in the file.
    EXPECT_LT(text.find("\"colmapPath\""), text.find("\"deviceIndex\""));

    AppSettings s;
    s.colmapPath = "/opt/colmap";
    s.ffmpegPath = "/usr/bin/ffmpeg";
    // A non-ASCII UTF-8 folder name must round-trip unchanged.
    s.lastDirectory = "/home/ann/Vidéos";
    s.recentProjects = {"/p/one", "/p/two"};
    s.deviceIndex = 2;
    s.visualizer = false;
    s.uiScale = 1.25f;
    s.textSize = 0.9f;
    AppSettings::save(s, path);
    EXPECT_EQ(AppSettings::load(path), s);
    // A successful save leaves no temporary file behind.
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(AppSettingsTest, StrictReaderStopsAtTheFirstWrongType) {
    // Each case writes its document, loads it and runs its own checks; SCOPED_TRACE names the
    // failing case.
    struct Case {
        const char* name;
        const char* document;
        std::function<void(const AppSettings&)> check;
    };
    const std::vector<Case> cases = {
        {"number among the recent projects",
         R"({"colmapPath":"/c","ffmpegPath":"/f","lastDirectory":"/l","recentProjects":["/a",3],
             "deviceIndex":4,"visualizer":false,"uiScale":2,"textSize":2})",
         [](const AppSettings& s) {
             // Keys read before the bad value keep what the file said.
             EXPECT_EQ(s.colmapPath, "/c");
             EXPECT_EQ(s.ffmpegPath, "/f");
             EXPECT_EQ(s.lastDirectory, "/l");
             // One number among the strings discards the whole list, and reading stops.
             // deviceIndex sorts before recentProjects yet keeps its default, so keys are read in
             // a fixed order rather than alphabetically.
             EXPECT_TRUE(s.recentProjects.empty());
             EXPECT_EQ(s.deviceIndex, -1);
             EXPECT_TRUE(s.visualizer);
             EXPECT_EQ(s.uiScale, 0.0f);
             EXPECT_EQ(s.textSize, 1.0f);
         }},
        {"device index truncates", R"({"deviceIndex":1.7,"textSize":true})",
         [](const AppSettings& s) {
             // 1.7 becomes 1, so fractions are cut off rather than rounded.
             EXPECT_EQ(s.deviceIndex, 1);
             EXPECT_EQ(s.textSize, 1.0f);
         }},
        {"absurd device index saturates", R"({"deviceIndex":-1e30})",
         [](const AppSettings& s) { EXPECT_EQ(s.deviceIndex, std::numeric_limits<int32_t>::min()); }},
        {"visualizer takes booleans only", R"({"deviceIndex":true,"visualizer":0,"uiScale":3})",
         [](const AppSettings& s) {
             // true is taken as 1 for the device index. The number 0 for visualizer is the wrong
             // type, so reading stops and uiScale 3 is never read.
             EXPECT_EQ(s.deviceIndex, 1);
             EXPECT_TRUE(s.visualizer);
             EXPECT_EQ(s.uiScale, 0.0f);
         }},
        {"missing keys keep defaults", R"({"textSize":1.5})",
         [](const AppSettings& s) {
             EXPECT_EQ(s.deviceIndex, -1);
             EXPECT_EQ(s.textSize, 1.5f);
         }},
        {"damaged json", R"({"colmapPath":"/c",)", [](const AppSettings& s) { EXPECT_EQ(s, AppSettings{}); }},
        {"comments are not json", "{\"colmapPath\":\"/c\"} // note",
         [](const AppSettings& s) { EXPECT_EQ(s, AppSettings{}); }},
        {"not an object", R"(["/c"])", [](const AppSettings& s) { EXPECT_EQ(s, AppSettings{}); }},
    };
    // A fresh TempDir per case keeps one case's file from leaking into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeTextFile(dir / "settings.json", c.document);
        c.check(AppSettings::load((dir / "settings.json").string()));
    }
}

TEST(AppSettingsTest, FailedSaveNeverTearsTheOldFile) {
    TempDir dir;
    const std::string path = (dir / "settings.json").string();
    AppSettings s;
    s.colmapPath = "/old";
    AppSettings::save(s, path);
    const std::string good = readTextFile(path);

    s.colmapPath = "/new";
    // The ".tmp" name now points at /dev/full, where every write fails for lack of space. Because
    // save writes the temporary file before replacing the target, the old file must stay
    // byte-for-byte the same.
    fs::create_symlink("/dev/full", path + ".tmp");
    AppSettings::save(s, path);  // silently not saved
    EXPECT_EQ(readTextFile(path), good);
    fs::remove(path + ".tmp");

    writeTextFile(dir / "file", "x");
    // Creating or writing inside a path whose parent is a regular file fails; save must neither
    // throw nor touch that file.
    AppSettings::save(s, (dir / "file" / "settings.json").string());  // parent is a file: no throw
    EXPECT_EQ(readTextFile(dir / "file"), "x");

    // With the symlink removed, saving works again, so a failed attempt leaves nothing that blocks
    // later saves.
    AppSettings::save(s, path);
    EXPECT_EQ(AppSettings::load(path).colmapPath, "/new");
}

TEST(AppSettingsTest, PathThatIsNotUtf8IsLeftOutButTheRestIsSaved) {
    TempDir dir;
    const std::string path = (dir / "settings.json").string();
    const std::string bad = (dir / "caf\xFF").string();  // a name Linux allows and JSON cannot hold
    AppSettings s;
    s.colmapPath = "/opt/colmap";
    s.ffmpegPath = bad + "/ffmpeg";
    s.lastDirectory = bad;
    s.recentProjects = {"/a_corvantis", bad + "/b_corvantis", "/c_corvantis"};
    s.deviceIndex = 2;
    s.textSize = 1.25f;
    LogStore log;
    // Warnings go to the given LogStore; the save itself still succeeds.
    AppSettings::save(s, path, &log);

    // A bad single path is saved as an empty string, and a bad list entry is removed while the
    // others keep their order; valid fields are unaffected.
    AppSettings expected = s;
    expected.ffmpegPath = "";
    expected.lastDirectory = "";
    expected.recentProjects = {"/a_corvantis", "/c_corvantis"};
    EXPECT_EQ(AppSettings::load(path), expected);
    // The expected warnings embed the name as validUtf8 renders it.
    const std::string shown = validUtf8(bad);
    std::vector<std::string> warnings;
    // Only warning-level entries are compared, in the order they were logged: ffmpeg path, last
    // folder, then recent project.
    for (const LogEntry& e : log.entries())
        if (e.level == LogStore::kWarning) warnings.push_back(e.text);
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "Not saving the ffmpeg path " + shown + "/ffmpeg: its name is not valid UTF-8",
                  "Not saving the last folder " + shown + ": its name is not valid UTF-8",
                  "Not saving the recent project " + shown + "/b_corvantis: its name is not valid UTF-8"}));
}

TEST(AppSettingsTest, RecentProjects) {
    AppSettings s;
    // The newest project goes first.
    for (const char* p : {"/c", "/b", "/a"}) AppSettings::addRecentProject(s, p);
    EXPECT_EQ(s.recentProjects, (std::vector<std::string>{"/a", "/b", "/c"}));
    // Re-adding an existing entry moves it to the front without duplicating it.
    AppSettings::addRecentProject(s, "/c");
    EXPECT_EQ(s.recentProjects, (std::vector<std::string>{"/c", "/a", "/b"}));
    // Matching is by exact string, so "/c/" counts as a different project from "/c".
    AppSettings::addRecentProject(s, "/c/");
    EXPECT_EQ(s.recentProjects, (std::vector<std::string>{"/c/", "/c", "/a", "/b"}));

    AppSettings t;
    // After 11 additions only 10 remain, and the oldest, "/p1", is dropped.
    for (int i = 1; i <= 11; ++i) AppSettings::addRecentProject(t, "/p" + std::to_string(i));
    ASSERT_EQ(t.recentProjects.size(), 10u);
    EXPECT_EQ(t.recentProjects.front(), "/p11");
    EXPECT_EQ(t.recentProjects.back(), "/p2");
}

TEST(AppPathsTest, AppDataFolderFollowsXdgConfigHome) {
    TempDir dir;
    {
        // appDataDir must also create the folder. save and load with no path use settingsPath
        // inside it.
        ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "config").c_str());
        EXPECT_EQ(appDataDir(), (dir / "config" / "Corvantis").string());
        EXPECT_TRUE(fs::is_directory(dir / "config" / "Corvantis"));
        EXPECT_EQ(settingsPath(), (dir / "config" / "Corvantis" / "settings.json").string());

        AppSettings s;
        s.deviceIndex = 3;
        AppSettings::save(s);
        EXPECT_EQ(AppSettings::load().deviceIndex, 3);
        EXPECT_TRUE(fs::is_regular_file(dir / "config" / "Corvantis" / "settings.json"));
    }
    {
        // With XDG_CONFIG_HOME unset, the folder falls back to HOME/.config.
        ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
        ScopedEnv home("HOME", (dir / "home").c_str());
        EXPECT_EQ(appDataDir(), (dir / "home" / ".config" / "Corvantis").string());
    }
    {
        // A relative XDG_CONFIG_HOME is ignored in favour of the HOME fallback.
        ScopedEnv xdg("XDG_CONFIG_HOME", "relative/config");
        ScopedEnv home("HOME", (dir / "home2").c_str());
        EXPECT_EQ(appDataDir(), (dir / "home2" / ".config" / "Corvantis").string());
    }
}

TEST(AppPathsTest, ProgramFolderAndMemory) {
    const fs::path dir = exeDir();
    ASSERT_FALSE(dir.empty());
    // exeDir must be the folder of the running binary as the kernel reports it; the memory figure
    // only has to be positive.
    EXPECT_TRUE(fs::equivalent(dir, fs::read_symlink("/proc/self/exe").parent_path()));
    EXPECT_GT(processMemoryBytes(), 0u);
}

}  // namespace
}  // namespace tesk
