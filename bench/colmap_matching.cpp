// Feature matching on the monstree photos: the Vulkan SIFT matcher (plus COLMAP's verification of its
// matches) against COLMAP's own CPU exhaustive_matcher on a copy of the same database, each followed by the
// mapper. Prints "name: value unit" lines. Options: --size <longest edge, default 1024>, --features <default
// 4096>.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/ColmapDatabase.h"
#include "capture/ColmapRunner.h"
#include "capture/FrameExtractor.h"
#include "capture/SiftMatcher.h"
#include "core/ColmapModel.h"
#include "core/VulkanContext.h"

namespace fs = std::filesystem;
using namespace tesk;

namespace {

using Clock = std::chrono::steady_clock;

// Seconds elapsed since `start`, read on the steady clock so that changes to the wall clock do not
// skew the timings.
double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The largest model among the mapper's output folders: registered images and points.
void largestModel(const std::string& sparse, size_t& images, size_t& points) {
    // Both counts stay zero when the folder is missing or holds no loadable model. The error_code
    // form of directory_iterator turns a missing folder into an empty loop instead of an
    // exception.
    images = points = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sparse, ec)) {
        // Plain files, and folders without a model, are skipped.
        if (!entry.is_directory() || !gs::colmap::hasModel(entry.path().string())) continue;
        // A model that fails to load is ignored, so one bad output folder still lets the others be
        // counted.
        try {
            const gs::colmap::Model model = gs::colmap::loadModel(entry.path().string(), true);
            // The largest model is chosen by registered images alone, and the points come from
            // that same model. A model with fewer images but more points loses, and a tie keeps
            // whichever folder came first in directory order.
            if (model.images.size() > images) {
                images = model.images.size();
                points = model.points.size();
            }
        } catch (const std::exception&) {
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int size = 1024;
    int features = 4096;
    // Arguments are read as name-value pairs. An unknown name swallows the word after it, and a
    // name left without a value is ignored. For example, "--size 512 --features 2048" gives size
    // 512 and features 2048; atoi turns non-numeric text into 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--size")) size = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--features")) features = std::atoi(argv[i + 1]);
    }
    const fs::path photos = fs::path(TESK_SHARED_DATA) / "monstree";
    // An empty exe path means no COLMAP was found, and the check below stops the run.
    const ToolLocation colmap = findColmap("");
    if (!fs::is_directory(photos) || colmap.exe.empty()) {
        std::fprintf(stderr, "needs the monstree photos and colmap\n");
        return 1;
    }
    // The process id keeps simultaneous runs from sharing a work folder. The folder is removed at
    // the end whether the run succeeds or throws.
    const fs::path work = fs::temp_directory_path() / ("tesk-bench-matching-" + std::to_string(::getpid()));
    // Stays 0 unless an exception reaches the catch below.
    int status = 0;
    try {
        gs::disableImplicitLayers();
        gs::VulkanContext context;
        std::printf("device: %s\n", gs::describeDevice(context.info()).c_str());

        Project project;
        project.root = (work / "project").string();
        project.sparse.maxFeatures = features;
        IngestSettings ingest;
        ingest.maxDimension = size;
        // Ignores every progress report, so stdout holds only the metric lines.
        const ProgressFn quiet = [](const std::string&, std::optional<double>) {};
        FrameExtractor extractor{nullptr, "", nullptr};
        const ExtractionResult frames = extractor.extract(photos.string(), InputKind::Images, ingest,
                                                          Project::framesDir(project.root), quiet, 0);
        fs::create_directories(Project::colmapDir(project.root));

        ColmapRunner runner(colmap, nullptr, nullptr, &context);
        runner.extractFeatures(project, nullptr, "", "Extracting features", quiet);
        const std::string gpuDb = Project::databasePath(project.root);
        const std::string cpuDb = (work / "cpu.db").string();
        // The copy is taken after feature extraction and before any matching, so both matchers
        // start from the same features.
        fs::copy_file(gpuDb, cpuDb);

        std::vector<DbImage> images;
        {
            ColmapDatabase db(gpuDb);
            images = db.listImages();
        }
        double descriptors = 0;
        // Summed as a double and divided by at least 1, so an empty image list prints 0. For
        // example, 3 images with 4000, 4100 and 3900 rows print 4000.
        for (const DbImage& image : images) descriptors += image.descriptorRows;
        std::printf("images: %zu images\n", images.size());
        std::printf("descriptors_per_image: %.0f descriptors\n",
                    descriptors / std::max<size_t>(images.size(), 1));

        // GPU: match, write the pair list, let COLMAP verify, then map.
        const std::vector<ImagePair> pairs = exhaustivePairs(images);
        // This timing includes constructing the matcher as well as matching.
        auto start = Clock::now();
        GpuSiftMatcher matcher(&context, nullptr, nullptr);
        const GpuMatchResult matched = matcher.match(gpuDb, pairs, SiftMatchParams{}, quiet);
        const double gpuMatch = since(start);
        std::string list;
        // Image ids are turned back into names by a linear scan per pair, giving one "nameA nameB"
        // line per kept pair. An id that matches no image leaves its name empty.
        for (const ImagePair& pair : matched.goodPairs) {
            std::string a, b;
            for (const DbImage& image : images) {
                if (image.imageId == pair.first) a = image.name;
                if (image.imageId == pair.second) b = image.name;
            }
            list += a + " " + b + "\n";
        }
        const std::string pairFile = (work / "gpu_pairs.txt").string();
        FILE* out = std::fopen(pairFile.c_str(), "w");
        std::fputs(list.c_str(), out);
        std::fclose(out);
        start = Clock::now();
        // Only the pairs the GPU matcher kept are handed to matches_importer. The option that
        // runner.option picks from the two candidate names is set to 0.
        runner.step(
            "Verifying matches",
            {"matches_importer", "--database_path", gpuDb, "--match_list_path", pairFile, "--match_type",
             "pairs", runner.option("matches_importer", {"FeatureMatching.use_gpu", "SiftMatching.use_gpu"}),
             "0"},
            quiet, {});
        const double gpuVerify = since(start);
        const std::string gpuSparse = (work / "sparse-gpu").string();
        fs::create_directories(gpuSparse);
        start = Clock::now();
        // The mapper writes into its own folder, which largestModel scans afterwards.
        runner.step("Solving cameras",
                    {"mapper", "--database_path", gpuDb, "--image_path", Project::framesDir(project.root),
                     "--output_path", gpuSparse},
                    quiet, {});
        const double gpuMapper = since(start);

        // CPU: COLMAP's exhaustive matcher (matching and verification), then map.
        start = Clock::now();
        // cpu.db holds features but no matches, so this single timing covers both matching and
        // verification.
        runner.step(
            "Matching features",
            {"exhaustive_matcher", "--database_path", cpuDb,
             runner.option("exhaustive_matcher", {"FeatureMatching.use_gpu", "SiftMatching.use_gpu"}), "0"},
            quiet, {});
        const double cpuMatch = since(start);
        const std::string cpuSparse = (work / "sparse-cpu").string();
        fs::create_directories(cpuSparse);
        start = Clock::now();
        runner.step("Solving cameras",
                    {"mapper", "--database_path", cpuDb, "--image_path", Project::framesDir(project.root),
                     "--output_path", cpuSparse},
                    quiet, {});
        const double cpuMapper = since(start);

        // Each run is judged by the largest model in its own output folder.
        size_t gpuImages = 0, gpuPoints = 0, cpuImages = 0, cpuPoints = 0;
        largestModel(gpuSparse, gpuImages, gpuPoints);
        largestModel(cpuSparse, cpuImages, cpuPoints);
        std::printf("pairs: %zu pairs\n", pairs.size());
        std::printf("gpu_match: %.2f s\n", gpuMatch);
        std::printf("gpu_pairs_verified: %zu pairs\n", matched.goodPairs.size());
        std::printf("gpu_matches: %llu matches\n", static_cast<unsigned long long>(matched.matches));
        std::printf("colmap_verify_after_gpu: %.2f s\n", gpuVerify);
        std::printf("gpu_match_and_verify: %.2f s\n", gpuMatch + gpuVerify);
        std::printf("colmap_cpu_exhaustive_matcher: %.2f s\n", cpuMatch);
        std::printf("gpu_mapper: %.2f s\n", gpuMapper);
        std::printf("cpu_mapper: %.2f s\n", cpuMapper);
        std::printf("gpu_registered_images: %zu images\n", gpuImages);
        std::printf("gpu_points: %zu points\n", gpuPoints);
        std::printf("cpu_registered_images: %zu images\n", cpuImages);
        std::printf("cpu_points: %zu points\n", cpuPoints);
        std::printf("frames: %zu frames\n", frames.frames.size());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench failed: %s\n", e.what());
        status = 1;
    }
    // The error_code overload keeps a failed removal from throwing. It runs after both success and
    // failure.
    std::error_code ec;
    fs::remove_all(work, ec);
    return status;
}
