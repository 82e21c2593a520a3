/*
 * Tests ColmapRunner from start to finish by pointing it at a bash script, written by
 * writeFakeColmap, that takes the place of the colmap executable. The script records every command
 * line it receives in calls.txt and writes the files that later steps read. Each test sets up
 * project_ and frame files, calls run() or runError(), and then checks three things. These are the
 * recorded commands, the files left in the project, and the log and progress entries. A few tests
 * use the real COLMAP or a Vulkan context, and two free-standing tests cover the file and mask
 * helpers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "capture/ColmapDatabase.h"
#include "capture/ColmapRunner.h"
#include "capture/LogStore.h"
#include "core/ColmapModel.h"
#include "core/Image.h"
#include "tests/capture/ColmapFixtures.h"
#include "tests/support/GpuTestSupport.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace tesk;
using namespace tesk::test;

namespace {

using Lines = std::vector<std::string>;

// Splits a text file into lines with getline, so a trailing newline does not produce an empty last
// entry.
Lines readLines(const fs::path& file) {
    Lines lines;
    std::istringstream in(readTextFile(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// What the stand-in for COLMAP does.
struct FakeColmap {
    // A non-empty value makes feature_extractor copy this file to its database path, but only when
    // no file exists there yet.
    std::string database;             // copied to --database_path by feature_extractor (empty: none)
    std::vector<int> models{40, 55};  // images per model the mapper writes into sparse/0, sparse/1, ...
    // When false, image_undistorter creates no sparse folder, which drives the "produced no model"
    // error in ModelAndDatasetFailures.
    bool undistorterWritesModel = true;
};

// A bash script that logs every call to calls.txt, answers -h like COLMAP 3.8, and writes what the next steps
// read: the database, model folders and the undistorted dataset.
std::string writeFakeColmap(const fs::path& dir, const FakeColmap& fake) {
    // Builds the list the mapper loop iterates over; the default {40, 55} gives " 40 55", which
    // becomes sparse/0 with 40 images and sparse/1 with 55.
    std::string models;
    for (int n : fake.models) models += " " + std::to_string(n);
    const fs::path script = dir / "colmap";
    // The script answers -h for global_mapper and view_graph_calibrator with an error and exit 1,
    // so the runner treats those commands as absent. Options are read as flag/value pairs, and
    // each model prints "Registering image #(n+1) (n)" for the mapper progress parser.
    std::string text = R"SH(#!/bin/bash
echo "$*" >> '@CALLS@'
cmd="$1"; shift
if [[ "$1" == "-h" ]]; then
  case "$cmd" in
    global_mapper|view_graph_calibrator) echo "ERROR: Command \`$cmd\` not recognized."; exit 1;;
    feature_extractor) printf '  --database_path arg\n  --SiftExtraction.use_gpu arg (=1)\n  --SiftExtraction.max_image_size arg\n  --SiftExtraction.max_num_features arg\n';;
    *) printf '  --database_path arg\n  --SiftMatching.use_gpu arg (=1)\n';;
  esac
  exit 0
fi
declare -A opt
while [[ $# -gt 0 ]]; do opt["$1"]="$2"; shift 2; done
case "$cmd" in
  feature_extractor)
    if [[ -n '@DATABASE@' && ! -f "${opt[--database_path]}" ]]; then cp '@DATABASE@' "${opt[--database_path]}"; fi
    echo "Processed file [1/2]"; echo "Processed file [2/2]";;
  mapper|global_mapper)
    k=0
    for n in @MODELS@; do
      m="${opt[--output_path]}/$k"; mkdir -p "$m"
      echo "1 PINHOLE 100 100 50 50 50 50" > "$m/cameras.txt"
      : > "$m/images.txt"; : > "$m/points3D.txt"
      for ((i = 1; i <= n; i++)); do printf '%d 1 0 0 0 0 0 0 1 f%05d.jpg\n\n' $i $i >> "$m/images.txt"; done
      echo "Registering image #$((n + 1)) ($n)"
      k=$((k + 1))
    done;;
  image_undistorter)
    out="${opt[--output_path]}"; mkdir -p "$out/images" "$out/stereo/depth_maps"
    if [[ '@WRITE@' == 1 ]]; then
      mkdir -p "$out/sparse"; cp "${opt[--input_path]}"/*.txt "$out/sparse/"; echo x > "$out/sparse/notes.md"
    fi
    touch "$out/run-colmap-geometric.sh" "$out/run-colmap-photometric.sh";;
esac
exit 0
)SH";
    // Replaces every occurrence of key, searching again from the start after each replacement.
    const auto replace = [&](const std::string& key, const std::string& value) {
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    };
    replace("@CALLS@", (dir / "calls.txt").string());
    replace("@DATABASE@", fake.database);
    replace("@MODELS@", models);
    replace("@WRITE@", fake.undistorterWritesModel ? "1" : "0");
    // chmod 0755 follows so the runner can execute the script directly.
    writeTextFile(script, text);
    ::chmod(script.c_str(), 0755);
    return script.string();
}

// Writes empty files named f00001.jpg, f00002.jpg, ..., the same names the script's mapper writes
// into images.txt.
void makeFrames(const fs::path& folder, int count) {
    fs::create_directories(folder);
    for (int i = 1; i <= count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05d.jpg", i);
        writeTextFile(folder / name, "");
    }
}

class ColmapRunnerTest : public ::testing::Test {
  protected:
    // Exhaustive matching with GPU matching off keeps the default run on the plain COLMAP matcher,
    // with no Vulkan context needed.
    void SetUp() override {
        project_.root = (dir_ / "project").string();
        project_.sparse.matcher = Matcher::Exhaustive;
        project_.sparse.gpuMatching = false;
        fs::create_directories(dir_ / "project");
    }
    // Writes the script again on every call, so each run sees the current FakeColmap settings;
    // calls.txt keeps appending unless a test removes it.
    ColmapRunner::Result run(const FakeColmap& fake = {}, gs::VulkanContext* context = nullptr) {
        ColmapRunner runner(ToolLocation{writeFakeColmap(dir_.path(), fake), {}, "PATH"}, &log_, &cancel_,
                            context);
        return runner.run(project_, progress_.fn());
    }
    // Returns "no error" when run() succeeds, so an EXPECT_EQ against the expected message still
    // fails with a readable value.
    std::string runError(const FakeColmap& fake = {}) {
        try {
            run(fake);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    }
    // The recorded calls, without the -h probes.
    Lines calls() {
        Lines out;
        for (const std::string& line : readLines(dir_ / "calls.txt"))
            if (!contains(line, " -h")) out.push_back(line);
        return out;
    }
    // Collects log texts at one level; the tests read level 0 for progress notes and level 1 for
    // warnings such as fallbacks.
    Lines logLines(int level) {
        Lines out;
        for (const LogEntry& e : log_.entries())
            if (e.level == level) out.push_back(e.text);
        return out;
    }
    std::string root() const { return project_.root; }

    TempDir dir_{"tesk-colmaprun"};
    Project project_;
    LogStore log_;
    std::atomic<bool> cancel_{false};
    ProgressLog progress_;
};

// The checks run in order: missing tool first, then no frames, then too few images. The existing
// database and sparse model must survive every failure. The absent calls.txt shows that colmap was
// never started, not even for a -h probe.
TEST_F(ColmapRunnerTest, PreconditionsComeBeforeAnythingIsDeleted) {
    ColmapRunner missing(ToolLocation{}, &log_, &cancel_, nullptr);
    try {
        missing.run(project_, progress_.fn());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            "COLMAP was not found. Download it from https://colmap.github.io/ and set its folder in Settings "
            "(or put colmap on PATH).");
    }
    EXPECT_EQ(runError(), "There are no frames to solve. Run the Frames stage first.");
    makeFrames(Project::framesDir(root()), 2);
    writeTextFile(Project::databasePath(root()), "old");
    writeTextFile(fs::path(Project::sparseDir(root())) / "0" / "cameras.txt", "old");
    // Two frames are below the three-image minimum.
    EXPECT_EQ(runError(), "COLMAP needs at least 3 images.");
    EXPECT_TRUE(fs::exists(Project::databasePath(root())));
    EXPECT_TRUE(fs::exists(fs::path(Project::sparseDir(root())) / "0" / "cameras.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "calls.txt"));
}

// The stale 59-image model in sparse/7 must be deleted before mapping, or it would win the
// largest-model choice over the new 55-image model.
TEST_F(ColmapRunnerTest, WholeRunKeepsTheLargestModelAndTidiesTheDataset) {
    makeFrames(Project::framesDir(root()), 60);
    // A stale model from an earlier run, larger than anything the mapper makes now, and a stale dataset.
    const fs::path stale = fs::path(Project::sparseDir(root())) / "7";
    fs::create_directories(stale);
    writeTextFile(stale / "cameras.txt", "1 PINHOLE 100 100 50 50 50 50\n");
    std::string many;
    for (int i = 1; i <= 59; ++i)
        many += std::to_string(i) + " 1 0 0 0 0 0 0 1 x" + std::to_string(i) + ".jpg\n\n";
    writeTextFile(stale / "images.txt", many);
    writeTextFile(fs::path(Project::defaultDatasetDir(root())) / "old.txt", "old");

    const ColmapRunner::Result result = run();
    // 55 comes from sparse/1, the larger of the models 40 and 55, out of the 60 frames.
    EXPECT_EQ(result.registered, 55);
    EXPECT_EQ(result.images, 60);
    EXPECT_EQ(result.models, 2);
    EXPECT_EQ(result.summary, "55/60 images registered");
    EXPECT_FALSE(fs::exists(stale));

    const Lines c = calls();
    ASSERT_EQ(c.size(), 4u);
    const std::string db = Project::databasePath(root()), frames = Project::framesDir(root());
    // The max_image_size and max_num_features flags appear only because the script's -h output for
    // feature_extractor lists them.
    EXPECT_EQ(
        c[0],
        "feature_extractor --database_path " + db + " --image_path " + frames +
            " --ImageReader.camera_model OPENCV --ImageReader.single_camera 1 --SiftExtraction.use_gpu 0 "
            "--SiftExtraction.max_image_size 2400 --SiftExtraction.max_num_features 8192");
    EXPECT_EQ(c[1], "exhaustive_matcher --database_path " + db + " --SiftMatching.use_gpu 0");
    EXPECT_EQ(c[2], "mapper --database_path " + db + " --image_path " + frames + " --output_path " +
                        Project::sparseDir(root()));
    // input_path is sparse/1, the folder of the 55-image model.
    EXPECT_EQ(c[3], "image_undistorter --image_path " + frames + " --input_path " +
                        (fs::path(Project::sparseDir(root())) / "1").string() + " --output_path " +
                        Project::defaultDatasetDir(root()) + " --output_type COLMAP");

    const fs::path dataset = Project::defaultDatasetDir(root());
    // The undistorter's .txt files are moved from dataset/sparse into dataset/sparse/0, while
    // notes.md stays behind. The stereo folder, the two run-colmap scripts and the stale old.txt
    // are removed.
    EXPECT_TRUE(fs::exists(dataset / "sparse" / "0" / "cameras.txt"));
    EXPECT_TRUE(fs::exists(dataset / "sparse" / "0" / "images.txt"));
    EXPECT_FALSE(fs::exists(dataset / "sparse" / "cameras.txt"));
    EXPECT_TRUE(fs::exists(dataset / "sparse" / "notes.md"));  // only .bin and .txt files move
    EXPECT_FALSE(fs::exists(dataset / "stereo"));
    EXPECT_FALSE(fs::exists(dataset / "run-colmap-geometric.sh"));
    EXPECT_FALSE(fs::exists(dataset / "run-colmap-photometric.sh"));
    EXPECT_FALSE(fs::exists(dataset / "old.txt"));
    EXPECT_EQ(gs::colmap::findModelDir(dataset.string()), (dataset / "sparse" / "0").string());

    const Lines info = logLines(0);
    EXPECT_NE(std::find(info.begin(), info.end(), "Registered 55 of 60 images (largest of 2 models)"),
              info.end());
    EXPECT_NE(std::find(info.begin(), info.end(), "  Registering image #56 (55)"), info.end());
    EXPECT_TRUE(logLines(1).empty());
    EXPECT_EQ(progress_.labels(),
              (Lines{"Extracting features", "Matching features", "Solving cameras", "Undistorting images"}));
    // Mapper progress is (55 + 1) / 60 = 56/60, taken from the script's "Registering image #56
    // (55)" line.
    bool mapperFraction = false;
    for (const auto& [text, fraction] : progress_.calls)
        if (text == "Solving cameras" && fraction) mapperFraction = std::abs(*fraction - 56.0 / 60.0) < 1e-9;
    EXPECT_TRUE(mapperFraction);
}

// Only one of the four frames is registered, and 1 < 4/2 triggers the low-overlap warning. A
// bottom crop of 0.2 and an edge crop of 0.1 give an ROI from 0.1 to 0.9 across and from 0.1 to
// 0.8 down.
TEST_F(ColmapRunnerTest, KnownIntrinsicsFixTheCamera) {
    makeFrames(Project::framesDir(root()), 4);
    project_.knownIntrinsics = Intrinsics{1000, 1000, 700, 700, "PINHOLE"};
    // The script rejects global_mapper -h, so the runner falls back to mapper and logs a warning.
    project_.sparse.mapper = MapperKind::Global;  // COLMAP 3.8 has none
    project_.ingest.fisheyeCropBottom = 0.2;
    project_.ingest.fisheyeCropEdges = 0.1;
    FakeColmap fake;
    fake.models = {1};
    run(fake);
    const Lines c = calls();
    // Known intrinsics fix the camera model and pass its four values with six decimals each.
    EXPECT_TRUE(contains(c[0],
                         " --ImageReader.camera_model PINHOLE --ImageReader.camera_params "
                         "1000.000000,1000.000000,700.000000,700.000000 --ImageReader.single_camera 1 "))
        << c[0];
    // The call is still "mapper ..." even though MapperKind::Global was requested.
    EXPECT_TRUE(contains(c[2], "mapper --database_path"));
    // Known intrinsics also turn off bundle-adjustment refinement of the focal length, the
    // principal point and the extra parameters.
    EXPECT_TRUE(contains(c[2],
                         " --Mapper.ba_refine_focal_length 0 --Mapper.ba_refine_principal_point 0 "
                         "--Mapper.ba_refine_extra_params 0"))
        << c[2];
    EXPECT_TRUE(contains(c[3],
                         " --output_type COLMAP --roi_min_x 0.1000 --roi_max_x 0.9000 --roi_min_y 0.1000 "
                         "--roi_max_y 0.8000"))
        << c[3];
    EXPECT_EQ(logLines(1),
              (Lines{"This COLMAP has no global mapper (it arrived in COLMAP 4); using the incremental one.",
                     "Fewer than half the images registered; the capture may lack overlap."}));
    const Lines info = logLines(0);
    EXPECT_NE(std::find(info.begin(), info.end(), "Cropping 10% off every side of each undistorted frame"),
              info.end());
    EXPECT_NE(std::find(info.begin(), info.end(), "Cropping the lower 20% of each undistorted frame"),
              info.end());
}

// Each camera group gets its own list file and its own feature_extractor call, before a single
// matcher call. That gives five commands: two extractions, the matcher, the mapper and the
// undistorter.
TEST_F(ColmapRunnerTest, FisheyeGroupsAreExtractedOneByOne) {
    makeFrames(Project::framesDir(root()), 6);
    project_.groups = {CameraGroup{"lens0",
                                   {"f00001_lens0.jpg", "f00002_lens0.jpg"},
                                   "OPENCV_FISHEYE",
                                   "500,500,480,480,0,0,0,0",
                                   true},
                       CameraGroup{"lens1", {"f00001_lens1.jpg"}, "OPENCV_FISHEYE", "", false}};
    project_.sparse.matcher = Matcher::Sequential;
    project_.sparse.sequentialOverlap = 7;
    // Writes the mask that the first group's command refers to through camera_mask_path.
    ASSERT_TRUE(writeFisheyeMask(Project::cameraMaskPath(root()), 32, 190, 0, 0));
    run();
    const fs::path lists = fs::path(Project::colmapDir(root())) / "lists";
    EXPECT_EQ(readTextFile(lists / "group00.txt"), "f00001_lens0.jpg\nf00002_lens0.jpg\n");
    EXPECT_EQ(readTextFile(lists / "group01.txt"), "f00001_lens1.jpg\n");
    const Lines c = calls();
    ASSERT_EQ(c.size(), 5u);
    // The first group has intrinsics and true, so its command carries camera_params and the mask
    // path. The second group, with empty intrinsics and false, gets neither.
    EXPECT_TRUE(contains(
        c[0], " --image_list_path " + (lists / "group00.txt").string() +
                  " --ImageReader.single_camera 1 --ImageReader.camera_model OPENCV_FISHEYE "
                  "--ImageReader.camera_params 500,500,480,480,0,0,0,0 --ImageReader.camera_mask_path " +
                  Project::cameraMaskPath(root()) + " --SiftExtraction.use_gpu 0"))
        << c[0];
    EXPECT_TRUE(contains(c[1], " --image_list_path " + (lists / "group01.txt").string() +
                                   " --ImageReader.single_camera 1 --ImageReader.camera_model OPENCV_FISHEYE "
                                   "--SiftExtraction.use_gpu 0"))
        << c[1];
    EXPECT_EQ(c[2], "sequential_matcher --SequentialMatching.overlap 7 --database_path " +
                        Project::databasePath(root()) + " --SiftMatching.use_gpu 0");
    EXPECT_EQ(progress_.labels().front(), "Extracting features (group 1/2)");
    const Lines info = logLines(0);
    EXPECT_EQ(info[0], "Extracting features from 6 images in 2 camera groups");
    EXPECT_EQ(info[1], "Group 1/2 — lens0 (2 images)");
    EXPECT_NE(std::find(info.begin(), info.end(), "  OPENCV_FISHEYE intrinsics: 500,500,480,480,0,0,0,0"),
              info.end());
    EXPECT_NE(std::find(info.begin(), info.end(), "  OPENCV_FISHEYE, intrinsics solved by COLMAP"),
              info.end());
}

// Real JPEGs are needed here because the runner reads picture sizes. Frames are grouped by folder
// and size: s01 40x30 (two frames), s01 30x40 (one) and s02 40x30 (two). That gives three list
// files and six commands.
TEST_F(ColmapRunnerTest, EachPictureSizeGetsACameraOfItsOwn) {
    const auto picture = [](const fs::path& file, int width, int height) {
        fs::create_directories(file.parent_path());
        gs::RgbImage image{width, height, std::vector<uint8_t>(size_t(width) * height * 3, 128)};
        ASSERT_TRUE(gs::writeJpeg(file.string(), image, 90));
    };
    const fs::path frames = Project::framesDir(root());
    const fs::path lists = fs::path(Project::colmapDir(root())) / "lists";
    // Two inputs: the first mixes landscape and portrait photos, the second is all one size.
    picture(frames / "s01" / "f00001.jpg", 40, 30);
    picture(frames / "s01" / "f00002.jpg", 30, 40);
    picture(frames / "s01" / "f00003.jpg", 40, 30);
    picture(frames / "s02" / "f00001.jpg", 40, 30);
    picture(frames / "s02" / "f00002.jpg", 40, 30);
    run();
    EXPECT_EQ(readTextFile(lists / "group00.txt"), "s01/f00001.jpg\ns01/f00003.jpg\n");
    EXPECT_EQ(readTextFile(lists / "group01.txt"), "s01/f00002.jpg\n");
    EXPECT_EQ(readTextFile(lists / "group02.txt"), "s02/f00001.jpg\ns02/f00002.jpg\n");
    // Three extractions, then the matcher, the mapper and the undistorter.
    Lines c = calls();
    ASSERT_EQ(c.size(), 6u);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(contains(c[i], " --image_list_path " +
                                       (lists / ("group0" + std::to_string(i) + ".txt")).string() +
                                       " --ImageReader.single_camera 1 --ImageReader.camera_model OPENCV "))
            << c[i];
    const Lines info = logLines(0);
    EXPECT_EQ(
        info[0],
        "The images differ in size, so each size gets a camera of its own: camera 1 for 2 images of 40x30 in "
        "s01; camera 2 for 1 images of 30x40 in s01; camera 3 for 2 images of 40x30 in s02");
    EXPECT_EQ(info[2], "Group 1/3 — 40x30 in s01 (2 images)");

    // One size per folder keeps one camera per folder; separate cameras already keep the sizes apart.
    fs::remove(frames / "s01" / "f00002.jpg");
    fs::remove(dir_ / "calls.txt");
    run();
    c = calls();
    EXPECT_TRUE(contains(c[0], " --ImageReader.single_camera_per_folder 1 ")) << c[0];
    // Frames now sit at the top level and include two sizes. With singleCamera false, the first
    // command passes single_camera 0.
    picture(frames / "f00009.jpg", 30, 40);
    fs::remove_all(frames / "s01");
    fs::remove_all(frames / "s02");
    picture(frames / "f00001.jpg", 40, 30);
    picture(frames / "f00002.jpg", 40, 30);
    project_.sparse.singleCamera = false;
    fs::remove(dir_ / "calls.txt");
    run();
    c = calls();
    EXPECT_TRUE(contains(c[0], " --ImageReader.single_camera 0 ")) << c[0];
}

// Frames lie only in cam1 and cam2, which turns on one camera per folder. Sequential matching with
// a vocabulary file runs COLMAP's sequential_matcher with loop detection at the default overlap of
// 15.
TEST_F(ColmapRunnerTest, MatcherChoices) {
    makeFrames(fs::path(Project::framesDir(root())) / "cam1", 2);
    makeFrames(fs::path(Project::framesDir(root())) / "cam2", 2);
    const fs::path vocabulary = dir_ / "vocab.bin";
    writeTextFile(vocabulary, "tree");
    // Sequential with a vocabulary: COLMAP's matcher with loop detection, even with GPU matching on.
    project_.sparse.matcher = Matcher::Sequential;
    project_.sparse.vocabTreePath = vocabulary.string();
    project_.sparse.gpuMatching = true;
    project_.sparse.useGPU = true;
    run({}, &gpuContext());
    Lines c = calls();
    EXPECT_TRUE(contains(c[0], " --ImageReader.single_camera_per_folder 1 "));  // frames only in sub-folders
    EXPECT_TRUE(contains(c[0], " --SiftExtraction.use_gpu 1 "));
    EXPECT_EQ(c[1],
              "sequential_matcher --SequentialMatching.overlap 15 --SequentialMatching.loop_detection 1 "
              "--SequentialMatching.vocab_tree_path " +
                  vocabulary.string() + " --database_path " + Project::databasePath(root()) +
                  " --SiftMatching.use_gpu 1");

    // The vocab-tree matcher without its file falls back to the exhaustive one.
    fs::remove(dir_ / "calls.txt");
    // The vocabulary path does not exist, so the runner logs the fallback warning and calls
    // exhaustive_matcher.
    project_.sparse.matcher = Matcher::VocabTree;
    project_.sparse.vocabTreePath = (dir_ / "missing.bin").string();
    project_.sparse.useGPU = false;
    run();
    c = calls();
    EXPECT_EQ(c[1], "exhaustive_matcher --database_path " + Project::databasePath(root()) +
                        " --SiftMatching.use_gpu 0");
    EXPECT_EQ(logLines(1).front(),
              "The vocab-tree matcher needs a vocabulary tree file (Settings); using exhaustive.");
}

// An empty model list means the mapper writes no model, which gives the "no images registered"
// error. A three-image model with no undistorted sparse folder gives the dataset error, which
// names the dataset directory.
TEST_F(ColmapRunnerTest, ModelAndDatasetFailures) {
    makeFrames(Project::framesDir(root()), 3);
    FakeColmap fake;
    fake.models = {};
    EXPECT_EQ(
        runError(fake),
        "COLMAP could not reconstruct the scene: no images registered. Captures need 60-80% overlap between "
        "neighbouring views and enough texture.");
    fake.models = {3};
    fake.undistorterWritesModel = false;
    EXPECT_EQ(runError(fake), "image_undistorter produced no model in " + Project::defaultDatasetDir(root()));
}

// The colmap folder is a link leading outside the project. The runner refuses to delete the
// database through it and throws before touching anything in "elsewhere".
TEST_F(ColmapRunnerTest, NeverDeletesThroughALinkOutOfTheProject) {
    makeFrames(Project::framesDir(root()), 3);
    const fs::path elsewhere = dir_ / "elsewhere";
    writeTextFile(elsewhere / "database.db", "precious");
    writeTextFile(elsewhere / "sparse" / "0" / "cameras.txt", "precious");
    fs::create_directory_symlink(elsewhere, Project::colmapDir(root()));
    EXPECT_EQ(runError(), "Will not delete " + Project::databasePath(root()) +
                              ": it lies outside the project folder " + root() + ".");
    EXPECT_EQ(readTextFile(elsewhere / "database.db"), "precious");
    EXPECT_TRUE(fs::exists(elsewhere / "sparse" / "0" / "cameras.txt"));

    // A dataset folder that is itself a link: only the link goes, not what it points at.
    fs::remove(Project::colmapDir(root()));
    fs::create_directory_symlink(elsewhere, Project::defaultDatasetDir(root()));
    run();
    EXPECT_EQ(readTextFile(elsewhere / "database.db"), "precious");
    EXPECT_FALSE(fs::is_symlink(Project::defaultDatasetDir(root())));
}

// Needs real SIFT features so the GPU matcher can find matches. Four images give 4·3/2 = 6 pairs,
// and all six are written to the matches table. Only verified pairs go into gpu_pairs.txt, which
// matches_importer then reads with GPU off.
TEST_F(ColmapRunnerTest, GpuMatchingFeedsTheMatchImporter) {
    // A real database from COLMAP's extractor on four photos, handed out by the fake feature_extractor.
    const fs::path frames = smallMonstreeFrames(4);
    ASSERT_FALSE(frames.empty());
    extractFeaturesWithColmap(dir_ / "real.db", frames, 800);
    makeFrames(Project::framesDir(root()), 4);
    project_.sparse.gpuMatching = true;
    FakeColmap fake;
    fake.database = (dir_ / "real.db").string();
    run(fake, &gpuContext());
    const Lines c = calls();
    const fs::path pairFile = fs::path(Project::colmapDir(root())) / "lists" / "gpu_pairs.txt";
    // Extraction, matches_importer, mapper and undistorter: the COLMAP matcher is not run.
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[1], "matches_importer --database_path " + Project::databasePath(root()) +
                        " --match_list_path " + pairFile.string() +
                        " --match_type pairs --SiftMatching.use_gpu 0");
    const Lines pairs = readLines(pairFile);
    // Every pair is written to the database; the widest of the six may fall below the good-pair threshold on
    // the smaller sample photos and stay out of the verified list.
    ASSERT_GE(pairs.size(), 5u);
    EXPECT_LE(pairs.size(), 6u);
    EXPECT_EQ(pairs[0], "IMG_1025.jpg IMG_1027.jpg");
    EXPECT_EQ(queryDatabase(Project::databasePath(root()), "SELECT count(*) FROM matches")[0][0], "6");
    const Lines labels = progress_.labels();
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Verifying matches"), labels.end());
    bool gpuStart = false;
    for (const auto& [text, fraction] : progress_.calls)
        if (text == "Matching features on the GPU" && fraction == 0.0) gpuStart = true;
    EXPECT_TRUE(gpuStart);
    const Lines info = logLines(0);
    EXPECT_NE(std::find(info.begin(), info.end(), "Matching 6 image pairs on the GPU (Vulkan, exhaustive)"),
              info.end());
}

// Three images each get 300 descriptors of 128 bytes. The bytes come from a fixed-seed recurrence,
// and the shift by 26 keeps each byte in 0..63, so runs are repeatable.
TEST_F(ColmapRunnerTest, GpuMatchingWithoutGoodPairsFallsBackToColmap) {
    // Unrelated random descriptors: no pair reaches 15 matches.
    const fs::path db = dir_ / "noise.db";
    createEmptyColmapDatabase(db);
    uint32_t seed = 1;
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> bytes(300 * 128);
        for (uint8_t& b : bytes) b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 26);
        insertImage(db, "f0000" + std::to_string(i + 1) + ".jpg", bytes);
    }
    makeFrames(Project::framesDir(root()), 3);
    project_.sparse.gpuMatching = true;
    FakeColmap fake;
    fake.database = db.string();
    fake.models = {3};
    // With no good pair, the runner warns and runs exhaustive_matcher, and the matches table ends
    // up empty, so no GPU matches remain.
    run(fake, &gpuContext());
    EXPECT_EQ(logLines(1),
              (Lines{"GPU matching was not possible (no image pair shared enough features to verify) — "
                     "COLMAP matches instead."}));
    const Lines c = calls();
    EXPECT_EQ(c[1], "exhaustive_matcher --database_path " + Project::databasePath(root()) +
                        " --SiftMatching.use_gpu 0");
    EXPECT_EQ(queryDatabase(Project::databasePath(root()), "SELECT count(*) FROM matches")[0][0], "0");
}

// The real COLMAP, cancelled while its first step runs.
TEST_F(ColmapRunnerTest, CancellingEndsTheRunningStep) {
    // The progress callback raises the cancel flag as soon as extraction starts. The run must
    // throw "Cancelled" within ten seconds and leave no model in the dataset.
    const fs::path frames = smallMonstreeFrames(3);
    ASSERT_FALSE(frames.empty());
    copyFolder(frames, Project::framesDir(root()));
    ColmapRunner runner(findColmap(""), &log_, &cancel_, nullptr);
    const auto start = std::chrono::steady_clock::now();
    try {
        runner.run(project_, [&](const std::string& text, std::optional<double>) {
            if (text == "Extracting features") cancel_ = true;
        });
        FAIL() << "not cancelled";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cancelled");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(gs::colmap::findModelDir(Project::defaultDatasetDir(root())).empty());
}

// countImages counts .jpg, .PNG and .jpeg files recursively, ignoring case and other extensions,
// and does not follow the directory link, so the total is 3. removeFile ignores a missing file and
// a non-empty folder.
TEST(ColmapRunnerFiles, CountImagesAndSubfolders) {
    TempDir dir;
    EXPECT_EQ(countImages((dir / "missing").string()), 0);
    EXPECT_FALSE(hasSubfolder((dir / "missing").string()));
    writeTextFile(dir / "a.jpg", "");
    writeTextFile(dir / "b.PNG", "");
    writeTextFile(dir / "notes.txt", "");
    EXPECT_FALSE(hasSubfolder(dir.path().string()));
    writeTextFile(dir / "sub" / "deeper" / "c.jpeg", "");
    const TempDir outside;
    writeTextFile(outside / "x.jpg", "");
    fs::create_directory_symlink(outside.path(), dir / "link");  // not followed
    EXPECT_EQ(countImages(dir.path().string()), 3);
    EXPECT_TRUE(hasSubfolder(dir.path().string()));
    removeFile((dir / "a.jpg").string());
    removeFile((dir / "a.jpg").string());  // missing: ignored
    removeFile((dir / "sub").string());    // not empty: ignored
    EXPECT_EQ(countImages(dir.path().string()), 2);
}

// pixel reads the first channel of row-major RGB. In a 100-pixel mask spanning 190 degrees, each
// pixel covers 1.9 degrees and the centre lies at 49.5, so the distances quoted below are measured
// from there.
TEST(ColmapRunnerFiles, FisheyeMask) {
    TempDir dir;
    const auto pixel = [](const gs::RgbImage& image, int x, int y) {
        return image.pixels[(y * image.width + x) * 3];
    };
    ASSERT_TRUE(writeFisheyeMask((dir / "masks" / "m.png").string(), 100, 190, 0, 0));
    auto image = gs::loadImage((dir / "masks" / "m.png").string(), false);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 100);
    EXPECT_EQ(pixel(*image, 50, 50), 255);
    EXPECT_EQ(pixel(*image, 50, 1), 255);  // inside the radius-50 circle
    EXPECT_EQ(pixel(*image, 0, 0), 0);
    EXPECT_EQ(pixel(*image, 99, 99), 0);

    // A last argument of 0.2 shrinks the white disc so that its edge falls between the radii 37.5
    // and 41.5.
    ASSERT_TRUE(writeFisheyeMask((dir / "m2.png").string(), 100, 190, 0, 0.2));
    image = gs::loadImage((dir / "m2.png").string(), false);
    EXPECT_EQ(pixel(*image, 50, 12), 255);  // r = 37.5
    EXPECT_EQ(pixel(*image, 50, 8), 0);     // r = 41.5

    // Below 10 degrees under the horizon is masked: the lower part of the circle goes black.
    ASSERT_TRUE(writeFisheyeMask((dir / "m3.png").string(), 100, 190, 10, 0));
    image = gs::loadImage((dir / "m3.png").string(), false);
    EXPECT_EQ(pixel(*image, 50, 40), 255);
    EXPECT_EQ(pixel(*image, 50, 53), 255);  // about 7 degrees below (the lens spans 1.9 degrees a pixel here)
    EXPECT_EQ(pixel(*image, 50, 60), 0);    // about 20 degrees below
    EXPECT_EQ(pixel(*image, 10, 55),
              255);  // far to the side, a little below: under 10 degrees from the horizon
    EXPECT_EQ(pixel(*image, 50, 20), 255);  // above the horizon

    // A width of 0 cannot produce a mask, so writeFisheyeMask returns false.
    EXPECT_FALSE(writeFisheyeMask((dir / "m4.png").string(), 0, 190, 0, 0));
}

}  // namespace
