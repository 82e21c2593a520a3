#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tesk::test {

// A fresh folder under the system temporary directory, removed with everything in it on destruction.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "tesk");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Writes text to a file, creating its parent folders.
void writeTextFile(const std::filesystem::path& file, const std::string& text);
std::string readTextFile(const std::filesystem::path& file);

// The folder of the shared test data (real photos); empty when it is not present.
std::filesystem::path sharedDataDir();

// The real monstree photos: the full set of the shared test data when present, else the repository's
// downscaled sample of them.
std::filesystem::path monstreePhotos();
int countFiles(const std::filesystem::path& folder);

// Sets an environment variable (or, with no value, removes it) for the lifetime of the guard and restores
// the old state afterwards.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Polls `done` every few milliseconds; false when it is still false after `seconds`.
bool waitUntil(const std::function<bool()>& done, double seconds = 180.0);

// Runs `body` in a forked child whose files may grow to `limitBytes` (SIGXFSZ ignored, so a write past it
// fails with "File too large" as it would on a full disk) and returns the text `body` returned, or the text
// of the exception it raised.
std::string runUnderFileSizeLimit(long limitBytes, const std::function<std::string()>& body);

// Records progress reports (text, optional fraction), which may come from other threads.
struct ProgressLog {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::optional<double>>> calls;

    std::function<void(const std::string&, std::optional<double>)> fn();
    // The texts of the reports without a fraction, repeats in a row folded.
    std::vector<std::string> labels();
};

}  // namespace tesk::test
