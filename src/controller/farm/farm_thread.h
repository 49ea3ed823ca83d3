// The farm's one thread. Every room of the farm keeps its state without
// locks because only this thread touches it; entry points check that they
// run there (a cheap check, on in Debug and the sanitizer builds).
#pragma once

#include <atomic>
#include <cassert>
#include <thread>

namespace tqc {

class FarmThread {
  public:
    // The thread that runs the farm from now on; none: whoever calls, as
    // before start() and after stop(), when no other thread runs it.
    void enter(std::thread::id id) { owner_.store(id); }
    void leave() { owner_.store(std::thread::id()); }

    bool here() const {
        const std::thread::id owner = owner_.load();
        return owner == std::thread::id() || owner == std::this_thread::get_id();
    }
    void check() const { assert(here() && "not on the farm's thread"); }

  private:
    std::atomic<std::thread::id> owner_{};
};

} // namespace tqc
