#include "controller/farm/client_registry.h"

#include "controller/farm/events.h"
#include "controller/store/store.h"

#include <algorithm>

namespace tqc {

ConnectionPtr ClientRegistry::connection_of(const std::string& id) const {
    thread_.check();
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : it->second->conn;
}

Client& ClientRegistry::attach(const ClientInfo& info, ConnectionPtr c) {
    thread_.check();
    auto& slot = clients_[info.id];
    if (!slot) {
        slot = std::make_unique<Client>(io_);
    }
    Client& client = *slot;
    client.info = info;
    client.conn = std::move(c);
    client.last_seen = unix_now();
    store_.save_client(info, client.last_seen);
    return client;
}

void ClientRegistry::registered(Client& client) {
    thread_.check();
    note_newest(client.info);
    emit(client);
    client.came_back.cancel();
}

void ClientRegistry::detach(const Connection& c) {
    thread_.check();
    if (auto it = clients_.find(c.client_id);
        it != clients_.end() && it->second->conn.get() == &c) {
        it->second->conn.reset();
        emit(*it->second);
    }
}

void ClientRegistry::seen(const std::string& id) {
    if (Client* client = find(id)) {
        client->last_seen = unix_now();
    }
}

Client* ClientRegistry::find(const std::string& id) {
    thread_.check();
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : it->second.get();
}

std::vector<std::string> ClientRegistry::connected_ids() const {
    thread_.check();
    std::vector<std::string> ids;
    for (const auto& [id, client] : clients_) {
        if (client->conn) {
            ids.push_back(id);
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::size_t ClientRegistry::connected_count() const {
    thread_.check();
    return static_cast<std::size_t>(std::count_if(
        clients_.begin(), clients_.end(), [](const auto& entry) { return entry.second->conn; }));
}

void ClientRegistry::set_state(Client& client, ClientState state, std::optional<Step> step) {
    thread_.check();
    if (client.state == state && client.step == step) {
        return;
    }
    client.state = state;
    client.step = step;
    emit(client);
}

void ClientRegistry::update_versions(Client& client, const TQ_TASKT& reply) {
    thread_.check();
    client.info.kov_version = printable(reply.kov_version);
    client.info.compiling_date = printable(reply.compiling_date);
    client.info.engine_version = printable(reply.engine_version);
    client.last_seen = unix_now();
    store_.save_client(client.info, client.last_seen);
    note_newest(client.info);
    emit(client);
}

void ClientRegistry::note_newest(const ClientInfo& info) {
    if (newest_.note(info) && events_.wanted()) {
        // Others may be outdated now.
        for (const auto& [id, client] : clients_) {
            if (client->info.id != info.id) {
                emit(*client);
            }
        }
    }
}

nlohmann::json ClientRegistry::json(const Client& c) const {
    nlohmann::json j = client_info_json(c.info);
    j["connected"] = c.conn != nullptr;
    j["last_seen"] = c.last_seen;
    j["state"] = to_string(c.state);
    j["step"] = c.step ? to_string(*c.step) : std::string();
    put_outdated(j, newest_.of(c.info));
    return j;
}

nlohmann::json ClientRegistry::list() const {
    thread_.check();
    std::vector<const Client*> all;
    for (const auto& [id, client] : clients_) {
        all.push_back(client.get());
    }
    std::sort(all.begin(), all.end(),
              [](const Client* a, const Client* b) { return a->info.id < b->info.id; });
    nlohmann::json out = nlohmann::json::array();
    for (const Client* c : all) {
        out.push_back(json(*c));
    }
    return out;
}

void ClientRegistry::emit(const Client& client) {
    if (events_.wanted()) {
        events_.emit("client", json(client));
    }
}

} // namespace tqc
