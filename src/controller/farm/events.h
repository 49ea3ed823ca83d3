// The farm's events and its record of exchanges. Subscribers (the HTTP
// event stream, the console, the serve log) see every change as it happens,
// on the farm's thread; every message both ways is queued for the store.
#pragma once

#include "controller/farm/farm_thread.h"
#include "controller/store/store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tqc {

using EventCallback = std::function<void(const std::string& name, const nlohmann::json& data)>;

class Events {
  public:
    Events(const FarmThread& thread, Store& store) : thread_(thread), store_(store) {}

    int subscribe(EventCallback cb);
    void unsubscribe(int id);
    // Whether anyone listens: building an event's JSON is skipped otherwise.
    bool wanted() const { return !subscribers_.empty(); }
    void emit(const std::string& name, const nlohmann::json& data);

    // One message (or why none came) of a connection: stored, kept among
    // the recent ones, and an "exchange" event. Texts from the client are
    // made printable here.
    void record_exchange(ExchangeRow row);
    // The last exchanges as Exchange JSON, oldest first, so that a page
    // opened later can show them.
    nlohmann::json recent_exchanges() const;
    static constexpr std::size_t recent_kept = 200;

  private:
    const FarmThread& thread_;
    Store& store_;
    std::map<int, EventCallback> subscribers_;
    std::deque<nlohmann::json> recent_;
    int next_subscriber_ = 1;
};

} // namespace tqc
