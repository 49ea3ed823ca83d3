// What `run` shows while a campaign runs: a transcript line per exchange as
// it happens, and on a terminal a progress line kept at the bottom. Events
// come from the farm's thread and are only queued there; a thread of the
// console writes them, so a slow terminal never holds up the farm. The
// queue is bounded: when standard output is not being read, lines beyond
// it are dropped, counted and the count said once it takes lines again (or
// at the end); after give_up nothing waits for such an output any more.
#pragma once

#include "controller/output.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace tqc {

class Console {
  public:
    // Transcript lines waiting for the output, at most (and at most
    // max_queued_bytes of them).
    static constexpr std::size_t max_queued_lines = 10000;
    static constexpr std::size_t max_queued_bytes = 4 << 20;

    // give_up: once set (a signal asked the program to end), an output that
    // takes nothing is no longer waited for.
    Console(std::FILE* out, bool transcript, bool progress, const std::atomic<bool>& give_up);
    ~Console(); // finish()es
    // From the farm's thread (a FarmApi subscriber).
    void on_event(const std::string& name, const nlohmann::json& data);
    // The campaign whose progress is shown.
    void follow(std::int64_t campaign, const std::set<std::string>& clients);
    // A line of the controller's own ("tq_controller: TEXT") for standard
    // error, written in turn with the transcript, never into the progress
    // line.
    void note(const std::string& text);
    // Writes everything queued, clears the progress line and ends the thread;
    // says on standard error how many transcript lines were dropped, if any
    // went unsaid.
    void finish();
    // After finish(): text to the output, unless it takes nothing and
    // give_up is set; false when not all of it was written.
    bool print(std::string_view text);

    // One transcript line of an Exchange JSON ("12:00:01.250  host|10.0.0.5  ->  1104 001
    // number_tests 3"), every field escaped for the terminal.
    static std::string transcript_line(const nlohmann::json& exchange);

  private:
    void loop();
    std::string progress_text() const; // under mutex_

    std::FILE* out_;
    bool transcript_;
    bool progress_;
    const std::atomic<bool>& give_up_;
    LineQueue lines_{max_queued_lines, max_queued_bytes}; // "\x01" first: a note for stderr
    std::mutex mutex_;
    bool progress_dirty_ = false;
    std::int64_t campaign_ = 0;
    std::set<std::string> members_;
    std::map<std::string, std::string> states_; // client id -> state
    std::set<std::string> connected_;
    struct Counts {
        int total = 0, completed = 0, failed = 0, stopped = 0;
    };
    std::map<std::int64_t, Counts> counts_; // by campaign, from its events
    std::thread thread_;
};

} // namespace tqc
