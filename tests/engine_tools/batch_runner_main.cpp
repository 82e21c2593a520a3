// Runs a saved batch queue to its end, the way a front-end does: the batch-resume test starts it as a child
// process and kills it at random moments, or at a point it names. Usage: batch_runner <batch.json or its
// folder>. Exit status: 0 when every item is finished, 1 when some item failed, 2 on a usage or load error.
//
// TESK_RUNNER_HOLD=<point>:<item index> and TESK_RUNNER_HELD=<file>: when that item reaches the point, the
// runner creates the file and waits there to be killed. Points: "scene" (scene.ply written, nothing after
// it), "checkpoint" (the checkpoint written, the run report not yet), "outcome" (the run ended, its outcome
// not yet recorded in batch.json).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <thread>

#include "capture/AppSettings.h"
#include "capture/LogStore.h"
#include "core/VulkanContext.h"
#include "engine/BatchQueue.h"
#include "engine/Engine.h"
#include "engine/Pipeline.h"

namespace {

// Never returns: the test kills the process here.
[[noreturn]] void holdHere(const std::string& heldFile) {
    std::ofstream(heldFile) << "held\n";
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tesk;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <batch.json>\n", argv[0]);
        return 2;
    }
    gs::disableImplicitLayers();
    try {
        LogStore log(5000);
        log.setEcho(true, LogStore::kInfo);
        AppSettings settings;
        BatchQueue queue;
        queue.load(argv[1]);

        const char* hold = std::getenv("TESK_RUNNER_HOLD");
        const char* held = std::getenv("TESK_RUNNER_HELD");
        if (hold && held) {
            const std::string spec = hold;
            const size_t colon = spec.find(':');
            const std::string point = spec.substr(0, colon);
            const int item = colon == std::string::npos ? 0 : std::atoi(spec.c_str() + colon + 1);
            const std::string heldFile = held;
            if (point == "outcome") {
                queue.beforeRecording = [item, heldFile](size_t index) {
                    if (static_cast<int>(index) == item) holdHere(heldFile);
                };
            } else {
                // The engine logs each file on its worker right after writing it; the listener runs on the
                // thread that logged, so holding there keeps the run from writing anything further.
                const std::string ending = point == "scene" ? "/output/scene.ply" : "/output/checkpoint.tesk";
                log.setListener([&log, &queue, item, heldFile, ending] {
                    if (queue.current != item) return;
                    const std::vector<LogEntry> entries = log.entries();
                    if (entries.empty()) return;
                    const std::string& text = entries.back().text;
                    if (text.rfind("Wrote ", 0) == 0 && text.find(ending) != std::string::npos)
                        holdHere(heldFile);
                });
            }
        }
        gs::VulkanContext context{gs::DeviceOptions()};
        Engine engine(context, &log);
        Pipeline pipeline(&engine, &log, &settings);
        queue.start(pipeline, engine, log);
        while (queue.running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queue.join();
        std::printf("%s\n", queue.summary().c_str());
        std::lock_guard<std::mutex> lock(queue.mutex);
        for (const BatchItem& item : queue.items)
            if (item.state != BatchItemState::Finished) return 1;
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}
