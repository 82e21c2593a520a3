/*
 * Tests two file helpers: isFolder, which must answer true only for an existing directory and
 * false for a file, a missing path or a path whose lookup fails, and writeAll, which must push a
 * whole buffer through a pipe while the reading thread keeps interrupting the writer with a
 * signal. The second test also checks that writeAll fails on a descriptor opened read-only and
 * succeeds when given zero bytes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "capture/FileAccess.h"
#include "tests/support/TestSupport.h"

namespace tesk {
namespace {

// An empty handler. Because it is installed without SA_RESTART, its delivery makes a blocked write
// return early, with a short count or EINTR, instead of being restarted.
void ignoreSignal(int) {}

TEST(FileAccessTest, IsFolderOnlyForReadableFolders) {
    test::TempDir dir;
    test::writeTextFile(dir / "file.txt", "x");
    const struct {
        std::string path;
        bool folder;
    } cases[] = {
        {dir.path().string(), true},
        {(dir / "file.txt").string(), false},
        {(dir / "missing").string(), false},
        {(dir / "file.txt" / "below").string(), false},    // ENOTDIR
        {(dir / std::string(5000, 'n')).string(), false},  // ENAMETOOLONG
    };
    for (const auto& c : cases) EXPECT_EQ(isFolder(c.path), c.folder) << c.path.substr(0, 80);
}

// Signals without SA_RESTART break the writes into short and interrupted ones; every byte must still arrive
// in order.
TEST(FileAccessTest, WriteAllRidesOutShortAndInterruptedWrites) {
    struct sigaction action {};
    struct sigaction saved {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // 3 MiB, far more than a pipe buffer holds, so the writer blocks many times. The i * 131 % 251
    // pattern makes a dropped or reordered chunk show up in the final comparison.
    std::string payload(3 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);
    std::atomic<bool> finished{false};
    bool ok = false;
    // The writer closes its end when done, so read returns 0 and the loop below ends.
    std::thread writer([&] {
        ok = writeAll(fds[1], payload.data(), payload.size(), 300000);
        ::close(fds[1]);
        finished = true;
    });
    std::string received;
    char buffer[4096];
    for (;;) {
        // Each pass signals the writer, which may be blocked in write, until it has finished.
        if (!finished) ::pthread_kill(writer.native_handle(), SIGUSR1);
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    writer.join();
    ::close(fds[0]);
    ::sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(received == payload) << received.size() << " of " << payload.size() << " bytes";

    const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    // A write to a read-only descriptor must fail, while a zero-length write counts as success.
    EXPECT_FALSE(writeAll(readOnly, payload.data(), 10));
    EXPECT_TRUE(writeAll(readOnly, payload.data(), 0));
    ::close(readOnly);
}

}  // namespace
}  // namespace tesk
