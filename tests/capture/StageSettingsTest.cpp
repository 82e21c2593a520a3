/*
 * Checks the settings records of the three pipeline stages as they go to and from JSON and into
 * the trainer's configuration. settingsToJson takes the ingest, sparse and training records in
 * that order and writes an object with one member per stage. settingsFromJson reads such a
 * document back into existing records and changes only the fields whose value has an accepted
 * type. The table test pins down that tolerant reader case by case. The last two tests show that
 * makeTrainConfig copies training fields without range checks and fills the rest with fixed
 * values.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "capture/StageSettings.h"

namespace tesk {
namespace {

using nlohmann::json;

// Holds one record of each stage so a test can write, read and compare them together; default
// construction gives each stage its defaults.
struct Records {
    IngestSettings ingest;
    SparseSettings sparse;
    TrainingSettings training;
};

TEST(StageSettingsTest, DefaultsWriteEveryFieldInItsJsonForm) {
    // Default-constructed records go in, and 15 ingest, 10 sparse and 15 training keys come out,
    // so any change to the set of written fields shows up in these counts.
    const json doc = settingsToJson({}, {}, {});
    ASSERT_EQ(doc.size(), 3u);
    EXPECT_EQ(doc.at("ingest").size(), 15u);
    EXPECT_EQ(doc.at("sparse").size(), 10u);
    EXPECT_EQ(doc.at("training").size(), 15u);
    // The weight is a float that is widened to double when written, so 0.2f appears with its full
    // binary value rather than as 0.2.
    EXPECT_EQ(doc["training"]["ssimWeight"].dump(), "0.20000000298023224");
    // A double field keeps its fractional form, 90.0, even when the value is whole.
    EXPECT_EQ(doc["ingest"]["fieldOfView"].dump(), "90.0");
    EXPECT_EQ(doc["sparse"]["matcher"], "sequential");
    EXPECT_EQ(doc["sparse"]["mapper"], "incremental");
    EXPECT_EQ(doc["training"]["technique"], "vanilla");
    EXPECT_EQ(doc["training"]["background"].dump(), "[0.0,0.0,0.0]");
    // The budget is written as an unsigned number; the round trip below needs that to carry
    // 5000000000 intact.
    EXPECT_TRUE(doc["training"]["splatBudget"].is_number_unsigned());
    EXPECT_TRUE(doc["ingest"]["targetFrameCount"].is_number_integer());
    // Keys come out sorted.
    const std::string text = doc.dump(2);
    // Order is checked in the indented text: stage names, and field names within a stage, both
    // appear alphabetically, as nlohmann::json objects keep their keys ordered by default.
    EXPECT_LT(text.find("\"ingest\""), text.find("\"sparse\""));
    EXPECT_LT(text.find("\"blurRejection\""), text.find("\"targetFrameCount\""));
}

TEST(StageSettingsTest, OutOfRangeChoicesAreWrittenAsTheirDefaultsWord) {
    SparseSettings sparse;
    // Enum values past the named choices, made by cast, must not produce an unknown word; the
    // writer falls back to the default word of each choice.
    sparse.matcher = static_cast<Matcher>(9);
    sparse.mapper = static_cast<MapperKind>(5);
    TrainingSettings training;
    training.technique = static_cast<gs::Technique>(4);
    const json doc = settingsToJson({}, sparse, training);
    EXPECT_EQ(doc["sparse"]["matcher"], "sequential");
    EXPECT_EQ(doc["sparse"]["mapper"], "incremental");
    EXPECT_EQ(doc["training"]["technique"], "vanilla");
}

TEST(StageSettingsTest, RoundTripKeepsEveryField) {
    Records w;
    // Brace order follows the declaration order of the fifteen ingest fields; values such as -3.25
    // and 75.5 check that sign and fraction survive the trip.
    w.ingest = {123, 1024, false, 0.4, 5, 8, 75.5, 900, true, -3.25, 200.0, 12.0, 0.1, 0.05, 0.02};
    w.sparse.matcher = Matcher::VocabTree;
    w.sparse.cameraModel = "SIMPLE_RADIAL";
    w.sparse.singleCamera = false;
    w.sparse.maxImageSize = 1600;
    w.sparse.maxFeatures = 4096;
    w.sparse.useGPU = true;
    w.sparse.gpuMatching = false;
    w.sparse.mapper = MapperKind::Global;
    w.sparse.sequentialOverlap = 7;
    // A space in the path checks that strings pass through unchanged.
    w.sparse.vocabTreePath = "/data/vocab tree.bin";
    w.training.technique = gs::Technique::MCMC;
    w.training.iterations = 30000;
    w.training.shDegree = 1;
    w.training.numDownscales = 0;
    w.training.ssimWeight = 0.35f;
    w.training.refineEvery = 50;
    w.training.evalMode = false;
    w.training.testEvery = 4;
    w.training.exportPLY = false;
    w.training.exportSplat = true;
    // Above 2^32, so only a 64-bit unsigned path through both writer and reader keeps it.
    w.training.splatBudget = 5000000000ull;
    w.training.trainingResolution = 1600;
    w.training.background[0] = 0.1f;
    w.training.background[1] = 0.5f;
    w.training.background[2] = 1.0f;
    w.training.visualizerEnabled = false;
    w.training.continueFromCheckpoint = true;

    // The document is dumped to text and parsed again, so the round trip covers the textual form a
    // file would hold, not just the in-memory json value.
    const json parsed = json::parse(settingsToJson(w.ingest, w.sparse, w.training).dump(2));
    Records r;
    // Reading into fresh default records means a field the reader skips keeps its default and
    // fails the comparisons below.
    settingsFromJson(parsed, r.ingest, r.sparse, r.training);
    EXPECT_EQ(r.ingest, w.ingest);
    EXPECT_EQ(r.sparse, w.sparse);
    EXPECT_EQ(r.training, w.training);
}

// The tolerant reader, key by key: each case starts from records that differ from the defaults where it
// matters and checks what one document does to them.
TEST(StageSettingsTest, TolerantReaderTable) {
    // Each case gives a document, a change made to the default records before reading, and the
    // assertions on the records afterwards.
    struct Case {
        const char* name;
        const char* document;
        std::function<void(Records&)> prepare;
        std::function<void(const Records&)> check;
    };
    // Used where the defaults already differ from what the document would set.
    auto none = [](Records&) {};
    const std::vector<Case> cases = {
        {"float truncates", R"({"ingest":{"targetFrameCount":150.9}})", none,
         [](const Records& r) { EXPECT_EQ(r.ingest.targetFrameCount, 150); }},
        {"negative float truncates toward zero", R"({"ingest":{"targetFrameCount":-2.7}})", none,
         [](const Records& r) { EXPECT_EQ(r.ingest.targetFrameCount, -2); }},
        {"bool counts as integer", R"({"ingest":{"targetFrameCount":true}})", none,
         [](const Records& r) { EXPECT_EQ(r.ingest.targetFrameCount, 1); }},
        {"string of digits is not an integer", R"({"ingest":{"targetFrameCount":"150"}})", none,
         [](const Records& r) { EXPECT_EQ(r.ingest.targetFrameCount, 200); }},
        {"huge float saturates", R"({"ingest":{"maxDimension":1e20}})", none,
         [](const Records& r) { EXPECT_EQ(r.ingest.maxDimension, std::numeric_limits<int32_t>::max()); }},
        {"wide integer narrows", R"({"ingest":{"maxDimension":4294967297}})", none,
         [](const Records& r) { EXPECT_EQ(r.ingest.maxDimension, 1); }},
        {"out-of-range value stored as read", R"({"ingest":{"viewResolution":0,"jpegQuality":-5}})", none,
         [](const Records& r) {
             // Reading does no range check: a resolution of 0 and a quality of -5 are stored as
             // given.
             EXPECT_EQ(r.ingest.viewResolution, 0);
             EXPECT_EQ(r.ingest.jpegQuality, -5);
         }},
        {"number is not a bool", R"({"ingest":{"blurRejection":0}})", none,
         [](const Records& r) { EXPECT_TRUE(r.ingest.blurRejection); }},
        {"bool is not a double", R"({"ingest":{"blurThreshold":true,"fieldOfView":120}})", none,
         [](const Records& r) {
             // true is refused for a double, so the default 0.55 stays, while the integer 120 in
             // the same object is taken as 120.0.
             EXPECT_DOUBLE_EQ(r.ingest.blurThreshold, 0.55);
             EXPECT_DOUBLE_EQ(r.ingest.fieldOfView, 120.0);
         }},
        {"null and arrays keep the field", R"({"ingest":{"pitchOffset":null,"viewsPerFrame":[3]}})", none,
         [](const Records& r) {
             // The defaults 0.0 and 6 remain because null and a one-element array are not numbers.
             EXPECT_EQ(r.ingest.pitchOffset, 0.0);
             EXPECT_EQ(r.ingest.viewsPerFrame, 6);
         }},
        {"ingest that is a number", R"({"ingest":5})", [](Records& r) { r.ingest.targetFrameCount = 42; },
         [](const Records& r) { EXPECT_EQ(r.ingest.targetFrameCount, 42); }},
        {"unknown keys are ignored", R"({"ingest":{"bogus":1},"extra":{},"sparse":{"nope":"x"}})", none,
         [](const Records& r) {
             // Unknown keys at any level are skipped without error and change nothing.
             EXPECT_EQ(r.ingest, IngestSettings{});
             EXPECT_EQ(r.sparse, SparseSettings{});
         }},
        {"matcher alias", R"({"sparse":{"matcher":"vocab"}})", none,
         [](const Records& r) { EXPECT_EQ(r.sparse.matcher, Matcher::VocabTree); }},
        {"matcher word is case-sensitive", R"({"sparse":{"matcher":"Exhaustive"}})",
         [](Records& r) { r.sparse.matcher = Matcher::VocabTree; },
         [](const Records& r) { EXPECT_EQ(r.sparse.matcher, Matcher::VocabTree); }},
        {"missing mapper keeps the current mapper", R"({"sparse":{}})",
         [](Records& r) { r.sparse.mapper = MapperKind::Global; },
         [](const Records& r) { EXPECT_EQ(r.sparse.mapper, MapperKind::Global); }},
        {"mapper word other than global", R"({"sparse":{"mapper":"Global"}})",
         [](Records& r) { r.sparse.mapper = MapperKind::Global; },
         [](const Records& r) { EXPECT_EQ(r.sparse.mapper, MapperKind::Incremental); }},
        {"mapper global", R"({"sparse":{"mapper":"global"}})", none,
         [](const Records& r) { EXPECT_EQ(r.sparse.mapper, MapperKind::Global); }},
        {"string fields take strings only", R"({"sparse":{"cameraModel":5,"vocabTreePath":"v.bin"}})", none,
         [](const Records& r) {
             // A number given for a string field is ignored and the default stays, while its
             // neighbour is still read.
             EXPECT_EQ(r.sparse.cameraModel, "OPENCV");
             EXPECT_EQ(r.sparse.vocabTreePath, "v.bin");
         }},
        {"missing technique means MCMC", R"({"training":{}})", none,
         [](const Records& r) { EXPECT_EQ(r.training.technique, gs::Technique::MCMC); }},
        {"technique ignores case", R"({"training":{"technique":"VANILLA"}})",
         [](Records& r) { r.training.technique = gs::Technique::MCMC; },
         [](const Records& r) { EXPECT_EQ(r.training.technique, gs::Technique::Vanilla); }},
        {"unknown technique keeps the current one", R"({"training":{"technique":"fancy"}})",
         [](Records& r) { r.training.technique = gs::Technique::MCMC; },
         [](const Records& r) { EXPECT_EQ(r.training.technique, gs::Technique::MCMC); }},
        {"background with one number", R"({"training":{"background":[1]}})",
         [](Records& r) { r.training.background[1] = r.training.background[2] = 0.5f; },
         [](const Records& r) {
             // A one-number array sets only the first channel; the channels it lacks keep the
             // values set before reading.
             EXPECT_EQ(r.training.background[0], 1.0f);
             EXPECT_EQ(r.training.background[1], 0.5f);
             EXPECT_EQ(r.training.background[2], 0.5f);
         }},
        {"background of five numbers", R"({"training":{"background":[0.1,0.2,0.3,0.4,0.5]}})", none,
         [](const Records& r) {
             // Numbers past the third are ignored.
             EXPECT_EQ(r.training.background[0], 0.1f);
             EXPECT_EQ(r.training.background[2], 0.3f);
         }},
        {"background booleans", R"({"training":{"background":[true,false,true]}})", none,
         [](const Records& r) {
             EXPECT_EQ(r.training.background[0], 1.0f);
             EXPECT_EQ(r.training.background[1], 0.0f);
             EXPECT_EQ(r.training.background[2], 1.0f);
         }},
        {"missing or malformed background keeps the colour", R"({"training":{"background":[1,"x",1]}})",
         [](Records& r) { r.training.background[0] = 0.25f; },
         [](const Records& r) { EXPECT_EQ(r.training.background[0], 0.25f); }},
        {"empty background changes nothing", R"({"training":{"background":[]}})",
         [](Records& r) { r.training.background[2] = 0.75f; },
         [](const Records& r) { EXPECT_EQ(r.training.background[2], 0.75f); }},
        {"splat budget wraps and truncates",
         R"({"training":{"splatBudget":-1,"ssimWeight":true,"iterations":2.5e3}})", none,
         [](const Records& r) {
             // -1 read as an unsigned 64-bit value wraps to the largest value; unlike the double
             // fields, the float weight takes true as 1.0; 2.5e3 truncates to 2500 iterations.
             EXPECT_EQ(r.training.splatBudget, std::numeric_limits<uint64_t>::max());
             EXPECT_EQ(r.training.ssimWeight, 1.0f);
             EXPECT_EQ(r.training.iterations, 2500);
         }},
        {"splat budget from a float", R"({"training":{"splatBudget":12.7}})", none,
         [](const Records& r) { EXPECT_EQ(r.training.splatBudget, 12u); }},
        {"splat budget is not a bool", R"({"training":{"splatBudget":true}})",
         [](Records& r) { r.training.splatBudget = 77; },
         [](const Records& r) { EXPECT_EQ(r.training.splatBudget, 77u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh records for each case, so nothing one case sets leaks into the next.
        Records r;
        c.prepare(r);
        // The document is parsed from raw text first, so each case checks what the reader does
        // with the json types the parser produces.
        settingsFromJson(json::parse(c.document), r.ingest, r.sparse, r.training);
        c.check(r);
    }
}

TEST(StageSettingsTest, DocumentThatIsNotAnObjectThrowsTheLibraryTypeError) {
    Records r;
    try {
        // An array where an object is expected: the library's type_error comes out instead of the
        // document being ignored, and its message shows the top level is queried with value().
        settingsFromJson(json::array(), r.ingest, r.sparse, r.training);
        FAIL() << "no error";
    } catch (const json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot use value() with array"), std::string::npos);
    }
}

TEST(StageSettingsTest, ParseMatcherWords) {
    struct Case {
        const char* word;
        bool ok;
        Matcher expected;
    };
    // Three spellings name the vocabulary-tree matcher; matching is exact, so an empty word, a
    // capitalised word or a leading space fails.
    for (const Case& c :
         {Case{"exhaustive", true, Matcher::Exhaustive}, Case{"sequential", true, Matcher::Sequential},
          Case{"vocab_tree", true, Matcher::VocabTree}, Case{"vocabTree", true, Matcher::VocabTree},
          Case{"vocab", true, Matcher::VocabTree}, Case{"", false, Matcher::Sequential},
          Case{"Sequential", false, Matcher::Sequential}, Case{" vocab", false, Matcher::Sequential}}) {
        // Starts at Sequential, the expected value for every failing word, so those cases prove
        // parseMatcher returns false and leaves the output untouched.
        Matcher m = Matcher::Sequential;
        EXPECT_EQ(parseMatcher(c.word, m), c.ok) << c.word;
        EXPECT_EQ(m, c.expected) << c.word;
    }
}

TEST(StageSettingsTest, MakeTrainConfigFromDefaults) {
    // Default training settings give 7000 iterations, degree 3 and two downscales; the degree
    // interval, downscale interval and seed come out as fixed values.
    const gs::TrainConfig c = makeTrainConfig(TrainingSettings{});
    EXPECT_EQ(c.technique, gs::Technique::Vanilla);
    EXPECT_EQ(c.iterations, 7000);
    EXPECT_EQ(c.shDegree, 3);
    EXPECT_EQ(c.shDegreeInterval, 1000);
    EXPECT_EQ(c.numDownscales, 2);
    EXPECT_EQ(c.downscaleInterval, 0);
    EXPECT_EQ(c.ssimWeight, 0.2f);
    EXPECT_EQ(c.refineEvery, 100);
    EXPECT_EQ(c.background[0], 0.0f);
    EXPECT_EQ(c.background[1], 0.0f);
    EXPECT_EQ(c.background[2], 0.0f);
    EXPECT_EQ(c.seed, 0u);
    EXPECT_EQ(c.splatBudget, 0u);
    // The fields the settings do not carry.
    EXPECT_EQ(c.mcmcStartCount, 150000u);
    EXPECT_EQ(c.mcmcGrowUntil, 0.7f);
    EXPECT_EQ(c.mcmcRelocateUntil, 0.85f);
    EXPECT_EQ(c.mcmcNoiseLr, 40000.0f);
    EXPECT_EQ(c.mcmcOpacityReg, 0.01f);
    EXPECT_EQ(c.mcmcScaleReg, 0.01f);
    EXPECT_EQ(c.mcmcMeansLrInit, 0.0002f);
    EXPECT_EQ(c.mcmcMeansLrFinal, 0.000002f);
    EXPECT_EQ(c.mcmcOpacityLr, 0.01f);
    // The densification and learning-rate values are pinned as well, so a change to any of these
    // built-in values fails here.
    EXPECT_EQ(c.densifyFrom, 500);
    EXPECT_EQ(c.densifyUntil, 0);
    EXPECT_EQ(c.opacityResetEvery, 3000);
    EXPECT_EQ(c.gradThreshold, 0.0002f);
    EXPECT_EQ(c.percentDense, 0.01f);
    EXPECT_EQ(c.bigSplatFactor, 0.1f);
    EXPECT_EQ(c.minOpacity, 0.005f);
    EXPECT_EQ(c.vanillaStartOpacity, 0.1f);
    EXPECT_EQ(c.meansLrInit, 0.00016f);
    EXPECT_EQ(c.meansLrFinal, 0.0000016f);
    EXPECT_EQ(c.opacityLr, 0.05f);
    EXPECT_EQ(c.scalesLr, 0.005f);
    EXPECT_EQ(c.quatsLr, 0.001f);
    EXPECT_EQ(c.shDcLr, 0.0025f);
    EXPECT_EQ(c.shRestLrDivisor, 20.0f);
}

TEST(StageSettingsTest, MakeTrainConfigCopiesTheSettingsUnchecked) {
    TrainingSettings t;
    t.technique = gs::Technique::MCMC;
    t.iterations = -5;
    t.shDegree = 9;
    t.numDownscales = 4;
    t.ssimWeight = 1.5f;
    t.refineEvery = 0;
    t.background[0] = 1.0f;
    t.background[1] = 0.5f;
    t.background[2] = 0.25f;
    t.splatBudget = 123456;
    // makeTrainConfig does no clamping or validation of its own: -5 iterations, degree 9 and
    // weight 1.5 pass straight through.
    const gs::TrainConfig c = makeTrainConfig(t);
    EXPECT_EQ(c.technique, gs::Technique::MCMC);
    EXPECT_EQ(c.iterations, -5);
    EXPECT_EQ(c.shDegree, 9);
    EXPECT_EQ(c.numDownscales, 4);
    EXPECT_EQ(c.ssimWeight, 1.5f);
    EXPECT_EQ(c.refineEvery, 0);
    EXPECT_EQ(c.background[0], 1.0f);
    EXPECT_EQ(c.background[1], 0.5f);
    EXPECT_EQ(c.background[2], 0.25f);
    EXPECT_EQ(c.splatBudget, 123456u);
}

}  // namespace
}  // namespace tesk
