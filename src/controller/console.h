// What `run` shows while a campaign runs: a transcript line per exchange as
// it happens, and on a terminal a progress line kept at the bottom. Events
// come from the farm's thread and are only queued there; a thread of the
// console writes them, so a slow terminal never holds up the farm.
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace tqc {

class Console {
  public:
    Console(std::FILE* out, bool transcript, bool progress);
    ~Console(); // finish()es
    // From the farm's thread (a FarmApi subscriber).
    void on_event(const std::string& name, const nlohmann::json& data);
    // The campaign whose progress is shown.
    void follow(std::int64_t campaign, const std::set<std::string>& clients);
    // A line of the controller's own ("tq_controller: TEXT") for standard
    // error, written in turn with the transcript, never into the progress
    // line.
    void note(const std::string& text);
    // Writes everything queued, clears the progress line and ends the thread.
    void finish();

    // One transcript line of an Exchange JSON ("12:00:01.250  host|10.0.0.5  ->  1104 001
    // number_tests 3").
    static std::string transcript_line(const nlohmann::json& exchange);

  private:
    void loop();
    std::string progress_text() const; // under mutex_

    std::FILE* out_;
    bool transcript_;
    bool progress_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> lines_; // "\x01" first: a note for stderr
    bool stopping_ = false;
    bool progress_dirty_ = false;
    std::int64_t campaign_ = 0;
    std::set<std::string> members_;
    std::map<std::string, std::string> states_; // client id -> state
    std::set<std::string> connected_;
    struct Counts {
        int total = 0, completed = 0, failed = 0;
    };
    std::map<std::int64_t, Counts> counts_; // by campaign, from its events
    std::thread thread_;
};

} // namespace tqc
