#pragma once
// Turning a COLMAP model into the viewport's camera markers and scene frame.
#include <array>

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

}  // namespace tesk
