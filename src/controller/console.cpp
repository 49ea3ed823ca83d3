#include "controller/console.h"

#include "controller/wire.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

namespace tqc {

Console::Console(std::FILE* out, bool transcript, bool progress, const std::atomic<bool>& give_up)
    : out_(out), transcript_(transcript), progress_(progress), give_up_(give_up) {
    if (transcript_ || progress_) {
        thread_ = std::thread([this] { loop(); });
    }
}

Console::~Console() {
    finish();
}

std::string Console::transcript_line(const nlohmann::json& e) {
    double t = e.value("time", 0.0);
    auto seconds = static_cast<std::time_t>(std::floor(t));
    int millis = static_cast<int>((t - std::floor(t)) * 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    auto field = [&](const char* name) { return printable(e.value(name, ""), whole_text); };
    std::string who = field("client");
    if (who.empty()) {
        who = field("peer");
    }
    std::string code = field("code");
    std::string status = field("status");
    std::string line =
        fmt::format("{:02}:{:02}:{:02}.{:03}  {:<24}  {}  {:<4} {:<3}  {}", local.tm_hour,
                    local.tm_min, local.tm_sec, millis, who, e.value("direction", "  "),
                    code.empty() ? "----" : code, status.empty() ? "---" : status, field("text"));
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

void Console::on_event(const std::string& name, const nlohmann::json& data) {
    if (name == "exchange") {
        if (transcript_) {
            lines_.push(transcript_line(data) + "\n");
        }
        std::lock_guard lock(mutex_);
        progress_dirty_ = true;
        return;
    }
    std::lock_guard lock(mutex_);
    if (name == "client") {
        const std::string id = data.value("id", "");
        if (data.value("connected", false)) {
            connected_.insert(id);
        } else {
            connected_.erase(id);
        }
        // Every client's, not only the campaign's: its first states come
        // before follow() names its members.
        states_[id] = data.value("state", "");
    } else if (name == "campaign") {
        counts_[data.value("id", std::int64_t{0})] = {
            data.value("total", 0), data.value("completed", 0), data.value("failed", 0),
            data.value("stopped", 0)};
    }
    progress_dirty_ = true;
}

void Console::note(const std::string& text) {
    const std::string line = "tq_controller: " + printable(text, whole_text) + "\n";
    if (thread_.joinable()) {
        lines_.push("\x01" + line, true);
        lines_.wake();
        return;
    }
    write_fully(STDERR_FILENO, line, give_up_);
}

void Console::follow(std::int64_t campaign, const std::set<std::string>& clients) {
    std::lock_guard lock(mutex_);
    campaign_ = campaign;
    members_ = clients;
    counts_.try_emplace(campaign, Counts{static_cast<int>(clients.size()), 0, 0, 0});
    progress_dirty_ = true;
}

std::string Console::progress_text() const {
    if (campaign_ == 0) {
        return fmt::format("{} registered", connected_.size());
    }
    int registered = 0, updating = 0, scanning = 0, collecting = 0;
    for (const std::string& id : members_) {
        registered += connected_.count(id) != 0 ? 1 : 0;
        auto it = states_.find(id);
        const std::string state = it == states_.end() ? "" : it->second;
        updating += state == "updating" ? 1 : 0;
        scanning += state == "scanning" || state == "stopping" ? 1 : 0;
        collecting += state == "collecting" ? 1 : 0;
    }
    const Counts& counts = counts_.at(campaign_);
    return fmt::format(
        "campaign {}: {} registered, {} updating, {} scanning, {} collecting, "
        "{} done, {} failed{} of {}",
        campaign_, registered, updating, scanning, collecting, counts.completed, counts.failed,
        counts.stopped > 0 ? fmt::format(", {} stopped", counts.stopped) : "", counts.total);
}

void Console::loop() {
    using namespace std::chrono_literals;
    const int out = fileno(out_);
    bool shown = false;
    std::size_t unsaid = 0; // dropped lines not yet reported
    for (;;) {
        LineQueue::Batch batch = lines_.take(100ms);
        unsaid += batch.dropped;
        std::string progress;
        bool redraw = false;
        {
            std::lock_guard lock(mutex_);
            redraw = progress_ && (progress_dirty_ || !batch.lines.empty()) && !batch.stopping;
            progress = redraw ? progress_text() : std::string();
            progress_dirty_ = false;
        }
        std::string text;
        auto write = [&] {
            std::size_t written = 0;
            if (!text.empty() && !write_fully(out, text, give_up_, &written)) {
                // Given up on an output that takes nothing: the lines not
                // written count as dropped.
                unsaid += static_cast<std::size_t>(std::count(
                    text.begin() + static_cast<std::ptrdiff_t>(written), text.end(), '\n'));
            }
            text.clear();
        };
        if (progress_ && shown && (redraw || batch.stopping)) {
            text += "\r\033[K"; // the progress line gives way
            shown = false;
        }
        if (unsaid > 0 && !batch.lines.empty()) {
            // The output takes lines again: say what it missed.
            text += fmt::format("... {} transcript line{} dropped (standard output was not being "
                                "read)\n",
                                unsaid, unsaid == 1 ? "" : "s");
            unsaid = 0;
        }
        for (const std::string& line : batch.lines) {
            if (line.front() == '\x01') {
                write();
                write_fully(STDERR_FILENO, std::string_view(line).substr(1), give_up_);
                continue;
            }
            text += line;
        }
        if (redraw) {
            text += progress;
            shown = true;
        }
        write();
        if (batch.stopping) {
            if (unsaid > 0) {
                write_fully(STDERR_FILENO,
                            fmt::format("tq_controller: {} transcript line{} dropped: standard "
                                        "output was not being read\n",
                                        unsaid, unsaid == 1 ? "" : "s"),
                            give_up_);
            }
            return;
        }
    }
}

void Console::finish() {
    lines_.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool Console::print(std::string_view text) {
    return write_fully(fileno(out_), text, give_up_);
}

} // namespace tqc
