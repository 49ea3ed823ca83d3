/*
 * Supports the end-to-end tests of the client. It finds the client build and its launcher, starts
 * the client in a sandbox folder with an environment of its own, writes the client's ini file, and
 * reads back its log, its console output and the fake scanner's records. Process starts a child,
 * reaps it and ends it. ClientTest ties the sandbox, the ini and the running client together for
 * each test, and the wait helpers poll files by rereading them every 20 ms. Network helpers look
 * up the client's TCP connection through the kernel's socket diagnostics, make a private network
 * namespace and add packet-drop rules. SetUp must run before default_ini and start_client, because
 * it picks the scanner name and copies the fake scanner and the definition files the ini refers
 * to.
 */
#include "e2e_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

// The process's own environment, which Process::start copies into the child's environment, minus
// the variables it replaces.
extern char** environ;

#ifndef TQ_E2E_DEFAULT_CLIENT
// With an empty default, no client is configured unless an environment variable names one, and
// SetUp then fails its first assertion.
#define TQ_E2E_DEFAULT_CLIENT ""
#endif
#ifndef TQ_E2E_DEFAULT_FAKE_SCANNER
// An empty path here fails the fs::exists check in SetUp unless TQ_E2E_FAKE_SCANNER or a Windows
// build names a scanner.
#define TQ_E2E_DEFAULT_FAKE_SCANNER ""
#endif
#ifndef TQ_E2E_DEFAULT_SHORT_LIMITS_CLIENT
// When this stays empty, start_client throws as soon as a test asks for short limits.
#define TQ_E2E_DEFAULT_SHORT_LIMITS_CLIENT ""
#endif

