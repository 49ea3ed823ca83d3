// Campaigns without a person: triggers that start a plan on every connected
// client when the definitions file of the staging folder shows a new
// version, or every N hours. A thread of their own looks at the files and
// the clocks (once a second) and starts campaigns through FarmApi. A
// trigger that comes while a campaign runs waits, once: however often it
// comes meanwhile, one campaign follows when the running one has ended
// (for the definitions, of the newest version). A release is copied into
// the staging folder as several files, so a new version starts its
// campaign only when the file and everything in its folder have been left
// alone for a while. What a trigger last did is
// kept in the database, so that a release or a time that came while the
// controller was down starts its campaign after the start.
#pragma once

#include "controller/automation/automation_api.h"
#include "controller/automation/definitions_file.h"
#include "controller/automation/plan_book.h"
#include "controller/farm/farm_api.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tqc {

// The period of an interval trigger: "24h", from 1s to 30 days.
Result<double> every_interval(std::string_view text);
// A definitions file to watch: an absolute path of one line.
Result<void> check_definitions_path(std::string_view path);

// A trigger of the command line, with its plan read from a file.
struct FixedTrigger {
    TriggerKind kind = TriggerKind::definitions;
    std::string file;      // definitions: the watched file (absolute)
    double interval_s = 0; // every
    std::string plan_file; // where the plan came from (shown as its name)
    std::string plan;      // its JSON text, checked
};

struct TriggerOptions {
    // How often the files and the clocks are looked at.
    std::chrono::milliseconds poll{1000};
    // A campaign starts only when no client has connected for this long,
    // so that clients coming back after a start all take part.
    double settle_s = 5;
    // A new definitions version starts its campaign only when the file and
    // its folder (everything below it) have been unchanged for this long,
    // so that a release is tested whole. 0: at once.
    double release_settle_s = 10;
    std::function<void(const std::string&)> log;
};

class Triggers : public AutomationApi {
  public:
    Triggers(FarmApi& farm, PlanBook& book, const std::vector<FixedTrigger>& fixed,
             TriggerOptions options = {});
    ~Triggers() override; // stop()s
    Triggers(const Triggers&) = delete;
    Triggers& operator=(const Triggers&) = delete;

    // Reads the API's triggers and every trigger's mark, subscribes to the
    // farm's events and starts the thread. Before the farm starts, so that
    // no client or campaign goes unseen.
    Result<void> start();
    void stop();

    // AutomationApi (automation_api.cpp for the plans)
    Answer<nlohmann::json> plans() override;
    Answer<nlohmann::json> plan(const std::string& name) override;
    Answer<nlohmann::json> save_plan(const std::string& name, const nlohmann::json& plan) override;
    Answer<nlohmann::json> delete_plan(const std::string& name) override;
    nlohmann::json triggers() override;
    Answer<nlohmann::json> add_trigger(const nlohmann::json& body) override;
    Answer<nlohmann::json> delete_trigger(const std::string& id) override;

  private:
    struct Live {
        std::string id;  // "1" (the API's), "cli-1" (the command line's)
        std::string key; // of its mark
        bool fixed = false;
        TriggerKind kind = TriggerKind::definitions;
        std::string file;
        double interval_s = 0;
        std::string plan; // a saved plan's name, or the plan file
        std::optional<nlohmann::json> fixed_plan;
        TriggerMark mark;
        // definitions: what the file showed last
        std::optional<FileStamp> stamp;
        std::optional<std::string> version;
        std::string problem;
        std::optional<std::string> pending_version;
        double pending_since = 0; // unix time: the oldest pending goes first
        std::string waiting_for;  // why a pending one has not started (logged once)
        // definitions, while a version is pending: its folder as last
        // walked, and when the file or the folder was last seen to change
        std::optional<FolderStamp> folder;
        std::chrono::steady_clock::time_point changed{};
    };
    using Clock = std::chrono::steady_clock;

    void loop();
    // One look at every trigger, then maybe one campaign.
    void tick();
    void look(Live& t, double now);
    void fire_one(double now, Clock::time_point clock);
    bool pending(const Live& t) const;
    // A pending definitions version whose release is still arriving: why
    // it waits, or nothing.
    std::string arriving(const Live& t, Clock::time_point clock) const;
    // Notes why a pending campaign has not started, in the log once.
    void waits(Live& t, const std::string& why);
    void save(const Live& t);
    void say(const std::string& line) const;
    nlohmann::json to_json(const Live& t) const;
    Live live_of(const TriggerRow& row) const;
    void on_event(const std::string& name, const nlohmann::json& data);

    FarmApi& farm_;
    PlanBook& book_;
    TriggerOptions options_;

    std::mutex mutex_; // the triggers
    std::vector<Live> live_;
    int subscription_ = -1;

    std::mutex farm_mutex_; // what the farm's events tell
    std::set<std::int64_t> running_;
    std::set<std::string> connected_;
    double last_connect_ = 0; // unix time

    // When the first release that is settling will have settled (the
    // thread's own).
    std::optional<Clock::time_point> settled_at_;

    std::mutex wake_mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace tqc
