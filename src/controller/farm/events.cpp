#include "controller/farm/events.h"

#include "controller/wire.h"

namespace tqc {

int Events::subscribe(EventCallback cb, std::initializer_list<EventKind> kinds,
                      ClientDetail detail) {
    thread_.check();
    int id = next_subscriber_++;
    Subscriber s{std::move(cb), {}, detail};
    for (EventKind kind : kinds) {
        const auto k = static_cast<std::size_t>(kind);
        if (!s.kinds[k]) {
            s.kinds[k] = true;
            ++listeners_[k];
        }
    }
    if (s.kinds[static_cast<std::size_t>(EventKind::client)] && detail == ClientDetail::presence) {
        ++presence_only_;
    }
    subscribers_[id] = std::move(s);
    return id;
}

void Events::unsubscribe(int id) {
    thread_.check();
    auto it = subscribers_.find(id);
    if (it == subscribers_.end()) {
        return;
    }
    const Subscriber& s = it->second;
    for (std::size_t k = 0; k < listeners_.size(); ++k) {
        listeners_[k] -= s.kinds[k] ? 1 : 0;
    }
    if (s.kinds[static_cast<std::size_t>(EventKind::client)] &&
        s.detail == ClientDetail::presence) {
        --presence_only_;
    }
    subscribers_.erase(it);
}

void Events::emit(EventKind kind, const nlohmann::json& data) {
    emit(kind, data, true);
}

void Events::emit_client(const nlohmann::json& data, bool presence) {
    emit(EventKind::client, data, presence);
}

void Events::emit(EventKind kind, const nlohmann::json& data, bool presence) {
    thread_.check();
    const std::string name = to_string(kind);
    for (auto& [id, s] : subscribers_) {
        if (!s.kinds[static_cast<std::size_t>(kind)] ||
            (!presence && s.detail == ClientDetail::presence)) {
            continue;
        }
        try {
            s.cb(name, data);
        } catch (...) {
            // A subscriber's failure is its own; the farm goes on.
        }
    }
}

namespace {

// Exchange JSON, as the event and the list of recent ones carry it.
nlohmann::json exchange_json(const ExchangeRow& row) {
    const auto& campaign = row.campaign;
    return {
        {"time", row.time},
        {"client", row.client},
        {"peer", row.peer},
        {"campaign", campaign ? nlohmann::json(*campaign) : nlohmann::json()},
        {"direction", row.direction},
        {"code", row.code},
        {"status", row.status},
        {"text", row.text},
        {"latency_ms", row.latency_ms ? nlohmann::json(*row.latency_ms) : nlohmann::json(nullptr)}};
}

} // namespace

void Events::record_exchange(ExchangeRow row) {
    thread_.check();
    row.time = unix_now();
    make_printable(row.code);
    make_printable(row.status);
    make_printable(row.text, 4096);
    if (wanted(EventKind::exchange)) {
        emit(EventKind::exchange, exchange_json(row));
    }
    // The recent ones are kept as rows, without the message that their
    // JSON leaves out; the JSON is built only when asked.
    std::string message = std::move(row.message);
    if (recent_.size() < recent_kept) {
        recent_.push_back(row);
    } else {
        recent_[recent_next_] = row;
        recent_next_ = (recent_next_ + 1) % recent_kept;
    }
    row.message = std::move(message);
    store_.add_exchange(std::move(row));
}

nlohmann::json Events::recent_exchanges() const {
    thread_.check();
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t k = 0; k < recent_.size(); ++k) {
        list.push_back(exchange_json(recent_[(recent_next_ + k) % recent_.size()]));
    }
    return list;
}

} // namespace tqc
