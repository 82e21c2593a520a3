#pragma once
// Turning a COLMAP model into the viewport's camera markers and scene frame.
#include <array>
#include <cstdint>
#include <string>

#include "app/Viewport.h"
#include "core/ColmapModel.h"

namespace tesk {

// World-to-camera rotation of an image's pose, row-major.
std::array<float, 9> imageRotation(const gs::colmap::Image& image);
// The camera centre −Rᵀ·t of an image.
Vec3 imageCentre(const gs::colmap::Image& image);

// One marker per image whose camera is in the model, the up hint, and the point nearest to all viewing rays
// as the scene centre (the mean centre moved along the mean viewing direction when that point is unusable).
ViewportCameras camerasFromModel(const gs::colmap::Model& model);

// What the viewport shows of a project, and the key that tells one choice from the next.
struct ProjectScene {
    enum Kind { None, Splat, Sparse } kind = None;
    std::string path;  // the splat file or the model folder
    std::string key;   // "ply:<file>", "sparse:<folder>:<revision>" or "none"
};
// The sparse model when it is preferred and exists; else a splat file: the one the user chose from the
// project's output (`chosenFile`, when it exists) before scene.ply; else the model; else nothing.
ProjectScene chooseProjectScene(SceneChoice preference, const std::string& chosenFile, bool chosenExists,
                                const std::string& scenePly, bool plyExists, const std::string& modelDir,
                                int64_t revision);

}  // namespace tesk
