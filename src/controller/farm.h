// The farm: every client connection, the clients they belong to, and the
// campaigns run on them, all on one asio::io_context thread (one coroutine
// per connection and one per client in a campaign; no thread per client).
// Other threads reach it only through FarmApi, whose calls are posted to
// that thread.
#pragma once

#include "controller/farm_api.h"
#include "controller/model.h"
#include "controller/wire.h"

#include <utility>

#include <boost/asio.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tqc {

namespace asio = boost::asio;

class Store;

struct FarmOptions {
    // A new connection must register within this time.
    double registration_timeout_s = 30;
    // A client that dropped during a step has this long to register again
    // (at least; a campaign's reply timeout counts when it is longer).
    double return_wait_s = 10;
};

class Farm : public FarmApi {
  public:
    Farm(Store& store, FarmOptions options = {});
    ~Farm() override; // stop()s
    Farm(const Farm&) = delete;
    Farm& operator=(const Farm&) = delete;

    // Binds and listens ("127.0.0.1", 5000; port 0 takes a free one). Empty
    // on success, else why not ("Address already in use").
    std::string listen(const std::string& host, std::uint16_t port);
    // The address really listened on, "127.0.0.1:5000".
    std::string local_address() const { return local_address_; }
    // Runs the farm on a thread of its own.
    void start();
    // Closes every connection, marks a running campaign interrupted, ends
    // the thread. The farm's data stay readable through FarmApi.
    void stop();

    // FarmApi (any thread but the farm's own, except from the callbacks).
    nlohmann::json clients() override;
    nlohmann::json campaigns() override;
    std::optional<nlohmann::json> campaign(std::int64_t id) override;
    std::variant<std::int64_t, std::string> start_campaign(const nlohmann::json& plan) override;
    std::optional<std::string> stop_campaign(std::int64_t id) override;
    std::string metrics() override;
    int
    subscribe(std::function<void(const std::string& name, const nlohmann::json& data)> cb) override;
    void unsubscribe(int id) override;

  private:
    struct Connection;
    struct Client;
    struct Run;
    struct Incoming;
    struct Metrics;

    template <typename F> auto call(F f) -> decltype(f());

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> session(std::shared_ptr<Connection> c);
    void on_registration(const std::shared_ptr<Connection>& c, const std::string& message);
    void on_message(const std::shared_ptr<Connection>& c, const std::string& message);
    void protocol_error(const std::shared_ptr<Connection>& c, const std::string& reason,
                        const std::string& message);
    void close(const std::shared_ptr<Connection>& c, const std::string& reason, bool record);
    void deliver(const std::shared_ptr<Connection>& c, Incoming incoming);

    // One task and its reply (or why none came), recorded as exchanges.
    asio::awaitable<Incoming> exchange(std::shared_ptr<Connection> c, Run& run,
                                       const std::string& code, const std::string& task,
                                       const std::string& text);

    std::variant<std::int64_t, std::string> start_run(const nlohmann::json& plan);
    asio::awaitable<void> run_client(std::shared_ptr<Run> run, std::size_t index);
    asio::awaitable<std::vector<StepResult>> run_step(std::shared_ptr<Run> run, std::size_t index,
                                                      const std::string& name);
    asio::awaitable<std::vector<StepResult>> run_scan(std::shared_ptr<Run> run, std::size_t index,
                                                      std::shared_ptr<Connection> c);
    asio::awaitable<bool> wait_for_return(std::shared_ptr<Run> run, Client& client);
    asio::awaitable<void> watch_deadline(std::shared_ptr<Run> run);
    void set_state(Client& client, const std::string& state, const std::string& step);
    void finish_client(Run& run, std::size_t index);
    void finish_run(Run& run);
    void wake_all(Run& run);
    void save_part(Run& run, std::size_t index);

    void update_versions(Client& client, const TQ_TASKT& reply);
    void note_newest(const ClientInfo& info);
    nlohmann::json client_json(const Client& client) const;
    nlohmann::json campaign_json(const Run& run, bool with_clients) const;
    void record_exchange(const std::shared_ptr<Connection>& c, std::optional<std::int64_t> run,
                         const std::string& direction, const std::string& code,
                         const std::string& status, const std::string& text,
                         std::optional<double> latency_ms, const std::string& message);
    void emit(const std::string& name, const nlohmann::json& data);
    void emit_client(const Client& client);
    void emit_campaign(const Run& run);

    Store& store_;
    FarmOptions options_;
    asio::io_context io_{1};
    asio::ip::tcp::acceptor acceptor_{io_};
    std::string local_address_;
    std::thread thread_;
    std::mutex api_mutex_; // orders FarmApi calls against stop()
    bool running_ = false; // the thread runs the farm (guarded by api_mutex_)

    std::unordered_map<std::string, std::unique_ptr<Client>> clients_;
    std::vector<std::shared_ptr<Connection>> connections_; // open ones
    std::map<std::int64_t, std::shared_ptr<Run>> runs_;    // campaigns of this farm
    std::shared_ptr<Run> current_;                         // the running campaign
    std::vector<CampaignSummary> history_;                 // earlier campaigns in the database
    std::string newest_kov_;
    std::string newest_engine_;
    std::map<int, std::function<void(const std::string&, const nlohmann::json&)>> subscribers_;
    int next_subscriber_ = 1;
    std::unique_ptr<Metrics> metrics_;
};

} // namespace tqc
