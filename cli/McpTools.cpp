// The ten tools: their descriptors, the readers of their arguments, the dispatcher and the tool bodies.
// Building tools check the running job and every argument before they write anything, so a refused call
// leaves no folder and no rewritten project.json behind.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "capture/FileAccess.h"
#include "capture/FrameExtractor.h"
#include "capture/ProjectCreation.h"
#include "capture/StageSettings.h"
#include "cli/CommandLine.h"
#include "cli/McpServer.h"
#include "core/Checkpoint.h"
#include "core/ColmapModel.h"

namespace tesk::mcp {

namespace {

namespace fs = std::filesystem;

// Builds a JSON Schema property fragment; integerProperty and booleanProperty below differ only in
// the type word. These fragments become the "properties" of a tool's inputSchema in tools/list.
json stringProperty(const std::string& description) {
    return json{{"type", "string"}, {"description", description}};
}

json integerProperty(const std::string& description) {
    return json{{"type", "integer"}, {"description", description}};
}

json booleanProperty(const std::string& description) {
    return json{{"type", "boolean"}, {"description", description}};
}

// The enum names the same two words that optionalTechnique's Failure message names. The schema
// only guides the client, so every call is still checked by optionalTechnique.
json techniqueProperty() {
    return json{
        {"type", "string"},
        {"enum", json::array({"vanilla", "mcmc"})},
        {"description",
         "Training technique. vanilla (default) grows splats where detail is missing; mcmc moves a fixed "
         "budget of splats, usually sharper for the same time with predictable memory."}};
}

// Produces one tools/list entry: an object schema whose "required" array is built from the vector.
// An empty vector gives an empty array, as corvantis_capture_advice uses.
json toolDescriptor(const std::string& name, const std::string& description, json properties,
                    const std::vector<std::string>& required) {
    return json{
        {"name", name},
        {"description", description},
        {"inputSchema",
         json{{"type", "object"}, {"properties", std::move(properties)}, {"required", json(required)}}}};
}

// The error_code overload never throws, so a path whose status cannot be read counts as absent,
// and callers answer with their "No such file or folder" Failure.
bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::path(path), ec);
}

// Made with its parents; a failure shows up in whatever writes into it next.
void createFolder(const std::string& path) {
    // The error_code is dropped on purpose, and a folder that already exists is not an error.
    std::error_code ec;
    fs::create_directories(fs::path(path), ec);
}

