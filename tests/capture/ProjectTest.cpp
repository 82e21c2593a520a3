/*
 * Tests Project, which saves a capture project's settings as project.json and loads them back,
 * along with its free helper functions. Each test writes or saves a document into a TempDir and
 * reads it back through Project::load. It then compares the whole Project, or inspects the raw
 * text parsed with nlohmann::json. The reader is lenient: values of the wrong type fall back to
 * defaults or are skipped. A missing file, text that does not parse, or a non-object top level
 * throws. Saving goes through project.json.tmp, so a failed write leaves the existing file as it
 * was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "capture/Project.h"
#include "tests/support/TestSupport.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readTextFile;
using test::TempDir;
using test::writeTextFile;

// Writes the exact text as project.json and loads it, so each reader case starts from a hand-made
// document rather than from save's output.
Project loadDocument(const TempDir& dir, const std::string& text) {
    writeTextFile(dir / "project.json", text);
    return Project::load(dir.path().string());
}

// Sets every optional part to a non-default value, so a round trip covers fields that a default
// project leaves out of the file. The name holds non-ASCII characters and the paths hold spaces.
Project fullProject(const std::string& root) {
    Project p;
    p.root = root;
    p.name = "Garten Süd – 360°";
    p.createdAt = "2025-03-01T14:05:09Z";
    p.inputs = {{"/media/clip one.mp4", InputKind::Video},
                {"/media/pics", InputKind::Images},
                {"/media/sphere.mp4", InputKind::Video360},
                {"/media/dual.insv", InputKind::DualFisheye}};
    p.ingest.targetFrameCount = 321;
    p.sparse.matcher = Matcher::Exhaustive;
    p.sparse.mapper = MapperKind::Global;
    p.training.technique = gs::Technique::MCMC;
    p.training.splatBudget = 750000;
    p.externalDataset = "/data/colmap dataset";
    p.knownIntrinsics = Intrinsics{700.5, 701.25, 640.0, 360.0, "PINHOLE"};
    p.groups = {
        CameraGroup{"lens0", {"f00001_lens0.jpg", "f00002_lens0.jpg"}, "OPENCV_FISHEYE", "1,2,3,4", true},
        CameraGroup{"lens1", {}, "OPENCV_FISHEYE", "", false}};
    p.lensSize = 1920;
    return p;
}

TEST(ProjectTest, DefaultProjectRoundTrips) {
    TempDir dir;
    Project p;
    p.root = dir.path().string();
    // save writes below p.root, so root has to be set before the call.
    Project::save(p);
    Project back = Project::load(dir.path().string());
    // A default project has an empty name; the reader keeps it, since "name" is present.
    EXPECT_EQ(back, p);

    const std::string text = readTextFile(dir / "project.json");
    // The file ends right after the closing brace, with no trailing newline.
    EXPECT_NE(text.back(), '\n');
    const json doc = json::parse(text);
    EXPECT_TRUE(doc["inputs"].is_array());
    EXPECT_TRUE(doc["inputs"].empty());
    // Optional parts are omitted rather than written as empty values. root is never stored; load
    // takes it from the folder it reads, as the empty-object test shows.
    EXPECT_FALSE(doc.contains("extraction"));
    EXPECT_FALSE(doc.contains("externalDataset"));
    EXPECT_FALSE(doc.contains("knownIntrinsics"));
    EXPECT_FALSE(doc.contains("root"));
    EXPECT_EQ(text.substr(0, 14), "{\n  \"createdAt");  // two-space indentation, sorted keys
    // A successful save leaves no temporary file behind.
    EXPECT_FALSE(fs::exists(dir / "project.json.tmp"));
}

TEST(ProjectTest, FullProjectRoundTripsWithUnescapedText) {
    TempDir dir;
    const Project p = fullProject(dir.path().string());
    Project::save(p);
    EXPECT_EQ(Project::load(dir.path().string()), p);

    const std::string text = readTextFile(dir / "project.json");
    EXPECT_NE(text.find("Garten Süd – 360°"), std::string::npos);
    const json doc = json::parse(text);
    // The intrinsics are stored as a bare four-number array without the model string. The reader
    // supplies "PINHOLE", as the first reader case shows.
    EXPECT_EQ(doc["knownIntrinsics"].size(), 4u);
    EXPECT_EQ(doc["inputs"][2]["kind"], "video360");
    EXPECT_EQ(doc["inputs"][3]["kind"], "dualfisheye");
    // lensSize and the camera groups live under "extraction", which is why a default project has
    // no such key.
    EXPECT_EQ(doc["extraction"]["lensSize"], 1920);
    EXPECT_EQ(doc["extraction"]["groups"][0]["usesFisheyeMask"], true);
}

// Each case loads one document in its own TempDir and runs its check; SCOPED_TRACE puts the case
// name on any failure.
TEST(ProjectTest, ReaderTable) {
    struct Case {
        const char* name;
        const char* document;
        std::function<void(const Project&)> check;
    };
    const std::vector<Case> cases = {
        {"four intrinsics", R"({"knownIntrinsics":[1000,1000,700,700]})",
         [](const Project& p) {
             // ASSERT inside the lambda only returns from the lambda, which is still enough to
             // keep the dereference below off an empty optional.
             ASSERT_TRUE(p.knownIntrinsics);
             EXPECT_EQ(*p.knownIntrinsics, (Intrinsics{1000, 1000, 700, 700, "PINHOLE"}));
         }},
        {"three intrinsics", R"({"knownIntrinsics":[1000,1000,700]})",
         [](const Project& p) { EXPECT_FALSE(p.knownIntrinsics); }},
        {"inputs", R"({"inputs":[{"path":"","kind":"video"},{"path":"a.mp4","kind":"fisheye"},
                                 {"path":"b.mp4","kind":"Video"},{"path":"c.mp4","kind":"360"},
                                 {"path":"d.mp4"},{"kind":"video"},{"path":7},"junk"]})",
         [](const Project& p) {
             // Of eight entries four survive. The empty path, the missing path, the numeric path
             // and the bare string are dropped. "fisheye" and "360" are accepted aliases. The
             // miscased "Video" and a missing kind both give Images.
             ASSERT_EQ(p.inputs.size(), 4u);
             EXPECT_EQ(p.inputs[0], (InputSource{"a.mp4", InputKind::DualFisheye}));
             EXPECT_EQ(p.inputs[1], (InputSource{"b.mp4", InputKind::Images}));
             EXPECT_EQ(p.inputs[2], (InputSource{"c.mp4", InputKind::Video360}));
             EXPECT_EQ(p.inputs[3], (InputSource{"d.mp4", InputKind::Images}));
         }},
        {"inputs that are not an array", R"({"inputs":{"path":"a.mp4"}})",
         [](const Project& p) { EXPECT_TRUE(p.inputs.empty()); }},
        {"extraction",
         R"({"extraction":{"lensSize":512.9,"groups":[{"name":"lens0","images":["a.jpg",3,"b.jpg"],
                          "usesFisheyeMask":1},{"cameraModel":"OPENCV"}]}})",
         [](const Project& p) {
             // 512.9 truncates to 512. The number 3 inside images is skipped. usesFisheyeMask 1 is
             // not a boolean, so it stays false. A group holding only cameraModel still loads,
             // with no images.
             EXPECT_EQ(p.lensSize, 512);
             ASSERT_EQ(p.groups.size(), 2u);
             EXPECT_EQ(p.groups[0].name, "lens0");
             EXPECT_EQ(p.groups[0].images, (std::vector<std::string>{"a.jpg", "b.jpg"}));
             EXPECT_FALSE(p.groups[0].usesFisheyeMask);
             EXPECT_EQ(p.groups[1].cameraModel, "OPENCV");
             EXPECT_TRUE(p.groups[1].images.empty());
         }},
        {"wrong types take fallbacks", R"({"name":5,"createdAt":[],"externalDataset":{},"extraction":[]})",
         [](const Project& p) {
             // A numeric name is replaced by a non-empty fallback. Non-string texts become empty,
             // and an array under "extraction" yields no groups.
             EXPECT_FALSE(p.name.empty());
             EXPECT_EQ(p.createdAt, "");
             EXPECT_EQ(p.externalDataset, "");
             EXPECT_TRUE(p.groups.empty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case, so no case can read another's document.
        TempDir dir;
        c.check(loadDocument(dir, c.document));
    }
}

TEST(ProjectTest, EmptyObjectLoadsDefaultsWithTheFolderName) {
    TempDir dir;
    const fs::path root = dir / "my.garden";
    fs::create_directories(root);
    writeTextFile(root / "project.json", "{}");
    const Project p = Project::load(root.string());
    // The dot in the folder name is kept: the root is a folder, so nothing is stripped as an
    // extension.
    EXPECT_EQ(p.name, "my.garden");
    EXPECT_EQ(p.root, root.string());
    EXPECT_EQ(p.createdAt, "");
    EXPECT_TRUE(p.inputs.empty());
    EXPECT_EQ(p.ingest, IngestSettings{});
    EXPECT_EQ(p.sparse, SparseSettings{});
    // Training keeps its own defaults: MCMC, a zero first background component and 7000
    // iterations.
    EXPECT_EQ(p.training.technique, gs::Technique::MCMC);
    EXPECT_EQ(p.training.background[0], 0.0f);
    EXPECT_EQ(p.training.iterations, 7000);
}

// A missing file and unparsable text become runtime_error messages naming the root. A non-object
// document or a non-number among the intrinsics surfaces as nlohmann's type_error instead.
TEST(ProjectTest, LoadErrors) {
    TempDir dir;
    const std::string root = dir.path().string();
    try {
        Project::load(root);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "No project.json in " + root);
    }

    writeTextFile(dir / "project.json", "{");
    try {
        Project::load(root);
        FAIL();
    } catch (const std::runtime_error& e) {
        // rfind at position 0 is a prefix check; the parser's own message follows the prefix.
        EXPECT_EQ(std::string(e.what()).rfind("project.json in " + root + " is damaged: ", 0), 0u)
            << e.what();
    }

    // A trailing comment makes the text unparsable, so it counts as damaged too.
    writeTextFile(dir / "project.json", "{} // comment");
    EXPECT_THROW(Project::load(root), std::runtime_error);

    writeTextFile(dir / "project.json", "[]");
    EXPECT_THROW(Project::load(root), json::type_error);

    writeTextFile(dir / "project.json", R"({"knownIntrinsics":[1,2,"x",4]})");
    EXPECT_THROW(Project::load(root), json::type_error);
}

TEST(ProjectTest, SaveFailureLeavesTheGoodFileWhole) {
    TempDir dir;
    Project p = fullProject(dir.path().string());
    Project::save(p);
    const std::string good = readTextFile(dir / "project.json");
    p.name = "changed";

    // The temporary file writes into a full disk: the failure is seen before the rename.
    fs::create_symlink("/dev/full", dir / "project.json.tmp");
    try {
        Project::save(p);
        FAIL() << "a failed write was reported as success";
    } catch (const std::runtime_error& e) {
        // The message names the final project.json path, not the temporary file that actually
        // failed.
        EXPECT_EQ(std::string(e.what()), "Cannot write " + Project::jsonPath(p.root));
    }
    // The old content is intact, so the rename over project.json only happens after the temporary
    // file was fully written.
    EXPECT_EQ(readTextFile(dir / "project.json"), good);
    fs::remove(dir / "project.json.tmp");

    // The temporary file cannot be created at all.
    fs::create_directories(dir / "project.json.tmp" / "occupied");
    EXPECT_THROW(Project::save(p), std::runtime_error);
    EXPECT_EQ(readTextFile(dir / "project.json"), good);
    fs::remove_all(dir / "project.json.tmp");

    // The folder is a file.
    writeTextFile(dir / "not-a-folder", "x");
    Project elsewhere;
    elsewhere.root = (dir / "not-a-folder").string();
    try {
        Project::save(elsewhere);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write " + (dir / "not-a-folder" / "project.json").string());
    }

    // With the obstacles gone a plain save succeeds, making "changed" the baseline for the
    // encoding check below.
    Project::save(p);
    EXPECT_EQ(Project::load(p.root).name, "changed");

    // A name JSON cannot hold is not a failed write, and the good file stays.
    p.inputs.push_back({"/media/caf\xFF.mp4", InputKind::Video});
    try {
        Project::save(p);
        FAIL();
    } catch (const std::runtime_error& e) {
        // An encoding failure has its own "Cannot save" message, distinct from "Cannot write" for
        // I/O failures.
        EXPECT_EQ(std::string(e.what()), "Cannot save " + Project::jsonPath(p.root) +
                                             ": the project holds a path that is not valid UTF-8");
    }
    // The name is still "changed", so the failed save did not touch the file.
    EXPECT_EQ(Project::load(p.root).name, "changed");
}

TEST(ProjectTest, PathsBelowTheRoot) {
    // With or without a trailing slash the paths come out the same, never with a doubled slash.
    for (const std::string& root : {std::string("/p/garden"), std::string("/p/garden/")}) {
        EXPECT_EQ(Project::jsonPath(root), "/p/garden/project.json");
        EXPECT_EQ(Project::framesDir(root), "/p/garden/frames");
        EXPECT_EQ(Project::cameraMaskPath(root), "/p/garden/masks/camera_mask.png");
        EXPECT_EQ(Project::colmapDir(root), "/p/garden/colmap");
        EXPECT_EQ(Project::databasePath(root), "/p/garden/colmap/database.db");
        EXPECT_EQ(Project::sparseDir(root), "/p/garden/colmap/sparse");
        EXPECT_EQ(Project::defaultDatasetDir(root), "/p/garden/dataset");
        EXPECT_EQ(Project::outputDir(root), "/p/garden/output");
        EXPECT_EQ(Project::scenePlyPath(root), "/p/garden/output/scene.ply");
        EXPECT_EQ(Project::sceneSplatPath(root), "/p/garden/output/scene.splat");
        EXPECT_EQ(Project::checkpointPath(root), "/p/garden/output/checkpoint.tesk");
        EXPECT_EQ(Project::trainingLogPath(root), "/p/garden/output/training.log");
    }
    Project p;
    p.root = "/p/garden";
    // With no external dataset, the dataset folder is the default one below the root.
    EXPECT_EQ(Project::datasetDir(p), "/p/garden/dataset");
    p.externalDataset = "relative/colmap set/";
    // An external dataset is returned exactly as given: relative, with spaces and with its
    // trailing slash.
    EXPECT_EQ(Project::datasetDir(p), "relative/colmap set/");
}

TEST(ProjectTest, InputKindWords) {
    struct Case {
        InputKind kind;
        const char* label;
        const char* key;
    };
    for (const Case& c :
         {Case{InputKind::Images, "Image folder", "images"}, Case{InputKind::Video, "Video", "video"},
          Case{InputKind::Video360, "360 video", "video360"},
          Case{InputKind::DualFisheye, "Dual-fisheye 360\xC2\xB0", "dualfisheye"},
          Case{static_cast<InputKind>(7), "Image folder", "images"}}) {
        EXPECT_STREQ(inputKindLabel(c.kind), c.label);
        EXPECT_STREQ(inputKindKey(c.kind), c.key);
    }
    struct Word {
        const char* word;
        bool ok;
        InputKind kind;
    };
    for (const Word& w :
         {Word{"images", true, InputKind::Images}, Word{"video", true, InputKind::Video},
          Word{"video360", true, InputKind::Video360}, Word{"360", true, InputKind::Video360},
          Word{"dualfisheye", true, InputKind::DualFisheye}, Word{"fisheye", true, InputKind::DualFisheye},
          Word{"Video", false, InputKind::Video360}, Word{"", false, InputKind::Video360}}) {
        // k starts as Video360, so a rejected word is visible: on false, inputKindFromKey leaves k
        // untouched. Matching is case-sensitive, so "Video" fails.
        InputKind k = InputKind::Video360;
        EXPECT_EQ(inputKindFromKey(w.word, k), w.ok) << w.word;
        EXPECT_EQ(k, w.kind) << w.word;
    }
}

TEST(ProjectTest, FolderAndNameHelpers) {
    TempDir dir;
    fs::create_directories(dir / "my.trip");
    writeTextFile(dir / "beach.take2.mp4", "");
    fs::create_directories(dir / "proj");
    fs::create_directory_symlink(dir / "my.trip", dir / "link.dir");

    EXPECT_EQ(defaultProjectName((dir / "my.trip").string()), "my.trip");
    // Trailing slashes are ignored before the last component is taken.
    EXPECT_EQ(defaultProjectName((dir / "my.trip").string() + "//"), "my.trip");
    // Only the last extension is removed: beach.take2.mp4 gives beach.take2.
    EXPECT_EQ(defaultProjectName((dir / "beach.take2.mp4").string()), "beach.take2");
    // A path that does not exist is treated like a file, so its extension is removed too.
    EXPECT_EQ(defaultProjectName((dir / "missing.video.mov").string()), "missing.video");
    // A symlink to a folder loses its extension, unlike the folder itself.
    EXPECT_EQ(defaultProjectName((dir / "link.dir").string()), "link");

    EXPECT_EQ(fileNameOf("/a/b/clip.mp4"), "clip.mp4");
    // A path ending in a slash has an empty file name.
    EXPECT_EQ(fileNameOf("/a/b/"), "");

    EXPECT_FALSE(isProjectFolder((dir / "proj").string()));
    // project.json being a directory does not make a project folder.
    fs::create_directories(dir / "proj" / "project.json" / "x");
    EXPECT_FALSE(isProjectFolder((dir / "proj").string()));
    fs::remove_all(dir / "proj" / "project.json");
    writeTextFile(dir / "proj" / "real.json", "{}");
    // A symlink to a regular file does count as project.json.
    fs::create_symlink(dir / "proj" / "real.json", dir / "proj" / "project.json");
    EXPECT_TRUE(isProjectFolder((dir / "proj").string()));

    Project p;
    // A default project has no inputs, so no dual-fisheye input either.
    EXPECT_FALSE(hasDualFisheyeInput(p));
    p.inputs = {{"a", InputKind::Video}, {"b", InputKind::DualFisheye}};
    EXPECT_TRUE(hasDualFisheyeInput(p));
}

}  // namespace
}  // namespace tesk
