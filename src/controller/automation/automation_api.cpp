// The API's side of the triggers: saved plans, and triggers made and
// deleted while the farm runs.
#include "controller/automation/triggers.h"

#include "controller/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tqc {

using nlohmann::json;

namespace {

// A failure of the plan book is answered as HTTP 500 with the book's error text.
Refused database(const std::string& error) {
    return Refused{500, error};
}

json plan_json(const SavedPlan& p, bool with_plan) {
    json out{{"name", p.name}, {"saved", p.saved}};
    auto plan = plan_from_json(p.plan);
    // The summary is worked out from the stored JSON each time; a stored plan that no longer
    // parses is still listed, with a note, rather than failing the whole answer.
    out["summary"] = plan ? plan_summary(*plan) : "not a plan of this controller";
    if (with_plan) {
        out["plan"] = p.plan;
    }
    return out;
}

// The trigger a body asks for, or why it cannot be one.
Result<TriggerRow> trigger_of(const json& body) {
    if (!body.is_object()) {
        return fail("a trigger is a JSON object, not " + std::string(body.type_name()));
    }
    // Unknown members are refused before any other check, so a misspelt member is reported instead
    // of ignored.
    for (const auto& [member, value] : body.items()) {
        if (member != "kind" && member != "file" && member != "every" && member != "plan") {
            return fail("unknown member '" + member +
                        "' (a trigger has kind, file or every, plan)");
        }
    }
    TriggerRow row;
    const json* kind = body.contains("kind") ? &body["kind"] : nullptr;
    // A missing kind, or one that is not a string, skips trigger_kind and gets the same message as
    // an unknown kind.
    auto parsed = kind != nullptr && kind->is_string() ? trigger_kind(kind->get<std::string>())
                                                       : std::nullopt;
    if (!parsed) {
        return fail("kind: must be \"definitions\" or \"every\"");
    }
    row.kind = *parsed;
    if (!body.contains("plan") || !body["plan"].is_string()) {
        return fail("plan: the name of a saved plan is required");
    }
    row.plan = body["plan"].get<std::string>();
    if (auto name = check_plan_name(row.plan); !name) {
        return fail("plan: " + name.error());
    }
    // A definitions trigger needs file and refuses every; an every trigger is the reverse, checked
    // below.
    if (row.kind == TriggerKind::definitions) {
        if (body.contains("every")) {
            return fail("every: only for kind \"every\"");
        }
        if (!body.contains("file") || !body["file"].is_string()) {
            return fail("file: the definitions file to watch is required");
        }
        row.file = body["file"].get<std::string>();
        if (auto checked = check_definitions_path(row.file); !checked) {
            return fail("file: " + checked.error());
        }
        return row;
    }
    if (body.contains("file")) {
        return fail("file: only for kind \"definitions\"");
    }
    const json* every = body.contains("every") ? &body["every"] : nullptr;
    // A missing every, or one that is not a string, is passed to every_interval as an empty
    // string.
    auto seconds = every_interval(every != nullptr && every->is_string() ? every->get<std::string>()
                                                                         : std::string());
    if (!seconds) {
        return fail("every: " + seconds.error());
    }
    row.interval_s = *seconds;
    return row;
}

} // namespace

Result<double> every_interval(std::string_view text) {
    auto seconds = parse_duration(text);
    // The allowed range runs from 1 s to 30 days (2,592,000 s), both ends included; 0.5 s, 31 days
    // and unparsable text all fail.
    if (!seconds || *seconds < 1 || *seconds > 30.0 * 24 * 3600) {
        return fail("a duration from 1s to 30 days, such as \"24h\" or \"30m\"");
    }
    return *seconds;
}

