// The batch queue: adding paths, names and summaries, batch.json, and queues run on the tiny dataset.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "engine/BatchQueue.h"
#include "tests/engine/PipelineFixture.h"
#include "tests/support/Media.h"

namespace tesk::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Builds an item with only sources and an optional selection path; every other field keeps a
// default-constructed BatchItem's value, which the name, label and JSON checks compare against.
BatchItem sourcesItem(std::vector<InputSource> sources, std::string selection = {}) {
    BatchItem item;
    item.sources = std::move(sources);
    item.selection = std::move(selection);
    return item;
}

// An item that trains on the COLMAP reconstruction in `folder`, with its training settings given
// by useTinyTraining for `iterations`.
BatchItem importItem(const std::string& folder, int32_t iterations) {
    BatchItem item;
    item.colmapImport = folder;
    useTinyTraining(item.training, iterations);
    return item;
}

// Project folders directly inside `folder`.
std::set<std::string> projectFolders(const fs::path& folder) {
    std::set<std::string> found;
    std::error_code ec;
    // The error_code overload makes a missing folder give an empty set instead of throwing, so
    // folders can be counted before any item has created the destination.
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (isProjectFolder(e.path().string())) found.insert(e.path().string());
    return found;
}

// Sets up one input of each kind that add tells apart: a COLMAP text model, an image folder, a
// video and a text file. It then checks which item each path becomes, the matcher and camera model
// chosen for it, and the reason given for each refused path.
TEST(BatchQueueTest, AddTellsImportsFromMedia) {
    TempDir dir("batch-add");
    // A one-camera, one-image text model under sparse/0 is what makes `recon` an existing
    // reconstruction rather than a folder of media.
    writeTextFile(dir / "recon" / "sparse" / "0" / "cameras.txt", "1 PINHOLE 8 8 4 4 4 4\n");
    writeTextFile(dir / "recon" / "sparse" / "0" / "images.txt", "1 1 0 0 0 0 0 0 1 a.jpg\n\n");
    fs::create_directories(dir / "photos");
    gs::RgbImage picture;
    picture.width = 16;
    picture.height = 16;
    // 16 by 16 pixels at three bytes each, all set to 100, which gives 768 bytes.
    picture.pixels.assign(16 * 16 * 3, 100);
    ASSERT_TRUE(gs::writePng((dir / "photos" / "p1.png").string(), picture));
    const fs::path clip = makeTestVideo(dir / "clip.mp4", 64, 48, 0.5, 10);
    writeTextFile(dir / "notes.txt", "nothing to build");

    // A dual-fisheye clip that only the configured ffmpeg program can read.
    const fs::path dual = writeBrokenMedia(dir / "dual.mp4");
    // The program written by writeDescribingFfmpeg reports two square 1920x1920 video streams.
    // With that description, add classifies dual.mp4 as dual fisheye even though the file itself
    // cannot be read.
    const std::string square = "  Stream #0:0: Video: hevc (Main), yuv420p, 1920x1920, 30 fps\n";
    const fs::path program = writeDescribingFfmpeg(dir / "bin" / "ffmpeg", square + square);

    BatchQueue queue;
    // The second argument is the ffmpeg program that add consults to describe media; the later add
    // calls leave it out.
    queue.add({dual.string()}, program.string());
    ASSERT_EQ(queue.items.size(), 1u);
    EXPECT_EQ(queue.items[0].sources, (std::vector<InputSource>{{dual.string(), InputKind::DualFisheye}}));
    // Back to an empty queue with no selection, so the refusal and selection checks below start
    // from nothing.
    queue.items.clear();
    queue.selected = -1;

    // Paths that give nothing to build add nothing, and each says why.
    fs::create_directories(dir / "empty" / "sub");
    writeTextFile(dir / "empty" / "sub" / "readme.txt", "no media here");
    // A folder holding project.json and a frames folder of images is refused as an existing
    // project, even though it contains an image.
    writeTextFile(dir / "old_project" / "project.json", "{}");
    fs::create_directories(dir / "old_project" / "frames");
    ASSERT_TRUE(gs::writePng((dir / "old_project" / "frames" / "f1.png").string(), picture));
    struct Refusal {
        fs::path path;
        std::string says;
    };
    // Each message is matched as a substring, so add may put more text around the phrase; `typo`
    // is never created, so it exercises the missing-path message that carries the full path.
    const std::vector<Refusal> refusals = {
        {dir / "notes.txt", "notes.txt is neither an image nor a video"},
        {dir / "empty", "empty holds no images, videos or COLMAP reconstruction"},
        {dir / "old_project", "old_project is a Corvantis project, not a capture"},
        {dir / "typo", "No such file or folder: " + (dir / "typo").string()},
    };
    for (const Refusal& r : refusals) {
        // add returns one message per refused path and adds no item for it, so the selection stays
        // at -1.
        const std::vector<std::string> why = queue.add({r.path.string()});
        ASSERT_EQ(why.size(), 1u) << r.path;
        EXPECT_NE(why[0].find(r.says), std::string::npos) << why[0];
    }
    EXPECT_TRUE(queue.items.empty());
    EXPECT_EQ(queue.selected, -1);

    // Three accepted paths return no messages and are added in the order given; the first of them
    // becomes selected because nothing was selected before.
    EXPECT_TRUE(queue.add({(dir / "recon").string(), (dir / "photos").string(), clip.string()}).empty());
    ASSERT_EQ(queue.items.size(), 3u);
    EXPECT_EQ(queue.selected, 0);

    const BatchItem& recon = queue.items[0];
    // A reconstruction becomes a colmapImport item with no sources, named by the folder's last
    // component.
    EXPECT_EQ(recon.colmapImport, (dir / "recon").string());
    EXPECT_TRUE(recon.sources.empty());
    EXPECT_EQ(BatchQueue::itemKindLabel(recon), "Existing reconstruction - training only");
    EXPECT_EQ(BatchQueue::itemName(recon), "recon");

    const BatchItem& photos = queue.items[1];
    ASSERT_EQ(photos.sources.size(), 1u);
    EXPECT_EQ(photos.sources[0], (InputSource{(dir / "photos").string(), InputKind::Images}));
    // For an image folder the selection is the folder path itself. Images use the exhaustive
    // matcher and the video below uses the sequential one, both with the OPENCV camera model.
    EXPECT_EQ(photos.selection, (dir / "photos").string());
    EXPECT_EQ(photos.sparse.matcher, Matcher::Exhaustive);
    EXPECT_EQ(photos.sparse.cameraModel, "OPENCV");
    EXPECT_EQ(BatchQueue::itemKindLabel(photos), "Image folder");

    const BatchItem& video = queue.items[2];
    ASSERT_EQ(video.sources.size(), 1u);
    EXPECT_EQ(video.sources[0].kind, InputKind::Video);
    EXPECT_EQ(video.sparse.matcher, Matcher::Sequential);
    EXPECT_EQ(video.sparse.cameraModel, "OPENCV");
    // A single-source item is named by its file name, extension kept.
    EXPECT_EQ(BatchQueue::itemName(video), "clip.mp4");
}