namespace tq_e2e {

namespace {

// An exported but empty variable counts as not given, so the fallback is used in that case too.
std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// Drops each '\r' that stands directly before a '\n', so "a\r\nb" becomes "a\nb". A lone '\r', or
// one at the very end, is kept, so CRLF and LF output compare equal.
std::string normalise_line_ends(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        out += text[i];
    }
    return out;
}

// done() is checked before the deadline and before each 20 ms sleep. A predicate that is already
// true passes even with a zero timeout. The last check can come up to one sleep after the
// deadline.
template <typename Predicate> bool poll_until(milliseconds timeout, Predicate done) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// "YYYY-MM-DD - HH:MM:SS : " at the start of a log line.
bool starts_with_time_stamp(const std::string& line) {
    // 'd' stands for any digit and every other character must match exactly. A line shorter than
    // the 24 visible characters fails before the loop.
    static const char shape[] = "dddd-dd-dd - dd:dd:dd : ";
    if (line.size() < sizeof shape - 1) {
        return false;
    }
    // i + 1 < sizeof shape keeps the terminating NUL out of the comparison.
    for (std::size_t i = 0; i + 1 < sizeof shape; ++i) {
        char want = shape[i];
        char got = line[i];
        if (want == 'd' ? (got < '0' || got > '9') : got != want) {
            return false;
        }
    }
    return true;
}

// Every field, empty ones included.
std::vector<std::string> split(const std::string& text, char separator) {
    // "a\t\tb" gives {"a", "", "b"}, a trailing separator gives a trailing empty field, and empty
    // text gives one empty field.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        parts.push_back(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Sets the last access and modification time of a file (UTC seconds).
void set_mtime(const fs::path& path, std::time_t t) {
    // ts[0] is the access time and ts[1] the modification time. The braces leave both nanosecond
    // fields at zero.
    timespec ts[2]{};
    ts[0].tv_sec = t;
    ts[1].tv_sec = t;
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

} // namespace

// ------------------------------------------------------------------ target

const Target& target() {
    // Built once, on the first call, so the environment is read only then. A Windows build folder
    // selects Wine and the .exe paths; otherwise the compiled-in defaults apply. After that, each
    // TQ_E2E_* variable overrides its own field.
    static const Target t = [] {
        Target result;
        std::string windows_build = env_or("TQ_E2E_WINDOWS_BUILD", "");
        if (!windows_build.empty()) {
            result.client = windows_build + "/tq_client.exe";
            result.launcher = "wine";
            result.fake_scanner = windows_build + "/tools/fake_scanner.exe";
            result.taskkill_shim = windows_build + "/tools/taskkill.exe";
            result.client_short_limits = windows_build + "/tq_client_short_limits.exe";
        } else {
            result.client = TQ_E2E_DEFAULT_CLIENT;
            result.fake_scanner = TQ_E2E_DEFAULT_FAKE_SCANNER;
            result.client_short_limits = TQ_E2E_DEFAULT_SHORT_LIMITS_CLIENT;
        }
        result.client_short_limits =
            env_or("TQ_E2E_SHORT_LIMITS_CLIENT", result.client_short_limits);
        result.client = env_or("TQ_E2E_CLIENT", result.client);
        result.launcher = env_or("TQ_E2E_LAUNCHER", result.launcher);
        result.fake_scanner = env_or("TQ_E2E_FAKE_SCANNER", result.fake_scanner);
        result.taskkill_shim = env_or("TQ_E2E_TASKKILL_SHIM", result.taskkill_shim);
        const std::string& c = result.client;
        // Windows-ness follows the final client path ending in ".exe", not TQ_E2E_WINDOWS_BUILD. A
        // TQ_E2E_CLIENT naming an .exe on its own therefore also switches the ini line ends and
        // makes why_no_own_network refuse.
        result.windows = c.size() > 4 && c.compare(c.size() - 4, 4, ".exe") == 0;
        return result;
    }();
    return t;
}

// ----------------------------------------------------------------- Process

std::unique_ptr<Process> Process::start(const std::vector<std::string>& argv, const fs::path& cwd,
                                        const fs::path& stdout_file, const fs::path& stderr_file,
                                        const std::vector<std::string>& extra_env) {
    // args points into argv's strings, which outlive the spawn call. The list ends in nullptr, as
    // posix_spawnp requires.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    // Names of inherited variables to drop: TZ always, plus the "NAME=" prefix of each extra
    // entry. For example, "LANG=C" removes an inherited "LANG=...". Because the compared prefix
    // includes '=', "TZ=" does not drop "TZX=".
    std::vector<std::string> replaced{"TZ="};
    for (const auto& e : extra_env) {
        replaced.push_back(e.substr(0, e.find('=') + 1));
    }
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        bool keep = true;
        for (const auto& name : replaced) {
            keep = keep && std::strncmp(*e, name.c_str(), name.size()) != 0;
        }
        if (keep) {
            env_text.emplace_back(*e);
        }
    }
    // TZ=UTC puts the client's time stamps in the same zone as the UTC times that set_mtime
    // writes.
    env_text.emplace_back("TZ=UTC");
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> env;
    env.reserve(env_text.size() + 1);
    for (auto& e : env_text) {
        env.push_back(e.data());
    }
    env.push_back(nullptr);

    // The child runs in the sandbox folder with stdin from /dev/null. Its stdout and stderr are
    // appended to files, so a client started again adds to the earlier output instead of wiping
    // it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = 0;
    // posix_spawnp searches PATH for args[0], so the launcher can be given as a bare "wine". rc is
    // the error number itself, not errno.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
        return nullptr;
    }
    // Only argv[0] is looked at: when a wrapper comes first, the child is not marked as run by
    // Wine.
    const bool wine = fs::path(argv[0]).filename() == "wine";
    return std::unique_ptr<Process>(new Process(pid, wine));
}

// Ends and reaps the child, so none outlives its Process object.
Process::~Process() {
    kill();
}

// Polls running(), which reaps the child once it has ended. exit_code is written only when the
// child ended in time.
bool Process::wait(milliseconds timeout, int* exit_code) {
    bool ended = poll_until(timeout, [this] { return !running(); });
    if (ended && exit_code != nullptr) {
        *exit_code = exit_code_;
    }
    return ended;
}

// With WNOHANG, a result of 0 means the child is still running. Any other result marks it reaped
// so waitpid is not asked again. The exit code follows the shell convention: the exit status, or
// 128 plus the signal, so SIGKILL (9) gives 137. On a waitpid error, exit_code_ is left as it was.
bool Process::running() {
    if (reaped_) {
        return false;
    }
    int status = 0;
    pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == 0) {
        return true;
    }
    reaped_ = true;
    if (rc == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return false;
}

void Process::request_end() {
    if (running()) {
        // A Wine process killed behind the wineserver's back can take the
        // server down: when one of its sockets has an event (its peer
        // closed) before the server has seen the process die, Wine 8's
        // server frees the socket while handling that event and aborts, and
        // every Wine process of the prefix ends with status 0. On SIGINT
        // the process ends itself through the server.
        ::kill(pid_, wine_ ? SIGINT : SIGKILL);
    }
}

