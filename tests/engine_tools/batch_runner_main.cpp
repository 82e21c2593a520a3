// Runs a saved batch queue to its end, the way a front-end does: the batch-resume test starts it as a child
// process and kills it at random moments. Usage: batch_runner <batch.json or its folder>.
// Exit status: 0 when every item is finished, 1 when some item failed, 2 on a usage or load error.
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "capture/AppSettings.h"
#include "capture/LogStore.h"
#include "core/VulkanContext.h"
#include "engine/BatchQueue.h"
#include "engine/Engine.h"
#include "engine/Pipeline.h"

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
