// Lines for a terminal, a pipe or a file, written by a thread of their own
// so that the farm never waits for whoever reads them. The queue is bounded
// (lines and bytes): lines beyond it are dropped and counted. A pipe that nobody
// reads holds up only the writing thread, and only until give_up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace tqc {

// Writes all of text to fd, waiting for it to take more as long as it
// takes, but never once give_up is set (checked every 100 ms while fd takes
// nothing). False when it gave up or fd failed; *written says how much went.
bool write_fully(int fd, std::string_view text, const std::atomic<bool>& give_up,
                 std::size_t* written = nullptr);

class LineQueue {
  public:
    LineQueue(std::size_t max_lines, std::size_t max_bytes)
        : max_lines_(max_lines), max_bytes_(max_bytes) {}

    // Queues a line (its end of line included); false when it was dropped.
    // A line that must not be lost (a program's own few notes) is queued
    // beyond the bound.
    bool push(std::string line, bool keep = false);
    // Wakes the taker now (a line worth seeing at once was pushed).
    void wake() { ready_.notify_one(); }

    struct Batch {
        std::deque<std::string> lines;
        std::size_t dropped = 0; // lines dropped since the last batch
        bool stopping = false;
    };
    // Waits up to wait for a line or stop(), then takes everything queued.
    Batch take(std::chrono::milliseconds wait);
    // Ends the waiting: every later take() returns at once.
    void stop();

  private:
    const std::size_t max_lines_;
    const std::size_t max_bytes_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;
    std::size_t dropped_ = 0;
    bool stopping_ = false;
};

} // namespace tqc
