#pragma once
// Splats held on the GPU for display only: no optimiser state, a render-only renderer whose buffers only
// grow, so repeated pictures of one scene at one size allocate nothing new.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/Camera.h"
#include "core/ParameterStore.h"
#include "core/Splats.h"

namespace tesk {

namespace gs {
class VulkanContext;
class KernelRegistry;
class Renderer;
class CommandRecorder;
}  // namespace gs

class SceneView {
  public:
    // Uploads the splats. Throws the GPU's allocation and transfer errors.
    SceneView(gs::VulkanContext& context, gs::KernelRegistry& kernels, const gs::Splats& splats);
    ~SceneView();
    SceneView(const SceneView&) = delete;
    SceneView& operator=(const SceneView&) = delete;

    // Renders the splats over black: width x height packed RGBA8 values (R in the lowest byte), valid until
    // the next render. The camera must be at least 1 x 1.
    const uint32_t* render(const gs::Camera& camera);

    uint64_t count() const { return store_.count; }
    int32_t shDegree() const { return shDegree_; }

  private:
    gs::ParameterStore store_;
    std::unique_ptr<gs::Renderer> renderer_;
    std::unique_ptr<gs::CommandRecorder> recorder_;
    int32_t shDegree_ = 0;
    float background_[3] = {0.0f, 0.0f, 0.0f};
    std::vector<uint32_t> empty_;  // the picture of a scene without splats
};

}  // namespace tesk
