// The farm's clients, by id: every client that registered and was not
// forgotten (one that stays away long leaves the list; the database keeps
// its history): its identity and versions, its connection (the newest
// one), its state and step, its last contact, and the newest versions in
// the farm, by which a client is outdated (the rule is versions.h's, shared
// with the stored campaigns and `report`; applied when a client is read).
#pragma once

#include "controller/farm/connection.h"
#include "controller/farm/farm_api.h"
#include "controller/model.h"
#include "controller/versions.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tqc {

class Alerts;
class Events;
class Store;

struct Client {
    explicit Client(asio::io_context& io) : came_back(io) {}
    bool connected() const { return conn && conn->open; }

    ClientInfo info;
    ConnectionPtr conn;
    double last_contact = 0;             // the last byte that came from it
    std::optional<double> offline_since; // when its connection closed
    // Where its connection comes from, and whether the address it reports
    // begins with that one.
    std::string peer_address;
    bool address_mismatch = false;
    ClientState state = ClientState::idle;
    std::optional<Step> step;
    std::int64_t campaign = 0;        // the running campaign it takes part in
    std::int64_t failed_campaign = 0; // the last campaign, if it failed there
    asio::steady_timer came_back;     // a campaign waiting for its return is woken through it
};

class ClientRegistry {
  public:
    ClientRegistry(asio::io_context& io, const FarmThread& thread, Store& store, Events& events,
                   Alerts& alerts)
        : io_(io), thread_(thread), store_(store), events_(events), alerts_(alerts) {}

    // The connection a client has now, if any.
    ConnectionPtr connection_of(const std::string& id) const;
    // A registration on c: the client, new or known, now uses c.
    Client& attach(const ClientInfo& info, ConnectionPtr c);
    // After attach and its record: others learn of it, a campaign waiting
    // for its return goes on.
    void registered(Client& client);
    // c closed: its client, if c was its connection, is disconnected.
    void detach(Connection& c);

    Client* find(const std::string& id);
    Client& at(const std::string& id) { return *clients_.at(id); }
    // Ids of the clients connected now, in order.
    std::vector<std::string> connected_ids() const;
    std::size_t connected_count() const;
    std::size_t size() const { return clients_.size(); }
    // Calls f for every client.
    void each(const std::function<void(Client&)>& f);

    void set_state(Client& client, ClientState state, std::optional<Step> step);
    // A version reply (update) changed what the client runs.
    void update_versions(Client& client, const TQ_TASKT& reply);
    // Clients neither connected nor in a campaign since before `before`
    // (unix time) leave the list; how many.
    std::size_t forget_offline_since(double before);
    // The operator forgets an offline machine (one that was retired): it
    // leaves the list, its history stays in the database. Refused while it
    // is connected, or while a campaign waits for its return.
    Forgetting forget(const std::string& id);

    // Client JSON; every client, by id.
    nlohmann::json json(const Client& client) const;
    nlohmann::json list() const;

  private:
    using Map = std::unordered_map<std::string, std::unique_ptr<Client>>;
    // Takes a client off the list, telling why ("offline", "operator").
    Map::iterator drop(Map::iterator it, const char* by);
    // The client's versions changed: the newest in the farm may have too.
    void versions_changed(const Client& client);
    // A "client" event of this client; presence: it came or went.
    void emit(const Client& client, bool presence);

    asio::io_context& io_;
    const FarmThread& thread_;
    Store& store_;
    Events& events_;
    Alerts& alerts_;
    Map clients_;
    NewestVersions newest_; // in the farm, of every client since the start
    // The clients that run the newest definitions, and the newest engine:
    // when a newer one comes, they (and only they) become outdated, so a
    // registration costs no work over the whole farm.
    std::unordered_set<std::string> newest_definitions_;
    std::unordered_set<std::string> newest_engine_;
};

} // namespace tqc