// A child run by Wine gets wine_end_timeout to end on SIGINT before SIGKILL. The blocking waitpid
// that follows retries on EINTR and records 137 for any child not reaped yet, whatever actually
// ended it.
void Process::kill() {
    request_end();
    if (wine_ && !wait(wine_end_timeout)) {
        std::fprintf(stderr, "e2e: pid %d run by Wine did not end on SIGINT: SIGKILL\n", pid_);
        ::kill(pid_, SIGKILL);
    }
    if (!reaped_) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        exit_code_ = 128 + SIGKILL;
    }
}

// --------------------------------------------------------------- ini, log

std::string ini_text(const IniOptions& o) {
    // The line end follows the target, so a Windows client reads CRLF lines.
    const char* nl = target().windows ? "\r\n" : "\n";
    std::string t;
    auto line = [&](const std::string& text) { t += text + nl; };
    // Sections come in a fixed order, with a blank line closing each list section. Staging pairs
    // are written as "source->destination".
    line("; generated by the end-to-end tests");
    line("[call parameter]");
    line(o.korvex_command);
    line("[path velk engine]");
    line(o.path_velk_engine);
    line("[files to copy before begin test mono]");
    for (const auto& [source, destination] : o.staging) {
        line(std::string(source).append("->").append(destination));
    }
    line("");
    // Inserted as it is: incremental_section builds it with its own line ends and its closing
    // blank line.
    if (!o.incremental_section.empty()) {
        t += o.incremental_section;
    }
    line("[pathes to scan]");
    for (const auto& path : o.scan_paths) {
        line(path);
    }
    line("");
    line("[save logfile to]");
    line(o.log_path);
    line("[save false positives to]");
    line(o.fp_path);
    line("[server ip]");
    line(o.server_ip);
    line("[server port]");
    line(o.server_port);
    line("[korvex path]");
    line(o.korvex_path);
    line("[scanner name]");
    line(o.scanner_name);
    return t;
}

// A line that starts with the 24-character time stamp begins a new entry, with the stamp cut off.
// A line without a stamp continues the previous entry after a "\n". Text before the first stamp
// becomes an entry of its own. A final '\n' adds no empty entry, because pos then reaches the end.
std::vector<std::string> parse_log(const std::string& raw) {
    std::vector<std::string> entries;
    std::string text = normalise_line_ends(raw);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string line =
            text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (starts_with_time_stamp(line)) {
            entries.push_back(line.substr(24));
        } else if (!entries.empty()) {
            entries.back() += "\n" + line;
        } else {
            entries.push_back(line);
        }
    }
    return entries;
}

// ---------------------------------------------------------------- /proc

ProcessFigures process_figures(int pid) {
    // A field that cannot be read keeps its default. The descriptor count is stored only if
    // listing /proc/PID/fd ran without error. Threads and VmRSS come from the status file, VmRSS
    // in kB.
    ProcessFigures figures;
    const fs::path base = fs::path("/proc") / std::to_string(pid);
    std::error_code ec;
    int descriptors = 0;
    for (auto it = fs::directory_iterator(base / "fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        ++descriptors;
    }
    if (!ec) {
        figures.descriptors = descriptors;
    }
    std::istringstream status(tq_test::read_file(base / "status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            // + 8 skips "Threads:". atoi skips the spaces and tab that follow.
            figures.threads = std::atoi(line.c_str() + 8);
        } else if (line.rfind("VmRSS:", 0) == 0) {
            figures.resident_kib = std::atol(line.c_str() + 6);
        }
    }
    return figures;
}

// Compares bare program names: the path is cut at the last '/' or '\' and ".exe" is removed. So
// "C:\x\tq_client.exe" and "tq_client" match the same processes. Only numeric /proc entries are
// read, and each pid is reported at most once.
std::vector<int> processes_named(const std::string& name) {
    auto plain = [](std::string word) {
        auto cut = word.find_last_of("/\\");
        if (cut != std::string::npos) {
            word.erase(0, cut + 1);
        }
        if (word.size() > 4 && word.compare(word.size() - 4, 4, ".exe") == 0) {
            word.erase(word.size() - 4);
        }
        return word;
    };
    const std::string wanted = plain(name);
    std::vector<int> found;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string pid_text = it->path().filename().string();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string cmdline = tq_test::read_file(it->path() / "cmdline");
        std::size_t start = 0;
        while (start < cmdline.size()) {
            std::size_t end = cmdline.find('\0', start);
            if (end == std::string::npos) {
                end = cmdline.size();
            }
            // Words of the arguments too: "sh -c 'prog args'" names prog.
            std::istringstream words(cmdline.substr(start, end - start));
            std::string word;
            bool named = false;
            while (words >> word) {
                named = named || plain(word) == wanted;
            }
            if (named) {
                found.push_back(std::atoi(pid_text.c_str()));
                break;
            }
            start = end + 1;
        }
    }
    return found;
}

