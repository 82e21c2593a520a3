/*
 * Tests LogStore, a bounded in-memory log that numbers each entry, can copy lines to a file and to
 * stderr, and calls a listener after each add. Entries go in through add(level, text) and come
 * back as copies from entries(), or oldest first through tryVisitLast. When capacity is exceeded
 * the oldest entries are dropped, and sequence numbers keep counting across clear. openFile moves
 * any existing file to a ".previous" sibling before writing, and only lines added after the open
 * reach the file. The file checks rely on a nine-character "HH:MM:SS " prefix, so substr(9) leaves
 * the message.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "capture/LogStore.h"
#include "tests/support/TestSupport.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::readTextFile;
using test::TempDir;
using test::writeTextFile;

// Splits on '\n' without keeping an empty last piece. For example, "a\nb\n" gives {"a","b"},
// because start reaches text.size() after the final newline. An empty text gives no lines, and an
// empty line in the middle stays as an empty string.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Capacity 0 still keeps the newest entry. Sequence 2 shows that the first add was numbered 1 and
// then dropped.
TEST(LogStoreTest, CapacityZeroKeepsOneEntry) {
    LogStore log(0);
    log.add(0, "first");
    log.add(0, "second");
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "second");
    EXPECT_EQ(entries[0].sequence, 2u);
}

// With 5001 adds into 5000 slots, only entry 1 is dropped, so the front is sequence 2 and the back
// is 5001.
TEST(LogStoreTest, DropsTheOldestBeyondCapacity) {
    LogStore log(5000);
    for (int i = 1; i <= 5001; ++i) log.add(0, "entry " + std::to_string(i));
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 5000u);
    EXPECT_EQ(entries.front().sequence, 2u);
    EXPECT_EQ(entries.front().text, "entry 2");
    EXPECT_EQ(entries.back().sequence, 5001u);
}

// Three adds take sequences 1 to 3. After clear, the next add must carry sequence 5, so numbering
// continues past the clear instead of restarting.
TEST(LogStoreTest, ClearKeepsSequenceNumbersGrowing) {
    LogStore log;
    for (int i = 0; i < 3; ++i) log.add(0, "x");
    log.clear();
    EXPECT_TRUE(log.entries().empty());
    log.add(1, "after");
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].sequence, 5u);
    EXPECT_EQ(entries[0].level, 1);
    EXPECT_GE(entries[0].seconds, 0.0);
    // wallTime is compared in whole seconds with the current time, with five seconds of slack for
    // a slow run.
    EXPECT_NEAR(static_cast<double>(entries[0].wallTime), static_cast<double>(std::time(nullptr)), 5.0);
}

// The nested folders do not exist yet, so openFile has to create them. The entry added before the
// open stays in memory (five entries) but is not written (four lines).
TEST(LogStoreTest, FileLinesCarryTimeAndLevelPrefix) {
    TempDir dir;
    const fs::path file = dir / "logs" / "nested" / "Corvantis.log";
    LogStore log;
    log.add(0, "before the file");
    log.openFile(file.string());
    log.add(0, "plain");
    log.add(1, "careful");
    log.add(2, "broken");
    log.add(7, "odd level");
    const auto lines = splitLines(readTextFile(file));
    ASSERT_EQ(lines.size(), 4u);
    const std::regex time(R"(^\d\d:\d\d:\d\d )");
    // Level 1 gets "warning: " and level 2 gets "error: ", while 0 and an unknown level such as 7
    // are written bare.
    const std::vector<std::string> rest = {"plain", "warning: careful", "error: broken", "odd level"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_search(lines[i], time)) << lines[i];
        EXPECT_EQ(lines[i].substr(9), rest[i]);
    }
    EXPECT_EQ(log.entries().size(), 5u);
}

// setEcho(true, 1) echoes only levels 1 and above. Level 0 is still stored, which gives three
// entries but two echoed lines.
TEST(LogStoreTest, EchoHonoursTheLowestLevel) {
    LogStore log;
    log.setEcho(true, 1);
    testing::internal::CaptureStderr();
    log.add(0, "quiet info");
    log.add(1, "loud warning");
    log.add(2, "loud error");
    const std::string echoed = testing::internal::GetCapturedStderr();
    const auto lines = splitLines(echoed);
    ASSERT_EQ(lines.size(), 2u) << echoed;
    // The echo prefix is the elapsed seconds with two decimals, in brackets and padded with up to
    // six spaces.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[ {0,6}\d+\.\d\ds\] warning: loud warning)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[ {0,6}\d+\.\d\ds\] error: loud error)")))
        << lines[1];
    // Matching the length of a zero-second line pins the padded width of the seconds field, as in
    // "   0.00".
    EXPECT_EQ(lines[0].size(), std::string("[   0.00s] warning: loud warning").size());
    EXPECT_EQ(log.entries().size(), 3u);

    // With echo off, even a level 2 entry prints nothing.
    log.setEcho(false, 0);
    testing::internal::CaptureStderr();
    log.add(2, "silent");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Opening moves the existing file over the older ".previous" one and starts the new file empty.
TEST(LogStoreTest, OpenFileRotatesThePreviousLog) {
    TempDir dir;
    const fs::path file = dir / "Corvantis.log";
    writeTextFile(dir / "Corvantis.log.previous", "oldest run\n");
    writeTextFile(file, "last run\n");
    LogStore log;
    log.openFile(file.string());
    log.add(0, "this run");
    EXPECT_EQ(readTextFile(dir / "Corvantis.log.previous"), "last run\n");
    EXPECT_NE(readTextFile(file).find("this run"), std::string::npos);
    EXPECT_EQ(readTextFile(file).find("last run"), std::string::npos);

    // A second open rotates the first file of this store.
    log.openFile(file.string());
    log.add(0, "second file");
    EXPECT_NE(readTextFile(dir / "Corvantis.log.previous").find("this run"), std::string::npos);
}

// A path below a regular file cannot be created, yet openFile must not throw and add must keep
// recording in memory.
TEST(LogStoreTest, UnopenableFileLeavesTheStoreWorking) {
    TempDir dir;
    writeTextFile(dir / "blocker", "a file, not a folder");
    LogStore log;
    log.openFile((dir / "blocker" / "Corvantis.log").string());
    log.add(2, "still logged");
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "still logged");
}

// Four threads add 500 entries each. Sequences must run from 1 to 2000 with no gaps, in the order
// entries() returns, and the file lines must follow that same order.
TEST(LogStoreTest, ConcurrentAddsGetUniqueOrderedSequencesAndFileOrder) {
    TempDir dir;
    LogStore log(100000);
    log.openFile((dir / "log.txt").string());
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) log.add(0, std::to_string(t) + ":" + std::to_string(i));
        });
    for (auto& t : threads) t.join();
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kEach));
    for (std::size_t i = 0; i < entries.size(); ++i) ASSERT_EQ(entries[i].sequence, i + 1);
    const auto lines = splitLines(readTextFile(dir / "log.txt"));
    ASSERT_EQ(lines.size(), entries.size());
    // Level 0 has no level word, so after the time prefix comes the text itself.
    for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i].substr(9), entries[i].text);
}

// A window woken by the listener reads the store at once: the new line is there, and the read does not wait
// for the lock the add holds.
TEST(LogStoreTest, ListenerSeesEachNewLine) {
    LogStore log;
    std::vector<std::string> seen;
    // The listener takes no arguments, so it reads the newest entry back through entries().
    // Setting an empty function removes it, which is why "three" is not seen.
    log.setListener([&] { seen.push_back(log.entries().back().text); });
    log.add(0, "one");
    log.add(2, "two");
    log.setListener({});
    log.add(0, "three");
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

TEST(LogStoreTest, TryVisitLastGivesTheNewestTextsOldestFirst) {
    LogStore log;
    for (int i = 1; i <= 100; ++i) log.add(0, "line " + std::to_string(i));
    std::vector<std::string> seen;
    // A captureless lambda serves as a plain callback, and the vector reaches it through the void*
    // context.
    auto visit = [](const std::string& text, void* context) {
        static_cast<std::vector<std::string>*>(context)->push_back(text);
    };
    ASSERT_TRUE(log.tryVisitLast(60, visit, &seen, std::chrono::milliseconds(100)));
    ASSERT_EQ(seen.size(), 60u);
    EXPECT_EQ(seen.front(), "line 41");
    EXPECT_EQ(seen.back(), "line 100");
}

}  // namespace
}  // namespace tesk
