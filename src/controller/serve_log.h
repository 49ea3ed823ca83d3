// serve's log on standard error: one time-stamped line per event worth a
// line. Lines are queued (the farm's thread must never wait for a slow
// terminal or pipe) and written by a thread of the log; the queue is
// bounded, and a log that cannot keep up loses lines rather than the farm
// time. Every line is escaped for the terminal here, whoever wrote it.
#pragma once

#include "controller/output.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

namespace tqc {

class ServeLog {
  public:
    // give_up: once set (the server is told to end), an output that takes
    // nothing is no longer waited for.
    ServeLog(int fd, const std::atomic<bool>& give_up);
    ~ServeLog(); // writes what is queued (unless given up) and ends the thread
    ServeLog(const ServeLog&) = delete;
    ServeLog& operator=(const ServeLog&) = delete;

    void line(const std::string& text);

  private:
    void loop();

    int fd_;
    const std::atomic<bool>& give_up_;
    LineQueue lines_{100000, 16 << 20};
    std::thread thread_;
};

// Turns the farm's events into log lines: clients coming, going and
// leaving the list, campaigns starting and ending (not every state change
// or exchange, which a farm of 1,000 clients makes by the thousand; with
// transcript, a line per exchange too).
class EventLogger {
  public:
    EventLogger(ServeLog& log, bool transcript) : log_(log), transcript_(transcript) {}
    // On the farm's thread.
    void on_event(const std::string& name, const nlohmann::json& data);

  private:
    // The database failing, failing for another reason, dropping exchanges
    // or taking the writes again.
    void log_store(const nlohmann::json& store);

    ServeLog& log_;
    bool transcript_;
    std::uint64_t dropped_ = 0;
    std::map<std::string, bool> connected_;
    std::map<std::int64_t, std::string> campaigns_;
};

} // namespace tqc
