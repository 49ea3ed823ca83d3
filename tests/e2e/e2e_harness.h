// End-to-end harness: drives the real client program (Linux, or the Windows
// build under Wine) in a sandbox working directory against a fake server in
// the test. The harness itself is always a native Linux program.
//
// Use:
//   class MyTest : public tq_e2e::ClientTest {};
//   TEST_F(MyTest, Something) {
//       tq_e2e::FakeServer server;                  // 127.0.0.1, ephemeral port
//       write_ini(default_ini(server.port()));      // client_windows.ini
//       start_client();                             // or start_client({"B"})
//       ASSERT_TRUE(server.accept(seconds(10)));
//       EXPECT_EQ(server.receive_message(), expected_registration(""));
//       server.send("code:1106\nstatus:001\n\n");
//       ...
//       EXPECT_TRUE(wait_for_log("some line", seconds(5)));
//   }
// The fixture works in a fresh temp directory (the test's working directory
// too) that holds: the definitions to stage (new\defs.kov, new\ravlo.dat),
// the fake scanner under a name unique to the test (scanner_name(); the ini
// names it), and under Wine a taskkill.exe that takes /T (see
// tools/taskkill_shim.cpp). Paths in the ini are relative (".\..."), so they
// work natively and under Wine. TearDown kills the client by its pid (when
// it still runs), tells every fake scanner of the sandbox to end (they look
// for a file) and removes the directory.
//
// What is run comes from the environment, else from the build's defaults:
//   TQ_E2E_WINDOWS_BUILD  a Windows build dir: its tq_client.exe under Wine,
//                         its tools/fake_scanner.exe and tools/taskkill.exe
//   TQ_E2E_CLIENT, TQ_E2E_LAUNCHER (e.g. "wine"), TQ_E2E_FAKE_SCANNER,
//   TQ_E2E_TASKKILL_SHIM, TQ_E2E_SHORT_LIMITS_CLIENT
//                         each overrides one of them
// The client runs with TZ=UTC, so definitions dates are predictable.
#pragma once

#include "test_net.h"
#include "test_support.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tq_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The programs under test.
struct Target {
    std::string client;        // path of tq_client or tq_client.exe
    std::string launcher;      // empty, or the program that runs the client ("wine")
    std::string fake_scanner;  // path of the fake scanner for this client
    std::string taskkill_shim; // Windows build only: tools/taskkill.exe
    // The same client built with short connection limits (keep-alive 2 s,
    // then 3 probes 1 s apart; send timeout 3 s; unacknowledged data 5 s),
    // for the tests of a dead or silent server.
    std::string client_short_limits;
    bool windows = false; // the client is the Windows build (run under Wine)
};
const Target& target();

// Exit status of the client's "return -1" as the harness sees it (the low
// byte, on Linux and through Wine alike).
inline constexpr int client_exit_status = 255;

