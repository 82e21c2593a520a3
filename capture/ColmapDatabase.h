#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

namespace tesk {

// One row of COLMAP's `images` table with the number of descriptors stored for it.
struct DbImage {
    uint32_t imageId = 0;
    std::string name;
    int32_t descriptorRows = 0;
};

// COLMAP's pair identifier of two image ids: the smaller id times 2^31 - 1 plus the larger one.
uint64_t colmapPairId(uint32_t imageId1, uint32_t imageId2);

// Thin wrapper over a COLMAP database.db. Reads images and SIFT descriptors and writes only the `matches`
// table (and empties `two_view_geometries`); COLMAP owns the schema. One connection per task and thread.
class ColmapDatabase {
  public:
    // Opens an existing database read-write (never creates one) with a 10 s busy time-out.
    explicit ColmapDatabase(const std::string& path);
    ~ColmapDatabase();
    ColmapDatabase(const ColmapDatabase&) = delete;
    ColmapDatabase& operator=(const ColmapDatabase&) = delete;

    void exec(const std::string& sql);
    void begin();
    void commit();
    // Removes every match and every verified two-view geometry.
    void clearMatches();

    // All images, sorted by name in byte order.
    std::vector<DbImage> listImages();
    // Appends the image's 128-byte descriptors to `out`; returns how many were appended (0 when none).
    int32_t readDescriptors(uint32_t imageId, std::vector<uint8_t>& out);
    // Stores one pair's matches given as (index in image 1, index in image 2) pairs, flat. The row is
    // keyed by COLMAP's pair id and always lists the index of the smaller image id first.
    void writeMatches(uint32_t imageId1, uint32_t imageId2, std::vector<uint32_t> matches);

    const std::string& path() const { return path_; }

  private:
    [[noreturn]] void fail() const;

    sqlite3* db_ = nullptr;
    std::string path_;
};

}  // namespace tesk
