// `tq_controller serve`: the long-running farm. It keeps every client that
// registers, serves the HTTP API, the event stream and the dashboard page,
// and runs the campaigns started from there, until SIGINT or SIGTERM.
#include "controller/commands.h"
#include "controller/console.h"
#include "controller/farm/farm.h"
#include "controller/http/server.h"
#include "controller/store/store.h"
#include "controller/tables.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tqc {

namespace {

// The server's log on standard error, one time-stamped line per event worth
// a line. Lines are queued (the farm's thread must never wait for a slow
// terminal or pipe) and written by a thread of the log.
class ServeLog {
  public:
    explicit ServeLog(std::FILE* out) : out_(out), thread_([this] { loop(); }) {}
    ~ServeLog() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    void line(const std::string& text) {
        std::string stamped = stamp() + " " + text + "\n";
        {
            std::lock_guard lock(mutex_);
            // A log that cannot keep up loses lines rather than the farm time.
            if (lines_.size() >= 100000) {
                ++dropped_;
                return;
            }
            lines_.push_back(std::move(stamped));
        }
        wake_.notify_one();
    }

  private:
    static std::string stamp() {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
        return text;
    }
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !lines_.empty(); });
            std::deque<std::string> batch;
            batch.swap(lines_);
            std::size_t dropped = dropped_;
            dropped_ = 0;
            bool stop = stopping_;
            lock.unlock();
            if (dropped > 0) {
                std::fprintf(out_, "%s %zu log lines dropped (the log fell behind)\n",
                             stamp().c_str(), dropped);
            }
            for (const auto& l : batch) {
                std::fwrite(l.data(), 1, l.size(), out_);
            }
            std::fflush(out_);
            lock.lock();
            if (stop && lines_.empty()) {
                return;
            }
        }
    }

    std::FILE* out_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> lines_;
    std::size_t dropped_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// Turns the farm's events into log lines: clients coming and going,
// campaigns starting and ending (not every state change or exchange, which
// a farm of 1,000 clients makes by the thousand; --transcript shows those).
class EventLogger {
  public:
    EventLogger(ServeLog& log, bool transcript) : log_(log), transcript_(transcript) {}
    void on_event(const std::string& name, const nlohmann::json& data) {
        if (name == "client") {
            std::string id = data.value("id", "");
            bool connected = data.value("connected", false);
            auto it = connected_.find(id);
            bool was = it != connected_.end() && it->second;
            if (connected && !was) {
                log_.line(fmt::format("client {} connected: definitions {} of {}, engine {}", id,
                                      data.value("kov_version", ""),
                                      data.value("compiling_date", ""),
                                      data.value("engine_version", "")));
            } else if (!connected && was) {
                log_.line(fmt::format("client {} disconnected", id));
            }
            connected_[id] = connected;
        } else if (name == "campaign") {
            std::int64_t id = data.value("id", std::int64_t{0});
            std::string state = data.value("state", "");
            auto it = campaigns_.find(id);
            if (it != campaigns_.end() && it->second == state) {
                return;
            }
            campaigns_[id] = state;
            if (state == "running") {
                log_.line(fmt::format("campaign {} started on {} client{}: {}", id,
                                      data.value("total", 0),
                                      data.value("total", 0) == 1 ? "" : "s",
                                      plan_text(data.value("plan", nlohmann::json::object()))));
            } else {
                log_.line(fmt::format("campaign {} {}: {} of {} completed, {} failed", id, state,
                                      data.value("completed", 0), data.value("total", 0),
                                      data.value("failed", 0)));
            }
        } else if (name == "exchange" && transcript_) {
            log_.line(Console::transcript_line(data));
        } else if (name == "store") {
            log_store(data);
        }
    }

  private:
    // The database failing, failing for another reason, dropping exchanges
    // or taking the writes again.
    void log_store(const nlohmann::json& store) {
        const auto dropped = store.value("dropped_exchanges", std::uint64_t{0});
        std::string lost;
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
            log_.line("results are stored again" + lost);
        }
    }

    ServeLog& log_;
    bool transcript_;
    std::uint64_t dropped_ = 0;
    std::map<std::string, bool> connected_;
    std::map<std::int64_t, std::string> campaigns_;
};

} // namespace

int serve_command(const ServeOptions& options) {
    raise_open_file_limit();
    std::signal(SIGPIPE, SIG_IGN);
    // SIGINT and SIGTERM end the server in order: blocked here, before any
    // thread exists, and taken by sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto say = [](const std::string& text) {
        std::fprintf(stderr, "tq_controller: %s\n", text.c_str());
    };

    auto opened = Store::open(options.db);
    if (!opened) {
        say("--db: " + opened.error());
        return 2;
    }
    std::unique_ptr<Store> store = std::move(*opened);

    auto findings = findings_config(options.findings, options.db);
    if (!findings) {
        say(findings.error());
        return 2;
    }
    FarmOptions farm_options;
    farm_options.findings = *findings;
    farm_options.collect_found = options.collect_found;
    farm_options.baseline = options.baseline;
    Farm farm(*store, farm_options);
    if (auto listening = farm.listen(options.listen_host, options.listen_port); !listening) {
        say(fmt::format("--listen: cannot listen for clients on {}:{}: {}", options.listen_host,
                        options.listen_port, listening.error()));
        return 2;
    }

    ServeLog log(stderr);
    HttpOptions http_options;
    http_options.host = options.http_host;
    http_options.port = options.http_port;
    http_options.log = [&log](const std::string& line) { log.line("http: " + line); };
    HttpServer http(farm, http_options);
    if (auto bound = http.bind(); !bound) {
        say("--http: " + bound.error());
        return 2;
    }

    EventLogger events(log, options.transcript);
    farm.subscribe([&events](const std::string& name, const nlohmann::json& data) {
        events.on_event(name, data);
    });
    // Campaigns that the last controller left running: the store marked
    // them interrupted as it opened.
    for (std::int64_t id : store->interrupted_at_open()) {
        log.line(fmt::format("campaign {} was running when the last controller stopped: marked "
                             "interrupted",
                             id));
    }
    farm.start();
    http.start();
    log.line(fmt::format("dashboard at {} - clients connect to {} - database {}", http.url(),
                         farm.local_address(), options.db));

    int signal = 0;
    sigwait(&stop_signals, &signal);
    log.line(fmt::format("{}: stopping", signal == SIGINT ? "SIGINT" : "SIGTERM"));
    http.stop();
    farm.stop(); // a campaign still running is marked interrupted
    int status = 0;
    // The database gets a while to take what waits.
    if (auto written = store->flush(std::chrono::seconds(10)); !written) {
        const auto lost = store->health().waiting;
        log.line(fmt::format("{} record{} could not be stored", lost, lost == 1 ? "" : "s"));
        log.line("--db: " + written.error());
        status = 1;
    }
    log.line("stopped");
    return status;
}

} // namespace tqc
