// What the HTTP side uses of the campaigns without a person: saved plans
// and the triggers that start them. Every call is thread-safe.
#pragma once

#include "controller/result.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>

namespace tqc {

// Why a change was refused, with the HTTP status that fits it.
struct Refused {
    int status; // 400 bad request, 404 none such, 409 conflict, 500 the database failed
    std::string text;
};

template <typename T> using Answer = std::variant<T, Refused>;

class AutomationApi {
  public:
    virtual ~AutomationApi() = default;
    // [{"name", "saved", "summary"}] by name.
    virtual Answer<nlohmann::json> plans() = 0;
    // {"name", "saved", "summary", "plan"}.
    virtual Answer<nlohmann::json> plan(const std::string& name) = 0;
    // Saves a checked plan under a checked name: {"name", "saved", "summary",
    // "plan", "created"} ("created": the name was new).
    virtual Answer<nlohmann::json> save_plan(const std::string& name,
                                             const nlohmann::json& plan) = 0;
    // Refused (409) while a trigger starts it.
    virtual Answer<nlohmann::json> delete_plan(const std::string& name) = 0;

    // [Trigger JSON]: those of the command line, then those of the API.
    virtual nlohmann::json triggers() = 0;
    // From {"kind": "definitions", "file", "plan"} or {"kind": "every",
    // "every": DURATION, "plan"}: the new Trigger JSON.
    virtual Answer<nlohmann::json> add_trigger(const nlohmann::json& body) = 0;
    // Those of the command line are refused (409).
    virtual Answer<nlohmann::json> delete_trigger(const std::string& id) = 0;
};

} // namespace tqc
