#pragma once
// The batch queue: many captures built unattended, one project after another, on a batch thread of its own.
// It saves itself as batch.json in the destination folder when an item starts, as soon as the item's project
// exists, after every item and at the end, so an interrupted queue can be loaded again and resumed: an item
// whose recorded project completed its run takes that project as its result, one whose run was cut short
// continues in it, and failed, stopped or reset items are built again in a new folder.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/Project.h"
#include "capture/StageSettings.h"

namespace tesk {

class Engine;
class LogStore;
class Pipeline;

enum class BatchItemState : int32_t { Waiting = 0, Running = 1, Finished = 2, Failed = 3 };

// One queued capture with its own stage settings.
struct BatchItem {
    std::vector<InputSource> sources;  // the media the project is created from
    std::string colmapImport;          // an existing COLMAP dataset; when set, a training-only project
    std::string selection;             // the path that was added; it names the project
    IngestSettings ingest;
    SparseSettings sparse;
    TrainingSettings training;
    BatchItemState state = BatchItemState::Waiting;
    std::string note;         // the splat count (and PSNR), or the error
    std::string projectRoot;  // the folder of the project the item built, once it ran
    // Set by resetAll, in memory only: the next run builds a new project even where the recorded one is
    // finished or could be continued.
    bool rebuild = false;

    bool operator==(const BatchItem&) const = default;
};

class BatchQueue {
  public:
    // Public, guarded by `mutex`: whoever reads or changes them directly holds it.
    std::string destination;  // where the projects and batch.json go; empty when none was chosen
    std::vector<BatchItem> items;
    int32_t selected = -1;  // the item selected in the batch window; -1 for none
    mutable std::mutex mutex;

    // Read without the lock.
    std::atomic<bool> running{false};  // from start until the batch thread has finished its last item
    std::atomic<bool> stop{false};     // stop request, honoured between items
    std::atomic<int32_t> current{-1};  // the item being built; -1 when none

    // Empty in the programs. Called on the batch thread with an item's index once its run has ended and
    // before its outcome is recorded, so a test can end the process at exactly that point. Set it before
    // start.
    std::function<void(size_t index)> beforeRecording;

    BatchQueue() = default;
    // Requests a stop and waits for the batch thread (and so for the item in progress).
    ~BatchQueue();
    BatchQueue(const BatchQueue&) = delete;
    BatchQueue& operator=(const BatchQueue&) = delete;

    // One item per path that yields something: a folder holding a COLMAP model becomes a training-only item,
    // anything else the media found in it. `ffmpegPath` is the configured ffmpeg (the video probe's
    // fallback). Returns, for each path that added nothing, a sentence for the user saying why: a missing
    // path, a Corvantis project, a folder without images or videos, a file that is neither.
    std::vector<std::string> add(const std::vector<std::string>& paths, const std::string& ffmpegPath = {});
    void remove(int32_t index);
    void clear();
    // Every item back to Waiting with an empty note (projectRoot stays), each to be built again in a new
    // project.
    void resetAll();
    bool anyFinished() const;
    // A destination is set and some item is not Finished.
    bool hasPendingWork() const;

    static std::string itemName(const BatchItem& item);
    static std::string itemKindLabel(const BatchItem& item);
    // "3 projects - 2 built - 1 failed".
    std::string summary() const;

    // Writes batch.json (through a temporary file and a rename). Does nothing without a destination; a file
    // that cannot be written is silently not written. A queue loaded from a file saves back into that file
    // while its destination is unchanged.
    void save();
    // Reads a batch.json file, or the one inside a folder. Throws "No batch.json in <path>" or the JSON
    // library's error.
    void load(const std::string& path);
    // The path save() writes to; empty without a destination.
    std::string batchFilePath() const;

    // Starts the batch thread unless it is running. The three objects must outlive the batch thread.
    void start(Pipeline& pipeline, Engine& engine, LogStore& log);
    // Waits for the batch thread to end (set `stop` first to end it after the item in progress).
    void join();
    // The batch-thread body.
    void run(Pipeline& pipeline, Engine& engine, LogStore& log);

  private:
    // Under the lock. Replaces projectRoot only with a non-empty value; an index beyond the list is ignored.
    void updateItem(size_t index, BatchItemState state, const std::string& note, const std::string& root);
    std::string batchFilePathLocked() const;
    void saveLocked() const;

    std::thread thread_;
    std::string loadedFile_;         // the batch.json this queue was loaded from (guarded by `mutex`)
    std::string loadedDestination_;  // its destination at load time
};

// The words of batch.json: "finished", "failed", and "waiting" for everything else.
const char* batchItemStateKey(BatchItemState state);

}  // namespace tesk
