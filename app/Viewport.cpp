/*
 * Shows the engine's newest rendered picture in an interface pane and turns mouse and key input
 * into orbit-camera moves that are sent to the engine. Each draw reads input, sends the camera
 * only when it, the training state or the scene generation changed, then fetches any newer frame
 * and copies it through a reusable host-visible staging buffer into a device-local image that the
 * interface samples. The image, its view and its texture entry are rebuilt only when the frame
 * size changes; one command buffer and fence serve every upload, and each upload waits for
 * completion. Over a sparse cloud, the input cameras' path and every k-th frustum are projected
 * with the orbit camera and drawn on top.
 */
#include "app/Viewport.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "app/ImGuiVulkanBridge.h"
#include "app/Theme.h"
#include "app/UiTexture.h"
#include "app/Widgets.h"
#include "core/VulkanContext.h"
#include "engine/Engine.h"

namespace tesk {

// The pool, command buffer and fence are made once here and reused by every upload.
Viewport::Viewport(gs::VulkanContext& context) : context_(context) {
    const gs::CommandObjects commands = gs::makeCommandObjects(context_.device(), context_.queueFamily());
    pool_ = commands.pool;
    commandBuffer_ = commands.buffer;
    fence_ = commands.fence;
}

Viewport::~Viewport() {
    {
        // The wait, taken under the context's queue mutex, lets no submitted work still use the
        // image or staging buffer when they are destroyed below.
        std::lock_guard<std::mutex> lock(context_.queueMutex());
        vkQueueWaitIdle(context_.queue());
    }
    releaseImage();
    VkDevice device = context_.device();
    // The buffer and its memory are checked apart because createStagingBuffer stores each handle
    // as soon as it exists, so a failed creation can leave one without the other.
    if (staging_) {
        if (stagingMapped_) vkUnmapMemory(device, stagingMemory_);
        vkDestroyBuffer(device, staging_, nullptr);
    }
    if (stagingMemory_) vkFreeMemory(device, stagingMemory_, nullptr);
    if (fence_) vkDestroyFence(device, fence_, nullptr);
    if (pool_) vkDestroyCommandPool(device, pool_, nullptr);
}

void Viewport::setCameras(ViewportCameras cameras, bool refit) {
    cameras_ = std::move(cameras);
    // An empty marker list makes fitView fall back to the scene box.
    hasCameras_ = !cameras_.markers.empty();
    if (refit) fitView();
}

void Viewport::setBounds(const SceneBounds& bounds, bool refit) {
    bounds_ = bounds;
    if (refit) fitView();
}

// Uses the pane aspect from the last draw, or 1.6 before the first one.
void Viewport::fitView() {
    if (hasCameras_)
        fitOrbitToCameras(orbitCamera, cameras_, paneAspect_);
    else
        fitOrbitToBounds(orbitCamera, bounds_);
}

void Viewport::releaseImage() {
    destroySampledImage(context_.device(), textureId_, view_, image_, imageMemory_);
    // A zero size forces the next upload to recreate the image, and clearing shaderRead_ makes it
    // treat that image's content as undefined.
    shaderRead_ = false;
    imageWidth_ = imageHeight_ = 0;
}

void Viewport::uploadFrame(const ViewportFrame& frame) {
    // Computed in VkDeviceSize so large frames cannot overflow an int, e.g. 1920 × 1080 × 4 =
    // 8,294,400 bytes.
    const VkDeviceSize bytes = VkDeviceSize(frame.width) * VkDeviceSize(frame.height) * 4;
    // The pixel vector is counted at four bytes per element; a zero-sized frame or one with too
    // few elements is ignored and the previous picture stays shown.
    if (bytes == 0 || frame.pixels.size() * 4 < bytes) return;
    VkDevice device = context_.device();
    if (frame.width != imageWidth_ || frame.height != imageHeight_) {
        {
            std::lock_guard<std::mutex> lock(context_.queueMutex());
            // The old image may still be sampled by queued interface drawing, so the queue must go
            // idle before it is released.
            vkQueueWaitIdle(context_.queue());
        }
        releaseImage();
        createSampledImage(context_, uint32_t(frame.width), uint32_t(frame.height), image_, imageMemory_);
        imageWidth_ = frame.width;
        imageHeight_ = frame.height;
        view_ = createImageView(context_, image_);
        textureId_ = ui::addBackendTexture(view_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        // A fresh image holds nothing, so the first upload discards its content instead of waiting
        // on earlier reads.
        shaderRead_ = false;
    }
    // The staging buffer only grows: smaller frames reuse the larger one. Capacity is zeroed
    // before creation so that a throw leaves capacity 0 while the destructor frees whatever
    // handles were stored.
    if (bytes > stagingCapacity_) {
        if (staging_) {
            if (stagingMapped_) vkUnmapMemory(device, stagingMemory_);
            vkDestroyBuffer(device, staging_, nullptr);
            staging_ = VK_NULL_HANDLE;
            stagingMapped_ = nullptr;
        }
        if (stagingMemory_) vkFreeMemory(device, stagingMemory_, nullptr);
        stagingMemory_ = VK_NULL_HANDLE;
        stagingCapacity_ = 0;
        createStagingBuffer(context_, bytes, staging_, stagingMemory_, stagingMapped_);
        stagingCapacity_ = bytes;
    }
    // The memory is host-coherent, so no flush is needed before the copy is submitted.
    std::memcpy(stagingMapped_, frame.pixels.data(), size_t(bytes));

    // Re-recording the single command buffer is possible because the previous submitAndWait has
    // already waited for its completion.
    vkResetCommandBuffer(commandBuffer_, 0);
    recordImageUpload(commandBuffer_, staging_, image_, uint32_t(frame.width), uint32_t(frame.height),
                      shaderRead_);
    submitAndWait(context_, commandBuffer_, fence_);
    // From now on the image holds a picture in shader-read layout, so later uploads wait for reads
    // before overwriting it.
    shaderRead_ = true;
}

void Viewport::draw(Engine& engine, const TrainStatus& status, const SceneInfo& info) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 s = ImGui::GetContentRegionAvail();
    // A pane under 32 scaled pixels in either direction skips input, camera sending and frame
    // fetching altogether.
    if (s.x < ui::scaled(32) || s.y < ui::scaled(32)) return;
    paneAspect_ = s.x / s.y;
    // All three buttons make the hit area active so any drag moves the camera; allowing overlap
    // lets the overlays drawn afterwards still take clicks.
    ui::hitArea("##viewport", s,
                ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                    ImGuiButtonFlags_MouseButtonMiddle);
    ImGui::SetItemAllowOverlap();
    const bool hovered = ImGui::IsItemHovered();
    const bool active = ImGui::IsItemActive();
    ImGuiIO& io = ImGui::GetIO();
    if (hovered && io.MouseWheel != 0.0f) orbitCamera.zoom(io.MouseWheel);
    if (active && (io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f)) {
        // Right or middle drags, and shift with left, pan; a plain left drag orbits. Pan scales by
        // pane height, so a drag over the full height moves the target by the visible height at
        // the target's distance.
        const bool panMode = io.MouseDown[1] || io.MouseDown[2] || (io.MouseDown[0] && io.KeyShift);
        if (panMode)
            orbitCamera.pan(io.MouseDelta.x, io.MouseDelta.y, s.y);
        else if (io.MouseDown[0])
            orbitCamera.orbit(io.MouseDelta.x, io.MouseDelta.y);
    }
    if (hovered || active) {
        // W and S move the target along the view by 2% of the distance per frame held, e.g. 0.06
        // per frame at distance 3.
        const float step = 0.02f * orbitCamera.distance;
        if (ImGui::IsKeyDown('W')) orbitCamera.dolly(step);
        if (ImGui::IsKeyDown('S')) orbitCamera.dolly(-step);
        if (ImGui::IsKeyPressed('F', true)) fitView();
    }

    const bool training = status.state == TrainState::Training;
    const float scale = training ? trainingRenderScale : 1.0f;
    // Render size is in framebuffer pixels and shrinks while training, e.g. an 800 × 600 pane at
    // framebuffer scale 2 and render scale 0.75 asks for 1200 × 900; 16 is the floor.
    const uint32_t w = std::max(16u, uint32_t(s.x * io.DisplayFramebufferScale.x * scale));
    const uint32_t h = std::max(16u, uint32_t(s.y * io.DisplayFramebufferScale.y * scale));
    const gs::Camera camera = orbitCamera.camera(w, h);
    // The camera is resent whenever its bytes differ, on every frame during training, and when the
    // scene generation changes.
    const bool same = cameraSent_ && std::memcmp(&camera, &lastCamera_, sizeof(gs::Camera)) == 0 &&
                      !training && info.generation == sentGeneration_;
    if (!same) {
        engine.setCamera(camera);
        lastCamera_ = camera;
        cameraSent_ = true;
        sentGeneration_ = info.generation;
    }

    // When latestFrame reports a frame, frame_ holds it and its counter becomes the one passed
    // next time.
    if (engine.latestFrame(frame_, lastCounter_)) {
        lastCounter_ = frame_.counter;
        if (frame_.width > 0 && !frame_.pixels.empty()) uploadFrame(frame_);
    }

    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The dark fill shows in the letterbox bands and when no picture is drawn.
    dl->AddRectFilled(p, ImVec2(p.x + s.x, p.y + s.y), 0xff100d0c);
    if (textureId_ && frame_.width > 0 && info.kind != SceneKind::None) {
        ImVec2 mn = p, mx(p.x + s.x, p.y + s.y);
        const float a = s.x / s.y;
        const float ia = float(frame_.width) / float(std::max(frame_.height, 1));
        // Aspects within 0.01 fill the pane; otherwise the picture is fitted and centred, e.g. a
        // 1200 × 900 frame in an 800 × 400 pane becomes 533.3 wide starting 133.3 from the left.
        if (std::fabs(ia - a) > 0.01f) {
            if (ia > a) {
                const float hh = s.x / ia;
                mn.y = p.y + (s.y - hh) * 0.5f;
                mx.y = mn.y + hh;
            } else {
                const float ww = ia * s.y;
                mn.x = p.x + (s.x - ww) * 0.5f;
                mx.x = mn.x + ww;
            }
        }
        ui::drawBackendImage(dl, textureId_, mn, mx);
    }
    // The overlay camera is built at the pane's size so projected points land in pane coordinates.
    if (info.kind == SceneKind::SparseCloud)
        drawOverlay(dl, p, s, orbitCamera.camera(uint32_t(s.x), uint32_t(s.y)));
}

void Viewport::drawOverlay(ImDrawList* dl, ImVec2 p, ImVec2 s, const gs::Camera& cam) {
    // A zero-sized camera would divide by zero in the scale factors below.
    if (!hasCameras_ || !showCameraPath || cam.width == 0 || cam.height == 0) return;
    const float sx = s.x / float(cam.width), sy = s.y / float(cam.height);
    // Maps a world point by R·x + t, divides by depth and applies the pinhole focal lengths and
    // centre, scaled into the pane; depths at or below 0.001 are rejected as behind the eye.
    auto project = [&](const Vec3& x, ImVec2& out, float& depth) {
        float c[3];
        for (int r = 0; r < 3; ++r)
            c[r] = cam.R[r * 3] * x[0] + cam.R[r * 3 + 1] * x[1] + cam.R[r * 3 + 2] * x[2] + cam.t[r];
        depth = c[2];
        if (depth <= 0.001f) return false;
        out = ImVec2(p.x + (cam.fx * c[0] / c[2] + cam.cx) * sx, p.y + (cam.fy * c[1] / c[2] + cam.cy) * sy);
        return true;
    };
    const ImU32 pathColour = 0xc83cc8ff;
    // A segment joins only consecutive markers that are both visible, so a camera behind the eye
    // breaks the path.
    bool previousVisible = false;
    ImVec2 previous;
    for (const CameraMarker& m : cameras_.markers) {
        ImVec2 q;
        float depth;
        const bool visible = project(m.centre, q, depth);
        if (visible) {
            dl->AddCircleFilled(q, 2.5f, pathColour);
            if (previousVisible) dl->AddLine(previous, q, pathColour, 1.5f);
            previous = q;
        }
        previousVisible = visible;
    }
    if (!showViewDirections) return;
    const float size = frustumSize(cameras_);
    // The stride keeps about sixty frusta: under 120 markers each is drawn, while 600 markers give
    // k = 10 and draw 60.
    const size_t k = std::max<size_t>(1, cameras_.markers.size() / 60);
    for (size_t i = 0; i < cameras_.markers.size(); i += k) {
        const CameraMarker& m = cameras_.markers[i];
        ImVec2 apex;
        float depth;
        // Frusta whose apex lies nearer than twice their size are skipped, matching the near
        // distance fitOrbitToCameras frames for.
        if (!project(m.centre, apex, depth) || depth < 2.0f * size) continue;
        // The rows of R are the camera's right, down and viewing axes in world space.
        const Vec3 right{m.R[0], m.R[1], m.R[2]}, down{m.R[3], m.R[4], m.R[5]}, dir{m.R[6], m.R[7], m.R[8]};
        // The far face sits `size` ahead of the centre; its half-width comes from the horizontal
        // field of view and its half-height from the aspect, floored at 0.1.
        const float hw = std::tan(m.hfov * 0.5f) * size;
        const float hh = hw / std::max(0.1f, m.aspect);
        const float signs[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
        ImVec2 corners[4];
        bool all = true;
        for (int c = 0; c < 4; ++c) {
            Vec3 x;
            for (int a = 0; a < 3; ++a)
                x[a] = m.centre[a] + size * dir[a] + signs[c][0] * hw * right[a] + signs[c][1] * hh * down[a];
            float d;
            all = all && project(x, corners[c], d);
        }
        // A frustum is dropped whole if any corner falls behind the eye.
        if (!all) continue;
        const ImU32 frustum = 0xaaffc85a;
        for (int c = 0; c < 4; ++c) {
            dl->AddLine(apex, corners[c], frustum, 1.0f);
            dl->AddLine(corners[c], corners[(c + 1) % 4], frustum, 1.0f);
        }
    }
}

}  // namespace tesk