// Checks how itemName derives a display name, how itemKindLabel joins source kinds, and how
// summary counts item states.
TEST(BatchQueueTest, NamesLabelsAndSummary) {
    struct NameCase {
        BatchItem item;
        std::string name;
    };
    BatchItem trailing;
    trailing.colmapImport = "/data/garden/";
    // A colmapImport path with a trailing slash still gives its last folder, and a selection
    // overrides the source's file name. Several sources give the first name plus the count of the
    // others, so three sources read "a.mp4 + 2". An item with nothing reads "(empty)".
    const std::vector<NameCase> names = {
        {trailing, "garden"},
        {sourcesItem({{"/v/a.mp4", InputKind::Video}}, "/v/clips/"), "clips"},
        {sourcesItem({{"/v/a.mp4", InputKind::Video}}), "a.mp4"},
        {sourcesItem(
             {{"/v/a.mp4", InputKind::Video}, {"/p", InputKind::Images}, {"/q", InputKind::Video360}}),
         "a.mp4 + 2"},
        {BatchItem(), "(empty)"},
    };
    for (const NameCase& c : names) EXPECT_EQ(BatchQueue::itemName(c.item), c.name);
    // The label lists every source's kind in source order, separated by commas.
    EXPECT_EQ(BatchQueue::itemKindLabel(names[3].item), "Video, Image folder, 360 video");

    BatchQueue queue;
    // The item count always appears, singular for one item, followed only by the non-zero built
    // and failed counts. A Running item counts toward neither, so three items with two failed and
    // one running read "3 projects - 2 failed".
    EXPECT_EQ(queue.summary(), "0 projects");
    queue.items = {BatchItem()};
    queue.items[0].state = BatchItemState::Finished;
    EXPECT_EQ(queue.summary(), "1 project - 1 built");
    queue.items = {BatchItem(), BatchItem(), BatchItem()};
    queue.items[0].state = BatchItemState::Finished;
    queue.items[1].state = BatchItemState::Failed;
    queue.items[2].state = BatchItemState::Finished;
    EXPECT_EQ(queue.summary(), "3 projects - 2 built - 1 failed");
    queue.items[0].state = BatchItemState::Failed;
    queue.items[2].state = BatchItemState::Running;
    EXPECT_EQ(queue.summary(), "3 projects - 2 failed");
}

