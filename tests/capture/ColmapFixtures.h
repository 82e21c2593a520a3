#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tesk::test {

// Copies of the first `count` monstree photos scaled to `width` pixels (made once per process with the
// real ffmpeg and kept in a process-wide temporary folder). Empty when the photos are not present.
std::filesystem::path smallMonstreeFrames(int count, int width = 400);

// Copies the files of `from` into `to` (created).
void copyFolder(const std::filesystem::path& from, const std::filesystem::path& to);

// Runs the real colmap with the arguments on the CPU without a display; returns its exit status.
int runColmapCli(const std::string& arguments, std::string* output = nullptr);

// Creates database.db with COLMAP's feature extractor (CPU, small feature limit) over a frames folder.
void extractFeaturesWithColmap(const std::filesystem::path& database, const std::filesystem::path& frames,
                               int maxFeatures = 1024);

// One row of an SQL query as text columns (through the sqlite3 C interface).
std::vector<std::vector<std::string>> queryDatabase(const std::filesystem::path& database,
                                                    const std::string& sql);

// An empty database with COLMAP's schema (made once per process by `colmap database_creator`) copied to
// `database`.
void createEmptyColmapDatabase(const std::filesystem::path& database);

// Adds an image (with one shared camera) and its descriptors (rows x 128 bytes; no descriptors row when
// `withDescriptorRow` is false). Returns the image id.
uint32_t insertImage(const std::filesystem::path& database, const std::string& name,
                     const std::vector<uint8_t>& descriptors, bool withDescriptorRow = true);

// The stored matches of two images as (index in image a, index in image b), whatever order they are stored
// in.
std::vector<std::pair<uint32_t, uint32_t>> storedMatches(const std::filesystem::path& database, uint32_t a,
                                                         uint32_t b);

// CPU brute-force reference of the GPU matcher on 128-byte descriptors: for every row descriptor of A, the
// matched column of B or -1, with the ratio, distance and (optional) cross checks. `nearThreshold` (when
// given) marks rows whose decision lies within `epsilon` of a threshold or a tie, where float rounding may
// legitimately differ.
std::vector<int32_t> referenceMatches(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                                      float maxRatio, float maxDistance, bool crossCheck,
                                      std::vector<bool>* nearThreshold = nullptr, double epsilon = 1e-4);

}  // namespace tesk::test