// The extension keeps its dot and only ASCII letters are lowered, so "Clip.LRV" gives ".lrv" and
// matches the ".lrv" comparisons case-insensitively. A name without an extension gives an empty
// string.
std::string lowerExtension(const fs::path& path) {
    std::string ext = path.extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// The direct regular files of a folder, sorted by path text.
std::vector<fs::path> directFiles(const std::string& folder) {
    // The listing stops at the first iteration error and keeps what it found so far. An entry
    // whose type cannot be read is skipped. Sorting gives a stable order, because directory order
    // is unspecified.
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(folder), fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (it->is_regular_file(typeError)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Converting an out-of-range double straight to int32_t is undefined, so the bounds are checked
// first. NaN gives 0, 1e12 gives 2147483647, and in-range values truncate toward zero: 3.9 gives 3
// and -3.9 gives -3.
int32_t clampToInt32(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// Settings that several building tools take: iterations at least 1, the technique when given.
void applyTraining(TrainingSettings& training, const std::optional<int32_t>& iterations,
                   const std::optional<gs::Technique>& technique) {
    // An absent value leaves the project's or item's current setting alone. A requested 0 or -5
    // becomes 1.
    if (iterations) training.iterations = std::max(*iterations, 1);
    if (technique) training.technique = *technique;
}

}  // namespace

// The names pushed here must match the strings Server::callTool compares. A name changed in only
// one place reaches the "Unknown tool" Failure.
json toolsList() {
    json tools = json::array();
    tools.push_back(toolDescriptor(
        "corvantis_run",
        "Build a Gaussian Splat from photos or video. Starts a job and returns immediately; poll "
        "corvantis_job_status until it finishes.",
        json{{"media",
              stringProperty("A video (ordinary, 360\xC2\xB0 or Insta360 .insv), or a folder: its photos "
                             "and every video under it, subfolders included, become one project")},
             {"out",
              stringProperty("Parent folder. A project folder named after the capture is created inside it "
                             "\xE2\x80\x94 the exact path is returned as `project`.")},
             {"iterations", integerProperty("Training iterations (default 7000)")},
             {"max_dimension", integerProperty("Longest edge of each extracted frame, in pixels")},
             {"technique", techniqueProperty()}},
        {"media", "out"}));
    // Descriptions steer the client: import is for new projects from a solved model, and
    // corvantis_train is for projects that already exist.
    tools.push_back(toolDescriptor(
        "corvantis_import",
        "Wrap a COLMAP reconstruction solved elsewhere in a NEW project and train it, skipping frame "
        "extraction "
        "and camera solving. To train a project that already exists, use corvantis_train.",
        json{{"reconstruction",
              stringProperty("The folder holding BOTH images/ and the sparse model \xE2\x80\x94 "
                             "not the sparse/0 folder itself")},
             {"out",
              stringProperty("Parent folder. A project folder is created inside it \xE2\x80\x94 the exact "
                             "path is returned as `project`.")},
             {"iterations", integerProperty("Training iterations")},
             {"technique", techniqueProperty()}},
        {"reconstruction", "out"}));
    // The resume text mirrors the checks in runTrain: a checkpoint must exist, its step must be
    // below iterations, and its technique must match.
    tools.push_back(toolDescriptor(
        "corvantis_train",
        "Train a project that already exists, in place \xE2\x80\x94 for training again with more iterations, "
        "or "
        "after changing settings. Nothing is copied and the frames and camera solve are reused.",
        json{{"project", stringProperty("An existing project folder, the one holding project.json")},
             {"iterations", integerProperty("Training iterations")},
             {"technique", techniqueProperty()},
             {"resume",
              booleanProperty("Continue from the checkpoint the last run left (output/checkpoint.tesk) "
                              "instead of starting over. iterations must be above its step.")}},
        {"project"}));
    // createBatch writes batch.json but starts no job, unlike corvantis_batch below.
    tools.push_back(toolDescriptor(
        "corvantis_create_batch",
        "Compose a batch queue from a folder of captures and write batch.json, WITHOUT building anything. "
        "Each "
        "capture inside the folder becomes one project. Open the file in the app's Batch window to review "
        "settings and start it, or pass it to corvantis_batch to run headlessly.",
        json{{"folder",
              stringProperty("A folder of captures \xE2\x80\x94 each subfolder holding images, video or "
                             "a reconstruction becomes one project")},
             {"destination", stringProperty("Where the projects and batch.json are written")},
             {"iterations", integerProperty("Training iterations for every item")},
             {"technique", techniqueProperty()}},
        {"folder", "destination"}));
    tools.push_back(toolDescriptor("corvantis_batch",
                                   "Run a queue saved by the app. Finished projects are skipped and failed "
                                   "ones retried, and the queue file "
                                   "records progress as it goes.",
                                   json{{"batch", stringProperty("A batch.json, or the folder holding one")}},
                                   {"batch"}));
    tools.push_back(toolDescriptor(
        "corvantis_job_status", "How a job is getting on: stage, iteration, splat count, elapsed time.",
        json{{"job", stringProperty("Job id returned when the work was started")}}, {"job"}));
    tools.push_back(toolDescriptor("corvantis_job_result",
                                   "The finished result of a job \xE2\x80\x94 output paths, splat count, "
                                   "quality \xE2\x80\x94 or why it failed.",
                                   json{{"job", stringProperty("Job id")}}, {"job"}));
    tools.push_back(toolDescriptor("corvantis_list_projects",
                                   "Find Corvantis projects under a folder and summarise each.",
                                   json{{"folder", stringProperty("Folder to search")}}, {"folder"}));
    tools.push_back(toolDescriptor(
        "corvantis_project_info",
        "Everything known about one project: frames, registered images, splat count, quality, output files "
        "and "
        "checkpoint.",
        json{{"project", stringProperty("A project folder, the one holding project.json")}}, {"project"}));
    tools.push_back(toolDescriptor("corvantis_capture_advice",
                                   "How to shoot a capture that reconstructs well. Ask before filming.",
                                   json{{"aerial", booleanProperty("Include drone-specific guidance")}}, {}));
    return tools;
}

// A present but non-string value, such as a number, reads as absent rather than failing. An empty
// string also reads as absent, so requirePath reports "<key> is required" for "".
std::optional<std::string> optionalString(const json& args, const std::string& key) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    const std::string& text = it->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
}

// The path is made absolute against the current working directory. If fs::absolute fails, the
// home-expanded text is used as given. lexically_normal folds "." and ".." without touching the
// disk, so "~/caps/../out/" becomes the home folder's "out".
std::optional<std::string> optionalPath(const json& args, const std::string& key) {
    const std::optional<std::string> text = optionalString(args, key);
    if (!text) return std::nullopt;
    std::error_code ec;
    fs::path path = fs::absolute(fs::path(expandHome(*text)), ec);
    if (ec) path = fs::path(expandHome(*text));
    // lexically_normal keeps a trailing separator as an empty last element, and the loop strips
    // it. The size check leaves a bare "/" intact.
    std::string result = path.lexically_normal().string();
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    return result;
}

std::string requirePath(const json& args, const std::string& key) {
    std::optional<std::string> path = optionalPath(args, key);
    if (!path) throw Failure{key + " is required"};
    return *path;
}

// JSON booleans are not numbers here, so true or false reads as absent.
std::optional<int32_t> optionalInt(const json& args, const std::string& key) {
    const auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    // Integers and floats both go through double, so 7000.9 gives 7000 and 1e12 clamps to the
    // 32-bit maximum.
    if (it->is_number()) return clampToInt32(it->get<double>());
    if (it->is_string()) {
        // Like atoi: the leading decimal number, 0 without one; values beyond 32 bits are clamped.
        const std::string& text = it->get_ref<const std::string&>();
        // strtoll saturates on overflow, and clampToInt32 then brings the value into 32 bits. Text
        // such as "abc" gives a present 0, which applyTraining raises to 1 iterations.
        const long long value = std::strtoll(text.c_str(), nullptr, 10);
        return clampToInt32(static_cast<double>(value));
    }
    return std::nullopt;
}

// Only a JSON true counts: the string "true" or the number 1 gives false.
bool boolArg(const json& args, const std::string& key) {
    const auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::optional<gs::Technique> optionalTechnique(const json& args) {
    const std::optional<std::string> word = optionalString(args, "technique");
    if (!word) return std::nullopt;
    // The initial value only fills parseTechnique's output parameter; it is returned only when the
    // word parses.
    gs::Technique technique = gs::Technique::Vanilla;
    if (!gs::parseTechnique(*word, technique)) throw Failure{"technique must be \"vanilla\" or \"mcmc\"."};
    return technique;
}

// A COLMAP model wins first. Otherwise only the folder's own files count, never subfolders, and
// the answer is true at the first image or at the first video whose extension is not .lrv.
bool isCaptureFolder(const std::string& folder) {
    if (!gs::colmap::findModelDir(folder).empty()) return true;
    for (const fs::path& file : directFiles(folder)) {
        if (isImageFile(file.string())) return true;
        if (isVideoFile(file.string()) && lowerExtension(file) != ".lrv") return true;
    }
    return false;
}

json captureAdvice(bool aerial) {
    // The literal is split right after the hex escapes so that the digits which follow are not
    // read as part of the last escape.
    json advice = json::array({
        "Keep 60\xE2\x80\x93"
        "80% overlap between neighbouring views.",
        "Move slowly. Motion blur costs more than resolution.",
        "Even lighting; avoid changing exposure mid-capture.",
        "Check the sparse view before training \xE2\x80\x94 a clean camera path and a dense point cloud "
        "predict a "
        "good splat.",
        "On a 360 camera, hide or crop the bottom so the person holding it doesn't train in as floaters.",
    });
    // The aerial entries are appended after the general ones, so the general advice always comes
    // first.
    if (aerial) {
        advice.push_back(
            "A camera flown on a drone has the propellers around the rim of each fisheye lens. Trim edges "
            "hides "
            "them from tracking; Crop edges removes them from the images that train.");
        advice.push_back(
            "Undistortion already discards everything past roughly 60\xC2\xB0 from the lens axis, so "
            "hardware "
            "further out than that never reaches training.");
    }
    return json{{"advice", advice}};
}

// Each Failure thrown here or by a tool body becomes an isError tool result in toolCallResult. The
// last three tools never call refuseWhileRunning or ensureGpu, so they answer while a job runs.
json Server::callTool(const std::string& name, const json& args) {
    if (name == "corvantis_run") return runCapture(args);
    if (name == "corvantis_import") return runImport(args);
    if (name == "corvantis_train") return runTrain(args);
    if (name == "corvantis_create_batch") return createBatch(args);
    if (name == "corvantis_batch") return runBatch(args);
    if (name == "corvantis_job_status") return jobStatus(args, false);
    if (name == "corvantis_job_result") return jobStatus(args, true);
    if (name == "corvantis_list_projects") return listProjects(args);
    if (name == "corvantis_project_info") return projectInfo(requirePath(args, "project"));
    if (name == "corvantis_capture_advice") return captureAdvice(boolArg(args, "aerial"));
    throw Failure{"Unknown tool: " + name};
}

// Argument checks, the running-job check and ensureGpu all come before createFolder. A refused
// call therefore returns before anything is written.
json Server::runCapture(const json& args) {
    const std::string media = requirePath(args, "media");
    const std::string out = requirePath(args, "out");
    refuseWhileRunning();
    if (!exists(media)) throw Failure{"No such file or folder: " + media};
    // A folder with a solved model is sent to corvantis_import, which skips frame extraction and
    // camera solving.
    if (isFolder(media) && !gs::colmap::findModelDir(media).empty())
        throw Failure{media + " holds a COLMAP reconstruction \xE2\x80\x94 use corvantis_import for it."};
    const std::vector<InputSource> inputs = inputsFromPath(media, settings_.ffmpegPath);
    if (inputs.empty())
        throw Failure{media + " is not a folder of images or videos, or a video Corvantis reads."};
    const std::optional<int32_t> iterations = optionalInt(args, "iterations");
    const std::optional<int32_t> maxDimension = optionalInt(args, "max_dimension");
    const std::optional<gs::Technique> technique = optionalTechnique(args);
    ensureGpu();

    createFolder(out);
    Project project = createProject(inputs, out, media);
    applyTraining(project.training, iterations, technique);
    // A negative max_dimension is raised to 0; an absent one keeps createProject's value.
    if (maxDimension) project.ingest.maxDimension = std::max(*maxDimension, 0);
    Project::save(project);
    // The project is captured by value, so the job thread works on its own copy after this call
    // returns. this stays valid because stopWork joins the job thread before the Server goes away
    // in serve.
    return startJob("run", project.root, [this, project] {
        pipeline_->openProject(project);
        return drive(Stage::Frames);
    });
}

// isProjectFolder is checked before the model lookup, so a Corvantis project that also holds a
// model gets the corvantis_train hint rather than an import.
json Server::runImport(const json& args) {
    const std::string reconstruction = requirePath(args, "reconstruction");
    const std::string out = requirePath(args, "out");
    refuseWhileRunning();
    if (!exists(reconstruction)) throw Failure{"No such folder: " + reconstruction};
    if (isProjectFolder(reconstruction))
        throw Failure{reconstruction +
                      " is already a Corvantis project \xE2\x80\x94 call corvantis_train on it instead."};
    if (gs::colmap::findModelDir(reconstruction).empty())
        throw Failure{"No COLMAP model in " + reconstruction +
                      " \xE2\x80\x94 expected cameras.bin in sparse/0 or beside it."};
    // The model may sit in sparse/0 or beside it, but images/ must be directly under the given
    // folder. Passing sparse/0 itself therefore fails here.
    if (!isFolder((fs::path(reconstruction) / "images").string()))
        throw Failure{
            "Found a model in " + reconstruction +
            " but no images/ beside it. Pass the folder holding both images/ and the sparse model, not "
            "the model folder itself."};
    const std::optional<int32_t> iterations = optionalInt(args, "iterations");
    const std::optional<gs::Technique> technique = optionalTechnique(args);
    ensureGpu();

    createFolder(out);
    Project project = importColmapProject(reconstruction, out);
    applyTraining(project.training, iterations, technique);
    Project::save(project);
    return startJob("import", project.root, [this, project] {
        pipeline_->openProject(project);
        return drive(Stage::Train);
    });
}

// This tool creates no folder. Only project.json is rewritten, and only after every check below
// passes.
json Server::runTrain(const json& args) {
    const std::string root = requirePath(args, "project");
    refuseWhileRunning();
    if (!isProjectFolder(root))
        throw Failure{
            root +
            " is not a Corvantis project \xE2\x80\x94 no project.json. Use corvantis_run to build one from "
            "media, or corvantis_import for a reconstruction solved elsewhere."};
    Project project = Project::load(root);
    // The root is set to the normalised path that was asked for, so the save and the job's project
    // field use that path.
    project.root = root;
    if (gs::colmap::findModelDir(Project::datasetDir(project)).empty())
        throw Failure{root + " has no reconstruction to train from."};
    // New iterations and technique are applied before the resume checks, so those checks compare
    // the checkpoint with the settings this run will use.
    applyTraining(project.training, optionalInt(args, "iterations"), optionalTechnique(args));
    const bool resume = boolArg(args, "resume");
    // Assigned in both cases, so a continueFromCheckpoint left true in project.json does not
    // resume a run that did not ask for it.
    project.training.continueFromCheckpoint = resume;
    if (resume) {
        const std::optional<gs::CheckpointHeader> header = gs::peekCheckpoint(Project::checkpointPath(root));
        if (!header) throw Failure{root + " has no checkpoint to resume from; train without resume."};
        const int64_t step = header->step;
        // A checkpoint at step 7000 with iterations 7000 is refused, while iterations 15000
        // continues it. Omitting iterations compares against the value stored in project.json.
        if (step >= project.training.iterations)
            throw Failure{"The checkpoint is already at step " + std::to_string(step) +
                          "; pass iterations above that to continue it."};
        // A header technique of 0 maps to Vanilla and any other value maps to MCMC.
        const gs::Technique saved = header->technique == 0 ? gs::Technique::Vanilla : gs::Technique::MCMC;
        if (saved != project.training.technique)
            throw Failure{std::string("The checkpoint was trained with ") + techniqueKey(saved) +
                          "; resume with that technique, or train without resume."};
    }
    ensureGpu();

    Project::save(project);
    return startJob("train", project.root, [this, project] {
        pipeline_->openProject(project);
        return drive(Stage::Train);
    });
}

json Server::runBatch(const json& args) {
    const std::string path = requirePath(args, "batch");
    // Before loading, so a running batch's queue is never replaced.
    refuseWhileRunning(true);
    // Load errors are rethrown as Failure carrying the exception's text.
    try {
        batch_.load(path);
    } catch (const std::exception& e) {
        throw Failure{e.what()};
    }
    ensureGpu();
    std::string destination;
    {
        // The destination is read under the queue's mutex, the same lock the other shown readers
        // of queue fields take. It becomes the job's project field.
        std::lock_guard<std::mutex> lock(batch_.mutex);
        destination = batch_.destination;
    }
    return startJob("batch", destination, [this] { return batchWork(); });
}

// All arguments are read and checked before any write. This tool does not refuse while a job runs;
// it guards only the running batch's own file, further down.
json Server::createBatch(const json& args) {
    const std::string folder = requirePath(args, "folder");
    const std::string destination = requirePath(args, "destination");
    const std::optional<int32_t> iterations = optionalInt(args, "iterations");
    const std::optional<gs::Technique> technique = optionalTechnique(args);
    if (!isFolder(folder)) throw Failure{"No such folder: " + folder};

    std::vector<std::string> captures;
    // A folder that is itself a capture becomes a single item. Otherwise each direct subfolder is
    // tried, skipping hidden names and names ending in "_corvantis": "beach_corvantis" is skipped,
    // "beach" is tried.
    if (isCaptureFolder(folder)) {
        captures.push_back(folder);
    } else {
        std::error_code ec;
        for (fs::directory_iterator it(fs::path(folder), fs::directory_options::skip_permission_denied, ec),
             end;
             !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            if (!it->is_directory(typeError)) continue;
            const std::string name = it->path().filename().string();
            const std::string suffix = "_corvantis";
            if (name.empty() || name[0] == '.') continue;
            if (name.size() >= suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                continue;
            if (isCaptureFolder(it->path().string())) captures.push_back(it->path().string());
        }
        // Sorted so the queue order does not depend on directory iteration order.
        std::sort(captures.begin(), captures.end());
    }
    if (captures.empty())
        throw Failure{"Nothing to queue in " + folder +
                      " \xE2\x80\x94 no images, video or reconstruction in it or the folders inside it."};

    std::vector<std::string> sources;
    for (const std::string& capture : captures) {
        bool images = false;
        std::vector<std::string> videos;
        for (const fs::path& file : directFiles(capture)) {
            if (isImageFile(file.string())) images = true;
            if (isVideoFile(file.string()) && lowerExtension(file) != ".lrv") videos.push_back(file.string());
        }
        // A capture with a model or any image is queued as one folder. A folder holding only
        // videos, such as a.mp4 and b.mp4, becomes one item per video.
        if (!gs::colmap::findModelDir(capture).empty() || images || videos.empty()) {
            sources.push_back(capture);
        } else {
            sources.insert(sources.end(), videos.begin(), videos.end());
        }
    }

    // A batch.json that is running or has work left is never overwritten: its progress would be lost.
    const std::string file = (fs::path(destination) / "batch.json").string();
    // The outcome depends on the file: the running batch's file is refused, an unreadable file is
    // refused, and 3 of 5 finished is refused. A file whose items are all finished, or that has
    // none, is overwritten.
    if (exists(file)) {
        {
            std::lock_guard<std::mutex> lock(jobsMutex_);
            const auto it = jobs_.find(currentJob_);
            if (it != jobs_.end() && it->second.state == "running" && it->second.kind == "batch" &&
                batch_.batchFilePath() == file)
                throw Failure{file + " belongs to the running batch job (" + it->second.id +
                              "); choose another destination."};
        }
        // A separate queue reads the existing file, so batch_ and its state are left untouched.
        BatchQueue existing;
        try {
            existing.load(file);
        } catch (const std::exception&) {
            throw Failure{file +
                          " already exists and cannot be read; it is left as it is. Choose another "
                          "destination."};
        }
        size_t finished = 0;
        size_t total = 0;
        {
            std::lock_guard<std::mutex> lock(existing.mutex);
            total = existing.items.size();
            for (const BatchItem& item : existing.items)
                if (item.state == BatchItemState::Finished) ++finished;
        }
        if (finished < total)
            throw Failure{file + " holds a batch that has not finished (" + std::to_string(finished) +
                          " of " + std::to_string(total) +
                          " projects built). Pass it to corvantis_batch to finish it, or choose another "
                          "destination."};
    }

    // The destination folder is created only after every refusal above.
    BatchQueue queue;
    queue.add(sources, settings_.ffmpegPath);
    createFolder(destination);
    json items = json::array();
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        // Training settings are applied per item before save, so batch.json records them. The
        // destination is set before save so that the file lands in the destination folder.
        for (BatchItem& item : queue.items) applyTraining(item.training, iterations, technique);
        queue.destination = destination;
        for (const BatchItem& item : queue.items) {
            // Items with a COLMAP import get a fixed label; all others get BatchQueue's kind
            // label.
            items.push_back(
                json{{"name", BatchQueue::itemName(item)},
                     {"kind", item.colmapImport.empty() ? BatchQueue::itemKindLabel(item)
                                                        : "reconstruction \xE2\x80\x94 trains only"},
                     {"iterations", item.training.iterations},
                     {"technique", techniqueKey(item.training.technique)}});
        }
    }
    queue.save();
    // The check after save catches a write that left no file behind.
    if (!exists(file)) throw Failure{"Could not write " + file + "."};
    return json{{"batch", file},
                {"destination", destination},
                {"projects", items.size()},
                {"items", items},
                {"note",
                 "Nothing was built. Open it in the app's Batch window (Load Saved Batch), or pass it to "
                 "corvantis_batch."}};
}

// A Failure from projectInfo, or an error from Project::load, ends the whole listing rather than
// skipping that project.
json Server::listProjects(const json& args) {
    constexpr int kMaxDepth = 7;
    constexpr size_t kMaxProjects = 200;
    const std::string folder = requirePath(args, "folder");
    if (!isFolder(folder)) throw Failure{"No such folder: " + folder};

    json projects = json::array();
    std::error_code ec;
    fs::recursive_directory_iterator it(fs::path(folder), fs::directory_options::skip_permission_denied, ec);
    // The scan stops once 200 projects are found, or at the first iteration error.
    for (const fs::recursive_directory_iterator end; !ec && it != end && projects.size() < kMaxProjects;
         it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_directory(typeError)) continue;
        // Children of the searched folder have depth 0, so folders at depths 0 to 6 are examined.
        // Deeper ones are skipped, and the scan does not descend into them.
        if (it.depth() >= kMaxDepth) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string name = it->path().filename().string();
        if (!name.empty() && name[0] == '.') {
            it.disable_recursion_pending();
            continue;
        }
        // The scan does not descend into a project once found, so projects nested inside another
        // project are not listed.
        if (isProjectFolder(it->path().string())) {
            it.disable_recursion_pending();
            projects.push_back(projectInfo(it->path().string()));
        }
    }
    // The iterator never yields the searched folder itself, so that folder is summarised here, and
    // only when nothing was found beneath it.
    if (projects.empty() && isProjectFolder(folder)) projects.push_back(projectInfo(folder));
    return json{{"folder", folder}, {"projects", projects}};
}

}  // namespace tesk::mcp
