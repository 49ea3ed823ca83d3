#include "controller/commands.h"
#include "controller/console.h"
#include "controller/farm/farm.h"
#include "controller/findings/findings_db.h"
#include "controller/findings/findings_output.h"
#include "controller/findings/releases.h"
#include "controller/store/store.h"
#include "controller/tables.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace tqc {

namespace {

void say(const std::string& text) {
    std::fprintf(stderr, "tq_controller: %s\n", text.c_str());
}

// What the front-end waits for, fed by the farm's events and the signals.
struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> connected;
    // While the main thread waits for this many clients, a registration
    // wakes it once they are complete (0: no client's coming or going
    // does; a farm of thousands would wake it for each).
    std::size_t wake_at_connected = 0;
    std::set<std::int64_t> ended;    // campaigns no longer running
    std::set<std::int64_t> finished; // campaigns whose every client finished
    bool store_failing = false;
    int signals = 0;
    // Set at the first signal: an output that nobody reads is no longer
    // waited for (whoever waits for it may be the thread that must end).
    std::atomic<bool> give_up_output{false};
};

// SIGINT and SIGTERM are taken by a thread of their own (blocked in every
// other thread), so a Ctrl+C becomes an orderly stop.
class Signals {
  public:
    explicit Signals(Watch& watch) : watch_(watch) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGUSR1); // ends the thread
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        thread_ = std::thread([this] {
            for (;;) {
                int signal = 0;
                if (sigwait(&set_, &signal) != 0 || signal == SIGUSR1) {
                    return;
                }
                watch_.give_up_output = true;
                std::lock_guard lock(watch_.mutex);
                ++watch_.signals;
                watch_.changed.notify_all();
            }
        });
    }
    ~Signals() {
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
    }

  private:
    Watch& watch_;
    sigset_t set_;
    std::thread thread_;
};

} // namespace

NewDatabase::NewDatabase(std::string path) : path_(std::move(path)) {
    std::error_code ec;
    // Whatever is there already (or cannot be looked at) is never removed.
    keep_ = std::filesystem::exists(path_, ec) || ec;
}

NewDatabase::~NewDatabase() {
    if (keep_) {
        return;
    }
    for (const char* side : {"", "-wal", "-shm", "-journal"}) {
        std::error_code ec;
        std::filesystem::remove(path_ + side, ec);
    }
}

long raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return -1;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

