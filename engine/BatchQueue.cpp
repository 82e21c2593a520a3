#include "engine/BatchQueue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "capture/FileAccess.h"
#include "capture/FrameExtractor.h"
#include "capture/LogStore.h"
#include "capture/Project.h"
#include "capture/ProjectCreation.h"
#include "core/Checkpoint.h"
#include "core/ColmapModel.h"
#include "core/SafeFile.h"
#include "engine/Engine.h"
#include "engine/Pipeline.h"
#include "engine/RunReport.h"
#include "engine/TrainStatus.h"

namespace tesk {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(200);
constexpr const char* kBatchFileName = "batch.json";

// The last component of a path; a trailing separator is ignored (the component before it is taken).
std::string lastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return fileNameOf(path);
}

// The string at `key`, `fallback` when missing; a value of another type throws the JSON library's error.
std::string stringAt(const json& object, const char* key, const std::string& fallback) {
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    return it->get<std::string>();
}

// Both paths name the same folder (compared after resolving what exists of them).
bool sameFolder(const std::string& a, const std::string& b) {
    std::error_code ea;
    std::error_code eb;
    const fs::path pa = fs::weakly_canonical(fs::path(a), ea);
    const fs::path pb = fs::weakly_canonical(fs::path(b), eb);
    if (ea || eb) return false;
    return pa.lexically_normal() == pb.lexically_normal();
}

// The note of a finished item: the splat count, and the held-out PSNR when the run scored held-out views.
std::string outcomeNote(uint64_t splats, std::optional<double> psnr) {
    std::string note = std::to_string(splats) + " splats";
    if (psnr) {
        char text[64];
        std::snprintf(text, sizeof(text), " - PSNR %.2f dB", static_cast<double>(static_cast<float>(*psnr)));
        note += text;
    }
    return note;
}

// The project batch.json records for an item that has not finished, as an interrupted run left it.
struct RecordedProject {
    Project project;
    bool built = false;  // its run completed: the item's result, with `note` as its outcome
    std::string note;
};

// The recorded project, when the item's next run may use it: it lies in the destination and was made from
// the item's inputs, and its last run was not stopped early by the user (a stopped item is built again in a
// new folder). A run counts as completed by its run report or, when it was killed before appending that, by
// its checkpoint; both are written after the scene, so either one means the scene is complete.
std::optional<RecordedProject> recordedProjectOf(const BatchItem& item, const std::string& destination) {
    if (item.projectRoot.empty() || !isProjectFolder(item.projectRoot)) return std::nullopt;
    if (!sameFolder(fs::path(item.projectRoot).parent_path().string(), destination)) return std::nullopt;
    try {
        RecordedProject recorded;
        recorded.project = Project::load(item.projectRoot);
        const Project& project = recorded.project;
        if (project.inputs != item.sources || project.externalDataset != item.colmapImport)
            return std::nullopt;
        const int64_t iterations = item.training.iterations;
        std::error_code ec;
        const bool sceneWritten =
            !item.training.exportPLY || fs::is_regular_file(fs::path(Project::scenePlyPath(project.root)), ec);
        const std::optional<RunReportSummary> report = lastRunReport(Project::trainingLogPath(project.root));
        if (report && report->result == trainStateText(TrainState::Done) && report->step >= iterations &&
            report->iterations == iterations && sceneWritten) {
            recorded.built = true;
            recorded.note = outcomeNote(report->splats, report->heldOutPsnr);
            return recorded;
        }
        if (report && report->result == trainStateText(TrainState::Stopped)) return std::nullopt;
        const std::optional<gs::CheckpointHeader> checkpoint =
            gs::peekCheckpoint(Project::checkpointPath(project.root));
        if (checkpoint && static_cast<int64_t>(checkpoint->step) >= iterations &&
            static_cast<int64_t>(checkpoint->iterations) == iterations && sceneWritten) {
            // Killed between the checkpoint and the report: the held-out scores were never written.
            recorded.built = true;
            recorded.note = outcomeNote(checkpoint->count, std::nullopt);
            return recorded;
        }
        return recorded;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What a kill during a project's creation leaves at its recorded root: folders without project.json.
// Removed when they hold no file, so the item's new project leaves nothing behind that batch.json does not
// name.
void removeHalfMadeProject(const std::string& root, const std::string& destination) {
    if (root.empty() || isProjectFolder(root)) return;
    if (!sameFolder(fs::path(root).parent_path().string(), destination)) return;
    std::error_code ec;
    if (!fs::is_directory(fs::path(root), ec)) return;
    const auto removeIfEmpty = [](const auto& self, const fs::path& folder) -> bool {
        std::error_code error;
        bool empty = true;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            std::error_code typeError;
            if (entry.is_directory(typeError) && !entry.is_symlink(typeError) && self(self, entry.path()))
                continue;
            empty = false;
        }
        if (error || !empty) return false;
        return fs::remove(folder, error) && !error;
    };
    removeIfEmpty(removeIfEmpty, fs::path(root));
}

}  // namespace

