// Test pieces for the controller: the controller program started as a
// process, scripted fake clients on raw sockets, and sandboxes for real
// clients (tq_e2e's harness).
#pragma once

#include "e2e_harness.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tq_ctl {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The tq_controller program under test.
std::string controller_program();

// Waits until done() or the timeout; the last done().
bool poll_until(milliseconds timeout, const std::function<bool()>& done);

// A started `tq_controller ARGS...` in dir, with stdout and stderr in
// controller.out and controller.err there.
class Controller {
  public:
    // `run` with --listen 127.0.0.1:0 and --db dir/farm.sqlite added unless
    // args give them; waits for the line that says where it listens. Fails
    // the test (nullptr) when it does not come. wrapper: programs put in
    // front (such as unshare), which end by running the controller in
    // their place.
    static std::unique_ptr<Controller> run(const fs::path& dir, std::vector<std::string> args,
                                           const std::vector<std::string>& wrapper = {});
    // Any command; no waiting.
    static std::unique_ptr<Controller> start(const fs::path& dir, std::vector<std::string> args,
                                             const std::vector<std::string>& wrapper = {});
    // `serve` with --listen 127.0.0.1:0, --http 127.0.0.1:0 and --db
    // dir/farm.sqlite added unless args give them; waits for the line that
    // says where the page is and where clients connect.
    static std::unique_ptr<Controller> serve(const fs::path& dir, std::vector<std::string> args,
                                             const std::vector<std::string>& wrapper = {});

    std::uint16_t port() const { return port_; }
    // serve's HTTP port.
    std::uint16_t http_port() const { return http_port_; }
    int pid() const { return process_->pid(); }
    // The exit code, or -1 when it did not end within timeout.
    int wait_exit(milliseconds timeout = 60s);
    void signal(int number);
    std::string out() const;
    std::string err() const;
    const fs::path& db() const { return db_; }

  private:
    std::unique_ptr<tq_e2e::Process> process_;
    fs::path dir_;
    fs::path db_;
    std::uint16_t port_ = 0;
    std::uint16_t http_port_ = 0;
};

// Runs `tq_controller ARGS...` to its end: exit code, stdout, stderr.
struct Result {
    int exit_code = -1;
    std::string out;
    std::string err;
};
Result run_to_end(const fs::path& dir, const std::vector<std::string>& args,
                  milliseconds timeout = 30s);

// One transcript line of the controller's stdout.
struct Line {
    std::string client;
    std::string direction;
    std::string code;
    std::string status;
    std::string text;
};
std::vector<Line> transcript(const std::string& out);

// A scripted client: a raw TCP connection to the controller. Every byte it
// sends and every message it receives is kept.
class FakeClient {
  public:
    // receive_buffer > 0: its socket's receive buffer that small (a peer
    // that reads slowly or not at all fills it soon).
    explicit FakeClient(std::uint16_t port, int receive_buffer = 0);
    ~FakeClient();
    FakeClient(const FakeClient&) = delete;
    FakeClient& operator=(const FakeClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // The port of its own end of the connection (0 when closed).
    std::uint16_t local_port() const;
    bool send(const std::string& bytes);
    // Sends a registration ("code:1101 ... ip_address:...").
    bool register_as(const std::string& host, const std::string& address,
                     const std::string& kov = "5.0.1", const std::string& engine = "2.0.0.1",
                     const std::string& date = "2024-01-01 10:00:00");
    // The next message (up to its empty line); nullopt when the connection
    // closed or nothing came within timeout.
    std::optional<std::string> receive(milliseconds timeout = 20s);
    // True when the controller closed the connection within timeout.
    bool closed_by_peer(milliseconds timeout = 10s);
    void close();

    // Answers each task with reply(task) until the connection closes or the
    // reply is nullopt (then the connection is closed); on a thread of its
    // own until join().
    void serve(std::function<std::optional<std::string>(const std::string& task)> reply);
    void join();

    const std::vector<std::string>& received() const { return received_; }
    const std::vector<std::string>& sent() const { return sent_; }

  private:
    int fd_ = -1;
    std::string pending_;
    std::vector<std::string> received_;
    std::vector<std::string> sent_;
    std::thread thread_;
};

// A version reply as the client sends it.
std::string version_reply(const std::string& code, const std::string& kov,
                          const std::string& engine, const std::string& date,
                          const std::string& address);
// The registration a FakeClient sends.
std::string registration(const std::string& host, const std::string& address,
                         const std::string& kov, const std::string& engine,
                         const std::string& date);

// A real client's working directory (tq_e2e::prepare_sandbox) with its ini.
struct Sandbox {
    fs::path dir;
    std::string suffix;
    std::string scanner;
    tq_e2e::IniOptions ini;
    std::unique_ptr<tq_e2e::Process> client;

    // The client's id at the controller: host name (when it fits) and
    // 127.0.0.1, each with the suffix.
    std::string id() const;
    std::string address() const { return "127.0.0.1" + suffix; }
    void write_ini();
    void start();
    void plan_fake_runs(const std::vector<std::pair<int, int>>& exit_and_sleep_ms);
    std::vector<std::vector<std::string>> fake_calls() const;
};

// Definitions of an older release than the current ones of a sandbox
// (tq_e2e::kov_version, dated tq_e2e::compiling_date).
inline constexpr char old_kov[] = "7.9.0.1";
inline constexpr char old_engine[] = "8.1.0.0";
inline constexpr char old_date[] = "2009-02-03 04:05:06";

// The client stages new\ into inst\ when it starts and on a full update,
// and reports the versions of what it staged. These put definitions and an
// engine set of the given versions into new\, the definitions dated
// mtime (seconds since 1970, UTC); the old or the current ones.
void stage_definitions(const Sandbox& s, const std::string& kov, const std::string& engine,
                       long mtime);
void stage_old_definitions(const Sandbox& s);
void stage_current_definitions(const Sandbox& s);

// The host name a client reports: the machine's, when it fits 18 characters.
std::string client_hostname();

// A fixture with a fresh directory, the sandboxes of its real clients, and
// their cleanup.
class ControllerTest : public tq_test::TempDirTest {
  protected:
    void TearDown() override;
    Sandbox& add_client(const std::string& suffix, std::uint16_t port);
    std::vector<std::unique_ptr<Sandbox>> sandboxes_;
    std::unique_ptr<Controller> controller_;
};

// The database as the tests read it.
struct DbExchange {
    std::string client;
    std::string peer;
    std::string direction;
    std::string code;
    std::string status;
    std::string text;
    std::string message;
    double time = 0;
    bool has_campaign = false;
};
std::vector<DbExchange> db_exchanges(const fs::path& db);
nlohmann::json read_json(const fs::path& file);

} // namespace tq_ctl
