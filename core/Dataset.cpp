/*
 * Builds a training dataset from a solved COLMAP reconstruction. buildDataset loads the model,
 * loads every registered image in parallel through loadTrainingView, splits the views into
 * training and held-out sets, then derives scene measures from the training cameras and size
 * bounds from all views. loadTrainingView decodes a picture, fits the intrinsics to its real size,
 * undistorts it, optionally shrinks it, and converts the pose quaternion to a rotation matrix.
 * TrainingView::atScale builds smaller copies on demand and caches them under the view's mutex.
 * loadDataset only locates the model and images folders before handing off to buildDataset.
 */
#include "core/Dataset.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "core/WorkerPool.h"

namespace tesk::gs {

namespace fs = std::filesystem;

ViewLevel TrainingView::atScale(int32_t level) {
    if (level < 1) return {camera, &image};
    std::lock_guard<std::mutex> lock(mutex);
    auto found = cache.find(level);
    if (found != cache.end()) return {found->second.first, found->second.second.get()};
    // Shifting a 32-bit value by 32 or more is undefined, so such levels go straight to 1;
    // otherwise the size halves per level with a floor of 1, e.g. width 1000 at level 2 gives 250,
    // at level 10 gives 0 and so 1.
    const auto shrink = [level](uint32_t size) -> uint32_t {
        return level >= 32 ? 1u : std::max<uint32_t>(size >> level, 1u);
    };
    const uint32_t w = shrink(camera.width), h = shrink(camera.height);
    auto picture =
        std::make_unique<RgbImage>(resizeImage(image, static_cast<int32_t>(w), static_cast<int32_t>(h)));
    const Camera scaledCamera = camera.scaled(w, h);
    // The lock is held through the resize, so concurrent callers wait; std::map insertion does not
    // move existing entries, so pointers handed out earlier stay valid.
    auto& slot = cache[level];
    slot.first = scaledCamera;
    slot.second = std::move(picture);
    return {slot.first, slot.second.get()};
}

std::unique_ptr<TrainingView> loadTrainingView(const colmap::Image& image, const colmap::Camera& camera,
                                               const fs::path& imagesFolder, const DatasetOptions& options) {
    auto decoded = loadImage((imagesFolder / image.name).string(), false);
    // An unreadable picture yields null, which buildDataset records as a skipped image rather than
    // an error.
    if (!decoded) return nullptr;
    RgbImage picture = std::move(*decoded);

    double fx, fy, cx, cy;
    // Unlike an unreadable picture, bad intrinsics throw, and buildDataset turns that into a
    // failure of the whole load.
    if (!colmap::intrinsics(camera, fx, fy, cx, cy) || camera.width == 0 || camera.height == 0) {
        throw std::runtime_error("COLMAP camera " + std::to_string(camera.id) + " has no usable intrinsics");
    }
    // Intrinsics are given at the COLMAP camera size; they are scaled to the decoded size, e.g.
    // camera width 4000 and picture width 2000 give sx 0.5 and fx 3000 becomes 1500.
    const double sx = static_cast<double>(picture.width) / static_cast<double>(camera.width);
    const double sy = static_cast<double>(picture.height) / static_cast<double>(camera.height);
    fx *= sx;
    cx *= sx;
    fy *= sy;
    cy *= sy;

    double k1, k2, p1, p2;
    colmap::distortion(camera, k1, k2, p1, p2);
    // Undistortion runs only when some coefficient is non-zero, and uses the already rescaled
    // intrinsics.
    if (k1 != 0.0 || k2 != 0.0 || p1 != 0.0 || p2 != 0.0) {
        picture = undistortImage(picture, static_cast<float>(fx), static_cast<float>(fy),
                                 static_cast<float>(cx), static_cast<float>(cy), static_cast<float>(k1),
                                 static_cast<float>(k2), static_cast<float>(p1), static_cast<float>(p2));
    }

    // Resizes the picture and scales the intrinsics with it.
    const auto rescale = [&](int32_t w, int32_t h) {
        const double rx = static_cast<double>(w) / picture.width,
                     ry = static_cast<double>(h) / picture.height;
        fx *= rx;
        cx *= rx;
        fy *= ry;
        cy *= ry;
        picture = resizeImage(picture, w, h);
    };
    const int32_t largest = std::max(picture.width, picture.height);
    // Example: trainingResolution 1600 and a 4000x3000 picture give s = 0.4 and a 1600x1200
    // result; pictures already within the limit keep their size.
    if (options.trainingResolution >= 1 && largest > options.trainingResolution) {
        const double s = static_cast<double>(options.trainingResolution) / largest;
        rescale(static_cast<int32_t>(std::max<long>(std::lround(picture.width * s), 1)),
                static_cast<int32_t>(std::max<long>(std::lround(picture.height * s), 1)));
    }

    // Taken after the training-resolution resize but before the pixel-limit shrink, so it records
    // the size that shrink started from.
    const auto unshrunkWidth = static_cast<uint32_t>(picture.width);
    const auto unshrunkHeight = static_cast<uint32_t>(picture.height);
    const uint64_t pixels = static_cast<uint64_t>(unshrunkWidth) * unshrunkHeight;
    if (options.trainingResolution < 1 && options.pixelLimit > 0 && pixels > options.pixelLimit) {
        uint64_t w = 0, h = 0;
        fitWithinPixels(unshrunkWidth, unshrunkHeight, options.pixelLimit, w, h);
        rescale(static_cast<int32_t>(w), static_cast<int32_t>(h));
    }

    // A zero quaternion is left unnormalised; all its terms are then zero and the matrix below
    // becomes the identity.
    double w = image.qvec[0], x = image.qvec[1], y = image.qvec[2], z = image.qvec[3];
    const double norm = std::sqrt(w * w + x * x + y * y + z * z);
    if (norm > 0.0) {
        w /= norm;
        x /= norm;
        y /= norm;
        z /= norm;
    }
    // Row-major rotation matrix of the unit quaternion (w, x, y, z).
    const double rotation[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                                2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                                2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};

    auto view = std::make_unique<TrainingView>();
    view->name = image.name;
    view->camera.width = static_cast<uint32_t>(picture.width);
    view->camera.height = static_cast<uint32_t>(picture.height);
    view->camera.fx = static_cast<float>(fx);
    view->camera.fy = static_cast<float>(fy);
    view->camera.cx = static_cast<float>(cx);
    view->camera.cy = static_cast<float>(cy);
    for (int i = 0; i < 9; ++i) view->camera.R[i] = static_cast<float>(rotation[i]);
    for (int i = 0; i < 3; ++i) view->camera.t[i] = static_cast<float>(image.tvec[i]);
    view->image = std::move(picture);
    view->unshrunkWidth = unshrunkWidth;
    view->unshrunkHeight = unshrunkHeight;
    return view;
}

std::unique_ptr<Dataset> buildDataset(const fs::path& modelFolder, const fs::path& imagesFolder,
                                      const DatasetOptions& options, const DatasetProgress& progress,
                                      const std::atomic<bool>* cancel) {
    auto dataset = std::make_unique<Dataset>();
    dataset->modelFolder = modelFolder.string();
    dataset->imagesFolder = imagesFolder.string();
    colmap::Model model = colmap::loadModel(modelFolder.string(), true);
    dataset->points = std::move(model.points);

    std::vector<const colmap::Image*> images;
    for (const colmap::Image& image : model.images) {
        const auto camera = model.cameras.find(image.cameraId);
        // Images whose camera id is absent are dropped silently: they count neither as skipped nor
        // toward n.
        if (camera == model.cameras.end()) continue;
        // One untrainable camera model aborts the whole dataset, even when other cameras are
        // usable.
        if (!colmap::isTrainableModel(camera->second)) {
            throw std::runtime_error(std::string("Camera model ") + colmap::modelName(camera->second.model) +
                                     " cannot be trained directly. Run COLMAP's image_undistorter first (the "
                                     "Camera Solve stage does this).");
        }
        images.push_back(&image);
    }
    const int n = static_cast<int>(images.size());
    if (n == 0) throw std::runtime_error("The COLMAP model has no registered images.");

    std::vector<std::unique_ptr<TrainingView>> slots(static_cast<size_t>(n));
    std::atomic<int> finished{0};
    std::mutex errorMutex;
    std::string firstError;
    parallelForEachIndex(slots.size(), [&](size_t i) {
        // Once cancel is set, the remaining indices load nothing and return false.
        if (cancel != nullptr && cancel->load()) return false;
        const colmap::Image& image = *images[i];
        try {
            // at() cannot miss here, since the filter above kept only images whose camera exists.
            slots[i] = loadTrainingView(image, model.cameras.at(image.cameraId), imagesFolder, options);
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(errorMutex);
            // Only the first message survives; later failures are dropped while the remaining
            // indices keep loading.
            if (firstError.empty()) firstError = e.what();
        } catch (...) {
            std::lock_guard<std::mutex> lock(errorMutex);
            if (firstError.empty()) firstError = "Loading " + image.name + " failed";
        }
        // Counted for failed loads too, so progress still reaches n.
        const int done = ++finished;
        if (progress) progress(done, n);
        return true;
    });

    // Cancellation is checked before errors, so a cancelled load reports "Cancelled" even when
    // some image also failed.
    if (cancel != nullptr && cancel->load()) throw std::runtime_error("Cancelled");
    if (!firstError.empty()) throw std::runtime_error(firstError);

    std::vector<std::string> skipped;
    for (int i = 0; i < n; ++i) {
        auto& slot = slots[static_cast<size_t>(i)];
        if (!slot) {
            skipped.push_back(images[static_cast<size_t>(i)]->name);
            continue;
        }
        // i indexes the kept images including unreadable ones, so the split does not shift when a
        // picture fails: with testEvery 8, images 0, 8, 16 are held out even if image 3 was
        // skipped.
        const bool heldOut = options.evalMode && options.testEvery > 0 && i % options.testEvery == 0;
        (heldOut ? dataset->heldOutViews : dataset->trainViews).push_back(std::move(slot));
    }
    if (!skipped.empty()) {
        dataset->warnings.push_back(std::to_string(skipped.size()) +
                                    " image(s) could not be read and were skipped (" + skipped.front() +
                                    (skipped.size() > 1 ? ", ..." : "") + ").");
    }
    // Also reached when every readable view is held out, e.g. testEvery 1 with evalMode on.
    if (dataset->trainViews.empty()) {
        throw std::runtime_error("None of the dataset's images could be read from " + imagesFolder.string());
    }

    // Scene measures over the training cameras.
    const size_t count = dataset->trainViews.size();
    std::vector<std::array<float, 3>> centres(count);
    float sum[3] = {0.0f, 0.0f, 0.0f};
    float upSum[3] = {0.0f, 0.0f, 0.0f};
    for (size_t i = 0; i < count; ++i) {
        const Camera& camera = dataset->trainViews[i]->camera;
        camera.centre(centres[i].data());
        for (int a = 0; a < 3; ++a) {
            sum[a] += centres[i][a];
            // Subtracts the second row of each rotation, so the summed up vector points against
            // the cameras' image-down direction.
            upSum[a] -= camera.R[3 + a];
        }
    }
    for (int a = 0; a < 3; ++a) dataset->centre[a] = sum[a] / static_cast<float>(count);
    float radius = 0.0f;
    for (const auto& c : centres) {
        const float dx = c[0] - dataset->centre[0], dy = c[1] - dataset->centre[1],
                    dz = c[2] - dataset->centre[2];
        radius = std::max(radius, std::sqrt(dx * dx + dy * dy + dz * dz));
    }
    // One camera, or cameras at a single point, would give radius 0; 1 is used instead.
    dataset->radius = radius > 1e-6f ? radius : 1.0f;
    const float upLength = std::sqrt(upSum[0] * upSum[0] + upSum[1] * upSum[1] + upSum[2] * upSum[2]);
    float up[3] = {0.0f, 0.0f, 0.0f};
    if (upLength > 1e-20f)
        for (int a = 0; a < 3; ++a) up[a] = upSum[a] / upLength;
    // A zero sum leaves up at length 0, which this check replaces with (0, -1, 0), matching the
    // Dataset default.
    if (std::sqrt(up[0] * up[0] + up[1] * up[1] + up[2] * up[2]) < 0.5f) {
        up[0] = 0.0f;
        up[1] = -1.0f;
        up[2] = 0.0f;
    }
    for (int a = 0; a < 3; ++a) dataset->up[a] = up[a];

    uint64_t largestPixels = 0;
    for (const auto* views : {&dataset->trainViews, &dataset->heldOutViews}) {
        for (const auto& view : *views) {
            const Camera& camera = view->camera;
            dataset->maxWidth = std::max(dataset->maxWidth, static_cast<int32_t>(camera.width));
            dataset->maxHeight = std::max(dataset->maxHeight, static_cast<int32_t>(camera.height));
            const uint64_t pixels = static_cast<uint64_t>(camera.width) * camera.height;
            // Strictly greater, so the first view with the most pixels wins, training views before
            // held-out ones.
            if (pixels > largestPixels) {
                largestPixels = pixels;
                dataset->largestWidth = static_cast<int32_t>(camera.width);
                dataset->largestHeight = static_cast<int32_t>(camera.height);
            }
        }
    }
    return dataset;
}

std::unique_ptr<Dataset> loadDataset(const fs::path& folder, const DatasetOptions& options,
                                     const DatasetProgress& progress, const std::atomic<bool>* cancel) {
    const std::string modelDir = colmap::findModelDir(folder.string());
    if (modelDir.empty()) {
        // loadDataset needs colmap::findModelDir to return a non-empty path; an empty one throws
        // before any image is read.
        throw std::runtime_error("No COLMAP model found in " + folder.string() +
                                 " (expected sparse/0/cameras.bin and images.bin).");
    }
    return buildDataset(modelDir, colmap::imagesDir(folder.string()), options, progress, cancel);
}

}  // namespace tesk::gs
