// The real client process against a raw ping-pong peer in C (bench_peer.c)
// that sends and answers the same message sizes. This program is the server
// for both, on 127.0.0.1; the client runs in a sandbox working directory
// with a generated client_windows.ini, its console output going to
// /dev/null.
//
// Figures:
// - status task round trip: the server sends "code:1106\nstatus:001\n\n",
//   the client answers with its status reply (the peer with as many bytes);
//   the mean time per task over a batch, with the server, the client and the
//   peer all pinned to one CPU, then all to two CPUs.
// - start to registration: from starting the process to the whole
//   registration at the server (the peer waits as long as the client's
//   connection loop does before it connects: 1 s).
// - resident memory (VmRSS) once registered and idle, and after a number of
//   status tasks.
// Client and peer take turns, the one that goes first alternating by round.
//
// Options: --quick, --rounds N, --tasks N (per round trip batch and for the
// memory figure), --cpus A,B (the CPUs to pin to; default the first two this
// process may use), --only roundtrip,start,memory, --client PATH, --peer PATH,
// --launcher PROGRAM (e.g. wine: runs client and peer through it),
// --dir DIR (where the sandbox goes). POSIX only; the Windows client is
// measured by running this program with --launcher wine.
#include "bench_common.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tq_bench;

namespace {

const char* const program = "bench_client";
const std::string status_task = "code:1106\nstatus:001\n\n";
constexpr int connect_timeout_ms = 60000; // Wine may take its time to start a program
constexpr int client_pause_ms = 1000;     // the connection loop's pause before it connects

struct settings {
    std::string client;
    std::string peer;
    std::string launcher;
    bool windows = false;
    fs::path sandbox;
    int port = 0;
    std::size_t registration_size = 0;
    std::size_t reply_size = 0;
};

bool complete(const std::string& text) {
    std::size_t n = text.size();
    return (n >= 2 && text.compare(n - 2, 2, "\n\n") == 0) ||
           (n >= 4 && text.compare(n - 4, 4, "\r\n\r\n") == 0);
}

// A started program with its accepted connection.
struct child {
    pid_t pid = -1;
    bool wine = false; // run by Wine
    int fd = -1;
    std::string registration;
    double start_seconds = 0; // start to the whole registration
};

pid_t spawn(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::string err_file = (cwd / "stderr.txt").string();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        int null_fd = open("/dev/null", O_RDWR);
        int err_fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(err_fd >= 0 ? err_fd : null_fd, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Ends the program, then closes its connection. A program run by Wine gets
// SIGINT (Wine's Ctrl-C: it ends through the wineserver) and SIGKILL only
// when it has not ended within 10 s: killed behind the server's back while
// its connection closes, it can make Wine 8's server abort, which ends every
// Wine program of the prefix.
void end_child(child& c) {
    if (c.pid > 0) {
        int status = 0;
        bool ended = false;
        if (c.wine) {
            kill(c.pid, SIGINT);
            for (int i = 0; i < 1000 && !ended; ++i) {
                ended = waitpid(c.pid, &status, WNOHANG) == c.pid;
                if (!ended) {
                    timespec step{0, 10L * 1000 * 1000};
                    nanosleep(&step, nullptr);
                }
            }
        }
        if (!ended) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &status, 0);
        }
        c.pid = -1;
    }
    if (c.fd >= 0) {
        close(c.fd);
        c.fd = -1;
    }
}

// Reads one message (up to its empty line) with a time limit.
bool read_message(int fd, std::string* text, int timeout_ms) {
    text->clear();
    char buffer[8192];
    auto start = bench_clock::now();
    while (!complete(*text)) {
        int left = timeout_ms - static_cast<int>(seconds_since(start) * 1000);
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            return false;
        }
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        text->append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Starts a program that connects to the listener and registers.
child start_and_register(const std::vector<std::string>& args, int listener, const fs::path& cwd,
                         const char* what) {
    child c;
    auto start = bench_clock::now();
    c.pid = spawn(args, cwd);
    c.wine = fs::path(args[0]).filename() == "wine";
    if (c.pid < 0) {
        fail(program, "cannot start the %s", what);
    }
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, connect_timeout_ms) <= 0) {
        end_child(c);
        fail(program, "the %s did not connect within %d s (its stderr: %s)", what,
             connect_timeout_ms / 1000, (cwd / "stderr.txt").c_str());
    }
    c.fd = accept(listener, nullptr, nullptr);
    if (c.fd < 0 || !read_message(c.fd, &c.registration, connect_timeout_ms)) {
        end_child(c);
        fail(program, "the %s did not register", what);
    }
    c.start_seconds = seconds_since(start);
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A stalled peer ends the benchmark instead of hanging it.
    timeval limit{30, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return c;
}

child start_client(const settings& s, int listener) {
    std::vector<std::string> args;
    if (!s.launcher.empty()) {
        args.push_back(s.launcher);
    }
    args.push_back(s.client);
    return start_and_register(args, listener, s.sandbox, "client");
}

child start_peer(const settings& s, int listener) {
    std::vector<std::string> args;
    if (!s.launcher.empty()) {
        args.push_back(s.launcher);
    }
    args.push_back(s.peer);
    args.push_back(std::to_string(s.port));
    args.push_back(std::to_string(s.registration_size));
    args.push_back(std::to_string(s.reply_size));
    args.push_back(std::to_string(client_pause_ms));
    return start_and_register(args, listener, s.sandbox, "peer");
}

// One task and its reply; the reply into *reply when given.
void one_task(const child& c, char* buffer, std::size_t size, std::string* reply) {
    if (send(c.fd, status_task.data(), status_task.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(status_task.size())) {
        fail(program, "send to pid %d failed, errno %d", static_cast<int>(c.pid), errno);
    }
    std::size_t got = 0;
    for (;;) {
        ssize_t n = recv(c.fd, buffer + got, size - got, 0);
        if (n <= 0) {
            fail(program, "no reply from pid %d (recv %zd, errno %d)", static_cast<int>(c.pid), n,
                 errno);
        }
        got += static_cast<std::size_t>(n);
        if ((got >= 2 && buffer[got - 2] == '\n' && buffer[got - 1] == '\n') || got == size) {
            break;
        }
    }
    if (reply != nullptr) {
        reply->assign(buffer, got);
    }
}

// Mean microseconds per task over count tasks.
double time_tasks(const child& c, int count) {
    char buffer[8192];
    auto start = bench_clock::now();
    for (int i = 0; i < count; ++i) {
        one_task(c, buffer, sizeof buffer, nullptr);
    }
    return seconds_since(start) * 1e6 / count;
}

double resident_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
        }
    }
    fail(program, "no VmRSS for pid %d", static_cast<int>(pid));
}

