/*
 * Keeps the farm's clients keyed by id, each in its own heap object so a Client reference stays
 * valid while the map grows or other entries are erased. A registration runs attach, which binds
 * the new connection to the client (creating the client on first sight), then registered, which
 * announces it and cancels its came_back timer. detach undoes only the binding that is still
 * current. versions_changed maintains the two sets of clients on the newest definitions and
 * engine, so that a newer version reaches just those clients. Every public method first checks it
 * runs on the farm thread.
 */
#include "controller/farm/client_registry.h"

#include "controller/farm/alerts.h"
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
    // operator[] inserts an empty pointer for an unknown id, filled just below; a known client
    // keeps its state, step, campaign and timer, and only its info, connection and contact data
    // are replaced.
    auto& slot = clients_[info.id];
    if (!slot) {
        slot = std::make_unique<Client>(io_);
    }
    Client& client = *slot;
    client.info = info;
    // The connection points back to the client by a raw pointer; detach clears it when the
    // connection closes.
    c->client = &client;
    client.conn = std::move(c);
    client.last_contact = unix_now();
    client.offline_since.reset();
    client.peer_address = client.conn->peer_address;
    // Recomputed at each registration, since the peer address can differ from one connection to
    // the next.
    client.address_mismatch = !reported_address_matches(info.address, client.peer_address);
    store_.save_client(info, client.last_contact);
    return client;
}

void ClientRegistry::registered(Client& client) {
    thread_.check();
    versions_changed(client);
    emit(client, true);
    alerts_.registered(client);
    // Cancelling the timer is the wake-up itself: whatever awaits came_back for this client
    // resumes with operation_aborted.
    client.came_back.cancel();
}

