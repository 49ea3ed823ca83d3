/*
 * Keeps plans, API triggers and trigger marks in three tables of an SQLite database that the
 * farm's store has already created. Every public method runs its statements through guarded, which
 * holds the one mutex of the single connection and turns any exception (SQLite or JSON parsing)
 * into a failed Result prefixed with the database path. Plans are stored as dumped JSON text and
 * parsed back when read. Only save_plan and delete_trigger open explicit transactions, because
 * each uses two statements that must agree.
 */
#include "controller/automation/plan_book.h"

#include "controller/model.h"
#include "controller/store/sqlite_bind.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>

namespace tqc {

Result<void> check_plan_name(std::string_view name) {
    // If name is empty, fits is false, and the short-circuit below then keeps name.front() from
    // being called. "plan_1.v2" passes both tests; "-x" passes the character test but fails on its
    // first character.
    const bool fits =
        !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '_' || c == '-';
        });
    if (!fits || name.front() == '.' || name.front() == '-') {
        return fail("a plan's name is 1 to 64 letters, digits, '.', '_' and '-', not starting "
                    "with '.' or '-'");
    }
    return {};
}

// Any value other than definitions gives "every". trigger_kind reverses this and returns nullopt
// for any other text.
std::string to_string(TriggerKind kind) {
    return kind == TriggerKind::definitions ? "definitions" : "every";
}

std::optional<TriggerKind> trigger_kind(std::string_view name) {
    if (name == "definitions") {
        return TriggerKind::definitions;
    }
    if (name == "every") {
        return TriggerKind::every;
    }
    return std::nullopt;
}

// The constructor is private, so a PlanBook only exists with an opened database. Opening
// read-write without the create flag makes a missing file fail here instead of producing an empty
// database. The busy timeout lets a call wait up to 5 s for another connection's lock, and the
// probe SELECT makes a database without a plans table fail at open.
Result<std::unique_ptr<PlanBook>> PlanBook::open(const std::string& path) {
    std::unique_ptr<PlanBook> book(new PlanBook());
    book->path_ = path;
    try {
        book->db_ = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE);
        book->db_->setBusyTimeout(5000);
        book->db_->exec("SELECT 1 FROM plans LIMIT 1");
    } catch (const std::exception& e) {
        return fail(path + ": " + e.what());
    }
    return book;
}

PlanBook::~PlanBook() = default;

// Every call is serialised on mutex_ because the API threads and the trigger thread share one
// connection. A lambda returning bool becomes Result<bool>. Anything thrown inside f, including a
// statement that fails before an SQLite::Transaction commits, becomes fail with the path in front;
// that Transaction's destructor rolls it back during unwinding.
template <typename F> auto PlanBook::guarded(F f) -> Result<decltype(f())> {
    std::lock_guard lock(mutex_);
    try {
        return f();
    } catch (const std::exception& e) {
        return fail(path_ + ": " + e.what());
    }
}

Result<std::vector<SavedPlan>> PlanBook::plans() {
    return guarded([this] {
        std::vector<SavedPlan> out;
        SQLite::Statement q(*db_, "SELECT name, plan, saved FROM plans ORDER BY name");
        while (q.executeStep()) {
            // A plan column that is not valid JSON throws inside parse, so the whole listing fails
            // instead of skipping that row.
            out.push_back({q.getColumn(0).getString(),
                           nlohmann::json::parse(q.getColumn(1).getString()),
                           q.getColumn(2).getDouble()});
        }
        return out;
    });
}

Result<std::optional<SavedPlan>> PlanBook::plan(const std::string& name) {
    return guarded([this, &name] {
        std::optional<SavedPlan> out;
        SQLite::Statement q(*db_, "SELECT name, plan, saved FROM plans WHERE name = ?");
        q.bind(1, name);
        if (q.executeStep()) {
            out = SavedPlan{q.getColumn(0).getString(),
                            nlohmann::json::parse(q.getColumn(1).getString()),
                            q.getColumn(2).getDouble()};
        }
        return out;
    });
}