std::string with_thousands(long n) {
    std::string digits = std::to_string(n);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) {
        digits.insert(static_cast<std::size_t>(i), ",");
    }
    return digits;
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) {
        fail(program, "cannot write %s", path.c_str());
    }
}

// The client's working directory: an ini, definitions to stage.
void make_sandbox(const settings& s) {
    fs::create_directories(s.sandbox / "new");
    fs::create_directories(s.sandbox / "inst");
    fs::create_directories(s.sandbox / "scan1");
    write_file(s.sandbox / "new" / "defs.kov", "definitions header\nVersion: 7.10.1.23\nbody\n");
    write_file(s.sandbox / "new" / "ravlo.dat",
               "<ENGINESET>\nNAME=main\nVERSION=8.2.4.10\n</ENGINESET>\n");
    const char* nl = s.windows ? "\r\n" : "\n";
    std::ostringstream ini;
    for (const char* line :
         {"[call parameter]", "", "[path velk engine]", "",
          "[files to copy before begin test mono]", ".\\new\\defs.kov->.\\inst\\defs.kov",
          ".\\new\\ravlo.dat->.\\inst\\ravlo.dat", "", "[pathes to scan]", ".\\scan1", "",
          "[save logfile to]", ".\\logs", "[save false positives to]", ".\\fp", "[server ip]",
          "127.0.0.1", "[server port]"}) {
        ini << line << nl;
    }
    ini << s.port << nl;
    for (const char* line : {"[korvex path]", ".\\", "[scanner name]", "scanner.exe"}) {
        ini << line << nl;
    }
    write_file(s.sandbox / "client_windows.ini", ini.str());
}

int make_listener(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        fail(program, "cannot listen on 127.0.0.1");
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int i = 0; i < CPU_SETSIZE; ++i) {
            if (CPU_ISSET(i, &set)) {
                cpus.push_back(i);
            }
        }
    }
    return cpus;
}

void pin(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        fail(program, "cannot pin to the CPUs asked for (errno %d)", errno);
    }
}

bool wanted(const std::string& only, const char* phase) {
    return only.empty() ||
           ("," + only + ",").find("," + std::string(phase) + ",") != std::string::npos;
}

} // namespace

