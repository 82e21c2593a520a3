/*
 * Checks parts of the desktop app that need no window. It confirms that embedded pictures are
 * found by their exact name and decode at the expected size. It checks that paths chosen in zenity
 * are picked out from among warning lines and must exist on disk. It also checks that the AI
 * instructions and the licence notices sit in the build's bin folder.
 */
#include <gtest/gtest.h>
#include <stb_image.h>

#include <cstring>
#include <filesystem>

#include "app/EmbeddedAssets.h"
#include "app/FileDialog.h"
#include "cli/Instructions.h"
#include "tests/support/TestSupport.h"

namespace tesk {
namespace {

TEST(EmbeddedAssets, PicturesAreFoundByExactNameAndDecode) {
    const EmbeddedAsset* mark = findEmbeddedAsset("AppMark.png");
    ASSERT_NE(mark, nullptr);
    int w = 0, h = 0, channels = 0;
    // Asking for 4 channels makes stb return RGBA, so pixels[3] is the alpha of the top-left
    // pixel.
    stbi_uc* pixels = stbi_load_from_memory(mark->data, int(mark->size), &w, &h, &channels, 4);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(w, 256);
    EXPECT_EQ(h, 256);
    EXPECT_EQ(pixels[3], 0) << "the corner of the mark is transparent";
    stbi_image_free(pixels);
    // The start-screen backdrop fills a wide screen without being stretched.
    const EmbeddedAsset* backdrop = findEmbeddedAsset("HomeBackground.png");
    ASSERT_NE(backdrop, nullptr);
    ASSERT_TRUE(stbi_info_from_memory(backdrop->data, int(backdrop->size), &w, &h, &channels));
    EXPECT_GE(w, 2560);
    EXPECT_GE(h, 1440);
    // The lookup is case-sensitive, and a null name returns null.
    EXPECT_EQ(findEmbeddedAsset("appmark.png"), nullptr);
    EXPECT_EQ(findEmbeddedAsset(nullptr), nullptr);
}

TEST(FileDialog, ChosenPathsAreTakenFromZenityOutputDespiteWarnings) {
    test::TempDir dir("tesk-dialog");
    test::writeTextFile(dir / "a.mp4", "x");
    const std::string folder = dir.path().string();
    EXPECT_EQ(
        chosenFolderFrom({"Gtk-Message: 10:00:00: GtkDialog mapped without a transient parent", folder}),
        folder);
    // A line that isn't an existing folder is ignored, so warnings alone, or a folder that doesn't
    // exist, give an empty result.
    EXPECT_EQ(chosenFolderFrom({"Gtk-WARNING: something"}), "");
    EXPECT_EQ(chosenFolderFrom({folder + "/missing"}), "");
    // Only paths to existing files are kept, so gone.mp4 is dropped.
    const auto files = chosenFilesFrom({"warning", (dir / "a.mp4").string(), (dir / "gone.mp4").string()});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], (dir / "a.mp4").string());
}

// The About and MCP windows name these files beside the app; the build writes them there.
TEST(SideFiles, NoticesAndGuidanceLieBesideThePrograms) {
    const std::filesystem::path bin = std::filesystem::path(TESK_BINARY_DIR) / "bin";
    // The file's text must equal instructions() exactly.
    EXPECT_EQ(test::readTextFile(bin / "AI-INSTRUCTIONS.txt"), instructions());
    const std::string notices = test::readTextFile(bin / "Licenses.txt");
    for (const char* component :
         {"COLMAP", "FFmpeg", "Dear ImGui", "GLFW", "nlohmann/json", "stb", "metal-gauss"})
        EXPECT_NE(notices.find(component), std::string::npos) << component;
}

}  // namespace
}  // namespace tesk
