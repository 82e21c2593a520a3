/*
 * Supplies the helpers behind the COLMAP tests. They scale test photos with ffmpeg, run the colmap
 * command line, read and write COLMAP's SQLite files directly, and compute reference descriptor
 * matches on the CPU. The scaled frames and the empty-schema database are each made once per
 * process and kept behind a mutex. Later calls reuse or copy those results. referenceMatches
 * scores every pair of 128-byte descriptors by dot product, keeps the two best scores per row and
 * per column, and then applies the distance, ratio and optional cross checks. storedMatches
 * reverses the swap that the pair-id ordering imposes.
 */
#include "tests/capture/ColmapFixtures.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace tesk::test {

namespace {

// Wraps text in POSIX shell single quotes. An embedded quote closes the quoting, adds an escaped
// quote and reopens it, so it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// stderr is merged into the captured output. The status is pclose's wait status, so any failure of
// the command gives a nonzero value.
std::string runShell(const std::string& command, int& status) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::array<char, 4096> buffer{};
    while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
    status = ::pclose(pipe);
    return output;
}

}  // namespace

// The lookup is keyed by (count, width), so repeated calls return the same folder without running
// ffmpeg again. The shared photos folder is checked first, so a missing folder always yields an
// empty path.
fs::path smallMonstreeFrames(int count, int width) {
    static std::mutex mutex;
    static std::unique_ptr<TempDir> cache;
    static std::map<std::pair<int, int>, fs::path> made;
    std::lock_guard<std::mutex> lock(mutex);
    const fs::path shared = monstreePhotos();
    if (!fs::is_directory(shared)) return {};
    if (auto it = made.find({count, width}); it != made.end()) return it->second;
    if (!cache) cache = std::make_unique<TempDir>("tesk-monstree");
    std::vector<fs::path> photos;
    for (const auto& entry : fs::directory_iterator(shared))
        if (entry.is_regular_file()) photos.push_back(entry.path());
    // Sorting makes "the first count photos" the same set on every run.
    std::sort(photos.begin(), photos.end());
    if (static_cast<int>(photos.size()) < count) throw std::runtime_error("not enough monstree photos");
    const fs::path folder = cache->path() / ("frames-" + std::to_string(count) + "-" + std::to_string(width));
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        // The output is named by stem with a .jpg extension, so two sources with the same stem
        // would overwrite each other.
        const fs::path out = folder / (photos[i].stem().string() + ".jpg");
        int status = 0;
        const std::string log =
            runShell("ffmpeg -nostdin -loglevel error -y -i " + quote(photos[i].string()) +
                         " -vf scale=" + std::to_string(width) + ":-2 -q:v 3 " + quote(out.string()),
                     status);
        if (status != 0) throw std::runtime_error("ffmpeg failed: " + log);
    }
    // The folder is recorded only after every conversion succeeds, so a failed run is tried again
    // on the next call.
    made[{count, width}] = folder;
    return folder;
}

// Copies only regular files at the top level. copy_file with its default options fails when a
// target file already exists.
void copyFolder(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from))
        if (entry.is_regular_file()) fs::copy_file(entry.path(), to / entry.path().filename());
}

// Arguments are passed on unquoted, so callers must quote any paths themselves. The offscreen Qt
// platform lets colmap start without a display, and stdin is closed off.
int runColmapCli(const std::string& arguments, std::string* output) {
    int status = 0;
    const std::string text =
        runShell("QT_QPA_PLATFORM=offscreen colmap " + arguments + " </dev/null", status);
    if (output) *output = text;
    return status;
}

void extractFeaturesWithColmap(const fs::path& database, const fs::path& frames, int maxFeatures) {
    std::string output;
    const int status = runColmapCli("feature_extractor --database_path " + quote(database.string()) +
                                        " --image_path " + quote(frames.string()) +
                                        " --ImageReader.single_camera 1 --SiftExtraction.use_gpu 0"
                                        " --SiftExtraction.max_num_features " +
                                        std::to_string(maxFeatures),
                                    &output);
    if (status != 0) throw std::runtime_error("colmap feature_extractor failed:\n" + output);
}

