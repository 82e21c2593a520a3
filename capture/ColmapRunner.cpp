/*
 * Drives the COLMAP command-line pipeline that turns a project's frames into a sparse model and an
 * undistorted dataset. run first clears earlier outputs, but only when they lie inside the
 * project. It then extracts features, either once or per camera group, and matches them, on the
 * GPU when possible with COLMAP's matcher as the fallback. After that it maps, lets chooseModel
 * pick the model with the most registered images, undistorts with that model, and tidies the
 * result into sparse/0. cropOptions turns the fisheye crop settings into region-of-interest
 * options for the undistorter, and writeFisheyeMask draws the circular feature mask.
 */
#include "capture/ColmapRunner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <tuple>

#include "capture/ColmapDatabase.h"
#include "capture/FileAccess.h"
#include "capture/FrameExtractor.h"
#include "capture/LogStore.h"
#include "core/ColmapModel.h"
#include "core/Image.h"
#include "core/SafeFile.h"

namespace fs = std::filesystem;

namespace tesk {

namespace {

bool isRegularFile(const fs::path& path) {
    std::error_code ec;
    // Passing an error code makes an unreadable path count as "not a regular file" instead of
    // throwing.
    return fs::is_regular_file(path, ec);
}

// True when `inner` is `outer` or lies below it, comparing whole components of normalised paths.
bool isWithin(const fs::path& inner, const fs::path& outer) {
    // Components are compared whole: /a/b/c is within /a/b, but /a/bc is not. A relative inner
    // path runs out of components and fails.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// ok reports whether the model loaded; on failure the count is 0 and ok stays false.
int32_t modelImageCount(const std::string& dir, bool& ok) {
    ok = false;
    try {
        const auto count = int32_t(gs::colmap::loadModel(dir, false).images.size());
        ok = true;
        return count;
    } catch (const std::exception&) {
        return 0;
    }
}

std::string percentText(double fraction) {
    // Rounds to the nearest percent, half up: 0.125 gives 12.5 + 0.5 = 13.
    return std::to_string(int(fraction * 100.0 + 0.5));
}

// One camera group per picture size (within each sub-folder when `perFolder`), in the order the sizes first
// appear in the sorted listing; names relative to the frames folder, as COLMAP stores them.
std::vector<CameraGroup> cameraGroupsBySize(const std::string& frames, bool perFolder) {
    std::vector<CameraGroup> groups;
    // Keyed by (folder, width, height); try_emplace keeps the first index, so the groups keep the
    // order in which each key first appears.
    std::map<std::tuple<std::string, int32_t, int32_t>, size_t> index;
    for (const std::string& file : listMediaFiles(frames, false)) {
        const fs::path relative = fs::path(file).lexically_relative(fs::path(frames));
        int32_t width = 0, height = 0;
        gs::readImageSize(file, width, height);  // an unreadable file forms a group of size 0x0
        const std::string folder = perFolder ? relative.parent_path().generic_string() : std::string();
        const auto [it, added] = index.try_emplace({folder, width, height}, groups.size());
        if (added) {
            CameraGroup group;
            // Names look like 1920x1080, or 1920x1080 in left when split by folder.
            group.name = std::to_string(width) + "x" + std::to_string(height);
            if (!folder.empty()) group.name += " in " + folder;
            groups.push_back(std::move(group));
        }
        groups[it->second].images.push_back(relative.generic_string());
    }
    return groups;
}

}  // namespace

ColmapRunner::ColmapRunner(ToolLocation tool, LogStore* log, const std::atomic<bool>* cancel,
                           gs::VulkanContext* context)
    : tool_(std::move(tool)), context_(context), log_(log), cancel_(cancel) {}

void ColmapRunner::logInfo(const std::string& text) const {
    logTo(log_, LogStore::kInfo, text);
}

void ColmapRunner::logWarning(const std::string& text) const {
    logTo(log_, LogStore::kWarning, text);
}

void ColmapRunner::clearInsideProject(const std::string& root, const std::string& path) const {
    std::error_code ec;
    const fs::path target = fs::path(path);
    // symlink_status sees a dangling link as existing, so it is removed too; a missing entry is
    // left alone.
    if (!fs::exists(fs::symlink_status(target, ec))) return;
    // Removing a link removes only the link; what must lie inside the project is the folder holding the
    // entry, which a linked parent (say, colmap pointing elsewhere) would move out of it.
    std::error_code rootError, parentError;
    // weakly_canonical resolves the links on the existing part of the path, so a parent linked
    // outside the project fails the check.
    const fs::path base = fs::weakly_canonical(fs::path(root), rootError);
    const fs::path parent = fs::weakly_canonical(target.parent_path(), parentError);
    if (rootError || parentError || !isWithin(parent, base))
        throw std::runtime_error("Will not delete " + path + ": it lies outside the project folder " + root +
                                 ".");
    // Removal errors are ignored; a later step that needs the path reports them.
    fs::remove_all(target, ec);
}

ColmapRunner::Result ColmapRunner::run(const Project& project, const ProgressFn& progress) {
    if (tool_.exe.empty())
        throw std::runtime_error(
            "COLMAP was not found. Download it from https://colmap.github.io/ and set its folder in Settings "
            "(or put colmap on PATH).");
    const std::string& root = project.root;
    const SparseSettings& settings = project.sparse;
    const std::string frames = Project::framesDir(root);
    const std::string database = Project::databasePath(root);
    const std::string sparse = Project::sparseDir(root);
    const std::string dataset = Project::defaultDatasetDir(root);

    // Counted through every sub-folder of the frames folder, so 1 or 2 images are refused before
    // any COLMAP step runs.
    const int32_t images = countImages(frames);
    if (images == 0) throw std::runtime_error("There are no frames to solve. Run the Frames stage first.");
    if (images < 3) throw std::runtime_error("COLMAP needs at least 3 images.");

    // The database COLMAP fills in the following steps starts empty, and no old model can be picked up.
    clearInsideProject(root, database);
    clearInsideProject(root, sparse);
    clearInsideProject(root, dataset);
    {
        std::error_code ec;
        fs::create_directories(fs::path(sparse), ec);
        fs::create_directories(fs::path(dataset), ec);
    }

    // Feature extraction, per camera group when the groups need cameras of their own.
    std::vector<CameraGroup> groups = project.groups;
    bool perGroup = false;
    // Separate cameras are needed when any group uses the fisheye mask or the fisheye model, or
    // when two groups name different camera models.
    for (const CameraGroup& group : groups)
        if (group.usesFisheyeMask || group.cameraModel == "OPENCV_FISHEYE" ||
            (groups.size() >= 2 && group.cameraModel != groups.front().cameraModel))
            perGroup = true;
    const bool perFolder = hasSubfolder(frames);
    if (!perGroup && !project.knownIntrinsics && (perFolder || settings.singleCamera)) {
        // COLMAP refuses every image whose size differs from the first under one shared camera (for
        // example landscape photos among portrait ones), so each size gets a camera of its own.
        std::vector<CameraGroup> bySize = cameraGroupsBySize(frames, perFolder);
        std::set<std::string> folders;  // each already has a camera of its own
        // When there are more size groups than distinct folders, some folder holds two sizes. One
        // folder of portrait and landscape photos gives 2 groups for 1 folder, so it is split by
        // size. When each folder holds a single size, the per-folder camera already suffices.
        for (const CameraGroup& group : bySize)
            folders.insert(fs::path(group.images.front()).parent_path().generic_string());
        if (bySize.size() > folders.size()) {
            std::string line = "The images differ in size, so each size gets a camera of its own:";
            for (size_t i = 0; i < bySize.size(); ++i)
                line += std::string(i == 0 ? " " : "; ") + "camera " + std::to_string(i + 1) + " for " +
                        std::to_string(bySize[i].images.size()) + " images of " + bySize[i].name;
            logInfo(line);
            groups = std::move(bySize);
            perGroup = true;
        }
    }
    if (perGroup) {
        const std::string count = std::to_string(groups.size());
        logInfo("Extracting features from " + std::to_string(images) + " images in " + count +
                " camera groups");
        const std::string lists = joinPath(Project::colmapDir(root), "lists");
        std::error_code ec;
        fs::create_directories(fs::path(lists), ec);
        for (size_t i = 0; i < groups.size(); ++i) {
            char name[32];
            // The lists are named group00.txt, group01.txt and so on.
            std::snprintf(name, sizeof name, "group%02zu.txt", i);
            const std::string listPath = joinPath(lists, name);
            std::string text;
            for (const std::string& image : groups[i].images) text += image + "\n";
            // Each list holds one frame name per line, relative to the frames folder, as passed
            // with --image_list_path.
            writeFileAtomically(listPath, text);
            logInfo("Group " + std::to_string(i + 1) + "/" + count + " — " + groups[i].name + " (" +
                    std::to_string(groups[i].images.size()) + " images)");
            extractFeatures(project, &groups[i], listPath,
                            "Extracting features (group " + std::to_string(i + 1) + "/" + count + ")",
                            progress);
        }
    } else {
        extractFeatures(project, nullptr, "", "Extracting features", progress);
    }

    // Matching.
    Matcher matcher = settings.matcher;
    bool vocabulary = false;
    // A vocabulary tree counts only when its path names an existing regular file.
    if (!settings.vocabTreePath.empty()) vocabulary = isRegularFile(fs::path(settings.vocabTreePath));
    if (matcher == Matcher::VocabTree && !vocabulary) {
        logWarning("The vocab-tree matcher needs a vocabulary tree file (Settings); using exhaustive.");
        matcher = Matcher::Exhaustive;
    }
    // Loop detection needs the vocabulary tree, and only the sequential matcher uses it here.
    const bool loopDetection = matcher == Matcher::Sequential && vocabulary;
    bool matched = false;
    // The GPU path covers exhaustive matching and sequential matching without loop detection, and
    // only when a Vulkan context was given.
    if (settings.gpuMatching && context_ &&
        (matcher == Matcher::Exhaustive || (matcher == Matcher::Sequential && !loopDetection))) {
        try {
            matchOnGpu(project, matcher, progress);
            matched = true;
        } catch (const std::runtime_error& e) {
            // A cancellation is passed on instead of falling back to COLMAP matching.
            if (std::string(e.what()) == "Cancelled") throw;
            logWarning(std::string("GPU matching was not possible (") + e.what() +
                       ") — COLMAP matches instead.");
            // Any matches the GPU attempt wrote are removed, so COLMAP's matcher starts from an
            // empty matches table.
            ColmapDatabase db(database);
            db.clearMatches();
        }
    }
    if (!matched) {
        std::vector<std::string> args;
        if (matcher == Matcher::Sequential) {
            args = {"sequential_matcher", "--SequentialMatching.overlap",
                    std::to_string(settings.sequentialOverlap)};
            if (loopDetection)
                args.insert(args.end(), {"--SequentialMatching.loop_detection", "1",
                                         "--SequentialMatching.vocab_tree_path", settings.vocabTreePath});
        } else if (matcher == Matcher::VocabTree) {
            args = {"vocab_tree_matcher", "--VocabTreeMatching.vocab_tree_path", settings.vocabTreePath};
        } else {
            args = {"exhaustive_matcher"};
        }
        // The use_gpu value is the last argument, so args.size() - 1 is its index as handed to
        // stepWithGpuFallback.
        args.insert(args.end(), {"--database_path", database,
                                 option(args[0], {"FeatureMatching.use_gpu", "SiftMatching.use_gpu"}),
                                 settings.useGPU ? "1" : "0"});
        stepWithGpuFallback("Matching features", args, args.size() - 1, progress, bracketProgress);
    }

    // Mapping.
    bool global = settings.mapper == MapperKind::Global;
    // The global mapper is used only when this COLMAP has the command; the camera calibration step
    // runs only for the global mapper with unknown intrinsics and when its command exists.
    if (global && !hasCommand("global_mapper")) {
        logWarning("This COLMAP has no global mapper (it arrived in COLMAP 4); using the incremental one.");
        global = false;
    } else if (global && !project.knownIntrinsics && hasCommand("view_graph_calibrator")) {
        step("Calibrating cameras", {"view_graph_calibrator", "--database_path", database}, progress, {});
    }
    std::vector<std::string> args{global ? "global_mapper" : "mapper",
                                  "--database_path",
                                  database,
                                  "--image_path",
                                  frames,
                                  "--output_path",
                                  sparse};
    if (global)
        args.insert(args.end(),
                    {option("global_mapper", {"GlobalMapper.track_required_tracks_per_view"}), "50"});
    // With known intrinsics, bundle adjustment keeps the focal length, principal point and extra
    // parameters fixed, using the option prefix of whichever mapper runs.
    if (project.knownIntrinsics) {
        const std::string prefix = global ? "--GlobalMapper." : "--Mapper.";
        args.insert(args.end(), {prefix + "ba_refine_focal_length", "0", prefix + "ba_refine_principal_point",
                                 "0", prefix + "ba_refine_extra_params", "0"});
    }
    if (global) logInfo("Solving cameras with the global mapper");
    step("Solving cameras", args, progress,
         [images](const std::string& line) { return mapperProgress(line, images); });

    std::string best;
    // chooseModel throws when no model registered anything, so undistort always receives a model
    // folder.
    Result result = chooseModel(project, images, best);
    undistort(project, best, progress);
    tidyDataset(project);
    // Checked after tidyDataset has moved the model into sparse/0.
    if (gs::colmap::findModelDir(dataset).empty())
        throw std::runtime_error("image_undistorter produced no model in " + dataset);
    result.summary =
        std::to_string(result.registered) + "/" + std::to_string(result.images) + " images registered";
    return result;
}

ColmapRunner::Result ColmapRunner::chooseModel(const Project& project, int32_t images,
                                               std::string& best) const {
    const std::string sparse = Project::sparseDir(project.root);
    Result result;
    result.images = images;
    best.clear();
    bool ok = false;
    // A model may sit in sparse itself or in its sub-folders; all are counted and the one with the
    // most registered images is kept.
    if (gs::colmap::hasModel(sparse)) {
        result.registered = modelImageCount(sparse, ok);
        result.models = 1;
        best = sparse;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(sparse))) {
        std::error_code ec;
        const std::string dir = entry.path().string();
        if (!entry.is_directory(ec) || !gs::colmap::hasModel(dir)) continue;
        ++result.models;
        const int32_t count = modelImageCount(dir, ok);
        // Strictly greater, so among equal counts the model found first stays chosen.
        if (ok && count > result.registered) {
            result.registered = count;
            best = dir;
        }
    }
    if (best.empty())
        throw std::runtime_error(
            "COLMAP could not reconstruct the scene: no images registered. Captures need 60-80% overlap "
            "between "
            "neighbouring views and enough texture.");
    std::string line =
        "Registered " + std::to_string(result.registered) + " of " + std::to_string(images) + " images";
    if (result.models >= 2) line += " (largest of " + std::to_string(result.models) + " models)";
    logInfo(line);
    // Integer halving: with 25 images the warning appears below 12 registered.
    if (result.registered < images / 2)
        logWarning("Fewer than half the images registered; the capture may lack overlap.");
    return result;
}

void ColmapRunner::undistort(const Project& project, const std::string& model, const ProgressFn& progress) {
    const std::string dataset = Project::defaultDatasetDir(project.root);
    std::vector<std::string> args{"image_undistorter",
                                  "--image_path",
                                  Project::framesDir(project.root),
                                  "--input_path",
                                  model,
                                  "--output_path",
                                  dataset,
                                  "--output_type",
                                  "COLMAP"};
    // The plan can hold a smaller edge than requested, which the warning below reports.
    const CropPlan plan = cropOptions(project.ingest.fisheyeCropBottom, project.ingest.fisheyeCropEdges);
    args.insert(args.end(), plan.args.begin(), plan.args.end());
    if (log_) {
        const double requested = std::clamp(project.ingest.fisheyeCropEdges, 0.0, 0.35);
        // The 1e-9 margin keeps floating-point noise from triggering the warning when the edge was
        // not reduced.
        if (requested > plan.edge + 1e-9)
            logWarning("Edge crop reduced from " + percentText(requested) + "% to " + percentText(plan.edge) +
                       "% — with the bottom crop it would have left too little of the frame to train on.");
        if (plan.edge > 0)
            logInfo("Cropping " + percentText(plan.edge) + "% off every side of each undistorted frame");
        if (plan.bottom > 0)
            logInfo("Cropping the lower " + percentText(plan.bottom) + "% of each undistorted frame");
    }
    step("Undistorting images", args, progress, bracketProgress);
}

void ColmapRunner::tidyDataset(const Project& project) const {
    const fs::path dataset = fs::path(Project::defaultDatasetDir(project.root));
    const fs::path sparse = dataset / "sparse";
    std::error_code ec;
    // Training reads sparse/0; COLMAP leaves the undistorted model directly in sparse.
    if (isRegularFile(sparse / "cameras.bin") || isRegularFile(sparse / "cameras.txt")) {
        fs::create_directories(sparse / "0", ec);
        std::vector<fs::path> files;
        // The files are collected first and moved afterwards, so renaming does not disturb the
        // directory iteration.
        for (fs::directory_iterator it(sparse, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string extension = it->path().extension().string();
            if (isRegularFile(it->path()) && (extension == ".bin" || extension == ".txt"))
                files.push_back(it->path());
        }
        for (const fs::path& file : files) {
            const fs::path to = sparse / "0" / file.filename();
            // Any older file of the same name in sparse/0 is removed first, so the rename replaces
            // it.
            fs::remove(to, ec);
            fs::rename(file, to, ec);
        }
    }
    // These undistorter outputs are deleted only when they lie inside the project.
    for (const char* name : {"stereo", "run-colmap-geometric.sh", "run-colmap-photometric.sh"}) {
        try {
            clearInsideProject(project.root, (dataset / name).string());
        } catch (const std::exception&) {
            // Left in place: it would have meant deleting outside the project.
        }
    }
}

void ColmapRunner::extractFeatures(const Project& project, const CameraGroup* group,
                                   const std::string& imageListPath, const std::string& label,
                                   const ProgressFn& progress) {
    const SparseSettings& settings = project.sparse;
    const std::string frames = Project::framesDir(project.root);
    std::vector<std::string> args{"feature_extractor", "--database_path", Project::databasePath(project.root),
                                  "--image_path", frames};
    // Each group gets one shared camera with its own model, falling back to the project default.
    // Fixed parameters are passed when the group has them, and the mask only when the group uses
    // it and the mask file exists.
    if (group) {
        args.insert(args.end(), {"--image_list_path", imageListPath, "--ImageReader.single_camera", "1"});
        const std::string model = group->cameraModel.empty() ? settings.cameraModel : group->cameraModel;
        args.insert(args.end(), {"--ImageReader.camera_model", model});
        if (!group->cameraParams.empty()) {
            args.insert(args.end(), {"--ImageReader.camera_params", group->cameraParams});
            logInfo("  " + model + " intrinsics: " + group->cameraParams);
        } else {
            logInfo("  " + model + ", intrinsics solved by COLMAP");
        }
        const std::string mask = Project::cameraMaskPath(project.root);
        if (group->usesFisheyeMask && isRegularFile(fs::path(mask))) {
            args.insert(args.end(), {"--ImageReader.camera_mask_path", mask});
            logInfo("  masking features with " + mask);
        }
    } else if (project.knownIntrinsics) {
        // The camera is passed as a pinhole, so its parameter text must be the pinhole one.
        Intrinsics pinhole = *project.knownIntrinsics;
        pinhole.model = "PINHOLE";
        args.insert(args.end(), {"--ImageReader.camera_model", "PINHOLE", "--ImageReader.camera_params",
                                 cameraParamsText(pinhole), "--ImageReader.single_camera", "1"});
    } else {
        // Without groups or known intrinsics, sub-folders get one camera each; otherwise the
        // singleCamera setting decides.
        args.insert(args.end(), {"--ImageReader.camera_model", settings.cameraModel});
        if (hasSubfolder(frames))
            args.insert(args.end(), {"--ImageReader.single_camera_per_folder", "1"});
        else
            args.insert(args.end(), {"--ImageReader.single_camera", settings.singleCamera ? "1" : "0"});
    }
    // At this point the option name goes at args.size() and its value at args.size() + 1, which is
    // the index handed to stepWithGpuFallback.
    const size_t gpuIndex = args.size() + 1;
    args.insert(args.end(),
                {option("feature_extractor", {"FeatureExtraction.use_gpu", "SiftExtraction.use_gpu"}),
                 settings.useGPU ? "1" : "0"});
    args.insert(args.end(), {option("feature_extractor",
                                    {"FeatureExtraction.max_image_size", "SiftExtraction.max_image_size"}),
                             std::to_string(settings.maxImageSize)});
    args.insert(args.end(), {option("feature_extractor", {"SiftExtraction.max_num_features",
                                                          "FeatureExtraction.max_num_features"}),
                             std::to_string(settings.maxFeatures)});
    stepWithGpuFallback(label, args, gpuIndex, progress, bracketProgress);
}

void ColmapRunner::matchOnGpu(const Project& project, Matcher matcher, const ProgressFn& progress) {
    const std::string database = Project::databasePath(project.root);
    std::vector<DbImage> images;
    {
        // The block closes this connection before the GPU matcher is given the database path.
        ColmapDatabase db(database);
        images = db.listImages();
    }
    const bool sequential = matcher == Matcher::Sequential;
    const std::vector<ImagePair> pairs = sequential
                                             ? sequentialPairs(images, project.sparse.sequentialOverlap, true)
                                             : exhaustivePairs(images);
    logInfo("Matching " + std::to_string(pairs.size()) + " image pairs on the GPU (Vulkan, " +
            (sequential ? "sequential" : "exhaustive") + ")");
    progress("Matching features on the GPU", 0.0);

    GpuSiftMatcher gpu(context_, log_, cancel_);
    gpu.setTuning(matcherTuning_);
    SiftMatchParams params;
    params.maxRatio = 0.8f;
    params.maxDistance = 0.7f;
    params.crossCheck = true;
    params.minMatches = 15;
    const GpuMatchResult matched = gpu.match(database, pairs, params, progress);

    std::map<uint32_t, std::string> names;
    for (const DbImage& image : images) names[image.imageId] = image.name;
    const std::string lists = joinPath(Project::colmapDir(project.root), "lists");
    std::error_code ec;
    fs::create_directories(fs::path(lists), ec);
    const std::string pairFile = joinPath(lists, "gpu_pairs.txt");
    std::string text;
    // One line per pair that passed, written as the two image names separated by a space, for
    // matches_importer with --match_type pairs.
    for (const ImagePair& pair : matched.goodPairs)
        text += names[pair.first] + " " + names[pair.second] + "\n";
    writeFileAtomically(pairFile, text);
    // This runtime_error is caught in run, which clears the matches and lets COLMAP match instead.
    if (text.empty()) throw std::runtime_error("no image pair shared enough features to verify");

    step("Verifying matches",
         {"matches_importer", "--database_path", database, "--match_list_path", pairFile, "--match_type",
          "pairs", option("matches_importer", {"FeatureMatching.use_gpu", "SiftMatching.use_gpu"}), "0"},
         progress, bracketProgress);
}

// For example, bottom 0.5 and edge 0.35 give kept = 1 - 0.5 - 0.35 = 0.15 < 0.25, so the edge
// drops to (0.75 - 0.5) x 0.5 = 0.125. The region is then x 0.125 ... 0.875 and y 0.125 ... 0.5.
// With bottom 0.3 and edge 0.3, kept = 0.4 and the edge stays.
CropPlan ColmapRunner::cropOptions(double bottom, double edge) {
    CropPlan plan;
    bottom = std::clamp(bottom, 0.0, 0.5);
    edge = std::clamp(edge, 0.0, 0.35);
    // kept is the height left after the crop; width is never the limit, since 1 - 2 x 0.35 is 0.3.
    const double kept = 1.0 - std::max(edge, bottom) - edge;
    if (kept < 0.25) edge = std::max((0.75 - bottom) * 0.5, 0.0);
    if (edge > 0) {
        addOption(plan.args, "--roi_min_x", edge);
        addOption(plan.args, "--roi_max_x", 1.0 - edge);
        addOption(plan.args, "--roi_min_y", edge);
    }
    const double maxY = 1.0 - std::max(edge, bottom);
    // roi_max_y is added only when the bottom or the edge crop removes something.
    if (maxY < 1.0) addOption(plan.args, "--roi_max_y", maxY);
    plan.edge = edge;
    plan.bottom = bottom;
    return plan;
}

int32_t countImages(const std::string& folder) {
    std::error_code ec;
    // directory_options::none does not descend into linked folders, and an iteration error ends
    // the count with what was found so far.
    fs::recursive_directory_iterator it(fs::path(folder), fs::directory_options::none, ec);
    if (ec) return 0;
    int32_t count = 0;
    for (const fs::recursive_directory_iterator end; it != end;) {
        std::error_code status;
        // A file whose status cannot be read is not counted.
        if (it->is_regular_file(status) && isImageFile(it->path().string())) ++count;
        it.increment(ec);
        if (ec) break;
    }
    return count;
}

bool hasSubfolder(const std::string& folder) {
    std::error_code ec;
    fs::directory_iterator it(fs::path(folder), ec);
    if (ec) return false;
    for (const fs::directory_iterator end; it != end;) {
        std::error_code status;
        // The first directory entry found answers true; is_directory follows links, so a linked
        // folder counts.
        if (it->is_directory(status)) return true;
        it.increment(ec);
        if (ec) break;
    }
    return false;
}

bool writeFisheyeMask(const std::string& path, int size, double fieldOfView, double maskBelow,
                      double edgeMargin) {
    if (size < 1) return false;
    // A 1000-pixel mask with edgeMargin 0.1 has c = 500 and radius 450, so every pixel farther
    // than 450 from the centre is black.
    const double f = fisheyeIntrinsics(size, fieldOfView).fx;
    const double c = size * 0.5;
    const double margin = std::clamp(edgeMargin, 0.0, 0.95);
    const double radius = (1.0 - margin) * c;
    const double below = maskBelow * 3.14159265358979 / 180.0;
    gs::RgbImage image;
    image.width = size;
    image.height = size;
    // The mask starts all white; only pixels outside the circle or past the maskBelow angle are
    // set to black.
    image.pixels.assign(size_t(size) * size_t(size) * 3, 255);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double dx = x + 0.5 - c;
            const double dy = y + 0.5 - c;
            const double r = std::sqrt(dx * dx + dy * dy);
            bool black = r > radius;
            if (!black && maskBelow > 0 && r > 0) {
                // Under the equidistant fisheye projection, the angle from the axis is r / f.
                // sin(phi) x sin(theta) is the ray's component along +y (down the image), so asin
                // gives its angle off the plane through the axis and the image x direction.
                const double theta = r / f;
                const double phi = std::atan2(dy, dx);
                // The clamp keeps rounding from pushing the value outside asin's domain.
                const double s = std::clamp(std::sin(phi) * std::sin(theta), -1.0, 1.0);
                black = std::asin(s) > below;
            }
            if (black) std::fill_n(image.pixels.begin() + (size_t(y) * size + x) * 3, 3, uint8_t(0));
        }
    }
    std::error_code ec;
    const fs::path file = fs::path(path);
    // A missing parent folder is created first, with errors ignored; the result is writePng's
    // return value.
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    return gs::writePng(path, image);
}

void removeFile(const std::string& path) {
    std::error_code ec;
    // A missing file or a failed removal is ignored.
    fs::remove(fs::path(path), ec);
}

}  // namespace tesk
