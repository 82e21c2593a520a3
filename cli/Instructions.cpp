/*
 * Builds the guidance text for AI assistants once and gives every caller the same string.
 * buildInstructions appends fixed lines, each ended by a line feed, grouped under capitalised
 * headings with blank lines between the sections. instructions keeps the result in a
 * function-local static, so only the first call builds the text and later calls return a reference
 * to it.
 */
#include "cli/Instructions.h"

namespace tesk {

namespace {

// Returns the text by value; the only caller shown stores it once in the static below, so the
// build happens a single time per process. Nothing here reads the settings, the trainer or any
// tool list: every tool name and number in the text is a literal, so a default or tool name
// changed elsewhere leaves this text unchanged until it is edited by hand.
std::string buildInstructions() {
    std::string t;
    t += "Corvantis turns photos and video into 3D Gaussian Splats, on this computer's GPU.\n";
    t += "\n";
    t += "CHOOSING A TOOL\n";
    t += "\n";
    t += "Building something new, from photos or video:\n";
    t += "  corvantis_run extracts frames, solves the cameras and trains. It takes\n";
    t += "  minutes to hours. Ordinary video, 360 equirectangular video and Insta360\n";
    t += "  dual-fisheye (.insv) are recognised automatically.\n";
    t += "\n";
    t += "You already have a COLMAP reconstruction solved elsewhere:\n";
    t += "  corvantis_import wraps it in a NEW project and trains it, skipping the\n";
    t += "  camera solve. Pass the folder holding BOTH images/ and the sparse model,\n";
    t += "  not the sparse/0 folder itself.\n";
    t += "\n";
    t += "A Corvantis project already exists and you want to train it again:\n";
    t += "  corvantis_train trains IN PLACE. It reuses the frames and the camera solve\n";
    t += "  and copies nothing, and it is almost always what \"run it again\" means.\n";
    t += "  With resume set to true it continues from the checkpoint of the last run\n";
    t += "  (output/checkpoint.tesk); iterations must then exceed the step it reached.\n";
    t += "  Do NOT use corvantis_run for this: it would redo frame extraction and the\n";
    t += "  camera solve, which can take an hour and cannot improve on work already\n";
    t += "  done.\n";
    t += "\n";
    t += "WHERE THINGS GO\n";
    t += "\n";
    t += "`out` is a PARENT folder. A project folder named after the capture is\n";
    t += "created inside it: a capture called bicycle with out set to /home/you/Splats\n";
    t += "becomes /home/you/Splats/bicycle_corvantis, with a number added\n";
    t += "(bicycle_corvantis_2) if that already exists. Never guess the path: every\n";
    t += "tool returns the real one as `project`. Use it verbatim.\n";
    t += "\n";
    t += "RUNS TAKE MINUTES\n";
    t += "\n";
    // These numbered steps are the order a client is told to follow: keep the id, poll the status,
    // then ask for the result once the state leaves running.
    t += "The building tools return a job id straight away and do not wait:\n";
    t += "  1. Keep the `job` id from the reply.\n";
    t += "  2. Poll corvantis_job_status for the stage, iteration and splat count.\n";
    t += "  3. Once the state is no longer \"running\", call corvantis_job_result.\n";
    t += "Poll every few seconds, not continuously, and tell the user which stage the\n";
    t += "work is in.\n";
    t += "\n";
    t += "ONE AT A TIME. While a job runs, a second build is refused with a message\n";
    t += "naming the job to poll. That is not an error to retry: wait for the running\n";
    t += "job to finish. Jobs live only as long as this server. After a restart the\n";
    t += "id is gone, but the project on disk is unharmed; inspect it with\n";
    t += "corvantis_project_info.\n";
    t += "\n";
    t += "BEFORE YOU GUESS, LOOK\n";
    t += "\n";
    t += "Do not speculate about what a folder holds. corvantis_list_projects and\n";
    t += "corvantis_project_info report frames, registered images, splat count,\n";
    t += "quality, output paths and the checkpoint. Training logs are exposed as\n";
    t += "resources: asked why a run was slow or poor, read the log. It records the\n";
    t += "duration, the settings, the held-out quality and every earlier run of the\n";
    t += "project.\n";
    t += "\n";
    t += "SETTINGS WORTH KNOWING\n";
    t += "\n";
    // The figures here are literals in the string: 7000 iterations by default, and an mcmc budget
    // of 100k splats up to 15000 iterations rising to 500k by 30000.
    t += "iterations: default 7000. More is slower and usually sharper; 15000-30000\n";
    t += "is a reasonable range for a final result, with diminishing returns past it.\n";
    t += "\n";
    t += "max_dimension: the longest edge of each extracted frame, in pixels. Lower\n";
    t += "it if the GPU is short of memory.\n";
    t += "\n";
    t += "technique: \"vanilla\" (default) or \"mcmc\". vanilla grows splats where detail\n";
    t += "is missing (the published 3DGS recipe). mcmc moves a fixed budget of\n";
    t += "splats, usually sharper for the same time with predictable memory; its\n";
    t += "budget follows the iterations: 100k splats up to 15000, rising to 500k by\n";
    t += "30000. Changing the technique of an existing project is a corvantis_train,\n";
    t += "not a new build, and a checkpoint continues only with the technique that\n";
    t += "wrote it.\n";
    t += "\n";
    t += "For 360 or drone footage, ask corvantis_capture_advice with aerial set to\n";
    t += "true before advising on a shoot.\n";
    t += "\n";
    t += "WHAT NOT TO DO\n";
    t += "\n";
    t += "Do not re-run a full build to change training settings - use corvantis_train.\n";
    t += "Do not invent project paths - read them from a tool result.\n";
    t += "Do not start a second build while one is running.\n";
    t += "Do not claim a run finished until job_status says so.\n";
    return t;
}

}  // namespace

const std::string& instructions() {
    // A function-local static is initialised exactly once, even when several threads make the
    // first call together. The reference stays valid until the program ends, so callers may keep
    // it.
    static const std::string text = buildInstructions();
    return text;
}

}  // namespace tesk