// A started program. The destructor kills it when it still runs.
class Process {
  public:
    // Starts argv[0] (looked up in PATH when it has no slash) with its
    // working directory at cwd, stdin from /dev/null, stdout and stderr
    // appended to the given files, TZ=UTC added to the environment. Fails
    // the current test (and returns nullptr) when it cannot start.
    // extra_env entries ("NAME=value") replace or add to the environment.
    static std::unique_ptr<Process> start(const std::vector<std::string>& argv, const fs::path& cwd,
                                          const fs::path& stdout_file, const fs::path& stderr_file,
                                          const std::vector<std::string>& extra_env = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int pid() const { return pid_; }
    // Waits for the end; true with *exit_code set (the exit status, or
    // 128 + signal number) when it ended within timeout.
    bool wait(milliseconds timeout, int* exit_code = nullptr);
    bool running();
    // Asks it to end, without waiting: SIGKILL to its pid, or SIGINT to a
    // program run by Wine (Wine's Ctrl-C: it ends through the wineserver).
    void request_end();
    // Ends it and reaps it: request_end(), then, for a program run by Wine,
    // SIGKILL when it has not ended within wine_end_timeout.
    void kill();
    static constexpr milliseconds wine_end_timeout{10000};

  private:
    Process(int pid, bool wine) : pid_(pid), wine_(wine) {}
    int pid_;
    bool wine_;
    bool reaped_ = false;
    int exit_code_ = -1;
};

// The pid of the wineserver of the Wine prefix this program's Wine
// processes use (WINEPREFIX, else ~/.wine); -1 when none runs.
int wineserver_pid();

// The fake controlling server: one listening socket on 127.0.0.1 and one
// accepted connection at a time. Every call has a time limit.
// The server side: a TestPeer listening on 127.0.0.1 (ephemeral port);
// FakeServer server(false) binds the port but refuses connects until
// server.listen().
using FakeServer = tq_test::TestPeer;

// The settings of a generated client_windows.ini.
struct IniOptions {
    std::string korvex_command;   // [call parameter]
    std::string path_velk_engine; // [path velk engine] (an empty value is fine)
    std::vector<std::pair<std::string, std::string>> staging; // mono list: source, destination
    std::vector<std::string> scan_paths{".\\scan1"};
    std::string log_path = ".\\logs";
    std::string fp_path = ".\\fp";
    std::string server_ip = "127.0.0.1";
    std::string server_port;
    std::string korvex_path = ".\\";
    std::string scanner_name;
    std::string incremental_section; // raw "[files to copy before begin test ikov]" block, if any
};

// The definitions that the default ini stages (see ClientTest).
inline constexpr char kov_version[] = "7.10.1.23";
inline constexpr char engine_version[] = "8.2.4.10";
inline constexpr char compiling_date[] = "2010-05-06 07:08:09";
inline constexpr char date_folder[] = "2010.05.06_07.08.09";

// client_windows.ini text for the options (lines end with "\r\n" for the
// Windows build, "\n" for Linux).
std::string ini_text(const IniOptions& options);

// One log.txt entry per element: the message without its time stamp
// (a message with line feeds, like a logged registration, stays one entry).
std::vector<std::string> parse_log(const std::string& text);

// A fake scanner file name that no other test uses (at most 19 characters,
// as the ini allows), so a kill by name reaches only its own test.
std::string unique_scanner_name();
// Prepares a client's working directory as ClientTest does (see above): the
// fake scanner under scanner_name, under Wine the taskkill stand-in, the
// folders new, inst and scan1, and the definitions to stage.
void prepare_sandbox(const fs::path& dir, const std::string& scanner_name);
// Ends the fake scanners of a sandbox (they look for a file) within one of
// their sleep steps.
void abort_fake_scanners(const fs::path& dir);
// Starts the client under test in dir with these arguments (through the
// launcher, if any); stdout and stderr go to stdout.txt and stderr.txt there.
std::unique_ptr<Process> start_client_in(const fs::path& dir, const std::vector<std::string>& args);
// The command line that starts the client under test (or the build with
// short connection limits) with these arguments, launcher included.
std::vector<std::string> client_command(const std::vector<std::string>& args,
                                        bool short_limits = false);

// What a running process holds, read from /proc (also for the Windows
// client: under Wine it is a Linux process like any other).
struct ProcessFigures {
    int descriptors = -1;   // open file descriptors
    int threads = -1;       // threads
    long resident_kib = -1; // resident memory (VmRSS)
    bool valid() const { return descriptors >= 0 && threads >= 0 && resident_kib >= 0; }
};
ProcessFigures process_figures(int pid);
// Processes whose command line names the program (a word of the command
// line whose base name is name, with or without ".exe").
std::vector<int> processes_named(const std::string& name);

// Tasks and replies that many tests exchange.
inline constexpr char STATUS_TASK[] = "code:1106\nstatus:001\n\n";
inline constexpr char RUNNING[] = "code:1106\nstatus:002\n\n";
inline constexpr char ENDED[] = "code:1106\nstatus:004\n\n";
inline constexpr char STARTED[] = "code:1104\nstatus:002\n\n";

// An incremental staging section ([files to copy before begin test ikov])
// of these "source->destination" lines, with the target's line ends.
std::string incremental_section(const std::vector<std::string>& lines);
// The one most update tests stage: defs.kov and i1..i3.dat from .\inc to
// .\inst.
std::string inc_to_inst_section();

// Moves this test program (and every program it starts later) into a
// network namespace of its own, with its loopback up, so that it may filter
// packets without touching the machine's own network. The program must have
// one thread. False, with the reason, where the system does not allow it.
bool enter_own_network_namespace(std::string* why);
// For a test that needs such a namespace: enters it, or tells why it
// cannot (against the Windows build, Wine makes its sockets in its shared
// wineserver, outside the namespace); the test is then skipped.
std::optional<std::string> why_no_own_network();
// In that namespace: drops every TCP packet from from_port to to_port on
// loopback (nft, else iptables). False, with the reason, when neither works.
bool drop_tcp_packets(std::uint16_t from_port, std::uint16_t to_port, std::string* why);
// The peer's port of a connected socket (the client's end of a connection
// that the fake server accepted); 0 when unknown.
std::uint16_t peer_port(std::intptr_t socket);
// The kernel's view of the established TCP connection from 127.0.0.1:local_port
// to 127.0.0.1:remote_port, asked of the kernel for that one socket (sock_diag;
// the Windows client's sockets under Wine are Linux sockets too). Tests poll
// it: unlike /proc/net/tcp, which lists every socket of the machine, the
// look-up costs the same however many sockets the other tests hold.
struct TcpConnection {
    bool found = false;
    long send_queue = 0;           // bytes sent by the program, not yet acknowledged
    long receive_queue = 0;        // bytes received, not yet read by the program
    double keepalive_seconds = -1; // until the next keep-alive probe; -1: no such timer
};
TcpConnection tcp_connection(std::uint16_t local_port, std::uint16_t remote_port);
// Seconds until the connection's next keep-alive probe, once it shows its
// keep-alive timer: while data waits for its acknowledgement (right after a
// message went out) the system shows the retransmission timer instead. -1
// when none showed within timeout.
double wait_for_keepalive_timer(std::uint16_t local_port, std::uint16_t remote_port,
                                milliseconds timeout);

class ClientTest : public tq_test::TempDirTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The fake scanner's file name in the sandbox, unique to this test.
    const std::string& scanner_name() const { return scanner_name_; }
    // The default ini: stages new\defs.kov and new\ravlo.dat to inst\,
    // scans .\scan1\, logs to .\logs\, collects to .\fp\, runs the fake
    // scanner from .\ .
    IniOptions default_ini(std::uint16_t port) const;
    void write_ini(const IniOptions& options);

