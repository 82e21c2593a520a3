/*
 * Reads COLMAP sparse models, binary or text, into a camera map keyed by id, a list of images and
 * an optional point cloud. findModelDir and hasModel locate a model folder, and loadModel picks
 * the binary files over the text ones and then sorts the images by name. The binary readers pull
 * every value through one BinaryFile, a buffered little-endian reader whose bounds checks turn a
 * short file into a thrown error. Both camera readers run checkCamera on each record, so later
 * code can index params up to the model's count.
 */
#include "core/ColmapModel.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tesk::gs::colmap {

namespace fs = std::filesystem;

namespace {

// Indexed by COLMAP model id; readCamerasText maps a name to its id by its position here, so the
// order must match kParamCounts.
constexpr const char* kModelNames[kModelCount] = {"SIMPLE_PINHOLE",
                                                  "PINHOLE",
                                                  "SIMPLE_RADIAL",
                                                  "RADIAL",
                                                  "OPENCV",
                                                  "OPENCV_FISHEYE",
                                                  "FULL_OPENCV",
                                                  "FOV",
                                                  "SIMPLE_RADIAL_FISHEYE",
                                                  "RADIAL_FISHEYE",
                                                  "THIN_PRISM_FISHEYE"};
// Parameter count for each model id, in the same order as kModelNames; readCamerasBin reads
// exactly this many doubles per camera.
constexpr int kParamCounts[kModelCount] = {3, 4, 4, 5, 8, 8, 12, 5, 4, 5, 12};

// Smallest byte size of one record, used to refuse counts the file cannot hold before anything is sized
// from them.
constexpr uint64_t kMinCameraBytes = 4 + 4 + 8 + 8;
// id, seven doubles for qvec and tvec, camera id, at least the name's 0 terminator and the 2D
// point count: 73 bytes. A header claiming a billion images in a 100-byte file has 92 bytes left
// after the count, and 92 / 73 = 1, so it is refused before the reserve.
constexpr uint64_t kMinImageBytes = 4 + 7 * 8 + 4 + 1 + 8;
// id, three coordinates, three colour bytes, error and track length: 51 bytes.
constexpr uint64_t kMinPointBytes = 8 + 3 * 8 + 3 + 8 + 8;
// 64 KiB read-ahead per BinaryFile.
constexpr size_t kReadAhead = 1 << 16;

// The error_code overload keeps permission or I/O errors from throwing; they count as absent.
bool existsNoThrow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

// Refuses cameras that later code could not use safely: a size of zero or fewer parameters than the model.
void checkCamera(const Camera& camera, const fs::path& file) {
    // A zero size is refused here so that no caller divides by it or sizes an image from it.
    if (camera.width == 0 || camera.height == 0) {
        throw std::runtime_error("COLMAP camera " + std::to_string(camera.id) + " in " + file.string() +
                                 " has a zero width or height");
    }
    // Only a lower bound is checked: text cameras may carry extra trailing parameters, which are
    // kept.
    const int needed = paramCount(camera.model);
    if (camera.params.size() < static_cast<size_t>(needed)) {
        throw std::runtime_error("COLMAP camera " + std::to_string(camera.id) + " in " + file.string() +
                                 " has " + std::to_string(camera.params.size()) + " parameters; its model " +
                                 modelName(camera.model) + " needs " + std::to_string(needed));
    }
}

// Lets files written with CRLF line ends parse like LF ones.
std::string stripCarriageReturn(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

// ---- Camera-model helpers ----

const char* modelName(int32_t id) {
    return id >= 0 && id < kModelCount ? kModelNames[id] : "UNKNOWN";
}

int paramCount(int32_t id) {
    return id >= 0 && id < kModelCount ? kParamCounts[id] : 0;
}

// Ids 0 to 4 are SIMPLE_PINHOLE through OPENCV in kModelNames; the fisheye and other models are
// not trainable.
bool isTrainableModel(const Camera& camera) {
    return camera.model >= 0 && camera.model <= 4;
}

// Returns the pinhole part of the model; the outputs are written only on success.
bool intrinsics(const Camera& camera, double& fx, double& fy, double& cx, double& cy) {
    const int id = camera.model;
    if (id < 0 || id >= kModelCount) return false;
    // A hand-made camera with too few parameters must not be read past its end.
    if (camera.params.size() < static_cast<size_t>(kParamCounts[id])) return false;
    const auto& p = camera.params;
    switch (id) {
        // These models store one focal length first, used for both axes, then cx and cy.
        case 0:
        case 2:
        case 3:
        case 8:
        case 9:
            fx = fy = p[0];
            cx = p[1];
            cy = p[2];
            break;
        // The remaining models store fx, fy, cx, cy as the first four parameters.
        default:
            fx = p[0];
            fy = p[1];
            cx = p[2];
            cy = p[3];
            break;
    }
    return true;
}

void distortion(const Camera& camera, double& k1, double& k2, double& p1, double& p2) {
    // Zeroed first, so unknown, short or undistorted models report no distortion rather than stale
    // values.
    k1 = k2 = p1 = p2 = 0.0;
    const int id = camera.model;
    if (id < 0 || id >= kModelCount || camera.params.size() < static_cast<size_t>(kParamCounts[id])) return;
    const auto& p = camera.params;
    // Only the radial models 2 and 3 and the OPENCV-style models 4 and 6 yield coefficients; every
    // other id leaves all four at zero.
    switch (id) {
        case 2:
            k1 = p[3];
            break;
        case 3:
            k1 = p[3];
            k2 = p[4];
            break;
        // Both models keep k1, k2, p1, p2 right after the four intrinsics; the extra FULL_OPENCV
        // coefficients are not returned.
        case 4:
        case 6:
            k1 = p[4];
            k2 = p[5];
            p1 = p[6];
            p2 = p[7];
            break;
        default:
            break;
    }
}

// ---- Folders ----

bool hasModel(const std::string& dir) {
    const fs::path d(dir);
    return (existsNoThrow(d / "cameras.bin") && existsNoThrow(d / "images.bin")) ||
           (existsNoThrow(d / "cameras.txt") && existsNoThrow(d / "images.txt"));
}

std::string findModelDir(const std::string& dir) {
    const fs::path d(dir);
    // Candidates are tried in this order, so dir/sparse/0 wins over a model lying directly in dir.
    for (const fs::path& candidate : {d / "sparse" / "0", d / "sparse", d, d / "colmap" / "sparse" / "0"}) {
        if (hasModel(candidate.string())) return candidate.string();
    }
    return {};
}

std::string imagesDir(const std::string& dir) {
    const fs::path images = fs::path(dir) / "images";
    std::error_code ec;
    if (fs::is_directory(images, ec) && !ec) return images.string();
    return fs::path(dir).string();
}

Model loadModel(const std::string& dir, bool withPoints) {
    const fs::path d(dir);
    Model model;
    // The binary model is used only when both its cameras and images exist; a mixed folder falls
    // through to the text pair.
    if (fs::exists(d / "cameras.bin") && fs::exists(d / "images.bin")) {
        model.cameras = readCamerasBin(d / "cameras.bin");
        model.images = readImagesBin(d / "images.bin");
        if (withPoints && fs::exists(d / "points3D.bin")) model.points = readPointsBin(d / "points3D.bin");
    } else if (fs::exists(d / "cameras.txt") && fs::exists(d / "images.txt")) {
        model.cameras = readCamerasText(d / "cameras.txt");
        model.images = readImagesText(d / "images.txt");
        if (withPoints && fs::exists(d / "points3D.txt")) model.points = readPointsText(d / "points3D.txt");
    } else {
        throw std::runtime_error("No COLMAP model (cameras + images) in " + dir);
    }
    // Stable, so images with equal names keep their file order.
    std::stable_sort(model.images.begin(), model.images.end(),
                     [](const Image& a, const Image& b) { return a.name < b.name; });
    return model;
}

// ---- Binary files ----

BinaryFile::BinaryFile(const fs::path& path) : in_(path, std::ios::binary), path_(path) {
    // Both the open and the size query must succeed; the size bounds every later read.
    if (!in_) throw std::runtime_error("Cannot open " + path.string());
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) throw std::runtime_error("Cannot open " + path.string());
    size_ = size;
    buffer_.resize(kReadAhead);
}

void BinaryFile::truncated() const {
    throw std::runtime_error("Truncated COLMAP file: " + path_.string());
}

// Guards against pos_ passing size_ so the subtraction cannot wrap.
uint64_t BinaryFile::remaining() const {
    return pos_ <= size_ ? size_ - pos_ : 0;
}

void BinaryFile::expectRecords(uint64_t count, uint64_t recordBytes) const {
    // Divides instead of multiplying count by recordBytes, so a huge count cannot overflow the
    // check.
    if (recordBytes != 0 && count > remaining() / recordBytes) truncated();
}

void BinaryFile::read(void* out, size_t bytes) {
    // Checked once up front, so the loop below never has to stop partway through a value.
    if (bytes > remaining()) truncated();
    auto* dst = static_cast<char*>(out);
    while (bytes > 0) {
        // Refills only when the buffer is used up; a short read at the end of the file sets eof
        // and fail.
        if (bufferPos_ == bufferLen_) {
            in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
            bufferLen_ = static_cast<size_t>(in_.gcount());
            bufferPos_ = 0;
            if (bufferLen_ == 0) truncated();  // the file shrank under us
            // Clears those flags so later reads and seekg on the stream keep working.
            in_.clear();
        }
        // Copies what the buffer holds, up to the request; a value straddling two buffer fills is
        // copied in two pieces.
        const size_t n = std::min(bytes, bufferLen_ - bufferPos_);
        std::memcpy(dst, buffer_.data() + bufferPos_, n);
        dst += n;
        bufferPos_ += n;
        pos_ += n;
        bytes -= n;
    }
}

// expectRecords runs first, so count * recordBytes fits in the remaining size and cannot overflow.
void BinaryFile::skip(uint64_t count, uint64_t recordBytes) {
    expectRecords(count, recordBytes);
    const uint64_t bytes = count * recordBytes;
    // A skip inside the buffered bytes only moves the buffer position; a longer one seeks to the
    // absolute position and empties the buffer.
    if (bytes <= bufferLen_ - bufferPos_) {
        bufferPos_ += static_cast<size_t>(bytes);
    } else {
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(pos_ + bytes), std::ios::beg);
        bufferPos_ = bufferLen_ = 0;
    }
    pos_ += bytes;
}