int run_command(const RunOptions& options) {
    // How long the database gets at the end to take what waits.
    const auto store_wait = std::chrono::milliseconds(std::llround(options.db_wait_s * 1000));
    raise_open_file_limit();
    std::signal(SIGPIPE, SIG_IGN);

    // Signals go to their own thread, so they are blocked before any other
    // thread (the store's writer, the farm, the console) exists.
    Watch watch;
    Signals signals(watch);

    // The summary file is tried now, so a bad path fails before the farm is
    // kept waiting; it is written (replaced) only at the end, so a run that
    // never starts leaves an earlier summary as it was.
    if (!options.json.empty()) {
        std::error_code ec;
        const bool existed = std::filesystem::exists(options.json, ec);
        std::ofstream probe(options.json, std::ios::out | std::ios::app);
        if (!probe) {
            say(fmt::format("--json: {}: {}", options.json, std::strerror(errno)));
            return 2;
        }
        probe.close();
        if (!existed) {
            std::filesystem::remove(options.json, ec);
        }
    }
    NewDatabase fresh(options.db);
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
    const bool tty = ::isatty(STDOUT_FILENO) == 1;
    const bool progress = tty && !options.no_progress;
    Console console(stdout, !options.quiet, progress, watch.give_up_output);
    FarmOptions farm_options = options.farm;
    farm_options.registration_timeout_s = options.plan.reply_timeout_s;
    farm_options.log = [&console](const std::string& line) { console.note(line); };
    farm_options.findings = *findings;
    Farm farm(*store, farm_options);
    if (auto listening = farm.listen(options.listen_host, options.listen_port); !listening) {
        say("--listen: " + listening.error());
        return 2;
    }
    fresh.keep();
    auto on_event = [&](const std::string& name, const nlohmann::json& data) {
        console.on_event(name, data);
        // The main thread waits for clients to come and for the campaign's
        // end: only those wake it, not every exchange and state change.
        std::lock_guard lock(watch.mutex);
        bool changed = false;
        if (name == "client") {
            if (data.value("connected", false)) {
                changed = watch.connected.insert(data.value("id", "")).second &&
                          watch.wake_at_connected != 0 &&
                          watch.connected.size() >= watch.wake_at_connected;
            } else {
                watch.connected.erase(data.value("id", ""));
            }
        } else if (name == "campaign") {
            const auto campaign = data.value("id", std::int64_t{0});
            if (data.value("state", "") != "running") {
                changed = watch.ended.insert(campaign).second;
            } else if (data.value("completed", 0) + data.value("failed", 0) +
                           data.value("stopped", 0) >=
                       data.value("total", 1)) {
                changed = watch.finished.insert(campaign).second;
            }
        } else if (name == "store") {
            const bool failing = data.value("failing", false);
            changed = failing != watch.store_failing;
            watch.store_failing = failing;
            console.note(failing ? "results are not being stored: " + data.value("error", "")
                                 : "results are stored again");
        }
        if (changed) {
            watch.changed.notify_all();
        }
    };
    // Without the transcript no exchange event is made at all; without the
    // progress line, which shows each client's state, only the clients'
    // coming and going matter.
    const ClientDetail detail = progress ? ClientDetail::every_change : ClientDetail::presence;
    if (options.quiet) {
        farm.subscribe(on_event, {EventKind::client, EventKind::campaign, EventKind::store},
                       detail);
    } else {
        farm.subscribe(
            on_event,
            {EventKind::client, EventKind::exchange, EventKind::campaign, EventKind::store},
            detail);
    }
    farm.start();

    // Wait for the clients: until N have registered, or until the wait is
    // over (with N: whoever registered by then).
    const auto start = steady::now();
    double wait_s = options.wait_s.value_or(options.clients ? options.plan.timeout_s : 10.0);
    console.note(options.clients
                     ? fmt::format("listening on {}; waiting for {} client{} (at most {})",
                                   farm.local_address(), *options.clients,
                                   *options.clients == 1 ? "" : "s", format_duration(wait_s))
                     : fmt::format("listening on {}; taking the clients that register "
                                   "within {}",
                                   farm.local_address(), format_duration(wait_s)));
    std::set<std::string> ids;
    {
        std::unique_lock lock(watch.mutex);
        watch.wake_at_connected = options.clients ? static_cast<std::size_t>(*options.clients) : 0;
        watch.changed.wait_until(lock, start + seconds_of(wait_s), [&] {
            return watch.signals > 0 ||
                   (options.clients &&
                    static_cast<int>(watch.connected.size()) >= *options.clients);
        });
        watch.wake_at_connected = 0;
        ids = watch.connected;
        if (watch.signals > 0) {
            lock.unlock();
            console.finish();
            farm.stop();
            say("interrupted before the campaign started");
            return 1;
        }
    }
    bool short_of_clients = false;
    if (ids.empty()) {
        console.finish();
        farm.stop();
        say(fmt::format("no client registered within {}", format_duration(wait_s)));
        return 1;
    }
    if (options.clients && static_cast<int>(ids.size()) < *options.clients) {
        short_of_clients = true;
        console.note(
            fmt::format("only {} of {} clients registered within {}; the campaign runs on them",
                        ids.size(), *options.clients, format_duration(wait_s)));
    }
    if (options.clients && static_cast<int>(ids.size()) > *options.clients) {
        // More came than asked for: the first N by id take part.
        ids.erase(std::next(ids.begin(), *options.clients), ids.end());
    }

    Plan plan = options.plan;
    plan.clients = std::make_shared<const std::vector<std::string>>(ids.begin(), ids.end());
    auto started = farm.start_campaign(to_json(plan));
    for (int retry = 0;
         retry < 5 && !started && started.error().find(" is not connected") != std::string::npos;
         ++retry) {
        // One of them dropped in the meantime: the campaign runs on those
        // still there.
        {
            std::lock_guard lock(watch.mutex);
            std::set<std::string> still;
            for (const std::string& id : ids) {
                if (watch.connected.count(id) != 0) {
                    still.insert(id);
                }
            }
            ids = still;
        }
        short_of_clients = short_of_clients ||
                           (options.clients && static_cast<int>(ids.size()) < *options.clients);
        plan.clients = std::make_shared<const std::vector<std::string>>(ids.begin(), ids.end());
        started = ids.empty() ? Result<std::int64_t>(fail("every client dropped before the start"))
                              : farm.start_campaign(to_json(plan));
    }
    if (!started) {
        console.finish();
        farm.stop();
        say("campaign not started: " + started.error());
        return 1;
    }
    const std::int64_t id = *started;
    console.follow(id, ids);
    console.note(fmt::format("campaign {} on {} client{}: {}", id, ids.size(),
                             ids.size() == 1 ? "" : "s", plan_text(to_json(plan, false))));

    bool interrupted = false;
    bool store_gave_up = false;
    {
        std::unique_lock lock(watch.mutex);
        int handled = 0;
        for (;;) {
            auto over = [&] { return watch.ended.count(id) != 0; };
            // Every client finished, but the database does not take the
            // campaign's end: it gets a while longer, as at every end.
            auto stuck = [&] { return watch.finished.count(id) != 0 && watch.store_failing; };
            watch.changed.wait(lock, [&] { return over() || stuck() || watch.signals > handled; });
            if (over()) {
                break;
            }
            if (stuck() && watch.signals == handled) {
                lock.unlock();
                const bool stored = store->flush(store_wait).ok();
                lock.lock();
                if (stored) {
                    // The end is written: its event follows, as does the
                    // store's recovery.
                    watch.changed.wait(lock, [&] {
                        return over() || !watch.store_failing || watch.signals > handled;
                    });
                    continue;
                }
                store_gave_up = true;
                break;
            }
            if (watch.signals == 1 && handled == 0) {
                handled = 1;
                lock.unlock();
                console.note(fmt::format("stopping campaign {} (Ctrl+C again to end at once)", id));
                // It may have ended meanwhile: then there is nothing to stop.
                static_cast<void>(farm.stop_campaign(id));
                lock.lock();
                continue;
            }
            interrupted = true;
            break;
        }
    }
    console.finish();
    farm.stop(); // a campaign still running is marked interrupted
    auto written = store->flush(store_gave_up ? std::chrono::seconds(0) : store_wait);
    auto read = farm.campaign(id);
    if (!read) {
        say("--db: " + read.error());
        return 1;
    }
    if (!*read) {
        say(fmt::format("campaign {} is lost", id));
        return 1;
    }
    nlohmann::json summary = std::move(**read);
    std::string table = campaign_table(summary);
    // The findings after the summary, from the database: what the
    // controller reports is stored first.
    std::optional<std::vector<Finding>> found;
    int status = 0;
    if (findings->reads_reports()) {
        auto loaded = load_findings(options.db, id);
        if (!loaded) {
            say("--db: " + loaded.error());
            status = 1;
        } else {
            found = std::move(*loaded);
            table += findings_table(*found);
            nlohmann::json list = nlohmann::json::array();
            for (const Finding& f : *found) {
                list.push_back(to_json(f));
            }
            summary["findings"] = std::move(list);
        }
    }
    // The release's gate: the one rule of `gate`, over every campaign of
    // the release in the database, this one included.
    std::optional<Release> release;
    if (options.fail_on_new) {
        try {
            SQLite::Database db(options.db, SQLite::OPEN_READONLY);
            db.setBusyTimeout(5000);
            if (auto version = campaign_release(db, id)) {
                release = read_release(db, version, plan.baseline);
            }
        } catch (const std::exception& e) {
            say(fmt::format("--db: {}: {}", options.db, e.what()));
            status = 1;
        }
        if (release) {
            table += "\n" + release_text(*release);
            summary["release"] = to_json(*release);
        } else {
            table += "\nrelease: none (no client reported definitions): incomplete\n";
        }
    }
    if (!console.print(table)) {
        say("the summary table was not written whole: standard output was not being read");
        status = 1;
    }
    if (!options.json.empty()) {
        std::ofstream json_file(options.json, std::ios::out | std::ios::trunc);
        json_file << summary.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        json_file.close();
        if (!json_file) {
            say(fmt::format("--json: {}: could not be written", options.json));
            status = 1;
        }
    }
    if (!written) {
        say("--db: " + written.error());
        status = 1;
    }
    const bool all_completed = summary.value("state", "") == "done" &&
                               summary.value("completed", 0) == summary.value("total", -1);
    if (interrupted || short_of_clients || !all_completed) {
        status = 1;
    }
    // The release gate: a new false positive without a verdict, then an
    // incomplete release, say more than an incomplete campaign does.
    if (options.fail_on_new) {
        const int gate = release ? release->gate.exit_code : 4;
        if (gate != 0) {
            status = gate;
        }
    }
    return status;
}

} // namespace tqc