int wineserver_pid() {
    // The server of a prefix works in a folder named after the prefix's
    // device and inode ("server-DEV-INODE", hexadecimal).
    const std::string prefix = env_or("WINEPREFIX", env_or("HOME", "") + "/.wine");
    // The prefix is WINEPREFIX, or $HOME/.wine when WINEPREFIX is unset or empty. Returns -1 when
    // the prefix cannot be stat'ed.
    struct stat prefix_stat {};
    if (::stat(prefix.c_str(), &prefix_stat) != 0) {
        return -1;
    }
    char folder[64];
    std::snprintf(folder, sizeof folder, "server-%llx-%llx",
                  static_cast<unsigned long long>(prefix_stat.st_dev),
                  static_cast<unsigned long long>(prefix_stat.st_ino));
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string pid_text = it->path().filename().string();
        // Skips entries that are not pids, and processes whose command name does not begin with
        // "wineserver".
        if (pid_text.find_first_not_of("0123456789") != std::string::npos ||
            tq_test::read_file(it->path() / "comm").rfind("wineserver", 0) != 0) {
            continue;
        }
        std::error_code link_ec;
        // Only the last component of the server's working folder is compared. Returns -1 when no
        // server matches.
        if (fs::read_symlink(it->path() / "cwd", link_ec).filename() == folder && !link_ec) {
            return std::atoi(pid_text.c_str());
        }
    }
    return -1;
}

// A header, each line with the target's line end, then an empty line that closes the section, as
// ini_text does after its own lists.
std::string incremental_section(const std::vector<std::string>& lines) {
    const char* nl = target().windows ? "\r\n" : "\n";
    std::string section = std::string("[files to copy before begin test ikov]") + nl;
    for (const std::string& line : lines) {
        section += line + nl;
    }
    return section + nl;
}

// Copies the definitions and three data files from inc to inst.
std::string inc_to_inst_section() {
    return incremental_section(
        {".\\inc\\defs.kov->.\\inst\\defs.kov", ".\\inc\\i1.dat->.\\inst\\i1.dat",
         ".\\inc\\i2.dat->.\\inst\\i2.dat", ".\\inc\\i3.dat->.\\inst\\i3.dat"});
}

// ---------------------------------------------------------------- network

bool enter_own_network_namespace(std::string* why) {
    // The calling thread leaves the test's network namespace and does not return to it. Sockets
    // made afterwards, including the FakeServer's and those of clients started later, live in the
    // new namespace. That namespace starts with only a loopback interface, which is down.
    if (::unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
        return false;
    }
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    // Reads the loopback flags and sets them again with IFF_UP. The errno reported is the one from
    // whichever step failed.
    bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    if (s >= 0) {
        ::close(s);
    }
    if (!up) {
        *why = std::string("loopback of the new namespace cannot be brought up: ") +
               std::strerror(errno);
    }
    return up;
}

// nullopt means success, and the process has by then already moved into the new namespace, so it
// must be called before any FakeServer is made.
std::optional<std::string> why_no_own_network() {
    if (target().windows) {
        return "needs a network namespace of its own; Wine makes its sockets in its shared "
               "wineserver, outside the namespace of this test";
    }
    std::string why;
    if (!enter_own_network_namespace(&why)) {
        return "no network namespace can be made here: " + why;
    }
    return std::nullopt;
}

