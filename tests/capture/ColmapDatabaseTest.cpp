/*
 * Tests the ColmapDatabase wrapper against a real COLMAP database and checks its results with
 * direct SQL through queryDatabase. The fixture runs COLMAP's feature extractor once per suite
 * over three scaled photos and keeps the result in a suite-wide temporary folder. SetUp copies
 * that master file into each test's own folder, so edits made by one test never reach another.
 * Tests that open the database in an inner scope let the connection close before they inspect the
 * file. The last test hands matches written here to COLMAP's matches_importer for geometric
 * verification.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "capture/ColmapDatabase.h"
#include "tests/capture/ColmapFixtures.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace tesk;
using namespace tesk::test;

namespace {

// One real database made by COLMAP's feature extractor over three small photos, copied per test.
class ColmapDatabaseTest : public ::testing::Test {
  protected:
    // Runs once before every test in the suite. The feature extraction is slow, so its database is
    // made here and shared; 600 caps the features kept per image.
    static void SetUpTestSuite() {
        const fs::path frames = smallMonstreeFrames(3);
        ASSERT_FALSE(frames.empty()) << "monstree photos missing";
        master_ = std::make_unique<TempDir>("tesk-colmapdb");
        extractFeaturesWithColmap(master_->path() / "database.db", frames, 600);
        frames_ = frames;
    }
    static void TearDownTestSuite() { master_.reset(); }

    // copy_file fails if the target exists, which cannot happen here because dir_ is a fresh
    // folder for each test.
    void SetUp() override {
        fs::copy_file(master_->path() / "database.db", dir_ / "database.db");
        db_ = (dir_ / "database.db").string();
    }

    static std::unique_ptr<TempDir> master_;
    static fs::path frames_;
    TempDir dir_{"tesk-colmapdb-case"};
    std::string db_;
};

std::unique_ptr<TempDir> ColmapDatabaseTest::master_;
fs::path ColmapDatabaseTest::frames_;

// Opening must not create the file. The expected message joins the path with SQLite's own error
// text.
TEST(ColmapDatabasePlain, MissingFileIsNotCreated) {
    TempDir dir;
    const std::string path = (dir / "colmap" / "database.db").string();
    fs::create_directories(dir / "colmap");
    try {
        ColmapDatabase db(path);
        FAIL() << "opened a missing database";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cannot open the COLMAP database " + path + ": unable to open database file");
    }
    EXPECT_FALSE(fs::exists(path));
}

// The pair id is min*2147483647 + max, whatever order the ids come in. For example, (3, 7) and (7,
// 3) both give 6442450941 + 7 = 6442450948. The largest pair shown still fits in 64 bits.
TEST(ColmapDatabasePlain, PairIdUsesTwoToTheThirtyOneMinusOne) {
    EXPECT_EQ(colmapPairId(3, 7), 3ull * 2147483647ull + 7);
    EXPECT_EQ(colmapPairId(7, 3), 3ull * 2147483647ull + 7);
    EXPECT_EQ(colmapPairId(2147483646u, 2147483646u), 2147483646ull * 2147483647ull + 2147483646ull);
}

// listImages returns images ordered by name with their COLMAP ids, and readDescriptors appends
// rows × 128 bytes per image.
TEST_F(ColmapDatabaseTest, ListsImagesAndReadsTheirDescriptors) {
    ColmapDatabase db(db_);
    const auto images = db.listImages();
    ASSERT_EQ(images.size(), 3u);
    const auto rows = queryDatabase(db_, "SELECT image_id, name FROM images ORDER BY name");
    std::vector<uint8_t> all;
    for (size_t i = 0; i < images.size(); ++i) {
        EXPECT_EQ(std::to_string(images[i].imageId), rows[i][0]);
        EXPECT_EQ(images[i].name, rows[i][1]);
        EXPECT_GT(images[i].descriptorRows, 100);
        const size_t before = all.size();
        EXPECT_EQ(db.readDescriptors(images[i].imageId, all), images[i].descriptorRows);
        // Each call adds exactly rows × 128 bytes to the end of the shared buffer.
        EXPECT_EQ(all.size(), before + size_t(images[i].descriptorRows) * 128);  // appended, not replaced
    }
    // Compares one byte against SQLite's hex dump. all[5] is the sixth byte of the first image,
    // and in hex it starts at character 10 because each byte takes two characters.
    const auto blob = queryDatabase(
        db_, "SELECT hex(data) FROM descriptors WHERE image_id = " + std::to_string(images[0].imageId));
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", all[5]);
    EXPECT_EQ(blob[0][0].substr(10, 2), hex);
    // An id with no descriptors row returns 0 rather than throwing.
    EXPECT_EQ(db.readDescriptors(999, all), 0);
}

// Edits are made through one connection that is then closed. Image 2 loses its descriptors, and
// image 3 is relabelled as 64 columns with twice the rows, which keeps the byte length unchanged.
TEST_F(ColmapDatabaseTest, ImagesWithoutDescriptorsAndOddFeatures) {
    {
        ColmapDatabase db(db_);
        db.exec("DELETE FROM descriptors WHERE image_id = 2");
        db.exec("UPDATE descriptors SET cols = 64, rows = rows * 2 WHERE image_id = 3");
    }
    ColmapDatabase db(db_);
    for (const DbImage& image : db.listImages()) {
        if (image.imageId == 2) {
            EXPECT_EQ(image.descriptorRows, 0);
        }
    }
    std::vector<uint8_t> out{1, 2};
    // An image without descriptors leaves the output buffer untouched.
    EXPECT_EQ(db.readDescriptors(2, out), 0);
    EXPECT_EQ(out.size(), 2u);
    // The row count and byte length are read back so the expected error text can quote them.
    const auto info = queryDatabase(db_, "SELECT rows, length(data) FROM descriptors WHERE image_id = 3");
    try {
        db.readDescriptors(3, out);
        FAIL() << "accepted 64-column features";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "The features are not 128-byte SIFT descriptors (64 columns, " +
                                             info[0][1] + " bytes for " + info[0][0] +
                                             "), so COLMAP matches them itself.");
    }
}

// Names must sort as plain bytes, as std::sort orders std::string. So "img10" comes before "img2",
// and capitals come before lower case.
TEST_F(ColmapDatabaseTest, NamesSortInByteOrder) {
    ColmapDatabase db(db_);
    db.exec("INSERT INTO images (name, camera_id) VALUES ('img2.jpg', 1), ('img10.jpg', 1), ('Zed.jpg', 1)");
    std::vector<std::string> names;
    for (const DbImage& image : db.listImages()) names.push_back(image.name);
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names, sorted);
    EXPECT_EQ(names.front(), "IMG_1025.jpg");  // capitals before small letters
    const auto at = [&](const std::string& n) {
        return std::find(names.begin(), names.end(), n) - names.begin();
    };
    EXPECT_LT(at("img10.jpg"), at("img2.jpg"));
    EXPECT_LT(at("Zed.jpg"), at("img10.jpg"));
}

// Matches are stored under the pair id of the smaller image. When the first image has the larger
// id, each index pair is swapped. A second write to the same pair replaces the first one.
TEST_F(ColmapDatabaseTest, WritesMatchesUnderThePairIdOfTheSmallerImageFirst) {
    {
        ColmapDatabase db(db_);
        db.writeMatches(7, 3, {0, 5, 1, 9});
        db.writeMatches(1, 2, {});
        db.writeMatches(2, 3, {4, 4});
        db.writeMatches(2, 3, {6, 8, 7, 9});  // replaces the earlier row
    }
    auto rows = queryDatabase(db_, "SELECT pair_id, rows, cols, hex(data) FROM matches ORDER BY pair_id");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0], std::to_string(1ull * 2147483647ull + 2));
    EXPECT_EQ(rows[0][1], "0");
    EXPECT_EQ(rows[0][3], "");  // no data stored as NULL
    EXPECT_EQ(rows[1][0], std::to_string(2ull * 2147483647ull + 3));
    EXPECT_EQ(rows[1][1], "2");
    // The pairs {6,8,7,9} are stored as four 32-bit little-endian words.
    EXPECT_EQ(rows[1][3],
              "0600000008000000"
              "0700000009000000");
    EXPECT_EQ(rows[2][0], std::to_string(3ull * 2147483647ull + 7));
    EXPECT_EQ(rows[2][1], "2");
    EXPECT_EQ(rows[2][2], "2");
    // Written as (7, 3) with {0,5,1,9}, the data is stored swapped for pair (3, 7) as (5,0),(9,1).
    EXPECT_EQ(rows[2][3],
              "0500000000000000"
              "0900000001000000");
}

// A transaction that is begun but never committed is gone once the connection closes. clearMatches
// empties both matches and two_view_geometries.
TEST_F(ColmapDatabaseTest, UncommittedTransactionIsDiscardedAndClearEmptiesBothTables) {
    {
        ColmapDatabase db(db_);
        db.begin();
        db.writeMatches(1, 2, {1, 1});
    }
    EXPECT_TRUE(queryDatabase(db_, "SELECT * FROM matches").empty());
    {
        ColmapDatabase db(db_);
        db.begin();
        db.writeMatches(1, 2, {1, 1});
        db.commit();
        // 2147483649 is the pair id of images 1 and 2 (1 × 2147483647 + 2).
        db.exec("INSERT INTO two_view_geometries (pair_id, rows, cols, config) VALUES (2147483649, 0, 2, 2)");
    }
    EXPECT_EQ(queryDatabase(db_, "SELECT count(*) FROM matches")[0][0], "1");
    ColmapDatabase db(db_);
    db.clearMatches();
    EXPECT_EQ(queryDatabase(db_, "SELECT count(*) FROM matches")[0][0], "0");
    EXPECT_EQ(queryDatabase(db_, "SELECT count(*) FROM two_view_geometries")[0][0], "0");
    try {
        db.exec("SELECT * FROM no_such_table");
        FAIL();
    } catch (const std::runtime_error& e) {
        // SQL errors from exec carry a "COLMAP database: " prefix in front of SQLite's message.
        EXPECT_EQ(std::string(e.what()), "COLMAP database: no such table: no_such_table");
    }
}

// Matches written here (a CPU reference matcher) pass COLMAP's geometric verification.
TEST_F(ColmapDatabaseTest, MatchesImporterVerifiesWrittenMatches) {
    std::vector<DbImage> images;
    {
        ColmapDatabase db(db_);
        images = db.listImages();
        std::vector<std::vector<uint8_t>> descriptors(images.size());
        for (size_t i = 0; i < images.size(); ++i) db.readDescriptors(images[i].imageId, descriptors[i]);
        db.begin();
        for (size_t i = 0; i < images.size(); ++i)
            for (size_t j = i + 1; j < images.size(); ++j) {
                // Cross-checked matches with a ratio of 0.8 and a maximum angular distance of 0.7.
                // The entry for each row of image i is its column in image j, or -1.
                const auto m = referenceMatches(descriptors[i], descriptors[j], 0.8f, 0.7f, true);
                std::vector<uint32_t> flat;
                for (size_t r = 0; r < m.size(); ++r)
                    if (m[r] >= 0) flat.insert(flat.end(), {uint32_t(r), uint32_t(m[r])});
                // Written with the later image first, so the stored order must be swapped back.
                std::vector<uint32_t> swapped;
                for (size_t k = 0; k < flat.size(); k += 2)
                    swapped.insert(swapped.end(), {flat[k + 1], flat[k]});
                db.writeMatches(images[j].imageId, images[i].imageId, swapped);
            }
        db.commit();
    }
    std::string pairs;
    for (size_t i = 0; i < images.size(); ++i)
        for (size_t j = i + 1; j < images.size(); ++j) pairs += images[i].name + " " + images[j].name + "\n";
    // matches_importer reads one "name name" pair per line.
    writeTextFile(dir_ / "pairs.txt", pairs);
    std::string output;
    // Pair import runs COLMAP's geometric verification on the matches already stored, and it does
    // so on the CPU.
    ASSERT_EQ(runColmapCli("matches_importer --database_path " + db_ + " --match_list_path " +
                               (dir_ / "pairs.txt").string() + " --match_type pairs --SiftMatching.use_gpu 0",
                           &output),
              0)
        << output;
    // Every one of the three pairs must verify, with at least 15 inlier matches each.
    const auto verified = queryDatabase(db_, "SELECT pair_id, rows FROM two_view_geometries WHERE rows > 0");
    EXPECT_EQ(verified.size(), 3u) << output;
    for (const auto& row : verified) EXPECT_GE(std::stoi(row[1]), 15);
}

}  // namespace