// Covers remove's bounds and selection fix-up, resetAll, anyFinished, hasPendingWork and clear.
TEST(BatchQueueTest, RemoveResetAndClear) {
    BatchQueue queue;
    queue.destination = "/somewhere";
    queue.items = {BatchItem(), BatchItem(), BatchItem()};
    queue.items[1].state = BatchItemState::Finished;
    queue.items[1].note = "12 splats";
    queue.items[1].projectRoot = "/somewhere/p";
    queue.selected = 2;
    EXPECT_TRUE(queue.anyFinished());
    EXPECT_TRUE(queue.hasPendingWork());

    // An index past the end is ignored and leaves the three items untouched.
    queue.remove(7);
    EXPECT_EQ(queue.items.size(), 3u);
    queue.remove(2);  // the selected last item: the selection moves to the new last one
    EXPECT_EQ(queue.items.size(), 2u);
    EXPECT_EQ(queue.selected, 1);

    // resetAll returns every item to Waiting and clears its note but keeps its projectRoot.
    queue.resetAll();
    EXPECT_EQ(queue.items[1].state, BatchItemState::Waiting);
    EXPECT_EQ(queue.items[1].note, "");
    EXPECT_EQ(queue.items[1].projectRoot, "/somewhere/p");
    EXPECT_FALSE(queue.anyFinished());

    // hasPendingWork is false once every item is Finished and true again when any item is Failed.
    // Without a destination it is false whatever the states are.
    queue.items[0].state = queue.items[1].state = BatchItemState::Finished;
    EXPECT_FALSE(queue.hasPendingWork());
    queue.items[0].state = BatchItemState::Failed;
    EXPECT_TRUE(queue.hasPendingWork());
    queue.destination.clear();
    EXPECT_FALSE(queue.hasPendingWork()) << "no destination";

    // Removing both remaining items leaves the selection at -1.
    queue.remove(0);
    queue.remove(0);
    EXPECT_EQ(queue.selected, -1);
    queue.items = {BatchItem()};
    queue.destination = "/x";
    queue.selected = 0;
    // clear empties the items, the destination and the selection together.
    queue.clear();
    EXPECT_TRUE(queue.items.empty());
    EXPECT_EQ(queue.destination, "");
    EXPECT_EQ(queue.selected, -1);
}

