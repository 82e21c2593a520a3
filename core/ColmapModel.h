#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

// Reader of COLMAP sparse models (cameras, images, points3D; binary or text).
namespace tesk::gs::colmap {

// Number of COLMAP camera models (ids 0 ... 10).
constexpr int kModelCount = 11;

struct Camera {
    uint32_t id = 0;
    int32_t model = 0;  // COLMAP model id
    uint64_t width = 0;
    uint64_t height = 0;
    std::vector<double> params;  // in COLMAP's order
};

struct Image {
    uint32_t id = 0;
    uint32_t cameraId = 0;
    std::string name;                       // relative to the images folder, as stored
    double qvec[4] = {1.0, 0.0, 0.0, 0.0};  // world-to-camera rotation w, x, y, z
    double tvec[3] = {0.0, 0.0, 0.0};       // world-to-camera translation
};

struct Points {
    std::vector<float> xyz;    // three per point
    std::vector<uint8_t> rgb;  // three per point
    size_t size() const { return xyz.size() / 3; }
    bool empty() const { return xyz.empty(); }
};

struct Model {
    std::map<uint32_t, Camera> cameras;
    std::vector<Image> images;  // sorted by name, byte-wise
    Points points;              // empty unless asked for and present
};

// Model folders. None of these throws for a missing or unreadable folder.
bool hasModel(const std::string& dir);
// The first of dir/sparse/0, dir/sparse, dir, dir/colmap/sparse/0 that holds a model; empty when none.
std::string findModelDir(const std::string& dir);
// dir/images when that is a folder, else dir.
std::string imagesDir(const std::string& dir);
// Reads the binary model when its cameras and images are present, else the text model. Throws
// std::runtime_error with the user-facing reason.
Model loadModel(const std::string& dir, bool withPoints);

// Camera-model helpers.
const char* modelName(int32_t id);  // "UNKNOWN" outside 0 ... 10
int paramCount(int32_t id);         // 0 outside 0 ... 10
bool isTrainableModel(const Camera& camera);
// False (outputs untouched) for an unknown model id. Needs `params` to hold the model's count, which every
// camera returned by the readers does.
bool intrinsics(const Camera& camera, double& fx, double& fy, double& cx, double& cy);
void distortion(const Camera& camera, double& k1, double& k2, double& p1, double& p2);

// File readers (one file each).
std::map<uint32_t, Camera> readCamerasBin(const std::filesystem::path& file);
std::map<uint32_t, Camera> readCamerasText(const std::filesystem::path& file);
std::vector<Image> readImagesBin(const std::filesystem::path& file);   // in file order
std::vector<Image> readImagesText(const std::filesystem::path& file);  // in file order
Points readPointsBin(const std::filesystem::path& file);
Points readPointsText(const std::filesystem::path& file);

// Reading state of one binary model file. Every read checks the bytes left, so a cut or corrupt file throws
// "Truncated COLMAP file: <path>" instead of reading past the end.
class BinaryFile {
  public:
    explicit BinaryFile(const std::filesystem::path& path);
    uint64_t readU64();
    uint32_t readU32();
    int32_t readI32();
    uint8_t readU8();
    double readF64();
    // Bytes up to and excluding the next 0 byte.
    std::string readCString();
    // Skips `count` records of `recordBytes` each; a skip past the end is a truncation.
    void skip(uint64_t count, uint64_t recordBytes);
    // Bytes between the read position and the end of the file.
    uint64_t remaining() const;
    // Throws the truncation message unless `count` records of at least `recordBytes` each can still follow.
    void expectRecords(uint64_t count, uint64_t recordBytes) const;
    const std::filesystem::path& path() const { return path_; }

  private:
    void read(void* out, size_t bytes);
    [[noreturn]] void truncated() const;

    std::ifstream in_;
    std::filesystem::path path_;
    uint64_t size_ = 0;  // file size
    uint64_t pos_ = 0;   // logical read position
    // Read-ahead buffer, so that many small reads and short skips cost no system call each.
    std::vector<char> buffer_;
    size_t bufferPos_ = 0;
    size_t bufferLen_ = 0;
};

// Lines of a text model file without line ends, empty lines and '#' comments.
std::vector<std::string> readDataLines(const std::filesystem::path& file);

}  // namespace tesk::gs::colmap