const char* batchItemStateKey(BatchItemState state) {
    switch (state) {
        case BatchItemState::Finished:
            return "finished";
        case BatchItemState::Failed:
            return "failed";
        default:
            return "waiting";
    }
}

BatchQueue::~BatchQueue() {
    stop = true;
    join();
}

void BatchQueue::join() {
    if (thread_.joinable()) thread_.join();
}

std::vector<std::string> BatchQueue::add(const std::vector<std::string>& paths,
                                         const std::string& ffmpegPath) {
    std::vector<std::string> refused;
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& given : paths) {
        std::error_code ec;
        fs::path absolute = fs::absolute(fs::path(given), ec);
        const std::string path = ec ? given : absolute.string();
        const std::string name = fs::path(path).filename().string();
        BatchItem item;
        std::error_code existsError;
        if (!fs::exists(fs::path(path), existsError)) {
            refused.push_back("No such file or folder: " + path);
            continue;
        }
        const bool folder = isFolder(path);
        // A project holds its extracted frames, which would pass for a capture of its own.
        if (folder && isProjectFolder(path)) {
            refused.push_back(name +
                              " is a Corvantis project, not a capture: add the photos or videos it was "
                              "made from, or open the project from the start screen.");
            continue;
        }
        if (folder && !gs::colmap::findModelDir(path).empty()) {
            item.colmapImport = path;
        } else {
            // A folder without media would still give one image input, which fails only when its turn comes.
            if (folder && listMediaFiles(path, false).empty() && listMediaFiles(path, true).empty()) {
                refused.push_back(name +
                                  " holds no images, videos or COLMAP reconstruction (subfolders "
                                  "included), so it was not added.");
                continue;
            }
            item.sources = inputsFromPath(path, ffmpegPath);
            item.selection = path;
            if (item.sources.empty()) {
                refused.push_back(name + " is neither an image nor a video, so it was not added.");
                continue;
            }
            const auto all = [&](InputKind kind) {
                return std::all_of(item.sources.begin(), item.sources.end(),
                                   [&](const InputSource& s) { return s.kind == kind; });
            };
            item.sparse.matcher = all(InputKind::Images) ? Matcher::Exhaustive : Matcher::Sequential;
            if (all(InputKind::Video360))
                item.sparse.cameraModel = "PINHOLE";
            else if (all(InputKind::DualFisheye))
                item.sparse.cameraModel = "OPENCV_FISHEYE";
        }
        items.push_back(std::move(item));
    }
    if (selected < 0 && !items.empty()) selected = 0;
    return refused;
}

void BatchQueue::remove(int32_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    if (index < 0 || static_cast<size_t>(index) >= items.size()) return;
    items.erase(items.begin() + index);
    if (selected >= static_cast<int32_t>(items.size())) selected = static_cast<int32_t>(items.size()) - 1;
}

void BatchQueue::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    items.clear();
    destination.clear();
    selected = -1;
    loadedFile_.clear();
    loadedDestination_.clear();
}

void BatchQueue::resetAll() {
    std::lock_guard<std::mutex> lock(mutex);
    for (BatchItem& item : items) {
        item.state = BatchItemState::Waiting;
        item.note.clear();
        item.rebuild = true;
    }
}

bool BatchQueue::anyFinished() const {
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(items.begin(), items.end(),
                       [](const BatchItem& item) { return item.state == BatchItemState::Finished; });
}

bool BatchQueue::hasPendingWork() const {
    std::lock_guard<std::mutex> lock(mutex);
    return !destination.empty() && std::any_of(items.begin(), items.end(), [](const BatchItem& item) {
        return item.state != BatchItemState::Finished;
    });
}

std::string BatchQueue::itemName(const BatchItem& item) {
    if (!item.colmapImport.empty()) return lastComponent(item.colmapImport);
    if (!item.selection.empty()) return lastComponent(item.selection);
    if (item.sources.empty()) return "(empty)";
    std::string name = fileNameOf(item.sources.front().path);
    if (item.sources.size() >= 2) name += " + " + std::to_string(item.sources.size() - 1);
    return name;
}

std::string BatchQueue::itemKindLabel(const BatchItem& item) {
    if (!item.colmapImport.empty()) return "Existing reconstruction - training only";
    std::string label;
    for (const InputSource& source : item.sources) {
        if (!label.empty()) label += ", ";
        label += inputKindLabel(source.kind);
    }
    return label;
}