void ClientRegistry::detach(Connection& c) {
    thread_.check();
    // The back pointer is always cleared, but the client goes offline only if c is still its
    // connection: when A registered again on c2, closing the older c1 finds conn == c2 and leaves
    // A connected.
    c.client = nullptr;
    if (auto it = clients_.find(c.client_id);
        it != clients_.end() && it->second->conn.get() == &c) {
        it->second->conn.reset();
        it->second->offline_since = unix_now();
        emit(*it->second, true);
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
    // unordered_map iteration order is unspecified, so the ids are sorted to give callers a stable
    // order.
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::size_t ClientRegistry::connected_count() const {
    thread_.check();
    return static_cast<std::size_t>(std::count_if(
        clients_.begin(), clients_.end(), [](const auto& entry) { return entry.second->conn; }));
}

void ClientRegistry::each(const std::function<void(Client&)>& f) {
    thread_.check();
    for (auto& [id, client] : clients_) {
        f(*client);
    }
}

void ClientRegistry::set_state(Client& client, ClientState state, std::optional<Step> step) {
    thread_.check();
    // Repeated calls with the same state and step emit nothing.
    if (client.state == state && client.step == step) {
        return;
    }
    client.state = state;
    client.step = step;
    emit(client, false);
}

void ClientRegistry::update_versions(Client& client, const TQ_TASKT& reply) {
    thread_.check();
    client.info.kov_version = printable(reply.kov_version);
    client.info.compiling_date = printable(reply.compiling_date);
    client.info.engine_version = printable(reply.engine_version);
    store_.save_client(client.info, unix_now());
    versions_changed(client);
    emit(client, false);
}

std::size_t ClientRegistry::forget_offline_since(double before) {
    thread_.check();
    std::size_t forgotten = 0;
    for (auto it = clients_.begin(); it != clients_.end();) {
        const Client& c = *it->second;
        // Only an unconnected client outside any campaign, whose disconnection time is known and
        // earlier than before, is dropped; attach clears offline_since, so a connected client
        // never qualifies here.
        if (!c.conn && c.campaign == 0 && c.offline_since && *c.offline_since < before) {
            // drop returns the iterator after the erased entry, which keeps the loop valid.
            it = drop(it, "offline");
            ++forgotten;
        } else {
            ++it;
        }
    }
    return forgotten;
}

Forgetting ClientRegistry::forget(const std::string& id) {
    thread_.check();
    auto it = clients_.find(id);
    if (it == clients_.end()) {
        return {Forgetting::Verdict::unknown, "no client " + id + " in the farm's list"};
    }
    const Client& c = *it->second;
    if (c.conn) {
        return {Forgetting::Verdict::refused,
                "client " + id + " is connected: only an offline machine can be forgotten"};
    }
    if (c.campaign != 0) {
        return {Forgetting::Verdict::refused,
                "client " + id + " takes part in campaign " + std::to_string(c.campaign) +
                    ", which waits for its return: stop the campaign first"};
    }
    drop(it, "operator");
    return {Forgetting::Verdict::forgotten, ""};
}

ClientRegistry::Map::iterator ClientRegistry::drop(Map::iterator it, const char* by) {
    // Both sets hold only listed ids, so outdated_now never emits for a dropped client.
    newest_definitions_.erase(it->first);
    newest_engine_.erase(it->first);
    if (events_.wanted(EventKind::client)) {
        events_.emit_client({{"id", it->first}, {"forgotten", true}, {"by", by}}, true);
    }
    return clients_.erase(it);
}

void ClientRegistry::versions_changed(const Client& client) {
    const std::string& id = client.info.id;
    // The client leaves both sets first and re-enters them below only if it still runs the newest.
    newest_definitions_.erase(id);
    newest_engine_.erase(id);
    // A copy, since note may change what newest() refers to.
    const ClientInfo before = newest_.newest();
    newest_.note(client.info);
    const ClientInfo& now = newest_.newest();
    // Those that ran the newest until now are outdated from now on.
    auto outdated_now = [this](std::unordered_set<std::string>& set) {
        if (events_.wanted_client_change()) {
            for (const std::string& other : set) {
                if (auto it = clients_.find(other); it != clients_.end()) {
                    emit(*it->second, false);
                }
            }
        }
        set.clear();
    };
    // A different kov version or compiling date means new newest definitions: every client in the
    // set gets an event showing it outdated, and the set is emptied.
    if (now.kov_version != before.kov_version || now.compiling_date != before.compiling_date) {
        outdated_now(newest_definitions_);
    }
    if (now.engine_version != before.engine_version) {
        outdated_now(newest_engine_);
    }
    const Outdated mine = newest_.of(client.info);
    // A client with no reported version is never counted among those on the newest.
    if (!client.info.kov_version.empty() && !mine.definitions) {
        newest_definitions_.insert(id);
    }
    if (!client.info.engine_version.empty() && !mine.engine) {
        newest_engine_.insert(id);
    }
}

nlohmann::json ClientRegistry::json(const Client& c) const {
    nlohmann::json j = client_info_json(c.info);
    j["connected"] = c.conn != nullptr;
    j["last_contact"] = c.last_contact;
    j["offline_since"] = c.offline_since ? nlohmann::json(*c.offline_since) : nlohmann::json();
    j["peer_address"] = c.peer_address;
    j["address_mismatch"] = c.address_mismatch;
    j["state"] = to_string(c.state);
    j["step"] = c.step ? to_string(*c.step) : std::string();
    j["failed_campaign"] =
        c.failed_campaign != 0 ? nlohmann::json(c.failed_campaign) : nlohmann::json();
    put_outdated(j, newest_.of(c.info));
    return j;
}

nlohmann::json ClientRegistry::list() const {
    thread_.check();
    std::vector<const Client*> all;
    all.reserve(clients_.size());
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

// With client changes wanted, the full JSON goes out for every change; otherwise only presence
// events, in the short form below.
void ClientRegistry::emit(const Client& client, bool presence) {
    if (events_.wanted_client_change()) {
        events_.emit_client(json(client), presence);
    } else if (presence && events_.wanted(EventKind::client)) {
        // Only comings and goings are heard, by whoever logs or counts
        // them: what they read, not the whole client (a farm's start makes
        // thousands of these).
        const ClientInfo& i = client.info;
        events_.emit_client({{"id", i.id},
                             {"host", i.host},
                             {"address", i.address},
                             {"kov_version", i.kov_version},
                             {"compiling_date", i.compiling_date},
                             {"engine_version", i.engine_version},
                             {"connected", client.conn != nullptr},
                             {"state", to_string(client.state)}},
                            true);
    }
}

} // namespace tqc