// Saves three items that cover several states, kinds and settings into a nested destination, then
// checks the exact text of the file and that a reload gives the same items.
TEST(BatchQueueTest, BatchJsonRoundTrip) {
    TempDir dir("batch-json");
    BatchQueue queue;
    queue.save();  // no destination: nothing is written, nothing fails
    // The destination is two levels deep and does not exist yet, so save has to create the folders
    // before batch.json can be read back below.
    queue.destination = (dir / "out" / "deeper").string();
    BatchItem a = sourcesItem({{"/v/a.mp4", InputKind::Video}, {"/v/b.mp4", InputKind::DualFisheye}}, "/v");
    a.ingest.targetFrameCount = 77;
    a.sparse.matcher = Matcher::VocabTree;
    a.training.iterations = 1234;
    a.state = BatchItemState::Running;
    a.note = "half way";
    a.projectRoot = "/out/a_corvantis";
    BatchItem b = importItem("/data/recon", 50);
    b.state = BatchItemState::Finished;
    b.note = "812 splats - PSNR 27.35 dB";
    BatchItem c = sourcesItem({{"/p", InputKind::Images}});
    c.state = BatchItemState::Failed;
    c.note = "COLMAP needs at least 3 images.";
    queue.items = {a, b, c};
    queue.save();

    const fs::path file = fs::path(queue.destination) / "batch.json";
    const std::string text = readTextFile(file);
    ASSERT_FALSE(text.empty());
    // The file must end with the closing brace and no newline, because nlohmann's dump(2) adds
    // none and the text is compared with it below.
    EXPECT_NE(text.back(), '\n');
    // rfind at position 0 checks only the prefix; "destination" sorts before "items", so it is the
    // first key.
    EXPECT_EQ(text.rfind("{\n  \"destination\": ", 0), 0u) << text.substr(0, 80);
    const json doc = json::parse(text);
    EXPECT_EQ(doc.dump(2), text) << "keys sorted, indented by two spaces";
    // Item a was Running when saved, yet its state is written as "waiting".
    EXPECT_EQ(doc["items"][0]["state"], "waiting");
    EXPECT_EQ(doc["items"][1]["state"], "finished");
    EXPECT_EQ(doc["items"][2]["state"], "failed");
    // Each source is an object with a lower-case kind name, so DualFisheye becomes "dualfisheye".
    EXPECT_EQ(doc["items"][0]["sources"][1], (json{{"kind", "dualfisheye"}, {"path", "/v/b.mp4"}}));
    EXPECT_EQ(doc["items"][0]["training"]["iterations"], 1234);
    EXPECT_FALSE(fs::exists(fs::path(file.string() + ".partial")));

    BatchQueue loaded;
    // load accepts the destination folder itself and finds batch.json inside it.
    loaded.load((dir / "out" / "deeper").string());
    a.state = BatchItemState::Waiting;  // a running item is saved as waiting
    EXPECT_EQ(loaded.destination, queue.destination);
    ASSERT_EQ(loaded.items.size(), 3u);
    EXPECT_EQ(loaded.items[0], a);
    EXPECT_EQ(loaded.items[1], b);
    EXPECT_EQ(loaded.items[2], c);
    // A reloaded queue with items selects its first one.
    EXPECT_EQ(loaded.selected, 0);
}

// Checks load's errors for a folder without batch.json, for malformed JSON and for wrong types,
// and the values used when keys are missing or unknown.
TEST(BatchQueueTest, LoadErrorsAndDefaults) {
    TempDir dir("batch-load");
    BatchQueue queue;
    try {
        queue.load(dir.path().string());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "No batch.json in " + dir.path().string());
    }
    writeTextFile(dir / "bad" / "batch.json", "{\"items\": [");
    // The JSON library's exceptions come through as they are. A truncated file raises parse_error,
    // while a number in place of the note's string, or a top-level array, raises type_error.
    EXPECT_THROW(queue.load((dir / "bad").string()), json::parse_error);
    writeTextFile(dir / "typed" / "batch.json", R"({"items": [{"note": 5}]})");
    EXPECT_THROW(queue.load((dir / "typed" / "batch.json").string()), json::type_error);
    writeTextFile(dir / "list" / "batch.json", "[1, 2]");
    EXPECT_THROW(queue.load((dir / "list" / "batch.json").string()), json::type_error);

    // The file is named queue.json and has no destination key, so load must accept any file path,
    // and the destination has to come from somewhere other than the file.
    writeTextFile(dir / "plain" / "queue.json",
                  R"({"items": [{"state": "running", "sources": [{"path": "/a.mp4", "kind": "bogus"}]},
                                {"state": "finished"}, {}]})");
    queue.load((dir / "plain" / "queue.json").string());
    EXPECT_EQ(queue.destination, (dir / "plain").string()) << "defaults to the file's folder";
    ASSERT_EQ(queue.items.size(), 3u);
    // A saved "running" state loads as Waiting, the unknown kind "bogus" falls back to Images, and
    // the empty object loads as a fresh item.
    EXPECT_EQ(queue.items[0].state, BatchItemState::Waiting);
    EXPECT_EQ(queue.items[0].sources[0], (InputSource{"/a.mp4", InputKind::Images}));
    EXPECT_EQ(queue.items[1].state, BatchItemState::Finished);
    // A missing technique is read as MCMC by the settings reader (what older files were trained with).
    BatchItem fresh;
    // Only the technique is copied from the loaded item, so the comparison checks every other
    // field against its default.
    fresh.training.technique = queue.items[2].training.technique;
    EXPECT_EQ(queue.items[2], fresh) << "missing keys keep a new item's values";
}

