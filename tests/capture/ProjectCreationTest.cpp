/*
 * Tests project creation. createProject makes a uniquely named folder beside the input, or under a
 * given parent, with its working subfolders and default sparse settings chosen from the kinds of
 * input. inputsFromPath turns a dropped file or folder into InputSource entries, scanProjectStatus
 * reports how far each stage got, and importColmapProject wraps an existing COLMAP dataset. Each
 * project is saved so that Project::load reads back its inputs, sparse settings and external
 * dataset. Paths that are not valid UTF-8 are refused before any folder is made.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "capture/IngestError.h"
#include "capture/ProjectCreation.h"
#include "tests/support/Media.h"
#include "tests/support/TestSupport.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A text COLMAP model with `images` registered images.
void writeModel(const fs::path& dir, int images) {
    // One camera and `images` image records. Each record is followed by an empty line, which is
    // the points line of the COLMAP text format.
    test::writeTextFile(dir / "cameras.txt", "# cameras\n1 PINHOLE 64 48 50 50 32 24\n");
    std::string text = "# images\n";
    for (int i = 1; i <= images; ++i)
        text += std::to_string(i) + " 1 0 0 0 0 0 0 1 img" + std::to_string(i) + ".jpg\n\n";
    test::writeTextFile(dir / "images.txt", text);
}

bool isDir(const fs::path& p) {
    return fs::is_directory(p);
}

// The root sits beside the clip and takes its stem as the name. A second project gets _2, and any
// existing entry with a candidate name is skipped, even a plain file or a dangling link. With _3
// and _4 taken, the third project lands on _5.
TEST(ProjectCreation, NewFolderBesideTheSourceMadeUnique) {
    TempDir dir("create");
    const fs::path clip = dir / "clips" / "beach.mp4";
    test::writeTextFile(clip, "not decoded here");
    const Project first = createProject({{clip.string(), InputKind::Video}});
    EXPECT_EQ(first.name, "beach");
    EXPECT_EQ(first.root, (dir / "clips" / "beach_corvantis").string());
    // createdAt is UTC, in ISO 8601 form ending in Z.
    EXPECT_TRUE(std::regex_match(first.createdAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    for (const char* sub : {"frames", "colmap", "dataset", "output"})
        EXPECT_TRUE(isDir(fs::path(first.root) / sub)) << sub;
    // Four subfolders are made up front, and masks is not one of them.
    EXPECT_FALSE(fs::exists(fs::path(first.root) / "masks"));
    EXPECT_EQ(Project::load(first.root).inputs, first.inputs);

    EXPECT_EQ(createProject({{clip.string(), InputKind::Video}}).root,
              (dir / "clips" / "beach_corvantis_2").string());
    test::writeTextFile(dir / "clips" / "beach_corvantis_3", "a file takes the name too");
    fs::create_symlink(dir / "nowhere", dir / "clips" / "beach_corvantis_4");  // so does a dangling link
    EXPECT_EQ(createProject({{clip.string(), InputKind::Video}}).root,
              (dir / "clips" / "beach_corvantis_5").string());
}

TEST(ProjectCreation, DefaultsFollowTheInputs) {
    TempDir dir("defaults");
    const std::string p = (dir / "media").string();
    struct Case {
        std::vector<InputKind> kinds;
        Matcher matcher;
        std::string model;
    };
    // In these cases, images alone give exhaustive matching and any video kind gives sequential.
    // All-360 inputs give PINHOLE, dual fisheye alone gives OPENCV_FISHEYE, and images or mixed
    // kinds give OPENCV.
    const std::vector<Case> cases = {
        {{InputKind::Images}, Matcher::Exhaustive, "OPENCV"},
        {{InputKind::Images, InputKind::Video}, Matcher::Sequential, "OPENCV"},
        {{InputKind::Video360, InputKind::Video360}, Matcher::Sequential, "PINHOLE"},
        {{InputKind::Video360, InputKind::Video}, Matcher::Sequential, "OPENCV"},
        {{InputKind::DualFisheye}, Matcher::Sequential, "OPENCV_FISHEYE"},
        {{InputKind::DualFisheye, InputKind::Images}, Matcher::Sequential, "OPENCV"},
    };
    for (const Case& c : cases) {
        std::vector<InputSource> inputs;
        for (InputKind k : c.kinds) inputs.push_back({p, k});
        // Every case uses the same source and parent, so the numbered suffixes keep the projects
        // apart.
        const Project project = createProject(inputs, (dir / "projects").string());
        EXPECT_EQ(project.sparse.matcher, c.matcher);
        EXPECT_EQ(project.sparse.cameraModel, c.model);
        EXPECT_TRUE(project.sparse.singleCamera);
        // The sparse settings must survive saving and reloading.
        EXPECT_EQ(Project::load(project.root).sparse, project.sparse);
    }
}

TEST(ProjectCreation, ParentAndNameSource) {
    TempDir dir("parent");
    const fs::path shoot = dir / "shoots" / "garden";
    fs::create_directories(shoot);
    // A folder given with a separator at its end gets its project beside it, not inside.
    EXPECT_EQ(createProject({{shoot.string() + "/", InputKind::Images}}).root,
              (dir / "shoots" / "garden_corvantis").string());
    // A given parent replaces the folder beside the input, but the name still comes from the
    // input.
    EXPECT_EQ(createProject({{shoot.string(), InputKind::Images}}, (dir / "elsewhere").string()).root,
              (dir / "elsewhere" / "garden_corvantis").string());
    // The third argument supplies the name with only its last extension dropped, so
    // "trip.take2.mov" gives "trip.take2", and the project goes beside that path.
    const Project named =
        createProject({{shoot.string(), InputKind::Images}}, "", (dir / "trip.take2.mov").string());
    EXPECT_EQ(named.name, "trip.take2");
    EXPECT_EQ(named.root, (dir / "trip.take2_corvantis").string());

    try {
        createProject({}, (dir / "none").string());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "A project needs at least one input");
    }
    // An empty input list is refused before the parent folder is created.
    EXPECT_FALSE(fs::exists(dir / "none"));
}

TEST(ProjectCreation, InputsFromDroppedPaths) {
    TempDir dir("inputs");
    const fs::path photos = dir / "photos";
    test::writeTextFile(photos / "a.jpg", "x");
    test::writeTextFile(photos / "notes.txt", "x");
    test::writeTextFile(photos / "b.mp4", "not really a video");
    // A real clip with two video tracks, one per listed name, placed in a subfolder to show that
    // folders are searched below the top level.
    test::makeLensTracksVideo(photos / "sub" / "dual.mov", {"red", "blue"}, 32, 0.2, 5);

    // An image file yields its whole folder as an Images input.
    EXPECT_EQ(inputsFromPath((photos / "a.jpg").string(), {}),
              (std::vector<InputSource>{{photos.string(), InputKind::Images}}));
    EXPECT_TRUE(inputsFromPath((photos / "notes.txt").string(), {}).empty());
    EXPECT_TRUE(inputsFromPath((dir / "missing.txt").string(), {}).empty());
    // b.mp4 cannot be decoded, yet it still counts as a Video input.
    EXPECT_EQ(inputsFromPath((photos / "b.mp4").string(), {}),
              (std::vector<InputSource>{{(photos / "b.mp4").string(), InputKind::Video}}));
    // A folder yields itself as Images plus each video it holds, with the two-track clip classed
    // as dual fisheye.
    EXPECT_EQ(inputsFromPath(photos.string(), {}),
              (std::vector<InputSource>{{photos.string(), InputKind::Images},
                                        {(photos / "b.mp4").string(), InputKind::Video},
                                        {(photos / "sub" / "dual.mov").string(), InputKind::DualFisheye}}));
    const fs::path nothing = dir / "nothing";
    test::writeTextFile(nothing / "readme.txt", "x");
    // A folder with no media still gives an Images input for itself.
    EXPECT_EQ(inputsFromPath(nothing.string(), {}),
              (std::vector<InputSource>{{nothing.string(), InputKind::Images}}));
    // A missing file with no probe program falls back to plain Video.
    EXPECT_EQ(detectVideoKind((dir / "missing.mp4").string(), {}), InputKind::Video);
}

// When the libraries cannot read a video, the configured ffmpeg program's description of its streams tells
// the kind of capture.
TEST(ProjectCreation, ConfiguredProgramTellsTheKindOfAnUnreadableVideo) {
    TempDir dir("probe-program");
    const fs::path clip = test::writeBrokenMedia(dir / "clip.mp4");
    const std::string audio = "  Stream #0:2[0x3](und): Audio: aac (LC), 48000 Hz, stereo, fltp, 128 kb/s\n";
    struct Case {
        const char* streams;
        InputKind kind;
    };
    // Two equal video streams give dual fisheye. An explicit DAR 2:1, or equirectangular side
    // data, gives 360. The same 1920x960 size with only a rotation, or a cover picture marked
    // "attached pic", stays plain Video.
    const Case cases[] = {
        {"  Stream #0:0[0x1](und): Video: hevc (Main) (hvc1 / 0x31637668), yuv420p(tv, progressive), "
         "2880x2880, 60000 kb/s, 29.97 fps\n"
         "  Stream #0:1[0x2](und): Video: hevc (Main) (hvc1 / 0x31637668), yuv420p(tv, progressive), "
         "2880x2880, 60000 kb/s, 29.97 fps\n",
         InputKind::DualFisheye},
        {"  Stream #0:0: Video: h264 (High), yuv420p(progressive), 3840x1920 [SAR 1:1 DAR 2:1], 30 fps\n",
         InputKind::Video360},
        {"  Stream #0:0: Video: h264 (High), yuv420p(progressive), 1920x960, 30 fps\n"
         "    Side data:\n      spherical: equirectangular (yaw=0.000000, pitch=0.000000, roll=0.000000)\n",
         InputKind::Video360},
        {"  Stream #0:0: Video: h264 (High), yuv420p(progressive), 1920x960, 30 fps\n"
         "    Side data:\n      displaymatrix: rotation of -90.00 degrees\n",
         InputKind::Video},
        {"  Stream #0:1: Video: mjpeg (Baseline), yuvj420p(pc), 600x600, 90k tbn (attached pic)\n",
         InputKind::Video},
    };
    for (const Case& c : cases) {
        // The audio stream added to each case must not count as a video stream.
        const fs::path program = test::writeDescribingFfmpeg(dir / "bin" / "ffmpeg", c.streams + audio);
        EXPECT_EQ(inputsFromPath(clip.string(), program.string()),
                  (std::vector<InputSource>{{clip.string(), c.kind}}))
            << c.streams;
    }
}

TEST(ProjectCreation, PathsThatAreNotUtf8AreRefusedBeforeAnyFolder) {
    TempDir dir("not-utf8");
    const fs::path bad = dir / "caf\xE9 photos";  // Latin-1, as an old camera or archive names it
    fs::create_directories(bad);
    ASSERT_TRUE(gs::writeJpeg((bad / "a.jpg").string(), gs::RgbImage{2, 2, std::vector<uint8_t>(12, 9)}, 90));
    writeModel(bad / "sparse" / "0", 1);
    const fs::path good = dir / "good";
    fs::create_directories(good);
    // The bad path appears through validUtf8, and the same sentence is expected from all three
    // entry points.
    const std::string refusal =
        "The path " + validUtf8(bad.string()) +
        " is not valid UTF-8, so a project cannot record it. Rename it and try again.";
    // The bad path is given as an input, as the parent folder and as the dataset to import, and
    // each attempt must throw.
    const std::vector<std::function<void()>> attempts = {
        [&] {
            createProject({{bad.string(), InputKind::Images}});
        },
        [&] {
            createProject({{good.string(), InputKind::Images}}, bad.string());
        },
        [&] { importColmapProject(bad.string(), good.string()); },
    };
    for (size_t i = 0; i < attempts.size(); ++i) {
        try {
            attempts[i]();
            ADD_FAILURE() << "attempt " << i << " was not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), refusal) << "attempt " << i;
        }
    }
    // After the refusals, no folder with the project suffix may exist anywhere under the temp
    // folder.
    std::vector<std::string> made;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        if (entry.path().filename().string().find("_corvantis") != std::string::npos)
            made.push_back(entry.path());
    EXPECT_TRUE(made.empty()) << made.front();
}

TEST(ProjectCreation, ScanReportsEachStage) {
    TempDir dir("scan");
    const fs::path photos = dir / "photos";
    fs::create_directories(photos);
    const Project project = createProject({{photos.string(), InputKind::Images}});
    // A fresh project scans as a default-constructed status.
    EXPECT_EQ(scanProjectStatus(project), ProjectStatus{});

    const fs::path frames = Project::framesDir(project.root);
    // 120 ".jpg" files count as frames, while list.txt and the folder named sub.jpg must not be
    // counted.
    for (int i = 1; i <= 120; ++i)
        test::writeTextFile(frames / ("f" + std::to_string(10000 + i) + ".jpg"), "jpeg");
    test::writeTextFile(frames / "list.txt", "x");
    fs::create_directories(frames / "sub.jpg");
    // The sparse/0 model (3 images) sets sparseStarted. registered and modelFound come from the
    // dataset model, so registered is 5.
    writeModel(fs::path(Project::sparseDir(project.root)) / "0", 3);
    writeModel(fs::path(Project::defaultDatasetDir(project.root)) / "sparse" / "0", 5);
    test::writeTextFile(Project::scenePlyPath(project.root), "ply");
    ProjectStatus expected;
    expected.frames = 120;
    expected.sparseStarted = true;
    expected.registered = 5;
    expected.modelFound = true;
    expected.scenePlyExists = true;
    EXPECT_EQ(scanProjectStatus(project), expected);

    // A damaged model is no model.
    test::writeTextFile(fs::path(Project::defaultDatasetDir(project.root)) / "sparse" / "0" / "cameras.txt",
                        "1 NOT_A_MODEL 1 1\n");
    // Only the dataset model is damaged, yet modelFound turns false and registered reads 0, so the
    // intact sparse/0 model is not used in its place.
    const ProjectStatus damaged = scanProjectStatus(project);
    EXPECT_FALSE(damaged.modelFound);
    EXPECT_EQ(damaged.registered, 0);
}

// Import refuses a folder without sparse/0 and leaves no project folder behind. Once a model
// exists, the project records the path as given, has no inputs, gets an output folder but no
// frames folder, and reads its status from that dataset.
TEST(ProjectCreation, ImportsAnExistingDataset) {
    TempDir dir("import");
    const fs::path dataset = dir / "data" / "lego";
    fs::create_directories(dataset / "images");
    try {
        importColmapProject(dataset.string());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "No COLMAP model in " + dataset.string() +
                      ". Choose the folder holding images/ and sparse/0 (not sparse/0 itself).");
    }
    EXPECT_FALSE(fs::exists(dir / "data" / "lego_corvantis"));

    writeModel(dataset / "sparse" / "0", 4);
    // Despite the trailing separator, the name is still lego and the root sits beside the dataset.
    const Project project = importColmapProject(dataset.string() + "/");
    EXPECT_EQ(project.root, (dir / "data" / "lego_corvantis").string());
    EXPECT_EQ(project.name, "lego");
    EXPECT_EQ(project.externalDataset, dataset.string() + "/");
    EXPECT_TRUE(project.inputs.empty());
    EXPECT_TRUE(isDir(Project::outputDir(project.root)));
    EXPECT_FALSE(fs::exists(Project::framesDir(project.root)));
    EXPECT_EQ(Project::load(project.root).externalDataset, project.externalDataset);

    const ProjectStatus status = scanProjectStatus(project);
    EXPECT_EQ(status.frames, 0u);
    EXPECT_FALSE(status.sparseStarted);
    EXPECT_TRUE(status.modelFound);
    EXPECT_EQ(status.registered, 4);
}

}  // namespace
}  // namespace tesk
