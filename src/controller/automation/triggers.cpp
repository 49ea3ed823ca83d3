/*
 * Runs the triggers on a thread of their own. Each tick stamps the watched definitions files,
 * reads a file's version only when its stamp changed, moves the interval triggers on, walks the
 * staging folders of releases that wait, and then starts at most one campaign. Command-line
 * triggers are built in the constructor with their plans parsed; start adds the API triggers,
 * loads every trigger's mark from the PlanBook and starts the thread. mutex_ guards live_ and each
 * trigger's state, farm_mutex_ guards the running campaigns and connected clients fed by farm
 * events, and wake_mutex_ guards the stop flag. Files, folders and start_campaign are used with
 * mutex_ released, so triggers are found again by id afterwards.
 */
#include "controller/automation/triggers.h"

#include "controller/model.h"
#include "controller/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace tqc {

using nlohmann::json;

namespace {

template <typename T> json or_null(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

// Command-line keys come from what a trigger watches, not its position, so a stored mark is found
// again after a restart even if the command-line order changes. A 3600 s trigger on plan file
// p.json gets "every:3600:p.json".
std::string fixed_key(const FixedTrigger& f) {
    if (f.kind == TriggerKind::definitions) {
        return "definitions:" + f.file;
    }
    return fmt::format("every:{}:{}", f.interval_s, f.plan_file);
}

} // namespace

Triggers::Triggers(FarmApi& farm, PlanBook& book, const std::vector<FixedTrigger>& fixed,
                   TriggerOptions options)
    : farm_(farm), book_(book), options_(std::move(options)) {
    // Ids "cli-1", "cli-2" and so on follow command-line order. An invalid plan makes json::parse
    // throw here, in the constructor.
    int n = 0;
    for (const FixedTrigger& f : fixed) {
        Live t;
        t.id = "cli-" + std::to_string(++n);
        t.key = fixed_key(f);
        t.fixed = true;
        t.kind = f.kind;
        t.file = f.file;
        t.interval_s = f.interval_s;
        t.plan = f.plan_file;
        t.fixed_plan = json::parse(f.plan);
        live_.push_back(std::move(t));
    }
}

Triggers::~Triggers() {
    stop();
}

// An API trigger uses its database id, and its mark key is "trigger:ID", the key
// PlanBook::delete_trigger removes together with the row.
Triggers::Live Triggers::live_of(const TriggerRow& row) const {
    Live t;
    t.id = std::to_string(row.id);
    t.key = "trigger:" + t.id;
    t.kind = row.kind;
    t.file = row.file;
    t.interval_s = row.interval_s;
    t.plan = row.plan;
    return t;
}

Result<void> Triggers::start() {
    // Both reads happen before anything is added, so a failure returns with no trigger loaded and
    // no thread started.
    auto rows = book_.triggers();
    if (!rows) {
        return fail(rows.error());
    }
    auto marks = book_.marks();
    if (!marks) {
        return fail(marks.error());
    }
    {
        std::lock_guard lock(mutex_);
        for (const TriggerRow& row : *rows) {
            live_.push_back(live_of(row));
        }
        for (Live& t : live_) {
            if (auto it = marks->find(t.key); it != marks->end()) {
                t.mark = it->second;
                if (t.mark.pending) {
                    // A restored pending interval trigger takes next minus one interval as its
                    // waiting time: next 7200 with interval 3600 gives 3600. Definitions triggers
                    // restore no pending version; their first tick finds it again, since every
                    // stamp starts at zero.
                    t.pending_since = t.mark.next.value_or(0) - t.interval_s;
                }
            }
        }
    }
    // The events keep running_ and connected_ current for fire_one. The thread starts last, once
    // live_ and the subscription are ready.
    subscription_ =
        farm_.subscribe([this](const std::string& name, const json& data) { on_event(name, data); },
                        {EventKind::client, EventKind::campaign});
    thread_ = std::thread([this] { loop(); });
    return {};
}

// A Triggers that was never started has no joinable thread, so stop returns at once and
// unsubscribes nothing. stopping_ is set under wake_mutex_ so the loop cannot miss it between
// checking its predicate and starting to wait.
void Triggers::stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(wake_mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    farm_.unsubscribe(subscription_);
}

// A campaign event with any state other than "running" removes its id. last_connect_ moves only
// when a new id joins connected_, so a repeated event from a known client does not restart the
// clients' settle wait.
void Triggers::on_event(const std::string& name, const json& data) {
    std::lock_guard lock(farm_mutex_);
    if (name == "campaign") {
        const std::int64_t id = data.value("id", std::int64_t{0});
        if (data.value("state", "") == "running") {
            running_.insert(id);
        } else {
            running_.erase(id);
        }
    } else if (name == "client") {
        const std::string id = data.value("id", "");
        if (data.value("connected", false)) {
            if (connected_.insert(id).second) {
                last_connect_ = unix_now();
            }
        } else {
            connected_.erase(id);
        }
    }
}

void Triggers::loop() {
    std::unique_lock lock(wake_mutex_);
    while (!stopping_) {
        // tick runs without wake_mutex_, so stop can set the flag during a slow tick. wait_until
        // then returns at once, because the predicate is checked before waiting.
        lock.unlock();
        tick();
        lock.lock();
        // A release that is settling is looked at again when its wait
        // ends, not up to a poll later.
        Clock::time_point until = Clock::now() + options_.poll;
        if (settled_at_ && *settled_at_ < until) {
            until = *settled_at_;
        }
        wake_.wait_until(lock, until, [this] { return stopping_; });
    }
}

void Triggers::say(const std::string& line) const {
    if (options_.log) {
        options_.log(line);
    }
}

// A failed store is only logged. The mark in memory stays ahead and is written in full at the next
// save.
void Triggers::save(const Live& t) {
    if (auto saved = book_.save_mark(t.key, t.mark); !saved) {
        say(fmt::format("trigger {}: what it did could not be stored: {}", t.id, saved.error()));
    }
}

// A definitions trigger is pending while a new version has been seen but not started; an interval
// trigger is pending while its mark says a time came.
bool Triggers::pending(const Live& t) const {
    return t.kind == TriggerKind::definitions ? t.pending_version.has_value() : t.mark.pending;
}

// Locked phases alternate with file and folder reads done outside the lock. Because live_ may
// change in between, every result is matched back by id, and a trigger deleted meanwhile is
// skipped.
void Triggers::tick() {
    const double now = unix_now();
    const Clock::time_point clock = Clock::now();
    // The files are read outside the lock: the API's calls do not wait
    // for a slow share.
    std::vector<std::pair<std::string, std::string>> files; // id, file
    {
        std::lock_guard lock(mutex_);
        for (const Live& t : live_) {
            if (t.kind == TriggerKind::definitions) {
                files.emplace_back(t.id, t.file);
            }
        }
    }
    struct Seen {
        FileStamp stamp;
        std::optional<Result<std::string>> version; // read when the stamp changed
    };
    std::vector<Seen> seen;
    seen.reserve(files.size());
    for (const auto& [id, file] : files) {
        seen.push_back({stamp_of(file), std::nullopt});
    }
    {
        std::lock_guard lock(mutex_);
        for (std::size_t k = 0; k < files.size(); ++k) {
            auto it = std::find_if(live_.begin(), live_.end(),
                                   [&](const Live& t) { return t.id == files[k].first; });
            if (it != live_.end() && it->stamp == seen[k].stamp) {
                // Clearing the id skips the read below and also makes the id lookup in the next
                // phase find nothing, so an unchanged trigger is left untouched.
                files[k].first.clear(); // unchanged: not read again
            }
        }
    }
    for (std::size_t k = 0; k < files.size(); ++k) {
        // A file that stat could not reach is not opened; its errno becomes the problem text
        // further down.
        if (!files[k].first.empty() && seen[k].stamp.error == 0) {
            seen[k].version = definitions_version(files[k].second);
        }
    }
    {
        std::lock_guard lock(mutex_);
        for (std::size_t k = 0; k < files.size(); ++k) {
            auto it = std::find_if(live_.begin(), live_.end(),
                                   [&](const Live& t) { return t.id == files[k].first; });
            if (it == live_.end()) {
                continue;
            }
            Live& t = *it;
            t.stamp = seen[k].stamp;
            // changed moves on every change of the file's stamp, so each write restarts the settle
            // wait.
            t.changed = clock;
            Result<std::string> version =
                seen[k].version ? std::move(*seen[k].version)
                                : Result<std::string>(fail(std::strerror(seen[k].stamp.error)));
            if (!version) {
                t.version.reset();
                t.problem = version.error();
                say(fmt::format("trigger {}: {}: {}; no campaign", t.id, t.file, t.problem));
                continue;
            }
            t.problem.clear();
            t.version = *version;
            // A trigger without a stored version only records the first version it finds. Making a
            // trigger therefore never starts a campaign for the release already present.
            if (!t.mark.version) {
                t.mark.version = *version;
                save(t);
                say(fmt::format("trigger {}: {} holds definitions {}; a campaign starts when "
                                "that changes",
                                t.id, t.file, *version));
            } else if (*version == *t.mark.version) {
                t.pending_version.reset();
                t.folder.reset();
            } else if (t.pending_version != *version) {
                if (!t.pending_version) {
                    t.pending_since = now;
                }
                t.pending_version = *version;
                t.waiting_for.clear();
                say(fmt::format("trigger {}: definitions {} in {} (last campaign for {})", t.id,
                                *version, t.file, *t.mark.version));
            }
        }
        for (Live& t : live_) {
            if (t.kind == TriggerKind::every) {
                look(t, now);
            }
        }
        // The staging folders of the versions that wait, walked below
        // without the lock; the others cost nothing.
        files.clear();
        // Folders are walked only when settling is on, and only for triggers with a pending
        // version.
        if (options_.release_settle_s > 0) {
            for (const Live& t : live_) {
                if (t.kind == TriggerKind::definitions && t.pending_version) {
                    files.emplace_back(t.id, std::filesystem::path(t.file).parent_path().string());
                }
            }
        }
    }
    std::vector<FolderStamp> folders;
    folders.reserve(files.size());
    for (const auto& [id, folder] : files) {
        folders.push_back(folder_stamp_of(folder));
    }
    {
        std::lock_guard lock(mutex_);
        for (std::size_t k = 0; k < files.size(); ++k) {
            auto it = std::find_if(live_.begin(), live_.end(),
                                   [&](const Live& t) { return t.id == files[k].first; });
            if (it == live_.end() || !it->pending_version) {
                continue;
            }
            // A folder that could not be walked may be changing: the wait
            // starts again.
            if (!it->folder || *it->folder != folders[k] || !folders[k].problem.empty()) {
                it->changed = clock;
            }
            it->folder = std::move(folders[k]);
        }
    }
    fire_one(now, clock);
}

// An interval trigger: its time came (once, however many passed).
void Triggers::look(Live& t, double now) {
    // The first look only schedules. A trigger made at 1000 with interval 600 gets next 1600. At
    // 2900 it becomes pending since 1600; passed is floor(1300/600)+1 = 3, so next becomes 3400,
    // the first time after now. Three missed times therefore give one campaign, and each move of
    // next is saved, so a restart keeps the schedule.
    if (!t.mark.next) {
        t.mark.next = now + t.interval_s;
        save(t);
        return;
    }
    if (now < *t.mark.next) {
        return;
    }
    if (!t.mark.pending) {
        t.mark.pending = true;
        t.pending_since = *t.mark.next;
        t.waiting_for.clear();
    }
    const double passed = std::floor((now - *t.mark.next) / t.interval_s) + 1;
    t.mark.next = *t.mark.next + passed * t.interval_s;
    save(t);
}

// Returns empty, meaning the trigger may start, when it is not a definitions trigger, when
// settling is off, or when its folder was walked cleanly and has not changed for at least
// release_settle_s. With 60 s and a change at T, it waits until T+60. Before the first folder
// stamp exists, it always waits.
std::string Triggers::arriving(const Live& t, Clock::time_point clock) const {
    const double settle = options_.release_settle_s;
    if (t.kind != TriggerKind::definitions || settle <= 0) {
        return {};
    }
    if (t.folder && t.folder->problem.empty() &&
        std::chrono::duration<double>(clock - t.changed).count() >= settle) {
        return {};
    }
    std::string why =
        fmt::format("waits for the staging folder {} to be unchanged for {}",
                    std::filesystem::path(t.file).parent_path().string(), format_duration(settle));
    if (t.folder && !t.folder->problem.empty()) {
        why += " (it cannot be read whole: " + t.folder->problem + ")";
    } else if (t.folder && t.folder->cut) {
        why += fmt::format(" (of its entries, the first {} are watched)", t.folder->entries);
    }
    return why;
}

// A reason is logged only when it differs from the last one, so a wait that repeats on every poll
// is logged once.
void Triggers::waits(Live& t, const std::string& why) {
    if (why != t.waiting_for) {
        t.waiting_for = why;
        say(fmt::format("trigger {}: the campaign {}", t.id, why));
    }
}

void Triggers::fire_one(double now, Clock::time_point clock) {
    std::string id;
    json plan;
    {
        std::lock_guard lock(mutex_);
        // The oldest that waits goes first; a release still arriving holds
        // up no other trigger.
        Live* first = nullptr;
        // Triggers whose releases are still settling set settled_at_ to the earliest end of their
        // waits, so loop wakes then. A folder with a problem sets no wake time and is looked at
        // again on the next poll.
        settled_at_.reset();
        for (Live& t : live_) {
            if (!pending(t)) {
                continue;
            }
            if (const std::string why = arriving(t, clock); !why.empty()) {
                waits(t, why);
                if (t.folder && t.folder->problem.empty()) {
                    const Clock::time_point at =
                        t.changed + std::chrono::ceil<Clock::duration>(
                                        std::chrono::duration<double>(options_.release_settle_s));
                    settled_at_ = settled_at_ ? std::min(*settled_at_, at) : at;
                }
            } else if (first == nullptr || t.pending_since < first->pending_since) {
                first = &t;
            }
        }
        if (first == nullptr) {
            return;
        }
        // The farm gates are checked in order: any running campaign, then no connected client,
        // then clients that connected less than settle_s ago. With settle_s 30, a last connection
        // at 100 and now at 120, the call returns without logging.
        std::string why;
        {
            std::lock_guard farm_lock(farm_mutex_);
            if (!running_.empty()) {
                why = fmt::format("waits for campaign {} to end", *running_.begin());
            } else if (connected_.empty()) {
                why = "waits for a client to connect";
            } else if (now - last_connect_ < options_.settle_s) {
                return; // clients are still coming
            }
        }
        // If reading the plan fails, its reason replaces any farm reason set above.
        if (first->fixed_plan) {
            plan = *first->fixed_plan;
        } else if (auto saved = book_.plan(first->plan); !saved) {
            why = "its plan cannot be read: " + saved.error();
        } else if (!*saved) {
            why = "no saved plan '" + first->plan + "'";
        } else {
            plan = (*saved)->plan;
        }
        if (!why.empty()) {
            waits(*first, why);
            return;
        }
        id = first->id;
        // The campaign of a new release tests that release, whatever the
        // machines' updates make of it.
        if (first->kind == TriggerKind::definitions && first->pending_version &&
            plan.value("release", json()).is_null()) {
            plan["release"] = *first->pending_version;
        }
    }
    // The campaign's row is committed before this returns: no lock held.
    auto started = farm_.start_campaign(plan);
    std::lock_guard lock(mutex_);
    auto it = std::find_if(live_.begin(), live_.end(), [&](const Live& t) { return t.id == id; });
    if (it == live_.end()) {
        return; // deleted meanwhile
    }
    Live& t = *it;
    // A failed start leaves the trigger pending, so a later tick tries again. The error is logged
    // only when it changes.
    if (!started) {
        if (started.error() != t.waiting_for) {
            t.waiting_for = started.error();
            say(fmt::format("trigger {}: no campaign yet: {}", t.id, started.error()));
        }
        return;
    }
    // The farm told of the campaign (and of its end, if it was quick)
    // before start_campaign returned: its events run on its own thread.
    t.mark.fired = now; // of this look, which put the next time after it
    t.mark.campaign = *started;
    t.mark.pending = false;
    t.waiting_for.clear();
    // A definitions trigger records the version just started as its mark and drops its folder
    // stamp, so the next release settles from scratch.
    std::string what = fmt::format("every {}", format_duration(t.interval_s));
    if (t.kind == TriggerKind::definitions) {
        t.mark.version = t.pending_version;
        t.pending_version.reset();
        t.folder.reset();
        what = "definitions " + t.mark.version.value_or("");
    }
    save(t);
    say(fmt::format("trigger {} ({}): campaign {} started with plan {}", t.id, what, *started,
                    t.plan));
}

// Fields of the other kind are null, as are unset optionals and empty texts; "pending" is computed
// per kind.
json Triggers::to_json(const Live& t) const {
    const bool definitions = t.kind == TriggerKind::definitions;
    return {{"id", t.id},
            {"kind", tqc::to_string(t.kind)},
            {"source", t.fixed ? "command line" : "api"},
            {"file", definitions ? json(t.file) : json(nullptr)},
            {"every", definitions ? json(nullptr) : json(format_duration(t.interval_s))},
            {"interval_s", definitions ? json(nullptr) : json(t.interval_s)},
            {"plan", t.plan},
            {"version", or_null(t.version)},
            {"problem", t.problem.empty() ? json(nullptr) : json(t.problem)},
            {"fired_version", definitions ? or_null(t.mark.version) : json(nullptr)},
            {"last_fired", or_null(t.mark.fired)},
            {"last_campaign", or_null(t.mark.campaign)},
            {"next", definitions ? json(nullptr) : or_null(t.mark.next)},
            {"pending", pending(t)},
            {"pending_version", or_null(t.pending_version)},
            {"waiting_for", t.waiting_for.empty() ? json(nullptr) : json(t.waiting_for)}};
}

json Triggers::triggers() {
    // Command-line triggers come first because the constructor adds them before start appends the
    // API triggers.
    std::lock_guard lock(mutex_);
    json out = json::array();
    for (const Live& t : live_) {
        out.push_back(to_json(t));
    }
    return out;
}

} // namespace tqc