// Checks that save writes back to the file that was loaded until a new destination is set.
TEST(BatchQueueTest, ProgressGoesBackIntoTheLoadedFile) {
    TempDir dir("batch-file");
    // A queue kept under another name and away from its destination.
    writeTextFile(
        dir / "queues" / "weekend.json",
        json{{"destination", (dir / "out").string()}, {"items", json::array({json::object()})}}.dump());
    BatchQueue queue;
    queue.load((dir / "queues" / "weekend.json").string());
    // batchFilePath reports the loaded file, not a batch.json inside the destination named in that
    // file.
    EXPECT_EQ(queue.batchFilePath(), (dir / "queues" / "weekend.json").string());
    queue.items[0].note = "progress";
    queue.save();
    EXPECT_EQ(json::parse(readTextFile(dir / "queues" / "weekend.json"))["items"][0]["note"], "progress");
    // The destination named in the file gets no batch.json of its own while the loaded file is in
    // use.
    EXPECT_FALSE(fs::exists(dir / "out" / "batch.json"));

    // A new destination chosen after loading gets its own batch.json.
    queue.destination = (dir / "elsewhere").string();
    queue.save();
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / "batch.json"));
}

// Runs queues through the fixture's pipeline, engine and log.
class BatchRunTest : public PipelineTest {
  protected:
    // start returns with running already set. The helper waits up to 300 seconds for running to
    // clear, joins, and expects current to be back at -1 once no item is in progress.
    void runQueue(BatchQueue& queue) {
        queue.start(*pipeline_, *engine_, log_);
        EXPECT_TRUE(queue.running);
        EXPECT_TRUE(waitUntil([&] { return !queue.running.load(); }, 300.0));
        queue.join();
        EXPECT_EQ(queue.current, -1);
    }
};

// A failing middle item must not stop the queue: items 1 and 3 train on the dataset, and item 2
// points at a folder that does not exist.
TEST_F(BatchRunTest, SecondItemFailsTheOthersBuild) {
    BatchQueue queue;
    queue.destination = (dir_.path() / "out").string();
    const std::string missing = (dir_.path() / "missing").string();
    queue.items = {importItem(datasetDir(), 40), importItem(missing, 40), importItem(datasetDir(), 40)};
    runQueue(queue);

    ASSERT_EQ(queue.items.size(), 3u);
    EXPECT_EQ(queue.items[0].state, BatchItemState::Finished) << queue.items[0].note << "\n" << logText();
    EXPECT_EQ(queue.items[1].state, BatchItemState::Failed);
    EXPECT_EQ(queue.items[2].state, BatchItemState::Finished) << queue.items[2].note;
    // A finished item's note gives the splat count and a held-out PSNR with two decimals, for
    // example "812 splats - PSNR 27.35 dB".
    const std::regex splats(R"(\d+ splats - PSNR \d+\.\d\d dB)");
    EXPECT_TRUE(std::regex_match(queue.items[0].note, splats)) << queue.items[0].note;
    EXPECT_NE(queue.items[1].note.find("No COLMAP model in " + missing), std::string::npos)
        << queue.items[1].note;
    // The failed import records no project folder, and the error log names the item by its
    // folder's name, "missing".
    EXPECT_EQ(queue.items[1].projectRoot, "");
    EXPECT_EQ(countLog("Batch: missing failed: No COLMAP model in", LogStore::kError), 1) << logText();
    EXPECT_EQ(countLog("Batch: building scene (1 of 3)", LogStore::kInfo), 1) << logText();
    EXPECT_EQ(countLog("Batch: building scene (3 of 3)", LogStore::kInfo), 1) << logText();
    // The last log line is the queue's summary after the run.
    EXPECT_EQ(log_.entries().back().text, "Batch finished: 3 projects - 2 built - 1 failed");

    for (int i : {0, 2}) {
        const std::string root = queue.items[i].projectRoot;
        // Each built project sits directly in the destination in a folder of its own, and the
        // item's 40 iterations are stored in that project.
        EXPECT_EQ(fs::path(root).parent_path(), fs::path(queue.destination));
        EXPECT_TRUE(fs::is_regular_file(Project::scenePlyPath(root)));
        EXPECT_EQ(Project::load(root).training.iterations, 40) << "the item's settings reach the project";
    }
    EXPECT_NE(queue.items[0].projectRoot, queue.items[2].projectRoot);
    // The batch.json written by the run records each item's final state and, for built items, its
    // project folder.
    const json doc = json::parse(readTextFile(fs::path(queue.destination) / "batch.json"));
    EXPECT_EQ(doc["items"][0]["state"], "finished");
    EXPECT_EQ(doc["items"][1]["state"], "failed");
    EXPECT_EQ(doc["items"][2]["state"], "finished");
    EXPECT_EQ(doc["items"][2]["projectRoot"], queue.items[2].projectRoot);
}

