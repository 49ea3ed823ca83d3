#include "controller/farm/events.h"

#include "controller/wire.h"

namespace tqc {

int Events::subscribe(EventCallback cb) {
    thread_.check();
    int id = next_subscriber_++;
    subscribers_[id] = std::move(cb);
    return id;
}

void Events::unsubscribe(int id) {
    thread_.check();
    subscribers_.erase(id);
}

void Events::emit(const std::string& name, const nlohmann::json& data) {
    thread_.check();
    for (auto& [id, cb] : subscribers_) {
        try {
            cb(name, data);
        } catch (...) {
            // A subscriber's failure is its own; the farm goes on.
        }
    }
}

void Events::record_exchange(ExchangeRow row) {
    thread_.check();
    row.time = unix_now();
    row.code = printable(row.code);
    row.status = printable(row.status);
    row.text = printable(row.text, 4096);
    {
        const auto& campaign = row.campaign;
        nlohmann::json j = {{"time", row.time},
                            {"client", row.client},
                            {"peer", row.peer},
                            {"campaign", campaign ? nlohmann::json(*campaign) : nlohmann::json()},
                            {"direction", row.direction},
                            {"code", row.code},
                            {"status", row.status},
                            {"text", row.text},
                            {"latency_ms", row.latency_ms ? nlohmann::json(*row.latency_ms)
                                                          : nlohmann::json(nullptr)}};
        emit("exchange", j);
        if (recent_.size() == recent_kept) {
            recent_.pop_front();
        }
        recent_.push_back(std::move(j));
    }
    store_.add_exchange(std::move(row));
}

nlohmann::json Events::recent_exchanges() const {
    thread_.check();
    nlohmann::json list = nlohmann::json::array();
    for (const nlohmann::json& j : recent_) {
        list.push_back(j);
    }
    return list;
}

} // namespace tqc