// Assembles the bytes little-endian, from the last byte down, whatever the host byte order is.
uint64_t BinaryFile::readU64() {
    uint8_t b[8];
    read(b, 8);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

uint32_t BinaryFile::readU32() {
    uint8_t b[4];
    read(b, 4);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

int32_t BinaryFile::readI32() {
    return static_cast<int32_t>(readU32());
}

uint8_t BinaryFile::readU8() {
    uint8_t b;
    read(&b, 1);
    return b;
}

// Reinterprets the eight little-endian bytes as the host's double bit pattern.
double BinaryFile::readF64() {
    const uint64_t bits = readU64();
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

// A name with no terminator before the end of the file ends in the truncation error from read.
std::string BinaryFile::readCString() {
    std::string s;
    for (;;) {
        const char c = static_cast<char>(readU8());
        if (c == '\0') return s;
        s.push_back(c);
    }
}

// ---- Binary readers ----

std::map<uint32_t, Camera> readCamerasBin(const fs::path& file) {
    BinaryFile in(file);
    const uint64_t count = in.readU64();
    // Refuses an impossible count before the loop starts, using the smallest camera record with no
    // parameters.
    in.expectRecords(count, kMinCameraBytes);
    std::map<uint32_t, Camera> cameras;
    for (uint64_t i = 0; i < count; ++i) {
        Camera camera;
        camera.id = in.readU32();
        camera.model = in.readI32();
        // Checked before kParamCounts is indexed with the id.
        if (camera.model < 0 || camera.model >= kModelCount) {
            throw std::runtime_error("Unknown COLMAP camera model id " + std::to_string(camera.model));
        }
        camera.width = in.readU64();
        camera.height = in.readU64();
        const int n = kParamCounts[camera.model];
        camera.params.resize(n);
        for (int k = 0; k < n; ++k) camera.params[k] = in.readF64();
        checkCamera(camera, file);
        // A later camera with the same id replaces the earlier one.
        cameras[camera.id] = std::move(camera);
    }
    return cameras;
}

std::vector<Image> readImagesBin(const fs::path& file) {
    BinaryFile in(file);
    const uint64_t count = in.readU64();
    in.expectRecords(count, kMinImageBytes);
    std::vector<Image> images;
    // Safe to reserve here because expectRecords has bounded count by the file size.
    images.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        Image image;
        image.id = in.readU32();
        for (double& q : image.qvec) q = in.readF64();
        for (double& t : image.tvec) t = in.readF64();
        image.cameraId = in.readU32();
        image.name = in.readCString();
        const uint64_t points2D = in.readU64();
        // The 2D observations are not kept: their count is read, then they are skipped as 24-byte
        // records.
        in.skip(points2D, 24);
        images.push_back(std::move(image));
    }
    return images;
}

Points readPointsBin(const fs::path& file) {
    BinaryFile in(file);
    const uint64_t count = in.readU64();
    // The reserves below rely on this bound, three floats and three bytes per point.
    in.expectRecords(count, kMinPointBytes);
    Points points;
    points.xyz.reserve(static_cast<size_t>(count) * 3);
    points.rgb.reserve(static_cast<size_t>(count) * 3);
    for (uint64_t i = 0; i < count; ++i) {
        in.readU64();  // point id
        for (int a = 0; a < 3; ++a) points.xyz.push_back(static_cast<float>(in.readF64()));
        for (int c = 0; c < 3; ++c) points.rgb.push_back(in.readU8());
        in.readF64();  // reprojection error
        // Track entries are skipped as 8-byte records; only position and colour are stored.
        const uint64_t track = in.readU64();
        in.skip(track, 8);
    }
    return points;
}

// ---- Text readers ----

std::vector<std::string> readDataLines(const fs::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("Cannot open " + file.string());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        line = stripCarriageReturn(std::move(line));
        // Drops blank lines as well as comments; readImagesText does not use this helper because
        // blank lines matter there.
        if (line.empty() || line[0] == '#') continue;
        lines.push_back(std::move(line));
    }
    return lines;
}

std::map<uint32_t, Camera> readCamerasText(const fs::path& file) {
    std::map<uint32_t, Camera> cameras;
    for (const std::string& line : readDataLines(file)) {
        std::istringstream fields(line);
        Camera camera;
        std::string name;
        // A line without a numeric id leaves name empty and so ends in the unknown-model error
        // below.
        if (fields >> camera.id) {
            fields >> name;
            // A missing width or height becomes 0, which checkCamera then refuses with the
            // camera's id.
            if (!(fields >> camera.width)) camera.width = 0;
            if (!fields || !(fields >> camera.height)) camera.height = 0;
        } else {
            camera.id = 0;
        }
        // Names must match exactly, upper case as in kModelNames.
        const auto* found = std::find(std::begin(kModelNames), std::end(kModelNames), name);
        if (name.empty() || found == std::end(kModelNames)) {
            throw std::runtime_error("Unknown COLMAP camera model " + name);
        }
        camera.model = static_cast<int32_t>(found - std::begin(kModelNames));
        double p;
        while (fields && fields >> p) camera.params.push_back(p);
        checkCamera(camera, file);
        // As in the binary reader, a duplicate id keeps the last line.
        cameras[camera.id] = std::move(camera);
    }
    return cameras;
}

std::vector<Image> readImagesText(const fs::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("Cannot open " + file.string());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        line = stripCarriageReturn(std::move(line));
        // Only comments are dropped: each image takes two lines, and its second line of 2D points
        // may be empty, so blank lines must stay to keep the pairing.
        if (!line.empty() && line[0] == '#') continue;
        lines.push_back(std::move(line));
    }
    // Leading blank lines are skipped so that the first pair starts on the first image line.
    size_t first = 0;
    while (first < lines.size() && lines[first].empty()) ++first;

    std::vector<Image> images;
    // Every other line is an image header; the following points line is never parsed.
    for (size_t i = first; i < lines.size(); i += 2) {
        std::istringstream fields(lines[i]);
        Image image;
        if (!(fields >> image.id >> image.qvec[0] >> image.qvec[1] >> image.qvec[2] >> image.qvec[3] >>
              image.tvec[0] >> image.tvec[1] >> image.tvec[2] >> image.cameraId)) {
            // A malformed header drops that image and its points line.
            continue;
        }
        // tellg gives the position just after the camera id, where the name starts.
        const std::streamoff at = fields.tellg();
        // -1 when the extraction reached the end of the line, which means the image has no name.
        if (at < 0) continue;
        // The rest of the line is taken whole, so names containing spaces survive.
        std::string name = lines[i].substr(static_cast<size_t>(at));
        const size_t start = name.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        image.name = name.substr(start);
        images.push_back(std::move(image));
    }
    return images;
}

Points readPointsText(const fs::path& file) {
    Points points;
    for (const std::string& line : readDataLines(file)) {
        std::istringstream fields(line);
        uint64_t id;
        double x, y, z;
        int r, g, b;
        // Lines that do not start with id, position and colour are skipped instead of failing the
        // load.
        if (!(fields >> id >> x >> y >> z >> r >> g >> b)) continue;
        points.xyz.insert(points.xyz.end(),
                          {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)});
        // Colours are cut to their low byte, so 300 becomes 44.
        points.rgb.insert(points.rgb.end(), {static_cast<uint8_t>(r & 0xff), static_cast<uint8_t>(g & 0xff),
                                             static_cast<uint8_t>(b & 0xff)});
    }
    return points;
}

}  // namespace tesk::gs::colmap