// Setting stop while item 2 is training lets that item finish and leaves the rest Waiting; a later
// start builds only those.
TEST_F(BatchRunTest, StopEndsTheQueueAfterTheItemInProgress) {
    BatchQueue queue;
    queue.destination = (dir_.path() / "out").string();
    for (int i = 0; i < 4; ++i) queue.items.push_back(importItem(datasetDir(), 40));
    queue.start(*pipeline_, *engine_, log_);
    // current is the index of the item in progress, and isBusy shows that its run has begun before
    // stop is set.
    ASSERT_TRUE(waitUntil([&] { return queue.current == 1 && engine_->isBusy(); }));
    queue.stop = true;
    ASSERT_TRUE(waitUntil([&] { return !queue.running.load(); }));
    queue.join();
    EXPECT_EQ(queue.items[0].state, BatchItemState::Finished);
    EXPECT_EQ(queue.items[1].state, BatchItemState::Finished) << "the item in progress runs to its end";
    EXPECT_EQ(queue.items[2].state, BatchItemState::Waiting);
    EXPECT_EQ(queue.items[3].state, BatchItemState::Waiting);
    // Only two project folders exist, so the items still waiting were given no folder.
    EXPECT_EQ(projectFolders(queue.destination).size(), 2u);
    EXPECT_EQ(log_.entries().back().text, "Batch finished: 4 projects - 2 built");

    // Started again, it goes on with the rest.
    runQueue(queue);
    for (const BatchItem& item : queue.items) EXPECT_EQ(item.state, BatchItemState::Finished) << item.note;
    EXPECT_EQ(projectFolders(queue.destination).size(), 4u);
}

// With 100000 iterations the first item is still training when stop and cancel arrive. It goes
// back to Waiting with no note but keeps its folder, and the second item never starts.
TEST_F(BatchRunTest, StopWithACancelEndsTheItemInProgressUnfinished) {
    BatchQueue queue;
    queue.destination = (dir_.path() / "out").string();
    for (int i = 0; i < 2; ++i) queue.items.push_back(importItem(datasetDir(), 100000));
    queue.start(*pipeline_, *engine_, log_);
    ASSERT_TRUE(waitUntil([&] { return queue.current == 0 && engine_->isBusy(); }));
    // What a front-end's Stop does: the queue first, then the run in progress.
    queue.stop = true;
    pipeline_->cancel();
    ASSERT_TRUE(waitUntil([&] { return !queue.running.load(); }, 60.0));
    queue.join();
    EXPECT_EQ(queue.items[0].state, BatchItemState::Waiting) << queue.items[0].note;
    EXPECT_EQ(queue.items[0].note, "");
    EXPECT_FALSE(queue.items[0].projectRoot.empty());
    EXPECT_EQ(queue.items[1].state, BatchItemState::Waiting);
    EXPECT_EQ(queue.items[1].projectRoot, "");
    // No log line for item 2 shows that the queue ended after the cancel instead of moving on.
    EXPECT_EQ(countLog("Batch: building scene (2 of 2)", LogStore::kInfo), 0) << logText();
    EXPECT_EQ(json::parse(readTextFile(fs::path(queue.destination) / "batch.json"))["items"][0]["state"],
              "waiting");

    // The next start builds the stopped item again, in a new folder.
    const std::string stoppedRoot = queue.items[0].projectRoot;
    // Lowering the iterations lets the rerun finish. The cancelled item is built in a new folder,
    // so three folders exist: the abandoned one and the two built.
    for (BatchItem& item : queue.items) useTinyTraining(item.training, 40);
    runQueue(queue);
    for (const BatchItem& item : queue.items) EXPECT_EQ(item.state, BatchItemState::Finished) << item.note;
    EXPECT_NE(queue.items[0].projectRoot, stoppedRoot);
    EXPECT_EQ(projectFolders(queue.destination).size(), 3u);
}

