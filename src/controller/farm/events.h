// The farm's events and its record of exchanges. Subscribers (the HTTP
// event stream, the console, the serve log) see the kinds of change they
// asked for as they happen, on the farm's thread; an event that nobody
// asked for is never built. Every message both ways is queued for the
// store.
#pragma once

#include "controller/farm/farm_thread.h"
#include "controller/model.h"
#include "controller/store/store.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tqc {

using EventCallback = std::function<void(const std::string& name, const nlohmann::json& data)>;

class Events {
  public:
    Events(const FarmThread& thread, Store& store) : thread_(thread), store_(store) {}

    int subscribe(EventCallback cb, std::initializer_list<EventKind> kinds,
                  ClientDetail detail = ClientDetail::every_change);
    void unsubscribe(int id);
    // Whether anyone listens to this kind: building its JSON is skipped
    // otherwise.
    bool wanted(EventKind kind) const { return listeners_[static_cast<std::size_t>(kind)] > 0; }
    // Whether anyone hears of a client's change that is not its coming or
    // going.
    bool wanted_client_change() const {
        return listeners_[static_cast<std::size_t>(EventKind::client)] > presence_only_;
    }
    void emit(EventKind kind, const nlohmann::json& data);
    // A "client" event; presence: the client came, went or left the list
    // (every subscriber to clients hears it), else it changed otherwise.
    void emit_client(const nlohmann::json& data, bool presence);

    // One message (or why none came) of a connection: stored, kept among
    // the recent ones, and an "exchange" event. Texts from the client are
    // made printable here.
    void record_exchange(ExchangeRow row);
    // The last exchanges as Exchange JSON, oldest first, so that a page
    // opened later can show them.
    nlohmann::json recent_exchanges() const;
    static constexpr std::size_t recent_kept = 200;

  private:
    void emit(EventKind kind, const nlohmann::json& data, bool presence);
    struct Subscriber {
        EventCallback cb;
        std::array<bool, event_kinds> kinds{};
        ClientDetail detail = ClientDetail::every_change;
    };
    const FarmThread& thread_;
    Store& store_;
    std::map<int, Subscriber> subscribers_;
    std::array<int, event_kinds> listeners_{}; // subscribers per kind
    int presence_only_ = 0; // of the client kind's, those of ClientDetail::presence
    // The last recent_kept exchanges, a ring: recent_next_ is the oldest
    // once it is full.
    std::vector<ExchangeRow> recent_;
    std::size_t recent_next_ = 0;
    int next_subscriber_ = 1;
};

} // namespace tqc