Result<bool> PlanBook::save_plan(const std::string& name, const nlohmann::json& plan) {
    return guarded([this, &name, &plan] {
        // IMMEDIATE takes the write lock before the existence check, so another connection cannot
        // insert the same name between the SELECT and the INSERT and make the returned "created"
        // flag wrong.
        SQLite::Transaction t(*db_, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement had(*db_, "SELECT 1 FROM plans WHERE name = ?");
        had.bind(1, name);
        const bool fresh = !had.executeStep();
        SQLite::Statement q(*db_,
                            "INSERT OR REPLACE INTO plans (name, plan, saved) VALUES (?, ?, ?)");
        q.bind(1, name);
        q.bind(2, plan.dump());
        // The saved time is refreshed on every save, replacements included.
        q.bind(3, unix_now());
        q.exec();
        t.commit();
        return fresh;
    });
}

Result<bool> PlanBook::delete_plan(const std::string& name) {
    return guarded([this, &name] {
        SQLite::Statement q(*db_, "DELETE FROM plans WHERE name = ?");
        q.bind(1, name);
        // exec returns the number of rows changed, so 0 gives false.
        return q.exec() > 0;
    });
}

Result<std::vector<TriggerRow>> PlanBook::triggers() {
    return guarded([this] {
        std::vector<TriggerRow> out;
        SQLite::Statement q(*db_, "SELECT id, kind, file, interval_s, plan, created FROM triggers"
                                  " ORDER BY id");
        while (q.executeStep()) {
            auto kind = trigger_kind(q.getColumn(1).getString());
            if (!kind) {
                continue; // a kind of a newer controller
            }
            out.push_back({q.getColumn(0).getInt64(), *kind, q.getColumn(2).getString(),
                           q.getColumn(3).getDouble(), q.getColumn(4).getString(),
                           q.getColumn(5).getDouble()});
        }
        return out;
    });
}

Result<TriggerRow> PlanBook::add_trigger(TriggerRow row) {
    return guarded([this, &row] {
        // The caller's created value is overwritten. Each kind binds only its own column; the
        // other kind's column is bound with no value, which stores NULL.
        row.created = unix_now();
        SQLite::Statement q(*db_, "INSERT INTO triggers (kind, file, interval_s, plan, created)"
                                  " VALUES (?, ?, ?, ?, ?)");
        q.bind(1, to_string(row.kind));
        if (row.kind == TriggerKind::definitions) {
            q.bind(2, row.file);
            q.bind(3);
        } else {
            q.bind(2);
            q.bind(3, row.interval_s);
        }
        q.bind(4, row.plan);
        q.bind(5, row.created);
        q.exec();
        // This reads the rowid of this insert because the mutex keeps other calls on this
        // connection from inserting in between.
        row.id = db_->getLastInsertRowid();
        return row;
    });
}

Result<bool> PlanBook::delete_trigger(std::int64_t id) {
    return guarded([this, id] {
        // The trigger row and its mark are removed in one transaction, so no mark is left for a
        // deleted id. The mark is removed even when no trigger row existed. Its key must match the
        // "trigger:ID" form that Triggers builds.
        SQLite::Transaction t(*db_, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement q(*db_, "DELETE FROM triggers WHERE id = ?");
        q.bind(1, id);
        const bool had = q.exec() > 0;
        SQLite::Statement mark(*db_, "DELETE FROM trigger_marks WHERE key = ?");
        mark.bind(1, "trigger:" + std::to_string(id));
        mark.exec();
        t.commit();
        return had;
    });
}

Result<std::map<std::string, TriggerMark>> PlanBook::marks() {
    return guarded([this] {
        std::map<std::string, TriggerMark> out;
        SQLite::Statement q(*db_, "SELECT key, version, fired, campaign_id, next, pending"
                                  " FROM trigger_marks");
        while (q.executeStep()) {
            TriggerMark m;
            // Each NULL column leaves its optional empty. pending is stored as an integer, and any
            // nonzero value reads as true.
            if (!q.getColumn(1).isNull()) {
                m.version = q.getColumn(1).getString();
            }
            if (!q.getColumn(2).isNull()) {
                m.fired = q.getColumn(2).getDouble();
            }
            if (!q.getColumn(3).isNull()) {
                m.campaign = q.getColumn(3).getInt64();
            }
            if (!q.getColumn(4).isNull()) {
                m.next = q.getColumn(4).getDouble();
            }
            m.pending = q.getColumn(5).getInt() != 0;
            out.emplace(q.getColumn(0).getString(), std::move(m));
        }
        return out;
    });
}

Result<void> PlanBook::save_mark(const std::string& key, const TriggerMark& mark) {
    // The whole mark is written each time, with unset optionals passed through bind_optional. The
    // lambda returns a throwaway true because guarded needs a value type; only the error is passed
    // on.
    auto saved = guarded([this, &key, &mark] {
        SQLite::Statement q(*db_, "INSERT OR REPLACE INTO trigger_marks"
                                  " (key, version, fired, campaign_id, next, pending)"
                                  " VALUES (?, ?, ?, ?, ?, ?)");
        q.bind(1, key);
        bind_optional(q, 2, mark.version);
        bind_optional(q, 3, mark.fired);
        bind_optional(q, 4, mark.campaign);
        bind_optional(q, 5, mark.next);
        q.bind(6, mark.pending ? 1 : 0);
        q.exec();
        return true;
    });
    if (!saved) {
        return fail(saved.error());
    }
    return {};
}

} // namespace tqc