// Tries nftables first and iptables second, with one rule that drops incoming TCP from from_port
// to to_port. Called with the server's port first, it drops everything the server sends the
// client, acknowledgements included. Success means the whole shell command exited with status 0.
bool drop_tcp_packets(std::uint16_t from_port, std::uint16_t to_port, std::string* why) {
    const std::string from = std::to_string(from_port);
    const std::string to = std::to_string(to_port);
    const std::string nft =
        "nft add table ip tq_e2e && nft 'add chain ip tq_e2e in { type filter hook input "
        "priority 0 ; }' && nft add rule ip tq_e2e in tcp sport " +
        from + " tcp dport " + to + " drop";
    const std::string iptables =
        "iptables -I INPUT -p tcp --sport " + from + " --dport " + to + " -j DROP";
    for (const std::string& command : {nft, iptables}) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) {
            return true;
        }
    }
    *why = "neither nft nor iptables could add a rule";
    return false;
}

// Reads the peer as IPv4. Returns 0 when getpeername fails, which callers take as "no port".
std::uint16_t peer_port(std::intptr_t socket) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
        return 0;
    }
    return ntohs(peer.sin_port);
}

TcpConnection tcp_connection(std::uint16_t local_port, std::uint16_t remote_port) {
    TcpConnection connection;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return connection;
    }
    // One socket, named by its addresses and ports (no dump): the kernel
    // looks it up in its hash table.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1u << TCP_ESTABLISHED;
    ask.request.id.idiag_sport = htons(local_port);
    ask.request.id.idiag_dport = htons(remote_port);
    // IPv4 uses only the first word of each address, so connections on addresses other than
    // loopback are not found.
    ask.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    ask.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    // With no cookie, the kernel matches by addresses and ports alone.
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // Aligned so that its start can be read as an nlmsghdr. A single recv takes the one reply
    // expected.
    alignas(nlmsghdr) char answer[8192];
    ssize_t got = -1;
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof ask)) {
        do {
            got = ::recv(fd, answer, sizeof answer, 0);
        } while (got < 0 && errno == EINTR);
    }
    ::close(fd);
    auto* header = reinterpret_cast<nlmsghdr*>(answer);
    // NLMSG_OK checks that the header and its stated length fit in what arrived.
    if (got <= 0 || !NLMSG_OK(header, static_cast<unsigned>(got)) ||
        header->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
        return connection; // NLMSG_ERROR: no such socket
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (found->idiag_state != TCP_ESTABLISHED) {
        return connection;
    }
    connection.found = true;
    connection.send_queue = static_cast<long>(found->idiag_wqueue);
    connection.receive_queue = static_cast<long>(found->idiag_rqueue);
    // Timer 2 is the socket's own timer, keep-alive on a connection (1 is
    // the retransmission timer, 4 the zero-window probe).
    if (found->idiag_timer == 2) {
        // idiag_expires is given in milliseconds until the timer fires: 1500 becomes 1.5 s.
        connection.keepalive_seconds = static_cast<double>(found->idiag_expires) / 1000.0;
    }
    return connection;
}

// Polls every 20 ms until the connection shows a keep-alive timer, and returns its remaining
// seconds at that moment. When none appears within timeout, it returns the last value seen, which
// is negative.
double wait_for_keepalive_timer(std::uint16_t local_port, std::uint16_t remote_port,
                                milliseconds timeout) {
    double seconds = -1;
    poll_until(timeout, [&] {
        seconds = tcp_connection(local_port, remote_port).keepalive_seconds;
        return seconds >= 0;
    });
    return seconds;
}

// --------------------------------------------------------------- fixture

std::string unique_scanner_name() {
    // The counter is shared by all threads. Names combine pid % 100000 with a call count % 1000:
    // pid 1234567 gives "fs34567x0.exe" on the first call. This keeps concurrent test processes
    // from sharing a scanner name.
    static std::atomic<int> counter{0};
    return "fs" + std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++ % 1000) +
           ".exe";
}

// Copies the fake scanner under the test's name, makes it executable for its owner, and makes the
// new, inst and scan1 folders. It then writes the definition and engine files whose versions the
// registration reports. copy_file fails if the target already exists, so the folder must be fresh.
void prepare_sandbox(const fs::path& dir, const std::string& scanner_name) {
    const Target& t = target();
    fs::copy_file(t.fake_scanner, dir / scanner_name);
    fs::permissions(dir / scanner_name, fs::perms::owner_all, fs::perm_options::add);
    if (t.windows && !t.taskkill_shim.empty()) {
        // Wine's taskkill rejects /T and would reach every test's processes
        // in the prefix; cmd.exe finds this one in the working directory.
        fs::copy_file(t.taskkill_shim, dir / "taskkill.exe");
    }

    fs::create_directories(dir / "new");
    fs::create_directories(dir / "inst");
    fs::create_directories(dir / "scan1");
    tq_test::write_file(dir / "new" / "defs.kov", std::string("definitions header\n") +
                                                      "Version: " + kov_version + "\nbody\n");
    tq_test::write_file(dir / "new" / "ravlo.dat", std::string("<ENGINESET>\nNAME=main\nVERSION=") +
                                                       engine_version + "\n</ENGINESET>\n");
    // 2010-05-06 07:08:09 UTC; the copy into place keeps it.
    set_mtime(dir / "new" / "defs.kov", 1273129689);
}

