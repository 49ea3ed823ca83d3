// What the farm keeps of its campaigns without a person: plans saved by
// name, the triggers made through the API, and what every trigger last did
// (the definitions version it started a campaign for, when, which campaign,
// its next time). A connection of its own to the farm's database, used by
// the API's threads and the triggers' thread in turn; each call is one
// short transaction that is committed before it returns.
#pragma once

#include "controller/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace tqc {

// A plan's name: 1 to 64 letters, digits, '.', '_' and '-', not starting
// with '.' or '-'.
Result<void> check_plan_name(std::string_view name);

struct SavedPlan {
    std::string name;
    nlohmann::json plan; // as it was saved, checked then
    double saved = 0;    // unix time
};

enum class TriggerKind { definitions, every };
std::string to_string(TriggerKind kind);
std::optional<TriggerKind> trigger_kind(std::string_view name);

struct TriggerRow {
    std::int64_t id = 0;
    TriggerKind kind = TriggerKind::definitions;
    std::string file;      // definitions: the watched file
    double interval_s = 0; // every: the period
    std::string plan;      // a saved plan's name
    double created = 0;    // unix time
};

// What a trigger last did; kept across restarts.
struct TriggerMark {
    // definitions: the version last started (or found when the trigger
    // was made, which starts nothing).
    std::optional<std::string> version;
    std::optional<double> fired; // unix time of the last campaign it started
    std::optional<std::int64_t> campaign;
    std::optional<double> next; // every: the next time
    bool pending = false;       // every: a time came that has not started its campaign yet
};

class PlanBook {
  public:
    // Opens the database that the farm's store has already brought to the
    // newest schema.
    static Result<std::unique_ptr<PlanBook>> open(const std::string& path);
    ~PlanBook();
    PlanBook(const PlanBook&) = delete;
    PlanBook& operator=(const PlanBook&) = delete;

    Result<std::vector<SavedPlan>> plans(); // by name
    Result<std::optional<SavedPlan>> plan(const std::string& name);
    // Saves or replaces; true when the name was new.
    Result<bool> save_plan(const std::string& name, const nlohmann::json& plan);
    // false when there was no such plan.
    Result<bool> delete_plan(const std::string& name);

    Result<std::vector<TriggerRow>> triggers(); // by id
    // The new trigger with its id and creation time.
    Result<TriggerRow> add_trigger(TriggerRow row);
    // Also forgets its mark; false when there was no such trigger.
    Result<bool> delete_trigger(std::int64_t id);

    // Marks by key ("trigger:ID" for the API's triggers).
    Result<std::map<std::string, TriggerMark>> marks();
    Result<void> save_mark(const std::string& key, const TriggerMark& mark);

  private:
    PlanBook() = default;
    template <typename F> auto guarded(F f) -> Result<decltype(f())>;

    std::string path_;
    std::mutex mutex_;
    std::unique_ptr<SQLite::Database> db_;
};

} // namespace tqc
