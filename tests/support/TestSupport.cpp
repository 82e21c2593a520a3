/*
 * Filesystem, environment and process helpers shared by the tests. TempDir owns a uniquely named
 * folder and removes it on destruction. ScopedEnv restores a variable in its destructor.
 * runUnderFileSizeLimit isolates a body in a forked child and hands its text back through a pipe.
 * ProgressLog records callbacks under its mutex for later inspection.
 */
#include "tests/support/TestSupport.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tesk::test {

TempDir::TempDir(const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    // create_directories returns false when the folder already exists, so a name collision moves
    // on to the next candidate. The counter and random part change on each of the 100 attempts.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
                                 "-" + std::to_string(rd() % 100000));
        std::error_code ec;
        if (std::filesystem::create_directories(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

void writeTextFile(const std::filesystem::path& file, const std::string& text) {
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    // Binary mode writes the text unchanged, with no newline translation.
    std::ofstream out(file, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("could not write " + file.string());
}

std::string readTextFile(const std::filesystem::path& file) {
    // A file that cannot be opened yields an empty string.
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::filesystem::path monstreePhotos() {
    const std::filesystem::path shared = sharedDataDir();
    if (!shared.empty()) return shared / "monstree";
    return std::filesystem::path(TESK_SOURCE_DIR) / "samples" / "monstree";
}

int countFiles(const std::filesystem::path& folder) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) ++n;
    return n;
}

std::filesystem::path sharedDataDir() {
    std::filesystem::path dir = TESK_SHARED_DATA;
    std::error_code ec;
    // Shared data counts as present only when it holds a monstree folder.
    if (std::filesystem::is_directory(dir / "monstree", ec)) return std::filesystem::weakly_canonical(dir);
    return {};
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // The old value is captured before any change, so the destructor can bring back either that
    // value or the variable's absence.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

bool waitUntil(const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // done is always called at least once, so an already true condition returns true even with
    // zero seconds.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::function<void(const std::string&, std::optional<double>)> ProgressLog::fn() {
    // The callback captures this, so the log must outlive every copy of the function.
    return [this](const std::string& text, std::optional<double> fraction) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.emplace_back(text, fraction);
    };
}

std::vector<std::string> ProgressLog::labels() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    // Reports with a fraction are skipped before folding; for example "a", "a" at 0.5, "a", "b"
    // yields "a", "b".
    for (const auto& [text, fraction] : calls)
        if (!fraction && (out.empty() || out.back() != text)) out.push_back(text);
    return out;
}

std::string runUnderFileSizeLimit(long limitBytes, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{rlim_t(limitBytes), rlim_t(limitBytes)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string text;
        try {
            // Only the child's text travels back; anything body changes in memory stays in the
            // child.
            text = body();
        } catch (const std::exception& e) {
            text = e.what();
        }
        for (size_t at = 0; at < text.size();) {  // a pipe is not a file: the limit does not apply
            const ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
            if (n <= 0) break;
            at += size_t(n);
        }
        ::_exit(0);  // never return into the test framework
    }
    ::close(fds[1]);
    std::string text;
    char buffer[512];
    // Reading until end of file ends when the child exits and its write end closes; the parent
    // closed its own write end first so that end of file can arrive.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

}  // namespace tesk::test
