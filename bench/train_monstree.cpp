// Quality and speed of training on the real photos in shared/data/monstree: the cameras are solved once by
// COLMAP (CPU) on downscaled copies and cached; then Vanilla and MCMC each train on every view but the
// eighth ones, which are scored at the end.
//
// Usage: bench_train_monstree [--cache DIR] [--steps N] [--technique vanilla|mcmc|both] [--long-edge PX]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/ProcessRunner.h"
#include "core/Dataset.h"
#include "core/Image.h"
#include "core/KernelRegistry.h"
#include "core/Trainer.h"
#include "core/VulkanContext.h"

using namespace tesk;
using namespace tesk::gs;
namespace fs = std::filesystem;

namespace {

// An empty cache path means a default one is chosen from longEdge after the arguments are parsed.
struct Options {
    fs::path cache;
    int32_t steps = 2000;
    std::string technique = "both";
    int32_t longEdge = 800;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The base is XDG_CACHE_HOME when it is set and not empty. Otherwise it is HOME/.cache, or
// /tmp/.cache when HOME is unset. The directory is per long edge, so different sizes never share
// solved cameras; with 800 it ends in monstree-800.
fs::path defaultCache(int32_t longEdge) {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    const fs::path base = xdg && *xdg ? fs::path(xdg) : fs::path(home ? home : "/tmp") / ".cache";
    return base / "Corvantis" / "bench" / ("monstree-" + std::to_string(longEdge));
}

// Copies of the photos with the long edge at `longEdge` pixels, in their stored orientation (as COLMAP
// and the dataset loader read them).
void downscalePhotos(const fs::path& photos, const fs::path& out, int32_t longEdge) {
    // Targets that already exist are skipped, so a later run only converts photos it has not
    // converted yet.
    fs::create_directories(out);
    for (const auto& entry : fs::directory_iterator(photos)) {
        if (!entry.is_regular_file()) continue;
        const fs::path target = out / entry.path().filename();
        if (fs::exists(target)) continue;
        const auto image = loadImage(entry.path().string(), false);
        if (!image) throw std::runtime_error("cannot read " + entry.path().string());
        // The longer side is scaled to longEdge, and smaller photos are scaled up too. For
        // example, 4000 x 3000 with 800 gives s = 0.2, so 800 x 600.
        const double s = static_cast<double>(longEdge) / std::max(image->width, image->height);
        const auto w = static_cast<int32_t>(std::lround(image->width * s));
        const auto h = static_cast<int32_t>(std::lround(image->height * s));
        // Each copy is written as a JPEG at quality 95; a failed write stops the whole
        // preparation.
        if (!writeJpeg(target.string(), resizeImage(*image, w, h), 95))
            throw std::runtime_error("cannot write " + target.string());
    }
}

// The command line is echoed before it runs. On failure the tail of the output is printed, and the
// launch error is added only when the process never started.
void colmap(const std::vector<std::string>& args) {
    std::fprintf(stderr, "%s\n", displayCommandLine("colmap", args).c_str());
    const ProcessResult r = runProcess("colmap", args, {});
    if (!r.started || r.exitCode != 0) {
        for (const std::string& line : r.tail) std::fprintf(stderr, "  %s\n", line.c_str());
        throw std::runtime_error("colmap " + args.front() + " failed" + (r.started ? "" : ": " + r.error));
    }
}

// Solves the cameras once; later runs reuse the undistorted model in the cache.
void solveCameras(const fs::path& cache) {
    // Only the undistorted model's cameras.bin marks a finished solve. Any other state is wiped
    // and rebuilt, so leftovers from an interrupted solve never mix into the new one.
    const fs::path dense = cache / "dense";
    if (fs::exists(dense / "sparse" / "cameras.bin")) return;
    const auto start = std::chrono::steady_clock::now();
    const fs::path images = cache / "images";
    const fs::path db = cache / "database.db";
    const fs::path sparse = cache / "sparse";
    fs::remove(db);
    fs::remove_all(sparse);
    fs::remove_all(dense);
    fs::create_directories(sparse);
    // All photos share one OPENCV camera model, and SIFT runs on the CPU.
    colmap({"feature_extractor", "--database_path", db.string(), "--image_path", images.string(),
            "--ImageReader.single_camera", "1", "--ImageReader.camera_model", "OPENCV",
            "--SiftExtraction.use_gpu", "0"});
    colmap({"exhaustive_matcher", "--database_path", db.string(), "--SiftMatching.use_gpu", "0"});
    colmap({"mapper", "--database_path", db.string(), "--image_path", images.string(), "--output_path",
            sparse.string()});
    // Only the mapper's first model, sparse/0, is undistorted. The training data is loaded from
    // the dense output.
    colmap({"image_undistorter", "--image_path", images.string(), "--input_path", (sparse / "0").string(),
            "--output_path", dense.string(), "--output_type", "COLMAP"});
    std::printf("colmap_seconds: %.1f s\n", secondsSince(start));
}

// Peak resident memory of the process since the last reset; lavapipe's device memory is process memory.
uint64_t peakResidentBytes() {
    // VmHWM is given in kB. For example, "VmHWM:   123456 kB" makes stoull skip the spaces and
    // stop at " kB", giving 123456 * 1024 bytes. If the line is not found, the function returns 0.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

void resetPeakResident() {
    // On Linux, writing 5 to clear_refs resets the peak resident size that VmHWM reports.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Statistics are gathered per downscale level, because step cost depends on the image size at each
// level.
struct LevelStats {
    int steps = 0;
    double seconds = 0.0;
    StepTimings sum;
    std::map<std::string, double> gpu;  // milliseconds per kernel group, summed over the steps
};

void train(VulkanContext& context, KernelRegistry& registry, Dataset& dataset, Technique technique,
           const Options& options) {
    const std::string name = technique == Technique::Vanilla ? "vanilla" : "mcmc";
    // The reset comes before the trainer is built. The peak printed at the end therefore covers
    // this technique's setup, training and evaluation.
    resetPeakResident();
    TrainConfig config;
    config.technique = technique;
    config.iterations = options.steps;
    const auto start = std::chrono::steady_clock::now();
    Trainer trainer(context, registry, dataset, config,
                    [](const std::string& line) { std::fprintf(stderr, "  %s\n", line.c_str()); });
    // The GPU section lines are printed only if profiling could actually be turned on.
    const bool profiled = trainer.setProfiling(true);
    std::printf("%s_setup_seconds: %.2f s\n", name.c_str(), secondsSince(start));

    std::map<int32_t, LevelStats> levels;
    const auto loop = std::chrono::steady_clock::now();
    while (trainer.stepCount() < trainer.iterations()) {
        const auto t0 = std::chrono::steady_clock::now();
        const StepResult r = trainer.step(false);
        // The map creates a zeroed entry the first time a level appears.
        LevelStats& level = levels[r.downscaleLevel];
        level.steps += 1;
        level.seconds += secondsSince(t0);
        const StepTimings& t = trainer.lastStepTimings();
        level.sum.projectMs += t.projectMs;
        level.sum.trainMs += t.trainMs;
        level.sum.refineMs += t.refineMs;
        // The GPU sections from this step are summed per level; they are divided by the step count
        // when printed.
        for (const auto& [section, ms] : trainer.takeGpuProfile()) level.gpu[section] += ms;
        // Refinement logs and loss lines go to stderr only on multiples of 500 steps.
        if (!r.refinementLog.empty() && r.step % 500 == 0)
            std::fprintf(stderr, "  step %d: %s\n", r.step, r.refinementLog.c_str());
        if (r.loss && r.step % 500 == 0)
            std::fprintf(stderr, "  step %d: loss %.4f, train PSNR %.2f dB, %llu splats, %.0f ms/step\n",
                         r.step, *r.loss, *r.psnr, static_cast<unsigned long long>(r.splatCount),
                         r.meanStepMs);
    }
    const double loopSeconds = secondsSince(loop);

    // Levels are walked from the highest number to the lowest.
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
        const LevelStats& l = it->second;
        const double n = std::max(l.steps, 1);
        std::printf("%s_level%d_steps_per_second: %.2f steps/s\n", name.c_str(), it->first,
                    l.steps / l.seconds);
        // This is the mean wall time per step; for example 100 steps in 25 s gives 250.0 ms.
        std::printf("%s_level%d_step: %.1f ms\n", name.c_str(), it->first, 1000.0 * l.seconds / n);
        std::printf("%s_level%d_host_project_submit: %.1f ms\n", name.c_str(), it->first,
                    l.sum.projectMs / n);
        std::printf("%s_level%d_host_train_submit: %.1f ms\n", name.c_str(), it->first, l.sum.trainMs / n);
        if (profiled)
            for (const auto& [section, ms] : l.gpu)
                std::printf("%s_level%d_gpu_%s: %.1f ms\n", name.c_str(), it->first, section.c_str(), ms / n);
        std::printf("%s_level%d_refinement: %.1f ms\n", name.c_str(), it->first, l.sum.refineMs / n);
    }
    std::printf("%s_training_seconds: %.1f s\n", name.c_str(), loopSeconds);
    std::printf("%s_splats: %llu splats\n", name.c_str(),
                static_cast<unsigned long long>(trainer.splatCount()));

    // The scores follow the order of heldOutViews, so index i names the view by its file stem.
    const std::vector<EvalResult> scores = trainer.evaluateViews();
    for (size_t i = 0; i < scores.size(); ++i) {
        const std::string view = fs::path(dataset.heldOutViews[i]->name).stem().string();
        std::printf("%s_psnr_%s: %.2f dB\n", name.c_str(), view.c_str(), scores[i].psnr);
        std::printf("%s_ssim_%s: %.4f\n", name.c_str(), view.c_str(), scores[i].ssim);
        // The rendered view beside its photo, for looking at.
        const Camera& camera = dataset.heldOutViews[i]->camera;
        const uint8_t* rgba = trainer.renderView(camera);
        RgbImage picture;
        picture.width = static_cast<int32_t>(camera.width);
        picture.height = static_cast<int32_t>(camera.height);
        picture.pixels.resize(static_cast<size_t>(picture.width) * picture.height * 3);
        // The RGBA rendering is copied to RGB by dropping every fourth byte, the alpha.
        for (size_t p = 0; p < picture.pixels.size() / 3; ++p)
            for (int c = 0; c < 3; ++c) picture.pixels[3 * p + c] = rgba[4 * p + c];
        writePng((options.cache / "out" / (name + "_" + view + ".png")).string(), picture);
    }
    std::printf("%s_wall_seconds: %.1f s\n", name.c_str(), secondsSince(start));
    // The peak is converted to MiB: bytes divided by 1048576.
    std::printf("%s_peak_memory: %.0f MB\n", name.c_str(), peakResidentBytes() / 1048576.0);
    trainer.exportPly((options.cache / "out" / (name + ".ply")).string());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Line by line, so that the figures printed so far survive an interrupted run.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    // Arguments are read as key-value pairs. A key with no value after it, or an unknown key, is
    // ignored; a non-numeric number gives 0 from atoi.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--cache")
            options.cache = argv[i + 1];
        else if (key == "--steps")
            options.steps = std::atoi(argv[i + 1]);
        else if (key == "--technique")
            options.technique = argv[i + 1];
        else if (key == "--long-edge")
            options.longEdge = std::atoi(argv[i + 1]);
    }
    // The default depends on longEdge, so it is chosen only after --long-edge has been read.
    if (options.cache.empty()) options.cache = defaultCache(options.longEdge);
    try {
        disableImplicitLayers();
        const fs::path photos = fs::path(TESK_SHARED_DATA) / "monstree";
        if (!fs::is_directory(photos)) throw std::runtime_error("no photos at " + photos.string());
        // The order matters. Solving needs the downscaled images, and the dataset is loaded from
        // the solved dense model.
        downscalePhotos(photos, options.cache / "images", options.longEdge);
        solveCameras(options.cache);
        fs::create_directories(options.cache / "out");

        DatasetOptions datasetOptions;
        datasetOptions.trainingResolution = 0;
        datasetOptions.evalMode = true;
        // With evalMode on, every eighth view is held out from training and scored at the end.
        datasetOptions.testEvery = 8;
        auto dataset = loadDataset(options.cache / "dense", datasetOptions, {}, nullptr);
        std::printf("views: %zu training, %zu held out\n", dataset->trainViews.size(),
                    dataset->heldOutViews.size());
        std::printf("image_size: up to %dx%d px\n", dataset->largestWidth, dataset->largestHeight);

        VulkanContext context;
        KernelRegistry registry(context);
        std::fprintf(stderr, "device: %s\n", describeDevice(context.info()).c_str());
        // Both techniques share one context, registry and dataset, and they run one after the
        // other.
        if (options.technique == "vanilla" || options.technique == "both")
            train(context, registry, *dataset, Technique::Vanilla, options);
        if (options.technique == "mcmc" || options.technique == "both")
            train(context, registry, *dataset, Technique::MCMC, options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
