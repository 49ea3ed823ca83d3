#include "controller/console.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <ctime>

namespace tqc {

Console::Console(std::FILE* out, bool transcript, bool progress)
    : out_(out), transcript_(transcript), progress_(progress) {
    if (transcript_ || progress_) {
        thread_ = std::thread([this] { loop(); });
    }
}

Console::~Console() {
    finish();
}

std::string Console::transcript_line(const nlohmann::json& e) {
    double t = e.value("time", 0.0);
    std::time_t seconds = static_cast<std::time_t>(std::floor(t));
    int millis = static_cast<int>((t - std::floor(t)) * 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    std::string who = e.value("client", "");
    if (who.empty()) {
        who = e.value("peer", "");
    }
    std::string code = e.value("code", "");
    std::string status = e.value("status", "");
    std::string line = fmt::format("{:02}:{:02}:{:02}.{:03}  {:<24}  {}  {:<4} {:<3}  {}",
                                   local.tm_hour, local.tm_min, local.tm_sec, millis, who,
                                   e.value("direction", "  "), code.empty() ? "----" : code,
                                   status.empty() ? "---" : status, e.value("text", ""));
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

void Console::on_event(const std::string& name, const nlohmann::json& data) {
    std::lock_guard lock(mutex_);
    if (name == "exchange") {
        if (transcript_) {
            lines_.push_back(transcript_line(data));
        }
    } else if (name == "client") {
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
            data.value("total", 0), data.value("completed", 0), data.value("failed", 0)};
    }
    progress_dirty_ = true;
    if (lines_.size() == 1 || lines_.size() >= 256) {
        wake_.notify_one();
    }
}

void Console::note(const std::string& text) {
    const std::string line = "tq_controller: " + text;
    {
        std::lock_guard lock(mutex_);
        if (thread_.joinable() && !stopping_) {
            lines_.push_back("\x01" + line);
            wake_.notify_one();
            return;
        }
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

void Console::follow(std::int64_t campaign, const std::set<std::string>& clients) {
    std::lock_guard lock(mutex_);
    campaign_ = campaign;
    members_ = clients;
    counts_.try_emplace(campaign, Counts{static_cast<int>(clients.size()), 0, 0});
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
    return fmt::format("campaign {}: {} registered, {} updating, {} scanning, {} collecting, "
                       "{} done, {} failed of {}",
                       campaign_, registered, updating, scanning, collecting, counts.completed,
                       counts.failed, counts.total);
}

void Console::loop() {
    using namespace std::chrono_literals;
    std::unique_lock lock(mutex_);
    bool shown = false;
    for (;;) {
        wake_.wait_for(lock, 100ms, [&] { return stopping_ || !lines_.empty(); });
        std::deque<std::string> lines;
        lines.swap(lines_);
        bool redraw = progress_ && (progress_dirty_ || !lines.empty()) && !stopping_;
        std::string progress = redraw ? progress_text() : std::string();
        progress_dirty_ = false;
        bool stopping = stopping_;
        lock.unlock();
        std::string text;
        auto write = [&] {
            if (!text.empty()) {
                std::fwrite(text.data(), 1, text.size(), out_);
                std::fflush(out_);
                text.clear();
            }
        };
        if (progress_ && shown && (redraw || stopping)) {
            text += "\r\033[K"; // the progress line gives way
            shown = false;
        }
        for (const std::string& line : lines) {
            if (line.front() == '\x01') {
                write();
                std::fprintf(stderr, "%s\n", line.c_str() + 1);
                std::fflush(stderr);
                continue;
            }
            text += line;
            text += '\n';
        }
        if (redraw) {
            text += progress;
            shown = true;
        }
        write();
        lock.lock();
        if (stopping && lines_.empty()) {
            return;
        }
    }
}

void Console::finish() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
    }
}

} // namespace tqc
