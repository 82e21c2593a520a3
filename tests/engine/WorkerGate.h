#pragma once
#include <future>

#include "engine/Engine.h"

namespace tesk::test {

// Holds the engine's worker inside a task until released, so that requests pile up behind it.
class WorkerGate {
  public:
    explicit WorkerGate(Engine& engine) {
        auto released = release_.get_future().share();
        engine.post([this, released] {
            entered_.set_value();
            released.wait();
        });
        entered_.get_future().wait();
    }
    ~WorkerGate() { open(); }
    void open() {
        if (!opened_) release_.set_value();
        opened_ = true;
    }

  private:
    std::promise<void> entered_;
    std::promise<void> release_;
    bool opened_ = false;
};

}  // namespace tesk::test
