/*
 * Checks the text helpers behind the settings panels against exact strings: value labels, the
 * overlap summary with its image and sphere counts, the note on camera groups, and the splat
 * budget labels and memory notes for a GPU of a given size.
 */
#include <gtest/gtest.h>

#include "app/SettingsText.h"

namespace tesk::ui {
namespace {

// Edge cases in the expected values: degreesOrOffText gives "off" for 0.5 but "30°" for 30,
// roundedDegreesText takes 189.5 up to 190, and truncatedDegreesText takes -17.5 to -17, toward
// zero.
TEST(SettingsText, ValueTexts) {
    EXPECT_EQ(formatPixels(1920), "1920 px");
    EXPECT_EQ(resolutionLabel(0), "Native");
    EXPECT_EQ(resolutionLabel(1080), "1080 px");
    EXPECT_EQ(percentText(0.0f), "off");
    EXPECT_EQ(percentText(0.05f), "5%");
    EXPECT_EQ(degreesOrOffText(0.5f), "off");
    EXPECT_EQ(degreesOrOffText(30.0f), "30°");
    EXPECT_EQ(roundedDegreesText(189.5f), "190°");
    EXPECT_EQ(truncatedDegreesText(-17.5f), "-17°");
    EXPECT_EQ(twoDecimalsText(0.5f), "0.50");
}

// The expected overlaps agree with (views × field of view − 360) / views: 6 × 90 = 540 gives (540
// − 360) / 6 = 30°, 4 × 90 gives 0°, and 5 × 80 gives 8°, which are warnings. The image counts are
// spheres × views, as in 33 × 6 = 198.
TEST(SettingsText, OverlapSummary) {
    OverlapSummary good = overlapSummary(6, 90.0, false, 200);
    EXPECT_FALSE(good.warning);
    EXPECT_EQ(good.text, "30° overlap · ~198 images from ~33 spheres");
    OverlapSummary none = overlapSummary(4, 90.0, false, 200);
    EXPECT_TRUE(none.warning);
    EXPECT_EQ(none.text,
              "Only 0° overlap — raise the field of view or add views, or COLMAP won't match them.");
    OverlapSummary narrow = overlapSummary(5, 80.0, false, 200);
    EXPECT_TRUE(narrow.warning);
    EXPECT_NE(narrow.text.find("Only 8°"), std::string::npos);
    // Never fewer than 8 spheres.
    EXPECT_EQ(overlapSummary(6, 90.0, false, 2).text, "30° overlap · ~48 images from ~8 spheres");
    // Two views from a file: spacing from three views, images from two.
    EXPECT_EQ(overlapSummary(2, 140.0, false, 200).text, "20° overlap · ~200 images from ~100 spheres");
    // With the third argument set, the same 200 images come from 25 spheres, eight images per
    // sphere.
    EXPECT_EQ(overlapSummary(6, 90.0, true, 200).text, "30° overlap · ~200 images from ~25 spheres");
}

TEST(SettingsText, CameraGroupsNote) {
    // rfind(prefix, 0) == 0 checks only that the note begins with the prefix. A single ordinary
    // video gives no note at all.
    EXPECT_EQ(cameraGroupsNote({{"/v.mp4", InputKind::Video}}), "");
    EXPECT_EQ(
        cameraGroupsNote({{"/v.insv", InputKind::DualFisheye}}).rfind("2 cameras — 2 fisheye lenses. ", 0),
        0u);
    EXPECT_EQ(cameraGroupsNote({{"/v.mp4", InputKind::Video}, {"/f.insv", InputKind::DualFisheye}})
                  .rfind("3 cameras — 1 ordinary, 2 fisheye lenses. Each is solved separately;", 0),
              0u);
    EXPECT_EQ(cameraGroupsNote(
                  {{"/a", InputKind::Images}, {"/b", InputKind::Images}, {"/s.mp4", InputKind::Video360}})
                  .rfind("3 cameras — 1 × 360°, 2 image folders.", 0),
              0u);
}

TEST(SettingsText, SplatBudgets) {
    // A budget prints in M or K with no trailing ".0" (2500000 gives "2.5M"), and below a thousand
    // as a plain number.
    EXPECT_EQ(formatSplatBudget(2000000), "2M");
    EXPECT_EQ(formatSplatBudget(2500000), "2.5M");
    EXPECT_EQ(formatSplatBudget(100000), "100K");
    EXPECT_EQ(formatSplatBudget(750000), "750K");
    EXPECT_EQ(formatSplatBudget(999), "999");

    // 8ull << 30 bytes is 8 GiB, which the notes show as "8.0 GB".
    const MemoryFigures memory = memoryFigures(8ull << 30);
    EXPECT_EQ(splatBudgetLabel(0, true, memory), "Unlimited");
    EXPECT_EQ(splatBudgetLabel(0, false, memory), "Auto");
    EXPECT_EQ(splatBudgetLabel(10000000, true, memory), "10M — too large");
    EXPECT_EQ(splatBudgetLabel(5000000, true, memory), "5M");
    EXPECT_EQ(splatBudgetHelp(750000, true), "");

    EXPECT_TRUE(splatMemoryNote(0, true, 7000, memory).text.empty());
    // At 10M the estimate of 12.2 GB is over the whole 8.0 GB, so the note is a danger and names
    // the largest budget that fits.
    const MemoryNote tooLarge = splatMemoryNote(10000000, true, 7000, memory);
    EXPECT_TRUE(tooLarge.danger);
    EXPECT_EQ(tooLarge.text,
              "10M splats need about 12.2 GB, and this GPU has 8.0 GB. Training will refuse to start. The "
              "most that "
              "fits is about 5.5M, less with large images.");
    // At 5M the 6.3 GB estimate fits under the 6.8 GB available to training, so the note is not a
    // danger; at 2.5M no note is given.
    const MemoryNote close = splatMemoryNote(5000000, true, 7000, memory);
    EXPECT_FALSE(close.danger);
    EXPECT_EQ(close.text.rfind("5M splats need about 6.3 GB of the 6.8 GB this GPU can give training", 0),
              0u);
    EXPECT_TRUE(splatMemoryNote(2500000, true, 7000, memory).text.empty());
    // MCMC with the automatic budget checks the default budget (500K at 30000 iterations): no note.
    EXPECT_TRUE(splatMemoryNote(0, false, 30000, memory).text.empty());
}

}  // namespace
}  // namespace tesk::ui
