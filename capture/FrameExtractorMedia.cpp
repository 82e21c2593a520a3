/*
 * Shared helpers for finding media and naming output. They match video and image extensions
 * without regard to case, scan a folder tree for media files, fit frame sizes to a limit, format
 * numbers and frame file names, and build COLMAP camera-parameter text and starting fisheye
 * intrinsics. None of them keep state apart from the two constant extension tables.
 */
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "capture/FrameExtractor.h"

namespace tesk {

namespace fs = std::filesystem;

namespace {

// Entries are lowercase with the dot, because they are compared with lowerExtension's output.
const std::vector<std::string>& videoExtensions() {
    static const std::vector<std::string> table = {".mp4",  ".mov",  ".m4v", ".mkv", ".avi", ".webm", ".mts",
                                                   ".m2ts", ".insv", ".360", ".wmv", ".mpg", ".mpeg"};
    return table;
}

bool contains(const std::vector<std::string>& table, const std::string& word) {
    return std::find(table.begin(), table.end(), word) != table.end();
}

// The error_code overload makes an unreadable path count as "not a file" instead of throwing.
bool isRegularFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

const std::vector<std::string>& imageExtensions() {
    static const std::vector<std::string> table = {".jpg", ".jpeg", ".png",  ".bmp",  ".tga",
                                                   ".tif", ".tiff", ".webp", ".heic", ".heif"};
    return table;
}

// Only ASCII A-Z is lowered, and the dot is kept. For example, "clip.MP4" gives ".mp4", and a name
// without an extension gives "".
std::string lowerExtension(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

bool isImageFile(const std::string& path) {
    return contains(imageExtensions(), lowerExtension(path));
}

bool isVideoFile(const std::string& path) {
    return contains(videoExtensions(), lowerExtension(path));
}

// Returns sorted paths of the requested kind found at any depth. Dot-named entries and folders
// holding a project.json are skipped. An error while opening or advancing ends the scan, and
// whatever was found so far is returned.
std::vector<std::string> listMediaFiles(const std::string& dir, bool videos) {
    std::vector<std::string> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(fs::path(dir), fs::directory_options::skip_permission_denied, ec);
    const fs::recursive_directory_iterator end;
    while (!ec && it != end) {
        const fs::path& p = it->path();
        const std::string name = p.filename().string();
        std::error_code statusError;
        // If the status cannot be read, the entry counts as not a directory.
        const bool isDir = it->is_directory(statusError);
        if (!name.empty() && name[0] == '.') {
            // A hidden folder is not entered; a hidden file simply falls through and is not
            // collected.
            if (isDir) it.disable_recursion_pending();
        } else if (isDir) {
            // Another project's folder (its frames included) is not media of this one.
            if (isRegularFile(p / "project.json")) it.disable_recursion_pending();
        } else if (isRegularFile(p)) {
            const std::string path = p.string();
            if (videos ? isVideoFile(path) : isImageFile(path)) found.push_back(path);
        }
        // The non-throwing increment sets `ec`, which ends the loop.
        it.increment(ec);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Scales so that the longer side is at most `maxDimension`, keeping the aspect ratio, then rounds
// each side down to even. For example, 3840x2160 with a maximum of 1600 gives s = 0.4167 and
// 1600x900. With `maxDimension` <= 0 only the evening applies, so 1081 becomes 1080.
void fitToMaxDimension(int width, int height, int maxDimension, int& outWidth, int& outHeight) {
    long w = width, h = height;
    if (maxDimension > 0 && std::max(width, height) > maxDimension) {
        const double s = static_cast<double>(maxDimension) / std::max(width, height);
        w = std::lround(width * s);
        h = std::lround(height * s);
    }
    outWidth = static_cast<int>(w - (w % 2));
    outHeight = static_cast<int>(h - (h % 2));
}

std::string formatFixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%.*f", decimals, value);
    return buffer;
}

// For example, (12, "lens1") gives "f00012_lens1.jpg", and (12, "") gives "f00012.jpg".
std::string frameFileName(int index, const std::string& suffix) {
    char buffer[64];
    if (suffix.empty()) {
        std::snprintf(buffer, sizeof(buffer), "f%05d.jpg", index);
    } else {
        std::snprintf(buffer, sizeof(buffer), "f%05d_%s.jpg", index, suffix.c_str());
    }
    return buffer;
}

// Gives COLMAP's fx,fy,cx,cy order. The OPENCV_FISHEYE model also takes four distortion
// coefficients, which start at zero here.
std::string cameraParamsText(const Intrinsics& intrinsics) {
    char buffer[160];
    std::snprintf(buffer, sizeof(buffer), "%.6f,%.6f,%.6f,%.6f", intrinsics.fx, intrinsics.fy, intrinsics.cx,
                  intrinsics.cy);
    std::string text = buffer;
    if (intrinsics.model == "OPENCV_FISHEYE") text += ",0,0,0,0";
    return text;
}

// Equidistant fisheye (r = f·θ): the image-circle edge at `half` pixels lies at half the field of
// view. For example, size 2000 and 190° give 1000 / 1.658 rad ≈ 603 px. Fields below 10° are
// raised to 10°.
Intrinsics fisheyeIntrinsics(int size, double fieldOfView) {
    const double half = size * 0.5;
    const double f = half / (std::max(fieldOfView, 10.0) * 0.5 * 3.14159265358979 / 180.0);
    return Intrinsics{f, f, half, half, "OPENCV_FISHEYE"};
}

}  // namespace tesk