Result<void> check_definitions_path(std::string_view path) {
    // The empty check comes first so that front() is never called on an empty view.
    if (path.empty() || path.front() != '/') {
        return fail("an absolute path is needed, such as /srv/staging/kov.def");
    }
    if (path.size() > 4096) {
        return fail("longer than 4096 characters");
    }
    if (std::any_of(path.begin(), path.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
        return fail("holds control characters");
    }
    return {};
}

Answer<json> Triggers::plans() {
    auto all = book_.plans();
    if (!all) {
        return database(all.error());
    }
    json out = json::array();
    for (const SavedPlan& p : *all) {
        out.push_back(plan_json(p, false));
    }
    return out;
}

Answer<json> Triggers::plan(const std::string& name) {
    auto found = book_.plan(name);
    if (!found) {
        return database(found.error());
    }
    if (!*found) {
        return Refused{404, "no saved plan '" + name + "'"};
    }
    return plan_json(**found, true);
}

Answer<json> Triggers::save_plan(const std::string& name, const json& plan) {
    if (auto checked = check_plan_name(name); !checked) {
        return Refused{400, checked.error()};
    }
    if (auto checked = plan_from_json(plan); !checked) {
        return Refused{400, checked.error()};
    }
    auto created = book_.save_plan(name, plan);
    if (!created) {
        return database(created.error());
    }
    // The answer is built from the request with saved 0, then takes the stored time if the plan
    // can be read back; a failed read-back still answers with success.
    json out = plan_json(SavedPlan{name, plan, 0}, true);
    if (auto saved = book_.plan(name); saved && *saved) {
        out["saved"] = (*saved)->saved;
    }
    out["created"] = *created;
    return out;
}

Answer<json> Triggers::delete_plan(const std::string& name) {
    {
        std::lock_guard lock(mutex_);
        // Only triggers made through the API hold a plan; fixed triggers do not block its
        // deletion.
        for (const Live& t : live_) {
            if (!t.fixed && t.plan == name) {
                return Refused{409, fmt::format("trigger {} starts plan '{}': delete the trigger "
                                                "first",
                                                t.id, name)};
            }
        }
    }
    auto deleted = book_.delete_plan(name);
    if (!deleted) {
        return database(deleted.error());
    }
    if (!*deleted) {
        return Refused{404, "no saved plan '" + name + "'"};
    }
    return json{{"name", name}, {"deleted", true}};
}

Answer<json> Triggers::add_trigger(const json& body) {
    auto row = trigger_of(body);
    if (!row) {
        return Refused{400, row.error()};
    }
    // The plan must already be saved before the trigger row is stored.
    auto saved = book_.plan(row->plan);
    if (!saved) {
        return database(saved.error());
    }
    if (!*saved) {
        return Refused{400, "plan: no saved plan '" + row->plan + "' (PUT /api/plans/NAME first)"};
    }
    auto added = book_.add_trigger(*row);
    if (!added) {
        return database(added.error());
    }
    json out;
    {
        std::lock_guard lock(mutex_);
        // The stored row, with its id and created time, becomes live under the lock, together with
        // its first time for an every trigger.
        live_.push_back(live_of(*added));
        Live& t = live_.back();
        if (t.kind == TriggerKind::every) {
            look(t, added->created); // its first time, shown at once
        }
        out = to_json(t);
    }
    say(fmt::format("trigger {} made: {} {}, plan {}", out["id"].get<std::string>(),
                    tqc::to_string(added->kind),
                    added->kind == TriggerKind::definitions ? added->file
                                                            : format_duration(added->interval_s),
                    added->plan));
    // notify_all wakes every waiter on wake_ so that it can see the new trigger.
    wake_.notify_all();
    return out;
}

Answer<json> Triggers::delete_trigger(const std::string& id) {
    std::int64_t number = 0;
    // "12" parses in full; "12a" stops short of the end and "abc" sets ec, and both are refused
    // below with 404, or with 409 when they match a fixed trigger.
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), number);
    {
        std::lock_guard lock(mutex_);
        auto it =
            std::find_if(live_.begin(), live_.end(), [&](const Live& t) { return t.id == id; });
        if (it == live_.end() || ec != std::errc() || end != id.data() + id.size()) {
            if (it != live_.end() && it->fixed) {
                return Refused{409, "trigger " + id +
                                        " was given on the command line: it ends when serve is "
                                        "started without it"};
            }
            return Refused{404, "no trigger " + id};
        }
    }
    // The book delete runs outside the lock, and the live entry goes only after it succeeds, so a
    // database failure leaves the trigger live.
    auto deleted = book_.delete_trigger(number);
    if (!deleted) {
        return database(deleted.error());
    }
    {
        std::lock_guard lock(mutex_);
        // The entry is found again by id, because the list may have changed while the lock was
        // released.
        live_.erase(
            std::remove_if(live_.begin(), live_.end(), [&](const Live& t) { return t.id == id; }),
            live_.end());
    }
    say("trigger " + id + " deleted");
    return json{{"id", id}, {"deleted", true}};
}

} // namespace tqc