int main(int argc, char** argv) {
    options o = parse_options(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    const std::string only = option_value(o, "--only", "");
    const int tasks = std::atoi(option_value(o, "--tasks", o.quick ? "200" : "10000").c_str());
    const int rounds = o.rounds > 0 ? o.rounds : (o.quick ? 2 : 5);
    const int life_rounds = o.rounds > 0 ? o.rounds : (o.quick ? 1 : 3);

    settings s;
    s.client = fs::absolute(option_value(o, "--client", TQ_BENCH_CLIENT)).string();
    s.peer = fs::absolute(option_value(o, "--peer", TQ_BENCH_PEER)).string();
    s.launcher = option_value(o, "--launcher", "");
    s.windows = s.client.size() > 4 && s.client.compare(s.client.size() - 4, 4, ".exe") == 0;
    s.sandbox = fs::absolute(o.dir) / ("tq_bench_client." + std::to_string(getpid()));
    int listener = make_listener(&s.port);
    make_sandbox(s);

    // The sizes the peer sends are the client's own: one registration and
    // one status reply taken from the client first.
    {
        child c = start_client(s, listener);
        char buffer[8192];
        std::string reply;
        one_task(c, buffer, sizeof buffer, &reply);
        end_child(c);
        if (reply.rfind("code:1106\n", 0) != 0) {
            fail(program, "unexpected status reply: %s", reply.c_str());
        }
        s.registration_size = c.registration.size();
        s.reply_size = reply.size();
    }

    struct figure {
        std::string name;
        std::vector<double> client;
        std::vector<double> limit;
    };
    std::vector<figure> figures;

    if (wanted(only, "roundtrip")) {
        const std::vector<int> own = allowed_cpus();
        std::vector<int> chosen;
        std::string cpus_option = option_value(o, "--cpus", "");
        if (!cpus_option.empty()) {
            std::stringstream list(cpus_option);
            std::string item;
            while (std::getline(list, item, ',')) {
                chosen.push_back(std::atoi(item.c_str()));
            }
        } else {
            chosen.assign(own.begin(),
                          own.begin() + static_cast<long>(std::min<std::size_t>(2, own.size())));
        }
        const int warm_up = o.quick ? 50 : 2000;
        for (std::size_t width = 1; width <= 2 && width <= chosen.size(); ++width) {
            pin(std::vector<int>(chosen.begin(), chosen.begin() + static_cast<long>(width)));
            child client = start_client(s, listener);
            child peer = start_peer(s, listener);
            time_tasks(client, warm_up);
            time_tasks(peer, warm_up);
            figure f;
            std::string cpus_text;
            for (std::size_t i = 0; i < width; ++i) {
                cpus_text += (i ? "," : "") + std::to_string(chosen[i]);
            }
            f.name = "status task round trip, " +
                     std::string(width == 1 ? "one CPU (" : "two CPUs (") + cpus_text + ") (us)";
            for (int r = 0; r < rounds; ++r) {
                if (r % 2 == 0) {
                    f.client.push_back(time_tasks(client, tasks));
                    f.limit.push_back(time_tasks(peer, tasks));
                } else {
                    f.limit.push_back(time_tasks(peer, tasks));
                    f.client.push_back(time_tasks(client, tasks));
                }
            }
            end_child(client);
            end_child(peer);
            figures.push_back(f);
        }
        pin(own);
    }

    if (wanted(only, "start") || wanted(only, "memory")) {
        figure start{"start to registration (ms)", {}, {}};
        figure idle{"resident memory, registered and idle (MiB)", {}, {}};
        figure busy{
            "resident memory after " + with_thousands(tasks) + " status tasks (MiB)", {}, {}};
        for (int r = 0; r < life_rounds; ++r) {
            for (int k = 0; k < 2; ++k) {
                bool is_client = (r + k) % 2 == 0;
                child c = is_client ? start_client(s, listener) : start_peer(s, listener);
                (is_client ? start.client : start.limit).push_back(c.start_seconds * 1000);
                // Let the process settle after its registration.
                timespec settle{0, 200L * 1000 * 1000};
                nanosleep(&settle, nullptr);
                (is_client ? idle.client : idle.limit).push_back(resident_mib(c.pid));
                time_tasks(c, tasks);
                (is_client ? busy.client : busy.limit).push_back(resident_mib(c.pid));
                end_child(c);
            }
        }
        if (wanted(only, "start")) {
            figures.push_back(start);
        }
        if (wanted(only, "memory")) {
            figures.push_back(idle);
            figures.push_back(busy);
        }
    }

    close(listener);
    std::error_code ignored;
    fs::remove_all(s.sandbox, ignored);

    char title[200];
    std::snprintf(title, sizeof title,
                  "client process%s against a raw C ping-pong peer, %s tasks per batch, %d rounds",
                  s.launcher.empty() ? "" : (" under " + s.launcher).c_str(),
                  with_thousands(tasks).c_str(), rounds);
    print_table_header(title);
    for (const auto& f : figures) {
        print_row(f.name, f.client, f.limit);
    }
    return 0;
}