std::string BatchQueue::summary() const {
    std::lock_guard<std::mutex> lock(mutex);
    const size_t n = items.size();
    const auto count = [&](BatchItemState state) {
        return std::count_if(items.begin(), items.end(),
                             [&](const BatchItem& item) { return item.state == state; });
    };
    const auto finished = count(BatchItemState::Finished);
    const auto failed = count(BatchItemState::Failed);
    std::string text = std::to_string(n) + (n == 1 ? " project" : " projects");
    if (finished > 0) text += " - " + std::to_string(finished) + " built";
    if (failed > 0) text += " - " + std::to_string(failed) + " failed";
    return text;
}

std::string BatchQueue::batchFilePathLocked() const {
    if (destination.empty()) return {};
    // Progress goes back into the file the queue came from, wherever that lies.
    if (!loadedFile_.empty() && destination == loadedDestination_) return loadedFile_;
    return (fs::path(destination) / kBatchFileName).string();
}

std::string BatchQueue::batchFilePath() const {
    std::lock_guard<std::mutex> lock(mutex);
    return batchFilePathLocked();
}

void BatchQueue::saveLocked() const {
    const std::string file = batchFilePathLocked();
    if (file.empty()) return;
    json doc = json::object();
    doc["destination"] = destination;
    json list = json::array();
    for (const BatchItem& item : items) {
        json entry = settingsToJson(item.ingest, item.sparse, item.training);
        entry["colmapImport"] = item.colmapImport;
        entry["note"] = item.note;
        entry["projectRoot"] = item.projectRoot;
        entry["selection"] = item.selection;
        json sources = json::array();
        for (const InputSource& source : item.sources)
            sources.push_back(json{{"kind", inputKindKey(source.kind)}, {"path", source.path}});
        entry["sources"] = std::move(sources);
        entry["state"] = batchItemStateKey(item.state);
        list.push_back(std::move(entry));
    }
    doc["items"] = std::move(list);
    // Replaced as a whole, so a kill during the write leaves the previous file intact.
    try {
        std::error_code ec;
        fs::create_directories(fs::path(destination), ec);
        writeFileAtomically(file, doc.dump(2, ' ', false, json::error_handler_t::replace));
    } catch (const std::exception&) {
        // An unwritable batch.json does not stop the queue.
    }
}

void BatchQueue::save() {
    std::lock_guard<std::mutex> lock(mutex);
    saveLocked();
}

void BatchQueue::load(const std::string& path) {
    const std::string file = isFolder(path) ? (fs::path(path) / kBatchFileName).string() : path;
    std::ifstream in;
    if (!isFolder(file)) in.open(fs::path(file), std::ios::binary);
    if (!in.is_open()) throw std::runtime_error("No batch.json in " + path);
    const json doc = json::parse(in);
    if (!doc.is_object()) (void)doc.at("items");  // the JSON library's type error

    std::error_code ec;
    const fs::path absoluteFile = fs::absolute(fs::path(file), ec);
    const std::string fileFolder = (ec ? fs::path(file) : absoluteFile).parent_path().string();
    const std::string loadedDestination = stringAt(doc, "destination", fileFolder);

    std::vector<BatchItem> loaded;
    if (const auto it = doc.find("items"); it != doc.end()) {
        for (const json& entry : it->get_ref<const json::array_t&>()) {
            BatchItem item;
            settingsFromJson(entry, item.ingest, item.sparse, item.training);
            if (const auto sources = entry.find("sources"); sources != entry.end()) {
                for (const json& s : sources->get_ref<const json::array_t&>()) {
                    InputSource source;
                    source.path = stringAt(s, "path", "");
                    inputKindFromKey(stringAt(s, "kind", "images"), source.kind);
                    item.sources.push_back(std::move(source));
                }
            }
            item.colmapImport = stringAt(entry, "colmapImport", "");
            item.selection = stringAt(entry, "selection", "");
            item.note = stringAt(entry, "note", "");
            item.projectRoot = stringAt(entry, "projectRoot", "");
            const std::string state = stringAt(entry, "state", "waiting");
            item.state = state == "finished" ? BatchItemState::Finished
                         : state == "failed" ? BatchItemState::Failed
                                             : BatchItemState::Waiting;
            loaded.push_back(std::move(item));
        }
    }

    std::lock_guard<std::mutex> lock(mutex);
    items = std::move(loaded);
    destination = loadedDestination;
    selected = items.empty() ? -1 : 0;
    loadedFile_ = ec ? file : absoluteFile.string();
    loadedDestination_ = loadedDestination;
}

void BatchQueue::updateItem(size_t index, BatchItemState state, const std::string& note,
                            const std::string& root) {
    std::lock_guard<std::mutex> lock(mutex);
    if (index >= items.size()) return;
    items[index].state = state;
    items[index].note = note;
    if (!root.empty()) items[index].projectRoot = root;
}

