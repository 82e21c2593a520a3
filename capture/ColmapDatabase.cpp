/*
 * Gives the feature-matching code access to an existing COLMAP SQLite database. Each query
 * prepares its statement into a Statement that finalizes it on every exit, and any SQLite failure
 * becomes a std::runtime_error, through fail() or through exec's error text. listImages and
 * readDescriptors feed the matcher, and writeMatches stores its results keyed by colmapPairId.
 * begin and commit wrap batches of writes in one transaction; a transaction left open is discarded
 * when the connection closes.
 */
#include "capture/ColmapDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tesk {

namespace {

// Finalizes a prepared statement on every way out, so the connection can always be closed.
class Statement {
  public:
    Statement() = default;
    // Finalizing a null statement is a no-op in SQLite, so a Statement whose prepare failed is
    // destroyed without harm.
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // Passed to sqlite3_prepare_v2, which writes the new statement through this address.
    sqlite3_stmt** out() { return &stmt_; }
    sqlite3_stmt* get() const { return stmt_; }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

uint64_t colmapPairId(uint32_t imageId1, uint32_t imageId2) {
    const uint64_t lo = std::min(imageId1, imageId2);
    const uint64_t hi = std::max(imageId1, imageId2);
    // The pair id does not depend on argument order: ids 5 and 3 give 3 x 2147483647 + 5 =
    // 6442450946 either way.
    return lo * 2147483647ull + hi;
}

ColmapDatabase::ColmapDatabase(const std::string& path) : path_(path) {
    sqlite3* handle = nullptr;
    // Without SQLITE_OPEN_CREATE, a missing file fails here instead of creating an empty database.
    const int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
        db_ = handle;
        // Waits up to 10000 ms for locks held by another connection before a call reports
        // SQLITE_BUSY.
        sqlite3_busy_timeout(db_, 10000);
        return;
    }
    // A failed open can still return a handle, which carries the error text and is closed before
    // throwing; a null handle means SQLite could not allocate one.
    const std::string message = handle ? sqlite3_errmsg(handle) : "out of memory";
    sqlite3_close(handle);
    throw std::runtime_error("Cannot open the COLMAP database " + path + ": " + message);
}

ColmapDatabase::~ColmapDatabase() {
    // An open transaction is discarded by closing.
    if (db_) sqlite3_close_v2(db_);
}

void ColmapDatabase::fail() const {
    // sqlite3_errmsg reports the connection's most recent failure, so fail() must be called right
    // after the failing call.
    throw std::runtime_error(std::string("COLMAP database: ") + sqlite3_errmsg(db_));
}

void ColmapDatabase::exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return;
    const std::string message = error ? error : "unknown error";
    // The message buffer belongs to SQLite and is freed before the text is thrown.
    sqlite3_free(error);
    throw std::runtime_error("COLMAP database: " + message);
}

void ColmapDatabase::begin() {
    exec("BEGIN TRANSACTION");
}

void ColmapDatabase::commit() {
    exec("COMMIT");
}

void ColmapDatabase::clearMatches() {
    exec("DELETE FROM matches");
    exec("DELETE FROM two_view_geometries");
}

std::vector<DbImage> ColmapDatabase::listImages() {
    Statement stmt;
    // The LEFT JOIN keeps images that have no descriptors row, and COALESCE reports 0 descriptors
    // for them.
    if (sqlite3_prepare_v2(db_,
                           "SELECT images.image_id, images.name, COALESCE(descriptors.rows, 0) FROM images "
                           "LEFT JOIN descriptors ON descriptors.image_id = images.image_id",
                           -1, stmt.out(), nullptr) != SQLITE_OK)
        fail();
    std::vector<DbImage> images;
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        DbImage image;
        image.imageId = static_cast<uint32_t>(sqlite3_column_int(stmt.get(), 0));
        const unsigned char* name = sqlite3_column_text(stmt.get(), 1);
        // The text is copied with its byte length; a NULL name leaves the name empty.
        if (name) image.name.assign(reinterpret_cast<const char*>(name), sqlite3_column_bytes(stmt.get(), 1));
        image.descriptorRows = sqlite3_column_int(stmt.get(), 2);
        images.push_back(std::move(image));
    }
    // std::string compares as unsigned bytes, shorter prefix first.
    std::sort(images.begin(), images.end(),
              [](const DbImage& a, const DbImage& b) { return a.name < b.name; });
    return images;
}

int32_t ColmapDatabase::readDescriptors(uint32_t imageId, std::vector<uint8_t>& out) {
    Statement stmt;
    if (sqlite3_prepare_v2(db_, "SELECT rows, cols, data FROM descriptors WHERE image_id = ?", -1, stmt.out(),
                           nullptr) != SQLITE_OK)
        fail();
    sqlite3_bind_int64(stmt.get(), 1, static_cast<sqlite3_int64>(imageId));
    // An image without a descriptors row appends nothing and returns 0.
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return 0;
    const int32_t rows = sqlite3_column_int(stmt.get(), 0);
    const int32_t cols = sqlite3_column_int(stmt.get(), 1);
    const void* blob = sqlite3_column_blob(stmt.get(), 2);
    const int64_t bytes = sqlite3_column_bytes(stmt.get(), 2);
    // Checked before the shape test, so an empty descriptors row returns 0 whatever its column
    // count.
    if (rows == 0) return 0;
    // A negative row count can never match a blob size, so it lands here too.
    if (cols != 128 || rows < 0 || bytes != static_cast<int64_t>(rows) * 128)
        throw std::runtime_error("The features are not 128-byte SIFT descriptors (" + std::to_string(cols) +
                                 " columns, " + std::to_string(bytes) + " bytes for " + std::to_string(rows) +
                                 "), so COLMAP matches them itself.");
    // Appended after the existing bytes, so descriptors of several images can be gathered into one
    // buffer in turn.
    const size_t start = out.size();
    out.resize(start + static_cast<size_t>(bytes));
    std::memcpy(out.data() + start, blob, static_cast<size_t>(bytes));
    return rows;
}

void ColmapDatabase::writeMatches(uint32_t imageId1, uint32_t imageId2, std::vector<uint32_t> matches) {
    if (imageId1 > imageId2) {
        std::swap(imageId1, imageId2);
        // Swapping the ids also swaps each (i, j) pair, so the first index still belongs to the
        // smaller id: writeMatches(7, 2, {10, 4}) stores pair (2, 7) with {4, 10}.
        for (size_t i = 0; i + 1 < matches.size(); i += 2) std::swap(matches[i], matches[i + 1]);
    }
    Statement stmt;
    if (sqlite3_prepare_v2(db_,
                           "INSERT OR REPLACE INTO matches (pair_id, rows, cols, data) VALUES (?, ?, 2, ?)",
                           -1, stmt.out(), nullptr) != SQLITE_OK)
        fail();
    sqlite3_bind_int64(stmt.get(), 1, static_cast<sqlite3_int64>(colmapPairId(imageId1, imageId2)));
    // rows counts the index pairs, and cols is fixed at 2 in the SQL.
    sqlite3_bind_int64(stmt.get(), 2, static_cast<sqlite3_int64>(matches.size() / 2));
    // With no matches, the row holds 0 rows and NULL data.
    if (matches.empty())
        sqlite3_bind_null(stmt.get(), 3);
    else
        sqlite3_bind_blob64(stmt.get(), 3, matches.data(), matches.size() * sizeof(uint32_t),
                            SQLITE_TRANSIENT);
    // INSERT OR REPLACE overwrites an earlier row for the same pair id.
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) fail();
}

}  // namespace tesk