// Creates the empty marker file that TearDown relies on to end fake scanners left running.
void abort_fake_scanners(const fs::path& dir) {
    tq_test::write_file(dir / "fake_scanner_abort", "");
}

// The client path is made absolute because the child starts in the sandbox folder, where a
// relative path would point elsewhere.
std::vector<std::string> client_command(const std::vector<std::string>& args, bool short_limits) {
    const Target& t = target();
    std::vector<std::string> argv;
    if (!t.launcher.empty()) {
        argv.push_back(t.launcher);
    }
    argv.push_back(fs::absolute(short_limits ? t.client_short_limits : t.client).string());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::unique_ptr<Process> start_client_in(const fs::path& dir,
                                         const std::vector<std::string>& args) {
    // Starts the normal build with no wrapper and no extra environment.
    return Process::start(client_command(args), dir, dir / "stdout.txt", dir / "stderr.txt");
}

// The base SetUp runs first, because it provides dir_ for the sandbox.
void ClientTest::SetUp() {
    TempDirTest::SetUp();
    const Target& t = target();
    ASSERT_FALSE(t.client.empty()) << "no client program given (TQ_E2E_CLIENT)";
    ASSERT_TRUE(fs::exists(t.client)) << t.client;
    ASSERT_TRUE(fs::exists(t.fake_scanner)) << t.fake_scanner;
    scanner_name_ = unique_scanner_name();
    prepare_sandbox(dir_, scanner_name_);
}

void ClientTest::TearDown() {
    if (client_) {
        if (HasFailure()) {
            // What the client printed last tells why it did not do its part.
            int exit_code = 0;
            // A zero timeout makes wait check the child exactly once.
            const std::string state = client_->wait(0ms, &exit_code)
                                          ? "had ended, exit status " + std::to_string(exit_code)
                                          : "still running";
            auto last = [](const std::string& text) {
                // Only the last 2000 characters of each output are printed.
                constexpr std::size_t tail = 2000;
                return text.substr(text.size() > tail ? text.size() - tail : 0);
            };
            std::printf("--- client %s; last console output:\n%s\n--- stderr:\n%s\n--- end of "
                        "log.txt:\n%s\n---\n",
                        state.c_str(), last(stdout_text()).c_str(),
                        last(tq_test::read_file(dir_ / "stderr.txt")).c_str(),
                        last(tq_test::read_file(dir_ / "log.txt")).c_str());
        }
        // Kills and reaps the client before the folder is removed.
        client_->kill();
        client_.reset();
    }
    // Fake scanners left behind by a killed client end within one of
    // their sleep steps. Every run that began notes its call, and one that
    // ended by itself its end: with as many ends as calls none is left.
    abort_fake_scanners(dir_);
    if (fake_calls().size() > fake_ends().size()) {
        std::this_thread::sleep_for(150ms);
    }
    TempDirTest::TearDown();
}

// Stages both definition files from new to inst. Every other ini field keeps IniOptions' own
// default.
IniOptions ClientTest::default_ini(std::uint16_t port) const {
    IniOptions o;
    o.staging = {{".\\new\\defs.kov", ".\\inst\\defs.kov"},
                 {".\\new\\ravlo.dat", ".\\inst\\ravlo.dat"}};
    o.server_port = std::to_string(port);
    o.scanner_name = scanner_name_;
    return o;
}

void ClientTest::write_ini(const IniOptions& options) {
    tq_test::write_file(dir_ / "client_windows.ini", ini_text(options));
}

Process& ClientTest::start_client(const std::vector<std::string>& args) {
    return start_client(args, StartOptions{});
}

Process& ClientTest::start_client(const std::vector<std::string>& args,
                                  const StartOptions& options) {
    // A test that asks for short limits without such a build stops with an exception instead of
    // silently running the normal client.
    if (options.short_limits) {
        const std::string& program = target().client_short_limits;
        if (program.empty() || !fs::exists(program)) {
            throw std::runtime_error("no client with short limits: " + program);
        }
    }
    // Wrapper words come before the launcher and the client.
    std::vector<std::string> argv = options.wrapper;
    for (auto& word : client_command(args, options.short_limits)) {
        argv.push_back(word);
    }
    client_ =
        Process::start(argv, dir_, dir_ / "stdout.txt", dir_ / "stderr.txt", options.extra_env);
    if (!client_) {
        throw std::runtime_error("client did not start");
    }
    return *client_;
}

// Returns -1 when no client was started or it has not ended in time. A real exit status is 0..255,
// or 128 plus a signal, so it is never -1.
int ClientTest::wait_client_exit(milliseconds timeout) {
    int code = -1;
    if (!client_ || !client_->wait(timeout, &code)) {
        return -1;
    }
    return code;
}

std::vector<std::string> ClientTest::log_entries() const {
    return parse_log(tq_test::read_file(dir_ / "log.txt"));
}

// Each entry counts once, however often the text occurs in it.
std::size_t ClientTest::log_count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& entry : log_entries()) {
        if (entry.find(text) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

// Rereads and parses the whole log file on each 20 ms poll.
bool ClientTest::wait_for_log(const std::string& text, milliseconds timeout,
                              std::size_t count) const {
    return poll_until(timeout, [&] { return log_count(text) >= count; });
}

std::string ClientTest::stdout_text() const {
    return normalise_line_ends(tq_test::read_file(dir_ / "stdout.txt"));
}

bool ClientTest::wait_for_stdout(const std::string& text, milliseconds timeout) const {
    return poll_until(timeout, [&] { return stdout_text().find(text) != std::string::npos; });
}

std::string ClientTest::expected_hostname() {
    char name[256] = {};
    // Passing size - 1 keeps name NUL-terminated. The result is empty when gethostname fails or
    // the name is longer than 18 characters.
    if (::gethostname(name, sizeof name - 1) != 0 || std::strlen(name) > 18) {
        return "";
    }
    return name;
}

std::string ClientTest::expected_registration(const std::string& suffix) const {
    // The suffix is appended before cutting: the hostname keeps at most 19 characters and the
    // address at most 39.
    std::string hostname = (expected_hostname() + suffix).substr(0, 19);
    std::string ip = ("127.0.0.1" + suffix).substr(0, 39);
    return std::string("code:1101\nstatus:001\nkov_version:") + kov_version +
           "\nengine_version:" + engine_version + "\ncompiling_date:" + compiling_date +
           "\nhostname:" + hostname + "\nip_address:" + ip + "\n\n";
}

// A Windows client keeps backslashes. Otherwise each '\' becomes '/', so ".\scan1\a" becomes
// "./scan1/a".
std::string ClientTest::program_path(const std::string& windows_path) const {
    if (target().windows) {
        return windows_path;
    }
    std::string p = windows_path;
    for (char& c : p) {
        if (c == '\\') {
            c = '/';
        }
    }
    return p;
}

// One call per line, split on tabs, with empty fields kept.
std::vector<std::vector<std::string>> ClientTest::fake_calls() const {
    std::vector<std::vector<std::string>> calls;
    for (const auto& line : tq_test::read_lines(dir_ / "fake_scanner_calls.txt")) {
        calls.push_back(split(line, '\t'));
    }
    return calls;
}

std::vector<std::string> ClientTest::fake_ends() const {
    return tq_test::read_lines(dir_ / "fake_scanner_ends.txt");
}

// One line per planned run, "exit sleep_ms": {{3, 500}} is written as "3 500\n".
void ClientTest::plan_fake_runs(const std::vector<std::pair<int, int>>& exit_and_sleep_ms) {
    std::string text;
    for (const auto& [code, sleep_ms] : exit_and_sleep_ms) {
        text += std::to_string(code) + " " + std::to_string(sleep_ms) + "\n";
    }
    tq_test::write_file(dir_ / "fake_scanner_control.txt", text);
}

// Passes as soon as at least count calls are recorded, so earlier calls count too.
bool ClientTest::wait_for_fake_calls(std::size_t count, milliseconds timeout) const {
    return poll_until(timeout, [&] { return fake_calls().size() >= count; });
}

} // namespace tq_e2e