    // Starts the client in the sandbox with these command-line arguments;
    // its stdout goes to stdout.txt.
    Process& start_client(const std::vector<std::string>& args = {});
    // How else a client may be started.
    struct StartOptions {
        bool short_limits = false;        // the build with short connection limits
        std::vector<std::string> wrapper; // programs put in front (e.g. unshare)
        std::vector<std::string> extra_env;
    };
    Process& start_client(const std::vector<std::string>& args, const StartOptions& options);
    Process* client() { return client_.get(); }
    // Waits for the client's end; its exit code, or -1 on timeout.
    int wait_client_exit(milliseconds timeout);

    // log.txt as entries without time stamps, line ends normalised to "\n".
    std::vector<std::string> log_entries() const;
    // Number of log entries that contain text.
    std::size_t log_count(const std::string& text) const;
    bool wait_for_log(const std::string& text, milliseconds timeout, std::size_t count = 1) const;
    // The client's console output so far, line ends normalised to "\n".
    std::string stdout_text() const;
    bool wait_for_stdout(const std::string& text, milliseconds timeout) const;

    // The registration this client sends with the default ini.
    std::string expected_registration(const std::string& suffix) const;
    // The host name the client reports (without suffix): the machine's name
    // when it fits into 18 characters, else empty.
    static std::string expected_hostname();

    // A path as the client's programs see it: backslashes become slashes
    // for the Linux client (its platform layer maps them so).
    std::string program_path(const std::string& windows_path) const;

    // Fake scanner runs: one element per run, its own name first, then its
    // arguments.
    std::vector<std::vector<std::string>> fake_calls() const;
    // Runs that ended by themselves: "NAME<TAB>EXIT" or "NAME<TAB>aborted".
    std::vector<std::string> fake_ends() const;
    // Exit code and sleep of the next fake scanner runs, one per run.
    void plan_fake_runs(const std::vector<std::pair<int, int>>& exit_and_sleep_ms);
    bool wait_for_fake_calls(std::size_t count, milliseconds timeout) const;

  private:
    std::string scanner_name_;
    std::unique_ptr<Process> client_;
};

} // namespace tq_e2e