// The database is opened read-only, and only the first statement in sql is run. Each column comes
// back as SQLite's text form, with NULL as "".
std::vector<std::vector<std::string>> queryDatabase(const fs::path& database, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can return a handle even when it fails, so it is closed here as well.
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + database.string());
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        const std::string message = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error("bad query: " + message);
    }
    std::vector<std::vector<std::string>> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            const unsigned char* text = sqlite3_column_text(stmt, c);
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// The cache is set only after database_creator succeeds, so a failure is retried on the next call.
// Each caller gets its own copy, which replaces any file already there.
void createEmptyColmapDatabase(const fs::path& database) {
    static std::mutex mutex;
    static std::unique_ptr<TempDir> cache;
    std::lock_guard<std::mutex> lock(mutex);
    if (!cache) {
        auto dir = std::make_unique<TempDir>("tesk-emptydb");
        std::string output;
        if (runColmapCli("database_creator --database_path " + quote((dir->path() / "empty.db").string()),
                         &output) != 0)
            throw std::runtime_error("colmap database_creator failed:\n" + output);
        cache = std::move(dir);
    }
    fs::copy_file(cache->path() / "empty.db", database, fs::copy_options::overwrite_existing);
}

namespace {

struct Connection {
    sqlite3* db = nullptr;
    explicit Connection(const fs::path& path) {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path.string());
    }
    ~Connection() { sqlite3_close(db); }
    // Prepares one statement, applies the optional bind callback, and calls row for each result
    // row. It throws unless stepping ends in SQLITE_DONE. The statement is finalized before the
    // throw.
    void run(const std::string& sql, const std::function<void(sqlite3_stmt*)>& bind = {},
             const std::function<void(sqlite3_stmt*)>& row = {}) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("bad statement: ") + sqlite3_errmsg(db));
        if (bind) bind(stmt);
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
            if (row) row(stmt);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE)
            throw std::runtime_error(std::string("statement failed: ") + sqlite3_errmsg(db));
    }
};

}  // namespace

uint32_t insertImage(const fs::path& database, const std::string& name,
                     const std::vector<uint8_t>& descriptors, bool withDescriptorRow) {
    Connection c(database);
    // INSERT OR IGNORE means every inserted image shares camera 1, which is created on the first
    // call.
    c.run(
        "INSERT OR IGNORE INTO cameras (camera_id, model, width, height, params, prior_focal_length) "
        "VALUES (1, 1, 100, 100, NULL, 0)");
    c.run("INSERT INTO images (name, camera_id) VALUES (?, 1)",
          [&](sqlite3_stmt* s) { sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT); });
    // The image id is the rowid that the images insert just assigned.
    const auto id = uint32_t(sqlite3_last_insert_rowid(c.db));
    if (withDescriptorRow)
        c.run("INSERT INTO descriptors (image_id, rows, cols, data) VALUES (?, ?, 128, ?)",
              [&](sqlite3_stmt* s) {
                  sqlite3_bind_int64(s, 1, id);
                  // The row count is size / 128, truncated. The blob still holds every byte passed
                  // in.
                  sqlite3_bind_int64(s, 2, int64_t(descriptors.size() / 128));
                  sqlite3_bind_blob64(s, 3, descriptors.data(), descriptors.size(), SQLITE_TRANSIENT);
              });
    return id;
}

// Both orders of a and b read the same row, keyed by min × 2147483647 + max. Pairs stored in
// min-first order are swapped when a is the larger id. The result is sorted for stable comparison.
std::vector<std::pair<uint32_t, uint32_t>> storedMatches(const fs::path& database, uint32_t a, uint32_t b) {
    Connection c(database);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    const uint64_t lo = std::min(a, b), hi = std::max(a, b);
    c.run(
        "SELECT rows, cols, data FROM matches WHERE pair_id = ?",
        [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, int64_t(lo * 2147483647ull + hi)); },
        [&](sqlite3_stmt* s) {
            const int rows = sqlite3_column_int(s, 0);
            if (sqlite3_column_int(s, 1) != 2) throw std::runtime_error("matches with cols != 2");
            const auto* data = static_cast<const uint32_t*>(sqlite3_column_blob(s, 2));
            for (int r = 0; r < rows; ++r) {
                if (a < b)
                    out.emplace_back(data[2 * r], data[2 * r + 1]);
                else
                    out.emplace_back(data[2 * r + 1], data[2 * r]);
            }
        });
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

