#pragma once
// The 3D view of the desktop application: an orbit camera moved by mouse and keys, the engine's newest
// picture shown letterboxed, and the solved input cameras drawn over a sparse point cloud.
#include <imgui.h>
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <vector>

#include "core/Camera.h"
#include "engine/TrainStatus.h"

namespace tesk {

class Engine;
namespace gs {
class VulkanContext;
}

using Vec3 = std::array<float, 3>;

enum class SceneChoice : int32_t { Automatic = 0, Sparse = 1, Splat = 2 };

struct CameraMarker {
    Vec3 centre{0, 0, 0};
    float R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // world to camera, row-major: right, down, viewing direction
    float hfov = 1.0f;
    float aspect = 1.0f;
};

struct ViewportCameras {
    std::vector<CameraMarker> markers;
    Vec3 upHint{0, -1, 0};
    Vec3 sceneCentre{0, 0, 0};
    float sceneExtent = 1.0f;
    std::vector<Vec3> points;  // some of the sparse points, for framing; stray ones left out
};

// Side of the view frusta drawn over the cameras.
inline float frustumSize(const ViewportCameras& cameras) {
    return 0.08f * cameras.sceneExtent;
}

// The orbit camera and its maths, apart from any GPU state.
struct OrbitCamera {
    float fovY = 0.9f;
    Vec3 target{0, 0, 0};
    float distance = 3.0f;
    float yaw = 0.0f;
    float pitch = 0.2f;
    Vec3 up{0, -1, 0};
    Vec3 axisA{1, 0, 0};
    Vec3 axisB{0, 0, 1};

    Vec3 eyePosition() const;
    void basis(Vec3& right, Vec3& camUp, Vec3& forward) const;
    gs::Camera camera(uint32_t width, uint32_t height) const;
    void orbit(float dx, float dy);
    void pan(float dx, float dy, float paneHeight);
    void dolly(float amount);
    void zoom(float wheel);
    void lookAt(const Vec3& target, float distance, const Vec3& upHint, const Vec3& direction);
    void alignToCamera(const gs::Camera& camera, float distance);
};

// Frames the cameras: the orbit looks where the first input camera looked, from behind it and far enough
// back that every camera with its frustum and the sparse points are in a picture of width / height
// `aspect`. Nothing without markers.
void fitOrbitToCameras(OrbitCamera& orbit, const ViewportCameras& cameras, float aspect);
// Frames a box of splats seen from its current direction: the box's centre is the target and its bounding
// sphere fits the view. Nothing for an invalid box.
void fitOrbitToBounds(OrbitCamera& orbit, const SceneBounds& bounds);

class Viewport {
  public:
    OrbitCamera orbitCamera;
    SceneChoice sceneChoice = SceneChoice::Automatic;
    bool showCameraPath = true;
    bool showViewDirections = true;
    float trainingRenderScale = 0.75f;

    explicit Viewport(gs::VulkanContext& context);
    ~Viewport();
    Viewport(const Viewport&) = delete;
    Viewport& operator=(const Viewport&) = delete;

    void draw(Engine& engine, const TrainStatus& status, const SceneInfo& info);
    void setCameras(ViewportCameras cameras, bool refit);
    // The box framed when there are no cameras (a scene opened on its own); refit frames it now.
    void setBounds(const SceneBounds& bounds, bool refit);
    // Frames the cameras, else the box.
    void fitView();
    bool hasCameras() const { return hasCameras_; }
    const ViewportCameras& cameras() const { return cameras_; }

  private:
    void uploadFrame(const ViewportFrame& frame);
    void releaseImage();
    void drawOverlay(ImDrawList* drawList, ImVec2 panePos, ImVec2 paneSize, const gs::Camera& camera);

    gs::VulkanContext& context_;
    ViewportCameras cameras_;
    bool hasCameras_ = false;
    SceneBounds bounds_;

    VkImage image_ = VK_NULL_HANDLE;
    VkDeviceMemory imageMemory_ = VK_NULL_HANDLE;
    VkImageView view_ = VK_NULL_HANDLE;
    VkDescriptorSet textureId_ = VK_NULL_HANDLE;
    bool shaderRead_ = false;
    int32_t imageWidth_ = 0;
    int32_t imageHeight_ = 0;
    VkBuffer staging_ = VK_NULL_HANDLE;
    VkDeviceMemory stagingMemory_ = VK_NULL_HANDLE;
    void* stagingMapped_ = nullptr;
    VkDeviceSize stagingCapacity_ = 0;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkCommandBuffer commandBuffer_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;

    ViewportFrame frame_;
    uint64_t lastCounter_ = 0;
    gs::Camera lastCamera_;
    bool cameraSent_ = false;
    uint64_t sentGeneration_ = 0;
    float paneAspect_ = 1.6f;  // of the pane at the last frame, for framing
};

}  // namespace tesk