void BatchQueue::start(Pipeline& pipeline, Engine& engine, LogStore& log) {
    if (running) return;
    join();
    stop = false;
    running = true;
    try {
        thread_ = std::thread([this, &pipeline, &engine, &log] { run(pipeline, engine, log); });
    } catch (...) {
        running = false;
        throw;
    }
}

void BatchQueue::run(Pipeline& pipeline, Engine& engine, LogStore& log) {
    for (size_t i = 0;; ++i) {
        BatchItem item;
        BatchItemState before = BatchItemState::Waiting;
        size_t count = 0;
        std::string dest;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (i >= items.size()) break;
            if (items[i].state == BatchItemState::Finished) continue;
            // Checked before the item is touched, so a stopped queue shows no item as running.
            if (stop) break;
            before = items[i].state;
            items[i].state = BatchItemState::Running;
            items[i].note.clear();
            item = items[i];
            items[i].rebuild = false;
            count = items.size();
            dest = destination;
        }
        current = static_cast<int32_t>(i);
        save();
        // Work started elsewhere finishes first.
        while (pipeline.running() || engine.isBusy()) std::this_thread::sleep_for(kPollInterval);

        try {
            // A failed item and one the user asked to build again get a new folder; any other continues in the
            // project its interrupted run left, or takes that project as its result when the run completed.
            std::optional<RecordedProject> recorded;
            if (before != BatchItemState::Failed && !item.rebuild) recorded = recordedProjectOf(item, dest);
            if (recorded && recorded->built) {
                log.add(LogStore::kInfo, "Batch: " + itemName(item) + " was already built in " +
                                             recorded->project.root);
                updateItem(i, BatchItemState::Finished, recorded->note, recorded->project.root);
                save();
                continue;
            }
            Project project;
            if (recorded) {
                project = std::move(recorded->project);
                log.add(LogStore::kInfo, "Batch: continuing in the unfinished project " + project.root);
            } else {
                if (!item.rebuild) removeHalfMadeProject(item.projectRoot, dest);
                // Recorded before the folder exists, so a run killed from here on leaves no project that
                // batch.json does not name.
                const auto record = [&](const std::string& root) {
                    updateItem(i, BatchItemState::Running, "", root);
                    save();
                };
                project = item.colmapImport.empty() ? Project::create(item.sources, dest, item.selection, record)
                                                    : Project::importColmap(item.colmapImport, dest, record);
            }

            project.ingest = item.ingest;
            project.sparse = item.sparse;
            project.training = item.training;
            Project::save(project);
            // A stop that came while the project was being made: nothing starts, the item waits for the next
            // start (an owner cancelling the pipeline could not reach a run that starts after its cancel).
            if (stop) {
                updateItem(i, BatchItemState::Waiting, "", project.root);
                break;
            }
            log.add(LogStore::kInfo, "Batch: building " + itemName(item) + " (" + std::to_string(i + 1) +
                                         " of " + std::to_string(count) + ")");
            pipeline.openProject(project);
            const auto outcome = RunOutcome::watch(pipeline);
            const Stage from = item.colmapImport.empty() ? Stage::Frames : Stage::Train;
            if (!pipeline.start(from, Stage::Train)) throw std::runtime_error("the pipeline was busy");
            // The stop flag does not interrupt an item: it runs to its end.
            while (!outcome->done()) std::this_thread::sleep_for(kPollInterval);
            pipeline.onFinished = nullptr;

            if (beforeRecording) beforeRecording(i);
            // The run's own outcome: the live status is reset when the scene is cleared after the run.
            const TrainStatus status = engine.lastRunResult();
            if (outcome->ok())
                updateItem(i, BatchItemState::Finished,
                           outcomeNote(status.splats, status.hasHeldOut
                                                          ? std::optional<double>(status.heldOutPsnr)
                                                          : std::nullopt),
                           project.root);
            else if (stop)
                // Cancelled by the one who stopped the queue: unfinished, so the next start builds it again.
                updateItem(i, BatchItemState::Waiting, "", project.root);
            else
                updateItem(i, BatchItemState::Failed, outcome->message(), project.root);
        } catch (const std::exception& e) {
            pipeline.onFinished = nullptr;
            updateItem(i, BatchItemState::Failed, e.what(), "");
            log.add(LogStore::kError, "Batch: " + itemName(item) + " failed: " + e.what());
        }
        save();
    }
    current = -1;
    save();
    log.add(LogStore::kInfo, "Batch finished: " + summary());
    // Cleared last, so whoever waits for it finds batch.json and the log complete.
    running = false;
}

}  // namespace tesk
