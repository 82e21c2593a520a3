#pragma once
#include <filesystem>
#include <string>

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

}  // namespace tesk::test