// The highest and second-highest similarity seen so far, and the index where the highest occurred.
// index stays -1 while nothing has been folded in.
struct Best {
    float best = 0;
    float second = 0;
    int index = -1;
};

// A value equal to the best goes to the else branch. For example, folding 0.9 then 0.9 gives best
// 0.9, second 0.9, and keeps the first index.
void fold(Best& b, float value, int index) {
    if (value > b.best) {
        b.second = b.best;
        b.best = value;
        b.index = index;
    } else {
        b.second = std::max(b.second, value);
    }
}

// The accepted index and whether the decision lies within epsilon of a threshold.
int decide(const Best& b, float maxRatio, float maxDistance, double epsilon, bool& near) {
    near = false;
    if (b.index < 0) return -1;
    // Similarities are turned into angles with acos, after clamping to 1 to keep acos in range.
    // With only one candidate, second stays 0, so d2 is pi/2.
    const double d1 = std::acos(std::min<double>(b.best, 1.0));
    const double d2 = std::acos(std::min<double>(b.second, 1.0));
    // Ties are never flagged here. When best equals second, d1 equals d2 and the ratio test
    // rejects the match for any ratio of 1 or less.
    if (b.best != b.second)
        near = std::abs(d1 - maxDistance) < epsilon || std::abs(d1 - double(maxRatio) * d2) < epsilon;
    // Example with a ratio of 0.8 and a distance of 0.7: best 0.95 gives d1 ≈ 0.318, and second
    // 0.8 gives d2 ≈ 0.644. Since 0.318 is below both 0.7 and 0.8 × 0.644 ≈ 0.515, the match is
    // accepted.
    if (d1 > maxDistance || d1 >= double(maxRatio) * d2) return -1;
    return b.index;
}

}  // namespace

std::vector<int32_t> referenceMatches(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                                      float maxRatio, float maxDistance, bool crossCheck,
                                      std::vector<bool>* nearThreshold, double epsilon) {
    // Trailing bytes that do not fill a whole 128-byte descriptor are ignored.
    const size_t na = a.size() / 128;
    const size_t nb = b.size() / 128;
    std::vector<Best> rows(na), cols(nb);
    for (size_t i = 0; i < na; ++i) {
        for (size_t j = 0; j < nb; ++j) {
            int64_t dot = 0;
            for (int k = 0; k < 128; ++k) dot += int64_t(a[i * 128 + k]) * int64_t(b[j * 128 + k]);
            // Exact in float: the sum stays below 2^24 units of 2^-18.
            const float similarity = float(double(dot) / 262144.0);
            // One pass fills both directions: rows[i] gets the best j for descriptor i of A, and
            // cols[j] gets the best i for descriptor j of B.
            fold(rows[i], similarity, int(j));
            fold(cols[j], similarity, int(i));
        }
    }
    std::vector<int32_t> matchA(na), matchB(nb);
    std::vector<bool> nearA(na), nearB(nb);
    for (size_t i = 0; i < na; ++i) {
        bool near = false;
        matchA[i] = decide(rows[i], maxRatio, maxDistance, epsilon, near);
        nearA[i] = near;
    }
    for (size_t j = 0; j < nb; ++j) {
        bool near = false;
        matchB[j] = decide(cols[j], maxRatio, maxDistance, epsilon, near);
        nearB[j] = near;
    }
    std::vector<int32_t> result(na, -1);
    if (nearThreshold) nearThreshold->assign(na, false);
    for (size_t i = 0; i < na; ++i) {
        const int j = matchA[i];
        // With cross-checking, i keeps j only when j's own best match is i.
        if (j >= 0 && (!crossCheck || matchB[j] == int(i))) result[i] = j;
        if (nearThreshold)
            (*nearThreshold)[i] = nearA[i] || (crossCheck && rows[i].index >= 0 && nearB[rows[i].index]);
    }
    return result;
}

}  // namespace tesk::test