// A Waiting item whose recorded project already holds a completed run is marked Finished again
// without training, while resetAll makes the next start train it afresh.
TEST_F(BatchRunTest, ACompletedRecordedProjectIsTheItemsResultUntilReRunAll) {
    BatchQueue queue;
    queue.destination = (dir_.path() / "out").string();
    queue.items = {importItem(datasetDir(), 40)};
    runQueue(queue);
    ASSERT_EQ(queue.items[0].state, BatchItemState::Finished) << queue.items[0].note << "\n" << logText();
    const BatchItem built = queue.items[0];
    const auto sceneTime = fs::last_write_time(Project::scenePlyPath(built.projectRoot));

    // What a kill between the run's end and its record leaves: the project complete, the item waiting.
    queue.items[0].state = BatchItemState::Waiting;
    queue.items[0].note.clear();
    runQueue(queue);
    // The item equals the built copy, note and folder included, and scene.ply keeps its write
    // time; the build log line is still counted once, from the first run.
    EXPECT_EQ(queue.items[0], built) << queue.items[0].note;
    EXPECT_EQ(fs::last_write_time(Project::scenePlyPath(built.projectRoot)), sceneTime);
    EXPECT_EQ(countLog("Batch: building scene (1 of 1)", LogStore::kInfo), 1) << logText();
    EXPECT_EQ(countLog("Batch: scene was already built in " + built.projectRoot, LogStore::kInfo), 1);

    // Re-run All builds it again, in a new folder.
    queue.resetAll();
    runQueue(queue);
    EXPECT_EQ(queue.items[0].state, BatchItemState::Finished) << queue.items[0].note;
    EXPECT_NE(queue.items[0].projectRoot, built.projectRoot);
    EXPECT_EQ(countLog("Batch: building scene (1 of 1)", LogStore::kInfo), 2) << logText();
    EXPECT_EQ(projectFolders(queue.destination).size(), 2u);
}

// Three leftovers are tested. A recorded project without a scene is trained in its own folder, a
// Failed item's folder is passed over for a new one, and a folder without project.json gets built.
TEST_F(BatchRunTest, InterruptedItemIsRebuiltInItsOwnFolder) {
    const std::string out = (dir_.path() / "out").string();
    // What a killed run leaves: the item's project exists and is recorded, the item still waits.
    const Project left = Project::importColmap(datasetDir(), out);
    BatchQueue queue;
    queue.destination = out;
    queue.items = {importItem(datasetDir(), 30), importItem(datasetDir(), 30)};
    queue.items[0].projectRoot = left.root;
    // A failed item is built again into a new folder.
    const Project failed = Project::importColmap(datasetDir(), out);
    queue.items[1].state = BatchItemState::Failed;
    queue.items[1].projectRoot = failed.root;
    // A kill during a project's creation leaves its folders without project.json.
    queue.items.push_back(importItem(datasetDir(), 30));
    // This folder holds only an output folder and no project.json.
    queue.items[2].projectRoot = (fs::path(out) / "scene_corvantis_9").string();
    fs::create_directories(fs::path(queue.items[2].projectRoot) / "output");
    runQueue(queue);

    EXPECT_EQ(queue.items[0].state, BatchItemState::Finished) << queue.items[0].note;
    EXPECT_EQ(queue.items[0].projectRoot, left.root);
    EXPECT_TRUE(fs::is_regular_file(Project::scenePlyPath(left.root)));
    EXPECT_EQ(Project::load(left.root).training.iterations, 30);
    EXPECT_EQ(queue.items[1].state, BatchItemState::Finished) << queue.items[1].note;
    EXPECT_NE(queue.items[1].projectRoot, failed.root);
    EXPECT_EQ(queue.items[2].state, BatchItemState::Finished) << queue.items[2].note;
    // Four project folders: item 1's reused one, the failed item's old one, and one each for items
    // 2 and 3.
    EXPECT_EQ(projectFolders(out).size(), 4u);
    // Anything else in the destination, such as a bare folder without project.json, fails the test
    // as left behind.
    for (const auto& entry : fs::directory_iterator(out))
        EXPECT_TRUE(entry.path().filename() == "batch.json" || isProjectFolder(entry.path().string()))
            << entry.path() << " was left behind";
}

}  // namespace
}  // namespace tesk::test
