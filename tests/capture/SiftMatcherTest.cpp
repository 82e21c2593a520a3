/*
 * Tests the GPU SIFT descriptor matcher against a CPU reference, plus the pair-list builders
 * exhaustivePairs and sequentialPairs. Synthetic descriptors from the Descriptors generator are
 * inserted into a fresh COLMAP database with insertImage. They are matched through GpuSiftMatcher,
 * mostly via the fixture's match helper, and read back with storedMatches. expectAgreement then
 * compares each stored row with referenceMatches, skipping rows the reference flags as near a
 * threshold. Further tests cover splitting the work into chunks and batches, cancellation, empty
 * input, a timed-out wait, and descriptors from COLMAP's own extractor.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "capture/LogStore.h"
#include "capture/SiftMatcher.h"
#include "tests/capture/ColmapFixtures.h"
#include "tests/support/GpuTestSupport.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace tesk;
using namespace tesk::test;

namespace {

using Matches = std::vector<std::pair<uint32_t, uint32_t>>;

// Each id gets the name "i" followed by the id; the pair builders here only use the order and ids.
std::vector<DbImage> images(std::initializer_list<uint32_t> ids) {
    std::vector<DbImage> list;
    for (uint32_t id : ids) list.push_back({id, "i" + std::to_string(id), 0});
    return list;
}

TEST(SiftPairs, ExhaustiveAndSequential) {
    EXPECT_EQ(exhaustivePairs(images({1, 2, 3, 4})),
              (std::vector<ImagePair>{{1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}}));
    EXPECT_TRUE(exhaustivePairs(images({5})).empty());

    const auto ten = images({10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
    // Overlap 3 with the quadratic set gives offsets 1, 2, 3 plus the powers 2^0..2^2. So 4 is the
    // only extra offset, and image 10 pairs with 11..14.
    const auto seq = sequentialPairs(ten, 3, true);
    EXPECT_EQ(std::vector<ImagePair>(seq.begin(), seq.begin() + 4),
              (std::vector<ImagePair>{{10, 11}, {10, 12}, {10, 13}, {10, 14}}));
    EXPECT_EQ(seq[4], ImagePair(11, 12));
    // The last images have fewer neighbours; nothing reaches past the end.
    EXPECT_EQ(std::count_if(seq.begin(), seq.end(), [](const ImagePair& p) { return p.first == 17; }), 2);
    EXPECT_EQ(seq.back(), ImagePair(18, 19));
    // Without the quadratic set, images 10..16 each get 3 pairs, 17 gets 2 and 18 gets 1: 21 + 2 +
    // 1 = 24.
    EXPECT_EQ(sequentialPairs(ten, 3, false).size(), 7u * 3 + 2 + 1);
    // A zero or negative overlap gives no pairs at all.
    EXPECT_TRUE(sequentialPairs(ten, 0, true).empty());
    EXPECT_TRUE(sequentialPairs(ten, -2, true).empty());
    // Overlap 1 with the quadratic set: only the next image (2^0 = 1 is already there).
    EXPECT_EQ(sequentialPairs(images({1, 2, 3}), 1, true), (std::vector<ImagePair>{{1, 2}, {2, 3}}));
    // Overlap 5: offsets 1..5, then 8 and 16 from the quadratic set.
    const auto wide =
        sequentialPairs(images({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}), 5, true);
    std::vector<uint32_t> fromZero;
    for (const auto& p : wide)
        if (p.first == 0) fromZero.push_back(p.second);
    EXPECT_EQ(fromZero, (std::vector<uint32_t>{1, 2, 3, 4, 5, 8, 16}));
}

// SIFT-like descriptors: non-negative, unit length, bytes of 512 x the value.
class Descriptors {
  public:
    // A fixed seed makes each test's descriptors the same on every run.
    explicit Descriptors(uint32_t seed) : rng_(seed) {}
    std::vector<float> randomVector() {
        std::vector<float> v(128);
        std::exponential_distribution<float> e(1.0f);
        // About 40% of components are zero and the rest are exponential, so every vector is
        // non-negative like SIFT.
        for (float& x : v) x = uniform_(rng_) < 0.4f ? 0.0f : e(rng_);
        return v;
    }
    std::vector<float> noisy(const std::vector<float>& v, float sigma) {
        std::normal_distribution<float> n(0.0f, sigma);
        std::vector<float> out(v);
        // Noise is clamped at zero so the copy stays non-negative.
        for (float& x : out) x = std::max(0.0f, x + n(rng_));
        return out;
    }
    static void append(std::vector<uint8_t>& bytes, const std::vector<float>& v) {
        double norm = 0;
        for (float x : v) norm += double(x) * x;
        // The floor keeps an all-zero vector from dividing by zero; it simply yields zero bytes.
        norm = std::sqrt(std::max(norm, 1e-12));
        // Components above 255/512 of the norm saturate at 255.
        for (float x : v) bytes.push_back(uint8_t(std::min(255.0, std::round(512.0 * x / norm))));
    }
    // Image B: noisy copies of a share of A's vectors (in shuffled order) plus unrelated ones.
    void pairOfSets(size_t na, size_t nb, std::vector<uint8_t>& a, std::vector<uint8_t>& b) {
        std::vector<std::vector<float>> va(na);
        for (auto& v : va) v = randomVector();
        for (const auto& v : va) append(a, v);
        std::vector<std::vector<float>> vb;
        for (size_t j = 0; j < nb; ++j) {
            // Two of every three entries, up to na, copy A's vector (j*7) % na with noise between
            // 0.05 and 0.55. Every third entry is unrelated. For na = 150: j = 0 copies va[0], j =
            // 1 copies va[7], j = 2 is random.
            if (j % 3 != 2 && j < na)
                vb.push_back(noisy(va[(j * 7) % na], 0.05f + 0.5f * uniform_(rng_)));
            else
                vb.push_back(randomVector());
        }
        // The shuffle keeps B's matching columns from appearing in A's order.
        std::shuffle(vb.begin(), vb.end(), rng_);
        for (const auto& v : vb) append(b, v);
    }
    float uniform() { return uniform_(rng_); }

  private:
    std::mt19937 rng_;
    std::uniform_real_distribution<float> uniform_{0.0f, 1.0f};
};

// GPU matches equal the CPU reference on every row whose decision is not within rounding of a threshold.
void expectAgreement(const Matches& gpu, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                     const SiftMatchParams& params, size_t* agreed = nullptr) {
    // near marks rows whose reference decision lies within rounding of the ratio or distance
    // threshold.
    std::vector<bool> near;
    const auto ref = referenceMatches(a, b, params.maxRatio, params.maxDistance, params.crossCheck, &near);
    // One slot per row of a; rows the GPU left unmatched keep -1.
    std::vector<int32_t> got(ref.size(), -1);
    for (const auto& [i, j] : gpu) {
        // Every stored index must lie inside its descriptor set, and each row may be matched at
        // most once.
        ASSERT_LT(i, got.size());
        ASSERT_LT(j, b.size() / 128);
        EXPECT_EQ(got[i], -1) << "row " << i << " matched twice";
        got[i] = int32_t(j);
    }
    size_t compared = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        // Near rows are skipped; every other row must give the same column as the reference, or
        // both must be unmatched.
        if (near[i]) continue;
        ++compared;
        EXPECT_EQ(got[i], ref[i]) << "row " << i;
    }
    // The count of decisive rows lets callers demand that most rows were actually compared.
    if (agreed) *agreed = compared;
}

class SiftMatcherTest : public ::testing::Test {
  protected:
    // Each test starts from an empty COLMAP database in its own temporary folder.
    void SetUp() override { createEmptyColmapDatabase(db_); }
    GpuMatchResult match(const std::vector<ImagePair>& pairs, const SiftMatchParams& params = {},
                         const GpuSiftMatcher::Tuning& tuning = {}) {
        // A new matcher per call, so tuning and last-run counters do not carry over between calls.
        GpuSiftMatcher matcher(&gpuContext(), &log_, &cancel_);
        matcher.setTuning(tuning);
        return matcher.match(db_.string(), pairs, params, progress_);
    }

    TempDir dir_{"tesk-siftmatch"};
    fs::path db_ = dir_ / "database.db";
    LogStore log_;
    std::atomic<bool> cancel_{false};
    std::vector<std::pair<std::string, std::optional<double>>> calls_;
    // Records every progress report so tests can inspect the first and last ones.
    ProgressFn progress_ = [this](const std::string& text, std::optional<double> f) {
        calls_.emplace_back(text, f);
    };
};

TEST_F(SiftMatcherTest, RandomSetsAgreeWithTheCpuReference) {
    Descriptors gen(7);
    // Sizes around the 64-descriptor tiles, a single descriptor and an image without any.
    const size_t sizes[] = {150, 97, 64, 1, 200, 0};
    std::vector<std::vector<uint8_t>> sets(std::size(sizes));
    std::vector<uint32_t> ids;
    // Fills the sets in related pairs: (150, 97), (64, 1) and (200, 0).
    for (size_t k = 0; k + 1 < std::size(sizes); k += 2)
        gen.pairOfSets(sizes[k], sizes[k + 1], sets[k], sets[k + 1]);
    for (size_t k = 0; k < sets.size(); ++k)
        ids.push_back(insertImage(db_, "img" + std::to_string(k), sets[k]));

    const std::vector<ImagePair> pairs{{ids[0], ids[1]}, {ids[1], ids[0]}, {ids[2], ids[3]},
                                       {ids[4], ids[0]}, {ids[4], ids[5]}, {ids[3], ids[1]}};
    for (const bool cross : {true, false}) {
        SCOPED_TRACE(cross ? "cross check" : "no cross check");
        // Recreates the database and reinserts the images, reusing the ids from the first
        // insertion. This relies on a fresh database handing out the same ids in the same order.
        createEmptyColmapDatabase(db_);
        for (size_t k = 0; k < sets.size(); ++k) insertImage(db_, "img" + std::to_string(k), sets[k]);
        SiftMatchParams params;
        params.crossCheck = cross;
        params.minMatches = 1;
        const GpuMatchResult result = match({pairs[0], pairs[2], pairs[3], pairs[4], pairs[5]}, params);
        // All five pairs are counted, including the one whose second image has no descriptors.
        EXPECT_EQ(result.pairs, 5u);
        size_t agreed = 0;
        expectAgreement(storedMatches(db_, ids[0], ids[1]), sets[0], sets[1], params, &agreed);
        // More than 140 of the 150 rows must be decided away from the thresholds.
        EXPECT_GT(agreed, 140u);
        expectAgreement(storedMatches(db_, ids[2], ids[3]), sets[2], sets[3], params);
        expectAgreement(storedMatches(db_, ids[4], ids[0]), sets[4], sets[0], params);
        expectAgreement(storedMatches(db_, ids[3], ids[1]), sets[3], sets[1], params);
        // Image 5 has no descriptors, so its pair stores no rows.
        EXPECT_TRUE(storedMatches(db_, ids[4], ids[5]).empty());
        // One matches row is stored per pair that produced any matches.
        EXPECT_EQ(queryDatabase(db_, "SELECT count(*) FROM matches")[0][0],
                  std::to_string(result.pairsWithMatches));
        EXPECT_GT(result.matches, 60u);
    }
    // Rows and columns exchanged: with the cross check the set of matches is the same, mirrored.
    createEmptyColmapDatabase(db_);
    for (size_t k = 0; k < sets.size(); ++k) insertImage(db_, "img" + std::to_string(k), sets[k]);
    match({pairs[1]});
    expectAgreement(storedMatches(db_, ids[1], ids[0]), sets[1], sets[0], SiftMatchParams{});
}

TEST_F(SiftMatcherTest, TiesSingleCandidatesAndTheCrossCheck) {
    Descriptors gen(11);
    const auto v0 = gen.randomVector();
    const auto v1 = gen.randomVector();
    // Rows: 0 = v0, 1 = v1, 2 = a descriptor living on bytes 0..7 only, 3 = near copy of v0.
    std::vector<float> narrow(128, 0.0f), narrowB(128, 0.0f), elsewhere(128, 0.0f);
    for (int k = 0; k < 8; ++k) {
        // narrow and narrowB share support on bytes 0..7 but differ slightly, so row 2 has exactly
        // one column with positive similarity.
        narrow[k] = 1.0f + 0.1f * k;
        narrowB[k] = 1.0f + 0.12f * k;
    }
    for (int k = 64; k < 128; ++k) elsewhere[k] = 1.0f;
    std::vector<uint8_t> a, b;
    Descriptors::append(a, v0);
    Descriptors::append(a, v1);
    Descriptors::append(a, narrow);
    Descriptors::append(a, gen.noisy(v0, 0.02f));
    // Columns: 0 and 1 the same copy of v1 (a tie), 2 = narrowB (the only column that overlaps row 2),
    // 3 = support disjoint from row 2, 4 = v0.
    Descriptors::append(b, v1);
    Descriptors::append(b, v1);
    Descriptors::append(b, narrowB);
    Descriptors::append(b, elsewhere);
    Descriptors::append(b, v0);
    const uint32_t ia = insertImage(db_, "a", a), ib = insertImage(db_, "b", b);

    SiftMatchParams params;
    params.minMatches = 1;
    match({{ia, ib}}, params);
    // Row 1: best equals second, rejected. Row 2: one positive similarity, second 0, accepted.
    // Rows 0 and 3 both prefer column 4; column 4 prefers its exact copy, row 0.
    EXPECT_EQ(storedMatches(db_, ia, ib), (Matches{{0, 4}, {2, 2}}));

    createEmptyColmapDatabase(db_);
    insertImage(db_, "a", a);
    insertImage(db_, "b", b);
    params.crossCheck = false;
    params.maxRatio = 0.999f;  // rows 0 and 3 are close to each other; only the cross check tells them apart
    match({{ia, ib}}, params);
    // Without the cross check, row 3 also keeps column 4, since nothing settles which row column 4
    // belongs to.
    EXPECT_EQ(storedMatches(db_, ia, ib), (Matches{{0, 4}, {2, 2}, {3, 4}}));
}

TEST_F(SiftMatcherTest, IdenticalImagesAndTheGoodPairThreshold) {
    Descriptors gen(3);
    std::vector<uint8_t> fourteen, fifteen;
    // fourteen is the first 14 vectors of fifteen, so both pairs match along the diagonal.
    for (int i = 0; i < 15; ++i) {
        const auto v = gen.randomVector();
        Descriptors::append(fifteen, v);
        if (i < 14) Descriptors::append(fourteen, v);
    }
    const uint32_t a = insertImage(db_, "a", fourteen), b = insertImage(db_, "b", fourteen);
    const uint32_t c = insertImage(db_, "c", fifteen), d = insertImage(db_, "d", fifteen);
    const GpuMatchResult result = match({{a, b}, {c, d}});
    EXPECT_EQ(result.pairs, 2u);
    EXPECT_EQ(result.pairsWithMatches, 2u);
    // 14 + 15 = 29 diagonal matches.
    EXPECT_EQ(result.matches, 29u);
    // With default parameters 14 matches fall short of a good pair and 15 reach it.
    EXPECT_EQ(result.goodPairs, (std::vector<ImagePair>{{c, d}}));
    Matches diagonal;
    for (uint32_t i = 0; i < 14; ++i) diagonal.emplace_back(i, i);
    EXPECT_EQ(storedMatches(db_, a, b), diagonal);
    ASSERT_FALSE(calls_.empty());
    EXPECT_EQ(calls_.front().first, "Reading features");
    // The last report shows the final step count and fraction 1.0.
    EXPECT_EQ(calls_.back().first, "Matching on the GPU 2/2");
    EXPECT_EQ(calls_.back().second, 1.0);
    const auto entries = log_.entries();
    // A single summary line is logged per call.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text.rfind("GPU matching: 2 pairs in ", 0), 0u);
    EXPECT_NE(entries[0].text.find(" s (2 with matches, 29 matches)"), std::string::npos) << entries[0].text;
}

TEST_F(SiftMatcherTest, ChunksAndBatchesGiveTheSameMatches) {
    Descriptors gen(5);
    std::vector<std::vector<uint8_t>> sets(6);
    // Image pairs with 90, 130 and 170 descriptors on one side and 120 on the other.
    for (size_t k = 0; k < sets.size(); k += 2) gen.pairOfSets(90 + 20 * k, 120, sets[k], sets[k + 1]);
    std::vector<uint32_t> ids;
    for (size_t k = 0; k < sets.size(); ++k)
        ids.push_back(insertImage(db_, "img" + std::to_string(k), sets[k]));
    std::vector<DbImage> list;
    for (uint32_t id : ids) list.push_back({id, "", 0});
    const auto pairs = exhaustivePairs(list);

    const GpuMatchResult whole = match(pairs);
    std::map<ImagePair, Matches> expected;
    for (const auto& p : pairs) expected[p] = storedMatches(db_, p.first, p.second);

    createEmptyColmapDatabase(db_);
    for (size_t k = 0; k < sets.size(); ++k) insertImage(db_, "img" + std::to_string(k), sets[k]);
    GpuSiftMatcher::Tuning tuning;
    tuning.chunkBytes = 128 * 260;  // two images per chunk at most
    tuning.batchWork = 30000;       // about two pairs per batch
    tuning.resultCapacity = 300;
    GpuSiftMatcher matcher(&gpuContext(), &log_, &cancel_);
    matcher.setTuning(tuning);
    const GpuMatchResult split = matcher.match(db_.string(), pairs, SiftMatchParams{}, progress_);
    // Small chunks and batches force the split path; the matches must still equal the unsplit run
    // pair for pair.
    EXPECT_GE(matcher.lastChunkCount(), 3u);
    EXPECT_GT(matcher.lastBatchCount(), 6u);
    for (const auto& p : pairs) EXPECT_EQ(storedMatches(db_, p.first, p.second), expected[p]);
    EXPECT_EQ(split.matches, whole.matches);
    EXPECT_EQ(split.pairsWithMatches, whole.pairsWithMatches);
    std::set<ImagePair> a(whole.goodPairs.begin(), whole.goodPairs.end()), b;
    // The split run may report a good pair reversed, so pairs are put smaller id first before
    // comparing the sets.
    for (auto p : split.goodPairs) b.insert(p.first < p.second ? p : ImagePair(p.second, p.first));
    EXPECT_EQ(a, b);
    // Each combination of chunks is loaded once: never more uploads than combinations plus the slots.
    const uint32_t chunks = matcher.lastChunkCount();
    // For 3 chunks: 3 * 4 / 2 = 6 combinations plus 3 slots allows at most 9 uploads.
    EXPECT_LE(matcher.lastUploadCount(), chunks * (chunks + 1) / 2 + chunks);
    const std::string line = log_.entries().back().text;
    // The summary line reports the chunk count.
    EXPECT_NE(line.find(" matches, " + std::to_string(chunks) + " chunks)"), std::string::npos) << line;
}

TEST_F(SiftMatcherTest, CancellingDiscardsEveryMatchOfTheCall) {
    Descriptors gen(9);
    std::vector<std::vector<uint8_t>> sets(4);
    gen.pairOfSets(200, 200, sets[0], sets[1]);
    gen.pairOfSets(200, 200, sets[2], sets[3]);
    std::vector<DbImage> list;
    for (size_t k = 0; k < sets.size(); ++k)
        list.push_back({insertImage(db_, "i" + std::to_string(k), sets[k]), "", 0});
    GpuSiftMatcher::Tuning tuning;
    tuning.batchWork = 10000;                                // one pair per batch
    tuning.progressInterval = std::chrono::milliseconds(0);  // a report after every batch
    GpuSiftMatcher matcher(&gpuContext(), &log_, &cancel_);
    matcher.setTuning(tuning);
    std::string cancelledAt;
    try {
        // Four images give six exhaustive pairs, one per batch; the callback sets the cancel flag
        // on the first matching report.
        matcher.match(db_.string(), exhaustivePairs(list), SiftMatchParams{},
                      [&](const std::string& text, std::optional<double>) {
                          if (text.rfind("Matching on the GPU", 0) == 0 && cancelledAt.empty()) {
                              cancelledAt = text;
                              cancel_ = true;
                          }
                      });
        ADD_FAILURE() << "not cancelled; first report " << cancelledAt;
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cancelled");
    }
    // The flag was raised at the first report, 1/6.
    EXPECT_EQ(cancelledAt, "Matching on the GPU 1/6");
    EXPECT_EQ(matcher.lastBatchCount(), 1u);
    // Even the finished batch leaves no rows, because a cancelled call discards all its matches.
    EXPECT_EQ(queryDatabase(db_, "SELECT count(*) FROM matches")[0][0], "0");

    // Already set: stops while the features are read.
    try {
        // cancel_ is still true from above, so this call stops before any matching.
        match(exhaustivePairs(list));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cancelled");
    }
    EXPECT_EQ(calls_.size(), 1u);  // "Reading features" only
    EXPECT_EQ(queryDatabase(db_, "SELECT count(*) FROM matches")[0][0], "0");
}

TEST_F(SiftMatcherTest, NothingToMatch) {
    // No pairs: the database is not even opened.
    GpuSiftMatcher matcher(&gpuContext(), &log_, &cancel_);
    // The missing database file is never opened, because there are no pairs.
    EXPECT_EQ(matcher.match((dir_ / "missing.db").string(), {}, SiftMatchParams{}, progress_).pairs, 0u);
    EXPECT_TRUE(calls_.empty());
    // Pairs whose images have no descriptors: only the pair count, no rows, no log line.
    const uint32_t a = insertImage(db_, "a", {}, false), b = insertImage(db_, "b", {});
    const GpuMatchResult result = match({{a, b}});
    EXPECT_EQ(result.pairs, 1u);
    EXPECT_EQ(result.pairsWithMatches, 0u);
    // With no descriptors there is nothing to log and nothing to store.
    EXPECT_TRUE(log_.entries().empty());
    EXPECT_EQ(queryDatabase(db_, "SELECT count(*) FROM matches")[0][0], "0");
}

TEST_F(SiftMatcherTest, TimedOutBatchFailsWithoutFreeingBuffersInUse) {
    Descriptors gen(13);
    std::vector<std::vector<uint8_t>> sets(2);
    // 2000 descriptors each make the batch long enough to miss the one-nanosecond wait.
    gen.pairOfSets(2000, 2000, sets[0], sets[1]);
    const uint32_t a = insertImage(db_, "a", sets[0]), b = insertImage(db_, "b", sets[1]);
    GpuSiftMatcher::Tuning tuning;
    tuning.waitLimit = std::chrono::nanoseconds(1);
    try {
        match({{a, b}}, SiftMatchParams{}, tuning);
        FAIL() << "the batch finished within 1 ns";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GPU work did not finish within 120 s");
    }
    // The validation layer (on in tests) reports freeing memory that a pending batch uses.
    EXPECT_FALSE(gpuContext().hasStalledWork());
    EXPECT_EQ(queryDatabase(db_, "SELECT count(*) FROM matches")[0][0], "0");
    // The device is still usable.
    EXPECT_NO_THROW(match({{a, b}}));
}

// Real descriptors from COLMAP's extractor: the GPU agrees with the CPU reference away from the thresholds.
TEST_F(SiftMatcherTest, RealDescriptorsAgreeWithTheCpuReference) {
    const fs::path frames = smallMonstreeFrames(3);
    ASSERT_FALSE(frames.empty());
    fs::remove(db_);
    extractFeaturesWithColmap(db_, frames, 700);
    std::vector<DbImage> list;
    std::vector<std::vector<uint8_t>> descriptors;
    {
        ColmapDatabase db(db_.string());
        list = db.listImages();
        // Descriptors are read in list order, so descriptors[i] belongs to list[i].
        for (const DbImage& image : list) db.readDescriptors(image.imageId, descriptors.emplace_back());
    }
    const GpuMatchResult result = match(exhaustivePairs(list));
    // Three frames give three pairs, and all three must be good.
    EXPECT_EQ(result.goodPairs.size(), 3u);
    size_t compared = 0, total = 0;
    for (size_t i = 0; i < list.size(); ++i)
        for (size_t j = i + 1; j < list.size(); ++j) {
            size_t agreed = 0;
            expectAgreement(storedMatches(db_, list[i].imageId, list[j].imageId), descriptors[i],
                            descriptors[j], SiftMatchParams{}, &agreed);
            compared += agreed;
            // Counts the rows of the first image of each pair, the same rows that expectAgreement
            // compares.
            total += descriptors[i].size() / 128;
        }
    // Over 95% of all rows must be decided away from the thresholds and agree with the reference.
    EXPECT_GT(compared, total * 95 / 100);
}

}  // namespace
