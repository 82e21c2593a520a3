/*
 * Builds the three settings panels, for ingest, sparse reconstruction and training, out of the
 * shared setting widgets. Each panel takes its settings struct by reference, lets the widgets edit
 * it in place, and returns true when any control changed a value this frame, so the caller can
 * react once per edit. Sections that do not apply to the current inputs are left out, and notes
 * under controls explain the current choice or warn about a risky combination. A fresh Sections
 * tracker per panel keeps the spacing between headings even whichever sections appear.
 */
#include "app/SettingsPanels.h"

#include <imgui.h>

#include "app/SettingsText.h"
#include "app/Theme.h"

namespace tesk::ui {

namespace {

// Section labels after the first are preceded by a spacing.
struct Sections {
    // Starts true so the first heading drawn, whichever it is, gets no spacing above it.
    bool first = true;
    void label(const char* text, const ImVec4& colour) {
        if (!first) ImGui::Spacing();
        first = false;
        sectionLabel(text, colour);
    }
};

// Wraps a plain function that takes T by value as the const-reference std::function the choice
// widgets are given, e.g. textOf<int32_t>(formatPixels).
template <typename T>
std::function<std::string(const T&)> textOf(std::string (*f)(T)) {
    return [f](const T& v) { return f(v); };
}

// No grouping or unit: 8192 shows as 8192.
std::string plainInteger(int32_t n) {
    return std::to_string(n);
}

}  // namespace

// The slider works in float while the settings hold doubles, so the value goes through float and
// is written back only when the slider reports a change; an untouched double keeps its full
// precision. changed is set but never cleared, so several calls can share one flag.
void sliderSettingDouble(bool& changed, const char* label, const std::string& help, const char* tag,
                         double& value, float min, float max, float step,
                         const std::function<std::string(float)>& format) {
    float v = float(value);
    if (sliderSetting(label, help, tag, v, min, max, step, format)) {
        value = double(v);
        changed = true;
    }
}

// hasVideo, has360 and hasFisheye decide which sections are drawn; Max dimension always appears.
// Values in hidden sections are left as they are.
bool ingestSettingsPanel(IngestSettings& s, bool hasVideo, bool has360, bool hasFisheye) {
    bool changed = false;
    Sections sections;
    if (hasVideo) {
        sections.label("SAMPLING", colour::frames);
        changed |= stepperSetting("Target frames", "Frames sampled from the video before blur rejection.",
                                  s.targetFrameCount, 20, 2000, 20, {});
    }
    sections.label("IMAGES", colour::frames);
    // 0 stands for the source's own size. Any value not in the list gets an empty help text from
    // the default case.
    changed |= choiceFromValues<int32_t>(
        "Max dimension",
        "Longest edge of each extracted frame. Everything after works from these images, so this sets the "
        "most detail "
        "the scene can have — and how long reconstruction and training take.",
        s.maxDimension, {0, 1280, 1600, 1920, 2560}, [](const int32_t& v) { return resolutionLabel(v); },
        [](const int32_t& v) -> std::string {
            switch (v) {
                case 0:
                    return "The source's own size. Most detail; slowest, and a lot of memory for 4K+.";
                case 1280:
                    return "Fast. Fine for previews, small objects and quick tests.";
                case 1600:
                    return "Lighter than Full HD with little visible loss.";
                case 1920:
                    return "Full HD. A good default for most video.";
                case 2560:
                    return "More detail from 4K sources, at more memory and time.";
                default:
                    return {};
            }
        });
    if (hasVideo) {
        sections.label("BLUR REJECTION", colour::frames);
        changed |= toggleSetting("Reject blurry frames",
                                 "Drops frames whose focus score falls below a fraction of the median.",
                                 nullptr, s.blurRejection);
        // The threshold slider is drawn only while rejection is on; its value is kept while
        // hidden.
        if (s.blurRejection)
            sliderSettingDouble(
                changed, "Threshold",
                "Fraction of the median focus score a frame needs to be kept. Higher drops more frames.",
                nullptr, s.blurThreshold, 0.2f, 0.9f, 0.0f, twoDecimalsText);
    }
    if (hasFisheye) {
        sections.label("FISHEYE LENS", colour::frames);
        // From here the fisheye sliders report through changed by reference rather than by return
        // value.
        sliderSettingDouble(
            changed, "Field of view",
            "One lens's diagonal angle. Seeds COLMAP's focal length, which it then refines. 190° suits "
            "Insta360; GoPro Max is nearer 180°.",
            nullptr, s.fisheyeFieldOfView, 150, 220, 1, roundedDegreesText);
        note(
            "Both lenses are extracted and solved with the OpenCV fisheye model, then undistorted before "
            "training.",
            colour::muted, false);
        sections.label("OBSTRUCTIONS", colour::frames);
        // The tag strings mark whether a control affects only solving or only the trained splat;
        // they come in pairs, Hide below with Crop bottom and Trim edges with Crop edges.
        sliderSettingDouble(
            changed, "Hide below",
            "Ignores features more than this far below the horizon, so the person holding the camera "
            "doesn't pull the camera tracking about. Does not remove them from the picture.",
            "solve only", s.fisheyeMaskBelow, 0, 70, 5, degreesOrOffText);
        sliderSettingDouble(
            changed, "Crop bottom",
            "Trims the bottom off each frame before training. This is what stops the operator "
            "appearing as floaters — at the cost of the floor directly beneath the camera.",
            "splat only", s.fisheyeCropBottom, 0, 0.4f, 0.05f, percentText);
        sliderSettingDouble(
            changed, "Trim edges",
            "Ignores features around the rim of each lens — a drone's propellers and arms, or the lens "
            "housing. Does not remove them from the picture.",
            "solve only", s.fisheyeEdgeMargin, 0, 0.3f, 0.05f, percentText);
        sliderSettingDouble(
            changed, "Crop edges",
            "Trims every side off each frame before training. This is what stops propellers appearing "
            "as floaters — at the cost of field of view on every lens.",
            "splat only", s.fisheyeCropEdges, 0, 0.3f, 0.05f, percentText);
        // Each warning fires when a solve-only setting is on and its matching crop is at 0.
        if (s.fisheyeMaskBelow > 0 && s.fisheyeCropBottom == 0)
            note(
                "Hiding features steadies tracking but leaves the operator in the training images. Crop as "
                "well to "
                "keep them out of the finished splat.",
                colour::warning, true);
        if (s.fisheyeEdgeMargin > 0 && s.fisheyeCropEdges == 0)
            note(
                "Trimming steadies tracking but leaves the propellers in the training images. Crop the edges "
                "as well "
                "to keep them out of the finished splat.",
                colour::warning, true);
        // From 0.15, the third step of 0.05 above zero, the note shows in muted colour as advice
        // rather than a warning.
        if (s.fisheyeCropEdges >= 0.15)
            note(
                "A deep edge crop narrows each lens enough to leave a gap where the two used to meet. Use "
                "the least "
                "that clears the propellers.",
                colour::muted, false);
    }
    if (has360) {
        sections.label("360° RE-PROJECTION", colour::frames);
        // The spacing named in each help line is 360° divided by the view count, e.g. 360 / 8 =
        // 45°.
        changed |= choiceFromValues<int32_t>(
            "Views per frame",
            "Ordinary views rendered around the horizon from each 360° frame. More views overlap more, which "
            "helps "
            "matching, but multiply the images to reconstruct and train on.",
            s.viewsPerFrame, {4, 5, 6, 8, 10}, textOf<int32_t>(plainInteger),
            [](const int32_t& v) -> std::string {
                switch (v) {
                    case 4:
                        return "90° apart. Needs a wide field of view to overlap at all.";
                    case 5:
                        return "72° apart. The fewest images that still overlap comfortably.";
                    case 6:
                        return "60° apart. The usual balance.";
                    case 8:
                        return "45° apart. Stronger matching for difficult scenes.";
                    case 10:
                        return "36° apart. Most overlap; many more images to process.";
                    default:
                        return {};
                }
            });
        // The field of view must exceed that spacing for neighbours to overlap: with 4 views 90°
        // apart, any value up to 90° leaves none.
        sliderSettingDouble(changed, "Field of view",
                            "Wider than the yaw spacing so neighbouring views overlap.", nullptr,
                            s.fieldOfView, 60, 120, 5, truncatedDegreesText);
        changed |=
            choiceFromValues<int32_t>("View size",
                                      "Longest edge of each re-projected view. Larger keeps more of the "
                                      "sphere's detail, up to what the 360° "
                                      "video actually resolves.",
                                      s.viewResolution, {800, 1000, 1200, 1400, 1600},
                                      textOf<int32_t>(formatPixels), [](const int32_t& v) -> std::string {
                                          switch (v) {
                                              case 800:
                                                  return "Quick tests. Visibly soft from most footage.";
                                              case 1000:
                                                  return "Light, for long clips or limited memory.";
                                              case 1200:
                                                  return "Close to what 4K 360° video resolves.";
                                              case 1400:
                                                  return "The usual choice for 5.7K–8K footage.";
                                              case 1600:
                                                  return "The most detail; only sharper from 8K sources.";
                                              default:
                                                  return {};
                                          }
                                      });
        sliderSettingDouble(changed, "Pitch offset",
                            "Tilt views up to keep the tripod and operator out of frame.", nullptr,
                            s.pitchOffset, -20, 40, 5, truncatedDegreesText);
        changed |= toggleSetting("Include poles", "Adds straight-up and straight-down views per sphere.",
                                 nullptr, s.includePoles);
        // Recomputed each frame from the values edited in place, so it already reflects a change
        // made in this frame; warning picks both the colour and the note's third argument. It
        // reads s.targetFrameCount even when the sampling section is hidden.
        const OverlapSummary summary =
            overlapSummary(s.viewsPerFrame, s.fieldOfView, s.includePoles, s.targetFrameCount);
        note(summary.text, summary.warning ? colour::warning : colour::muted, summary.warning);
    }
    return changed;
}

// When exactIntrinsics is set the Model choice is not drawn and s.cameraModel is left untouched;
// inputs feed only the camera-groups note.
bool sparseSettingsPanel(SparseSettings& s, bool exactIntrinsics, const std::vector<InputSource>& inputs) {
    bool changed = false;
    Sections sections;
    // The matcher's label and help are lambdas so one text serves the list and the note drawn
    // under it.
    auto matcherLabel = [](const Matcher& m) -> std::string {
        switch (m) {
            case Matcher::Exhaustive:
                return "Exhaustive";
            case Matcher::Sequential:
                return "Sequential";
            case Matcher::VocabTree:
                return "Vocab tree";
        }
        // Reached only for a Matcher value outside the three named ones.
        return {};
    };
    auto matcherHelp = [](const Matcher& m) -> std::string {
        switch (m) {
            case Matcher::Exhaustive:
                return "Compares every pair. Best quality, O(n²) — use under ~250 images.";
            case Matcher::Sequential:
                return "Compares neighbours in capture order. Ideal for video frames.";
            case Matcher::VocabTree:
                return "Retrieval-based. Scales to thousands of unordered images.";
        }
        return {};
    };
    sections.label("MATCHING", colour::sparse);
    changed |= choiceFromValues<Matcher>(
        "Matcher",
        "How COLMAP chooses which images to compare when looking for the same "
        "features. More comparisons find more connections and take longer.",
        s.matcher, {Matcher::Exhaustive, Matcher::Sequential, Matcher::VocabTree}, matcherLabel, matcherHelp);
    // Overlap is drawn only for sequential matching, from 3 to 50 neighbours in steps of 1; the
    // value is kept for the other matchers.
    if (s.matcher == Matcher::Sequential)
        changed |= stepperSetting("Overlap", "How many neighbouring frames each frame is matched against.",
                                  s.sequentialOverlap, 3, 50, 1, {});
    // Repeats the selected matcher's help under the control every frame.
    note(matcherHelp(s.matcher), colour::muted, false);
    // The choice itself is kept; only a warning marks a vocab tree with no path set.
    if (s.matcher == Matcher::VocabTree && s.vocabTreePath.empty())
        note("Needs a vocabulary tree file (Preferences); exhaustive is used until one is set.",
             colour::warning, true);
    changed |= toggleSetting("GPU matching",
                             "Compares features on your graphics card through Corvantis's own Vulkan engine, "
                             "so it works on any GPU, AMD "
                             "included. It applies COLMAP's own rules (the best match against the second "
                             "best, cross-checked) and is many "
                             "times faster than COLMAP's CPU matcher; COLMAP then checks the matches' "
                             "geometry as usual. Covers exhaustive "
                             "and sequential matching; vocab-tree matching stays on COLMAP.",
                             nullptr, s.gpuMatching);
    // Nothing is switched off for this combination; a muted note is the only sign.
    if (s.gpuMatching && s.matcher == Matcher::VocabTree)
        note("Vocab-tree matching runs on COLMAP's matcher.", colour::muted, false);

    sections.label("SOLVING", colour::sparse);
    auto mapperLabel = [](const MapperKind& m) -> std::string {
        // Any mapper other than Global is labelled Incremental.
        return m == MapperKind::Global ? "Global" : "Incremental";
    };
    auto mapperHelp = [](const MapperKind& m) -> std::string {
        if (m == MapperKind::Global)
            return "Solves every camera at once (GLOMAP), after estimating each camera's focal length. On "
                   "185 photos it "
                   "placed the same cameras in under a third of the time. Better on large, well-connected "
                   "captures; a "
                   "weakly connected one can come out in pieces.";
        return "Adds images one at a time, refining as it goes. The most robust, and slower as the image "
               "count grows.";
    };
    changed |= choiceFromValues<MapperKind>(
        "Mapper", "How COLMAP works out where every camera was once the images are matched.", s.mapper,
        {MapperKind::Incremental, MapperKind::Global}, mapperLabel, mapperHelp);

    sections.label("CAMERA", colour::sparse);
    if (exactIntrinsics) {
        note("Using exact pinhole intrinsics from 360° re-projection.", colour::success, false);
    } else {
        // Built once and kept for the process; its order is the order shown. The values are
        // COLMAP's own camera model names, stored as strings.
        static const std::vector<std::string> kModels = {"SIMPLE_RADIAL", "OPENCV", "PINHOLE",
                                                         "OPENCV_FISHEYE"};
        changed |= choiceFromValues<std::string>(
            "Model",
            "The lens model COLMAP solves for. Training images are undistorted with it afterwards, so a "
            "model that "
            "fits the lens gives straighter lines and a sharper scene.",
            s.cameraModel, kModels,
            [](const std::string& m) -> std::string {
                if (m == "SIMPLE_RADIAL") return "Simple radial";
                if (m == "OPENCV") return "OpenCV";
                if (m == "PINHOLE") return "Pinhole (no distortion)";
                if (m == "OPENCV_FISHEYE") return "OpenCV fisheye";
                // A model string not in the list still shows, under its raw name.
                return m;
            },
            [](const std::string& m) -> std::string {
                if (m == "SIMPLE_RADIAL")
                    return "One focal length and one distortion term. Robust for phones and most video.";
                if (m == "OPENCV")
                    return "Separate focal lengths and four distortion terms. Suits action cameras and wide "
                           "lenses; "
                           "needs well-covered frames to solve.";
                if (m == "PINHOLE")
                    return "No distortion at all. Only for images already undistorted, or rendered.";
                if (m == "OPENCV_FISHEYE")
                    return "A fisheye projection with four terms, for lenses wider than about 120°.";
                return {};
            });
    }
    changed |=
        toggleSetting("Single camera",
                      "All images share one focal length and distortion. Right for video and for photos from "
                      "one camera at a fixed zoom; turn it off for mixed cameras or zoom lenses.",
                      nullptr, s.singleCamera);
    // An empty result from cameraGroupsNote draws nothing.
    const std::string groups = cameraGroupsNote(inputs);
    if (!groups.empty()) note(groups, colour::muted, false);

    sections.label("FEATURES", colour::sparse);
    changed |= choiceFromValues<int32_t>("Max image size",
                                         "Images are shrunk to this only while features are detected; the "
                                         "reconstruction and training still use the "
                                         "full frames.",
                                         s.maxImageSize, {1600, 2000, 2400, 3200},
                                         textOf<int32_t>(formatPixels), [](const int32_t& v) -> std::string {
                                             switch (v) {
                                                 case 1600:
                                                     return "Fastest. Enough for frames at or below Full HD.";
                                                 case 2000:
                                                     return "A little finer detail to match on.";
                                                 case 2400:
                                                     return "The default. Frames up to 2.4K are used whole.";
                                                 case 3200:
                                                     return "For high-resolution photos; slower extraction.";
                                                 default:
                                                     return {};
                                             }
                                         });
    changed |= choiceFromValues<int32_t>(
        "Max features",
        "The most distinctive points kept per image for matching. More helps images register in plain or "
        "repetitive "
        "scenes; matching takes longer.",
        s.maxFeatures, {4096, 8192, 16384}, textOf<int32_t>(plainInteger),
        [](const int32_t& v) -> std::string {
            switch (v) {
                case 4096:
                    return "Fast. Plenty for well-textured scenes.";
                case 8192:
                    return "The default balance.";
                case 16384:
                    return "For low texture, large images, or images that fail to register.";
                default:
                    return {};
            }
        });
    changed |= toggleSetting(
        "GPU extraction",
        "Lets COLMAP find features on the GPU (OpenGL, or CUDA on NVIDIA) — about 3× faster. It "
        "falls back to the CPU on its own if the GPU cannot. Off is always safe.",
        nullptr, s.useGPU);
    return changed;
}

// deviceMemory goes through memoryFigures, whose per-million figure appears in the budget help and
// decides how the budget labels read.
bool trainingSettingsPanel(TrainingSettings& s, uint64_t deviceMemory) {
    bool changed = false;
    Sections sections;
    // vanilla is read before the Trainer choice is drawn, so after a switch of technique the
    // dependent texts change from the next frame on.
    const bool vanilla = s.technique == gs::Technique::Vanilla;
    const MemoryFigures memory = memoryFigures(deviceMemory);

    sections.label("TECHNIQUE", colour::train);
    changed |= choiceFromValues<gs::Technique>(
        "Trainer",
        "How splats are fitted to your images. Both train on Vulkan from the same reconstruction and export "
        "the same "
        ".ply, so a project can be trained with each and compared.",
        s.technique, {gs::Technique::Vanilla, gs::Technique::MCMC},
        [](const gs::Technique& t) -> std::string {
            return t == gs::Technique::Vanilla ? "Vanilla" : "MCMC";
        },
        [](const gs::Technique& t) -> std::string {
            if (t == gs::Technique::Vanilla)
                return "The original 3D Gaussian Splatting recipe. It starts from the sparse points and adds "
                       "splats "
                       "where the image is still wrong: small ones are cloned, large ones split and faded "
                       "ones removed. "
                       "The count follows the scene — a detailed capture can reach a million or more — so "
                       "memory is "
                       "only known ahead with a splat budget. The fastest per step, and at its best on long "
                       "runs.";
            return "Gaussian splatting as MCMC. It trains a fixed number of splats, moving faded ones onto "
                   "strong ones "
                   "with a little noise so they keep exploring rather than growing more. Memory is known "
                   "before "
                   "training starts. It makes more of each splat, so it is usually sharper at the same count "
                   "— but "
                   "Auto's budget is smaller than what Vanilla grows, so raise it to compare like for like.";
        });

    sections.label("SCHEDULE", colour::train);
    changed |= choiceFromValues<int32_t>(
        "Iterations",
        "Training steps. Each shows the trainer one image and nudges every splat toward it, so more steps "
        "give finer "
        "detail with diminishing returns.",
        s.iterations, {2000, 7000, 15000, 30000}, textOf<int32_t>(plainInteger),
        [](const int32_t& v) -> std::string {
            switch (v) {
                case 2000:
                    return "A quick preview, to check the reconstruction and framing.";
                case 7000:
                    return "A good scene fast. The usual choice.";
                case 15000:
                    return "Visibly finer detail, about twice as long.";
                case 30000:
                    return "Reference quality, as in the original paper. Little gain past it.";
                default:
                    return {};
            }
        });
    // Each downscale halves the starting size. By the help text's numbers, Vanilla at 2 starts at
    // a quarter, reaches half at step 3000 and full size at step 6000.
    changed |= stepperSetting("Downscales",
                              vanilla ? "Starts training on smaller images and doubles their size every 3000 "
                                        "steps, so the overall shape "
                                        "settles before fine detail."
                                      : "Starts training on smaller images and doubles their size in stages "
                                        "through the first part of the "
                                        "run, so the overall shape settles before fine detail.",
                              s.numDownscales, 0, 4, 1, [](int v) -> std::string {
                                  switch (v) {
                                      case 0:
                                          return "Full size from the first step.";
                                      case 1:
                                          return "Starts at half size.";
                                      case 2:
                                          return "Starts at a quarter size. The default.";
                                      case 3:
                                          return "Starts at an eighth. For very large images.";
                                      case 4:
                                          return "Starts at a sixteenth. Rarely needed.";
                                      default:
                                          return {};
                                  }
                              });
    // The coefficient counts in the help are (degree + 1)²: degree 2 gives 9, degree 3 gives 16.
    changed |=
        stepperSetting("SH degree",
                       "Spherical harmonics let a splat's colour change with the viewing angle — shine, "
                       "reflections, sheen. Bands are switched on one at a time as training goes.",
                       s.shDegree, 0, 3, 1, [](int v) -> std::string {
                           switch (v) {
                               case 0:
                                   return "One colour per splat. Smallest files; flat, matte look.";
                               case 1:
                                   return "Broad changes with angle. 4 colour coefficients per splat.";
                               case 2:
                                   return "Softer highlights. 9 coefficients.";
                               case 3:
                                   return "The standard. 16 coefficients — most of a splat's memory.";
                               default:
                                   return {};
                           }
                       });

    sections.label("SPLATS", colour::train);
    // Budgets run from 0 to 100 million, and their labels depend on vanilla and this GPU's memory
    // figures.
    static const std::vector<uint64_t> kBudgets = {0,       100000,   300000,   500000,   1000000,  2500000,
                                                   5000000, 10000000, 30000000, 50000000, 100000000};
    // Joins the technique's sentence with the memory needed per million splats, so it is rebuilt
    // every frame.
    const std::string budgetHelp =
        std::string(
            vanilla ? "The most splats training may grow to. When full, new splats go where detail is most "
                      "needed as faded ones are removed."
                    : "The fixed number of splats training moves around.") +
        " Each million needs about " + gigabytesText(memory.perMillion) +
        " of GPU memory while training; budgets this GPU cannot hold are marked too large.";
    // The label and help lambdas capture vanilla and memory by reference.
    changed |= choiceFromValues<uint64_t>(
        "Splat budget", budgetHelp, s.splatBudget, kBudgets,
        [&](const uint64_t& n) { return splatBudgetLabel(n, vanilla, memory); },
        [&](const uint64_t& n) { return splatBudgetHelp(n, vanilla); });
    // Weighs the budget together with the iteration count; an empty text draws nothing, and danger
    // picks the danger colour over the warning one.
    const MemoryNote memoryNote = splatMemoryNote(s.splatBudget, vanilla, s.iterations, memory);
    if (!memoryNote.text.empty())
        note(memoryNote.text, memoryNote.danger ? colour::danger : colour::warning, true);
    // Listed from 0, the images as extracted, down to 800, not in ascending order.
    changed |= choiceFromValues<int32_t>(
        "Training resolution",
        "Longest edge images are trained at. Images are kept in memory and one is uploaded per step, so a "
        "cap saves "
        "memory and time — most of all for imported reconstructions that link full-size photos.",
        s.trainingResolution, {0, 2400, 1600, 1200, 800}, textOf<int32_t>(resolutionLabel),
        [](const int32_t& v) -> std::string {
            switch (v) {
                case 0:
                    return "The images as extracted, normally the ingest Max dimension. Most detail.";
                case 2400:
                    return "Caps full-size photos while keeping fine detail.";
                case 1600:
                    return "Balanced. metal-gauss's original default.";
                case 1200:
                    return "Faster and lighter, a little softer.";
                case 800:
                    return "Quick tests, or when memory is short.";
                default:
                    return {};
            }
        });

    sections.label("VIEWPORT", colour::train);
    changed |=
        toggleSetting("Live visualizer",
                      "Renders the scene as it trains. Off trains faster: every frame drawn is GPU time "
                      "training does not get.",
                      "(off: faster)", s.visualizerEnabled);

    sections.label("OUTPUT", colour::train);
    // The help quotes s.testEvery, so the ratio shown follows that setting, e.g. 8 reads one image
    // in 8.
    changed |= toggleSetting(
        "Hold out test views",
        "Keeps one image in " + std::to_string(s.testEvery) +
            " out of training and scores the result against them (PSNR and SSIM), a fair measure "
            "of quality. Those views don't contribute to the scene — turn it off for a final run "
            "that uses them all.",
        nullptr, s.evalMode);
    changed |= toggleSetting(
        "Export .ply", "The full scene with every SH band — for editors, viewers and opening again here.",
        nullptr, s.exportPLY);
    changed |=
        toggleSetting("Export .splat", "A compact file without view-dependent colour, for web viewers.",
                      nullptr, s.exportSplat);
    return changed;
}

}  // namespace tesk::ui
