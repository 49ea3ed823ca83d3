/*
 * Writes serve's time-stamped log: ServeLog::line stamps and escapes each line on the caller's
 * thread and pushes it on a bounded queue, and a thread started in the constructor takes batches
 * from that queue and writes them to the file descriptor, putting first a note of any lines the
 * queue dropped. EventLogger turns the farm's events into calls of line, remembering each client's
 * last connection state and each campaign's last state so that a repeated event writes nothing.
 * Destruction stops the queue and joins the thread once its last batch is written.
 */
#include "controller/serve_log.h"

#include "controller/console.h"
#include "controller/tables.h"
#include "controller/wire.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace tqc {

namespace {

// Local wall-clock time to the second; localtime_r fills a tm of its own, so the log's thread and
// callers of line can take stamps at the same time, and the 19 characters of the format fit the
// 32-byte buffer.
std::string stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

} // namespace

// thread_ is declared after fd_, give_up_ and lines_, so all three are initialised before loop
// starts running on the new thread.
ServeLog::ServeLog(int fd, const std::atomic<bool>& give_up)
    : fd_(fd), give_up_(give_up), thread_([this] { loop(); }) {}

ServeLog::~ServeLog() {
    // Stopping the queue lets loop's next batch carry stopping, so loop writes that batch and
    // returns; joining here keeps the thread off members that are about to be destroyed.
    lines_.stop();
    thread_.join();
}

void ServeLog::line(const std::string& text) {
    // wake is called only when push returns true.
    if (lines_.push(stamp() + " " + printable(text, whole_text) + "\n")) {
        lines_.wake();
    }
}

void ServeLog::loop() {
    using namespace std::chrono_literals;
    for (;;) {
        // take waits at most a second, so loop comes round at least once a second even when
        // nothing is queued.
        LineQueue::Batch batch = lines_.take(1s);
        std::string text;
        // Lines the bounded queue refused are reported as a stamped line of their own, ahead of
        // the lines that did get in.
        if (batch.dropped > 0) {
            text = fmt::format("{} {} log lines dropped (the log fell behind)\n", stamp(),
                               batch.dropped);
        }
        for (const auto& l : batch.lines) {
            text += l;
        }
        // Passing give_up_ means that once the server is ending, an output that takes nothing no
        // longer holds this thread, and with it the destructor's join.
        write_fully(fd_, text, give_up_);
        // The stopping batch is written before returning, so lines queued before the destructor's
        // stop still reach the log.
        if (batch.stopping) {
            return;
        }
    }
}

void EventLogger::on_event(const std::string& name, const nlohmann::json& data) {
    // A forgotten client is erased from connected_, so if it comes back it counts as not connected
    // and gets a connected line again.
    if (name == "client" && data.value("forgotten", false)) {
        const std::string id = data.value("id", "");
        connected_.erase(id);
        log_.line(
            data.value("by", "") == "operator"
                ? fmt::format("client {} left the list: forgotten by the operator", id)
                : fmt::format("client {} left the list: offline longer than --forget-after", id));
    } else if (name == "client") {
        std::string id = data.value("id", "");
        bool connected = data.value("connected", false);
        auto it = connected_.find(id);
        // A client never seen counts as disconnected: its first event with connected true logs a
        // line, while a first event with connected false logs nothing.
        bool was = it != connected_.end() && it->second;
        if (connected && !was) {
            log_.line(fmt::format("client {} connected: definitions {} of {}, engine {}", id,
                                  data.value("kov_version", ""), data.value("compiling_date", ""),
                                  data.value("engine_version", "")));
        } else if (!connected && was) {
            log_.line(fmt::format("client {} disconnected", id));
        }
        connected_[id] = connected;
    } else if (name == "campaign") {
        std::int64_t id = data.value("id", std::int64_t{0});
        std::string state = data.value("state", "");
        auto it = campaigns_.find(id);
        // An event carrying the state already logged for this campaign writes nothing; only a
        // change of state gets a line.
        if (it != campaigns_.end() && it->second == state) {
            return;
        }
        campaigns_[id] = state;
        if (state == "running") {
            // A total of 1 gives "client", any other number "clients".
            log_.line(fmt::format("campaign {} started on {} client{}: {}", id,
                                  data.value("total", 0), data.value("total", 0) == 1 ? "" : "s",
                                  plan_text(data.value("plan", nlohmann::json::object()))));
        } else {
            log_.line(fmt::format("campaign {} {}: {}", id, state, counts_text(data, "completed")));
        }
    } else if (name == "exchange" && transcript_) {
        log_.line(Console::transcript_line(data));
    } else if (name == "store") {
        log_store(data);
    }
}

void EventLogger::log_store(const nlohmann::json& store) {
    const auto dropped = store.value("dropped_exchanges", std::uint64_t{0});
    std::string lost;
    // dropped_exchanges is a running total, so the note appears only when it has grown since the
    // last store event: 10 then 10 adds nothing, 10 then 14 adds "; 14 exchanges dropped so far".
    if (dropped > dropped_) {
        lost = fmt::format("; {} exchanges dropped so far", dropped);
    }
    dropped_ = dropped;
    if (store.value("failing", false)) {
        log_.line(fmt::format("results are not being stored: {} (kept in memory and written "
                              "again until the database takes them; no campaign starts "
                              "meanwhile){}",
                              store.value("error", ""), lost));
    } else {
        // Every store event that is not failing writes this line, whether or not the one before it
        // was failing.
        log_.line("results are stored again" + lost);
    }
}

} // namespace tqc
