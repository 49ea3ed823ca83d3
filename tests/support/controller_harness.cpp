/*
 * Test support for the controller program. Controller starts the program in a directory with its
 * output sent to controller.out and controller.err. For run and serve it reads stderr until the
 * listening ports are announced. FakeClient speaks the blank-line-framed text protocol over a raw
 * loopback socket, and can answer tasks on its own thread. Sandbox and ControllerTest prepare
 * directories for real clients, set their ini and staged definitions, and stop those clients in
 * TearDown. db_exchanges and read_json let tests inspect what the controller wrote.
 */
#include "controller_harness.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>

#ifndef TQ_CONTROLLER_PROGRAM
#define TQ_CONTROLLER_PROGRAM ""
#endif

namespace tq_ctl {

std::string controller_program() {
    return TQ_CONTROLLER_PROGRAM;
}

// Calls done() at least once and sleeps 20ms between tries. After the deadline it calls done() one
// last time, so a condition that becomes true during the final sleep still counts.
bool poll_until(milliseconds timeout, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
        std::this_thread::sleep_for(20ms);
    }
}

// -------------------------------------------------------------- Controller

namespace {

// The value that follows flag in args, if any.
std::optional<std::string> flag_value(const std::vector<std::string>& args, const char* flag) {
    // The flag must have a following element, so a flag given as the last argument counts as
    // absent. For {"run","--db","x.sqlite"} and "--db" the result is "x.sqlite".
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == flag) {
            return args[i + 1];
        }
    }
    return std::nullopt;
}

} // namespace

std::unique_ptr<Controller> Controller::start(const fs::path& dir, std::vector<std::string> args,
                                              const std::vector<std::string>& wrapper) {
    auto c = std::make_unique<Controller>();
    c->dir_ = dir;
    // Old output files are removed first, so err() and out() never show text from an earlier
    // controller in the same directory.
    fs::remove(dir / "controller.out");
    fs::remove(dir / "controller.err");
    // The final argv is the wrapper, then the program, then args. For example, wrapper
    // {"unshare","-n"} with args {"run"} gives unshare -n <program> run.
    args.insert(args.begin(), TQ_CONTROLLER_PROGRAM);
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
    c->process_ = tq_e2e::Process::start(args, dir, dir / "controller.out", dir / "controller.err");
    if (!c->process_) {
        return nullptr;
    }
    return c;
}

std::unique_ptr<Controller> Controller::run(const fs::path& dir, std::vector<std::string> args,
                                            const std::vector<std::string>& wrapper) {
    // The database path is worked out before any flags are inserted, so db_ records whichever path
    // the controller was given.
    fs::path db = flag_value(args, "--db").value_or((dir / "farm.sqlite").string());
    if (!flag_value(args, "--listen")) {
        // Port 0 lets the system pick a free port; the real port is only known from the stderr
        // announcement parsed below.
        args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    }
    if (!flag_value(args, "--db")) {
        args.insert(args.begin(), {"--db", db.string()});
    }
    // Each insert goes at the front, so the subcommand ends up first, followed by the added --db
    // and --listen pairs and then the caller's own args.
    args.insert(args.begin(), "run");
    auto c = start(dir, args, wrapper);
    if (!c) {
        return nullptr;
    }
    c->db_ = db;
    const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    std::smatch m;
    // err outlives every lambda call because the std::smatch holds iterators into the string
    // searched last; a string local to the lambda would leave m dangling when it is read below.
    std::string err; // m points into it
    bool found = poll_until(20s, [&] {
        err = c->err();
        return std::regex_search(err, m, listening);
    });
    if (!found) {
        ADD_FAILURE() << "the controller did not say where it listens; stderr:\n" << c->err();
        return nullptr;
    }
    c->port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    return c;
}

std::unique_ptr<Controller> Controller::serve(const fs::path& dir, std::vector<std::string> args,
                                              const std::vector<std::string>& wrapper) {
    fs::path db = flag_value(args, "--db").value_or((dir / "farm.sqlite").string());
    auto given = [&](const char* flag) {
        return std::find(args.begin(), args.end(), flag) != args.end();
    };
    if (!given("--listen")) {
        args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    }
    if (!given("--http")) {
        args.insert(args.begin(), {"--http", "127.0.0.1:0"});
    }
    if (!given("--db")) {
        // Unlike the listen flags, a missing --db pair is appended after the caller's arguments
        // rather than placed in front of them.
        args.insert(args.end(), {"--db", db.string()});
    }
    args.insert(args.begin(), "serve");
    auto c = start(dir, args, wrapper);
    if (!c) {
        return nullptr;
    }
    c->db_ = db;
    // A single stderr line must name both ports: group 1 is the dashboard's HTTP or HTTPS port and
    // group 2 is where clients connect.
    const std::regex ready("dashboard at https?://127\\.0\\.0\\.1:([0-9]+)/ - clients connect to "
                           "127\\.0\\.0\\.1:([0-9]+)");
    std::smatch m;
    std::string err; // m points into it
    bool found = poll_until(20s, [&] {
        err = c->err();
        return std::regex_search(err, m, ready);
    });
    if (!found) {
        ADD_FAILURE() << "serve did not say where its page is; stderr:\n" << c->err();
        return nullptr;
    }
    c->http_port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    c->port_ = static_cast<std::uint16_t>(std::stoi(m[2].str()));
    return c;
}

// A timeout reports -1, the same as the default in Result; the process is left running.
int Controller::wait_exit(milliseconds timeout) {
    int code = -1;
    if (!process_->wait(timeout, &code)) {
        return -1;
    }
    return code;
}

void Controller::signal(int number) {
    ::kill(process_->pid(), number);
}

std::string Controller::out() const {
    return tq_test::read_file(dir_ / "controller.out");
}

std::string Controller::err() const {
    return tq_test::read_file(dir_ / "controller.err");
}

Result run_to_end(const fs::path& dir, const std::vector<std::string>& args, milliseconds timeout) {
    auto c = Controller::start(dir, args);
    Result r;
    if (!c) {
        return r;
    }
    // If start failed, the default Result is returned: exit code -1 and empty output.
    r.exit_code = c->wait_exit(timeout);
    r.out = c->out();
    r.err = c->err();
    return r;
}

std::vector<Line> transcript(const std::string& out) {
    // Matches a time of day with milliseconds, two spaces, the client, an arrow (-> or <-), then
    // code and status, and an optional text after two spaces. Lines of any other shape are
    // skipped. When there is no text, Line::text is empty.
    static const std::regex shape(
        "^[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}  (\\S+) +(->|<-)  (\\S+) (\\S+)(?:  (.*))?$");
    std::vector<Line> lines;
    std::istringstream in(out);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (std::regex_match(text, m, shape)) {
            lines.push_back({m[1], m[2], m[3], m[4], m[5]});
        }
    }
    return lines;
}

// -------------------------------------------------------------- FakeClient

FakeClient::FakeClient(std::uint16_t port, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The buffer size is set before connect, because the window offered in the handshake is fixed
    // by then.
    if (receive_buffer > 0) {
        // Before connect, so that the window it offers is that small.
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If connect fails, the test is marked failed and fd_ becomes -1, so connected() is false and
    // send and receive return at once.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ADD_FAILURE() << "fake client cannot connect: " << std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
    }
}

std::uint16_t FakeClient::local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return 0;
    }
    return ntohs(a.sin_port);
}

// join comes before close. The serve thread reads and writes fd_, so the descriptor must not be
// closed under it. join can wait until that thread's receive gives up.
FakeClient::~FakeClient() {
    join();
    close();
}

void FakeClient::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool FakeClient::send(const std::string& bytes) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
        // Short writes continue from done, and EINTR retries the same write.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    sent_.push_back(bytes);
    return fd_ >= 0;
}

std::string registration(const std::string& host, const std::string& address,
                         const std::string& kov, const std::string& engine,
                         const std::string& date) {
    // Fields are newline-separated "name:value" lines, and the empty line at the end frames the
    // message for the receiver.
    return "code:1101\nstatus:001\nkov_version:" + kov + "\nengine_version:" + engine +
           "\ncompiling_date:" + date + "\nhostname:" + host + "\nip_address:" + address + "\n\n";
}

std::string version_reply(const std::string& code, const std::string& kov,
                          const std::string& engine, const std::string& date,
                          const std::string& address) {
    return "code:" + code + "\nstatus:002\nkov_version:" + kov + "\nengine_version:" + engine +
           "\ncompiling_date:" + date + "\nip_address:" + address + "\n\n";
}

bool FakeClient::register_as(const std::string& host, const std::string& address,
                             const std::string& kov, const std::string& engine,
                             const std::string& date) {
    return send(registration(host, address, kov, engine, date));
}

std::optional<std::string> FakeClient::receive(milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Anything already buffered is returned before the socket is read. One recv may bring
        // several messages; each later call takes the next from pending_ without waiting.
        auto end = pending_.find("\n\n");
        if (end != std::string::npos) {
            // The returned message keeps its trailing "\n\n", and received_ stores it the same
            // way.
            std::string message = pending_.substr(0, end + 2);
            pending_.erase(0, end + 2);
            received_.push_back(message);
            return message;
        }
        if (fd_ < 0) {
            return std::nullopt;
        }
        auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time is recomputed on every pass, so partial reads never extend the
        // overall timeout.
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd p{fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            return std::nullopt;
        }
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            return std::nullopt;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

bool FakeClient::closed_by_peer(milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fd_ >= 0) {
        auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        // A poll timeout loops back, and the next pass returns false because no time is left.
        if (rc <= 0) {
            continue;
        }
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            return true;
        }
        if (n > 0) {
            // Data that arrives while waiting for the close is kept in pending_, so a later
            // receive() still returns those messages.
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }
    return false;
}

void FakeClient::serve(std::function<std::optional<std::string>(const std::string&)> reply) {
    // The thread shares pending_, received_, sent_ and fd_ with the owning test. The test should
    // leave the connection to this thread until join().
    thread_ = std::thread([this, reply = std::move(reply)] {
        for (;;) {
            auto task = receive(60s);
            if (!task) {
                return;
            }
            auto answer = reply(*task);
            if (!answer) {
                close();
                return;
            }
            // An empty answer means "reply nothing but keep serving"; nullopt means close the
            // connection and stop.
            if (!answer->empty()) {
                send(*answer);
            }
        }
    });
}

void FakeClient::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

// ----------------------------------------------------------------- Sandbox

void stage_definitions(const Sandbox& s, const std::string& kov, const std::string& engine,
                       long mtime) {
    // Only defs.kov gets its access and modification times set to mtime; ravlo.dat keeps the time
    // it was written.
    tq_test::write_file(s.dir / "new" / "defs.kov",
                        "definitions header\nVersion: " + kov + "\nbody\n");
    tq_test::write_file(s.dir / "new" / "ravlo.dat",
                        "<ENGINESET>\nNAME=main\nVERSION=" + engine + "\n</ENGINESET>\n");
    ::utimbuf times{mtime, mtime};
    ::utime((s.dir / "new" / "defs.kov").c_str(), &times);
}

void stage_old_definitions(const Sandbox& s) {
    stage_definitions(s, old_kov, old_engine, 1233633906); // old_date
}

void stage_current_definitions(const Sandbox& s) {
    stage_definitions(s, tq_e2e::kov_version, tq_e2e::engine_version,
                      1273129689); // tq_e2e::compiling_date
}

std::string client_hostname() {
    char name[256] = {};
    // Writing at most size-1 bytes into the zeroed buffer keeps it NUL-terminated. A name longer
    // than 18 characters, or a failure, gives an empty string.
    if (::gethostname(name, sizeof name - 1) != 0 || std::strlen(name) > 18) {
        return "";
    }
    return name;
}

std::string Sandbox::id() const {
    return (client_hostname() + suffix).substr(0, 19) + "|" + address();
}

void Sandbox::write_ini() {
    tq_test::write_file(dir / "client_windows.ini", tq_e2e::ini_text(ini));
}

void Sandbox::start() {
    client = tq_e2e::start_client_in(dir, {suffix});
    ASSERT_TRUE(client) << "client did not start";
}

void Sandbox::plan_fake_runs(const std::vector<std::pair<int, int>>& exit_and_sleep_ms) {
    std::string text;
    for (const auto& [code, sleep_ms] : exit_and_sleep_ms) {
        // One line per planned run, "exit_code sleep_ms". For example {{0,50},{3,0}} writes "0
        // 50\n3 0\n".
        text += std::to_string(code) + " " + std::to_string(sleep_ms) + "\n";
    }
    tq_test::write_file(dir / "fake_scanner_control.txt", text);
}

std::vector<std::vector<std::string>> Sandbox::fake_calls() const {
    std::vector<std::vector<std::string>> calls;
    for (const auto& line : tq_test::read_lines(dir / "fake_scanner_calls.txt")) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (;;) {
            auto tab = line.find('\t', start);
            // Splits on every tab and keeps empty fields, so "a\t\tb" becomes {"a","","b"}; a line
            // without tabs gives one field.
            parts.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
            if (tab == std::string::npos) {
                break;
            }
            start = tab + 1;
        }
        calls.push_back(parts);
    }
    return calls;
}

Sandbox& ControllerTest::add_client(const std::string& suffix, std::uint16_t port) {
    // Each Sandbox is heap-held, so the returned reference stays valid when sandboxes_ later
    // grows.
    auto s = std::make_unique<Sandbox>();
    s->dir = dir_ / ("client" + suffix);
    s->suffix = suffix;
    s->scanner = tq_e2e::unique_scanner_name();
    fs::create_directories(s->dir);
    tq_e2e::prepare_sandbox(s->dir, s->scanner);
    s->ini.staging = {{".\\new\\defs.kov", ".\\inst\\defs.kov"},
                      {".\\new\\ravlo.dat", ".\\inst\\ravlo.dat"}};
    s->ini.server_port = std::to_string(port);
    s->ini.scanner_name = s->scanner;
    s->write_ini();
    sandboxes_.push_back(std::move(s));
    return *sandboxes_.back();
}

void ControllerTest::TearDown() {
    if (HasFailure() && controller_) {
        // Only the last 4000 bytes of stdout are printed, to keep a failed test's log readable;
        // stderr is printed whole.
        std::printf(
            "--- controller stderr:\n%s\n--- stdout (last part):\n%s\n---\n",
            controller_->err().c_str(),
            controller_->out()
                .substr(controller_->out().size() > 4000 ? controller_->out().size() - 4000 : 0)
                .c_str());
    }
    controller_.reset(); // killed when it still runs
    for (auto& s : sandboxes_) {
        // The clients are stopped before abort_fake_scanners, so no client can start a new scanner
        // after the abort.
        s->client.reset();
        tq_e2e::abort_fake_scanners(s->dir);
    }
    if (!sandboxes_.empty()) {
        std::this_thread::sleep_for(150ms);
    }
    TempDirTest::TearDown();
}

// ----------------------------------------------------------------- database

std::vector<DbExchange> db_exchanges(const fs::path& db) {
    std::vector<DbExchange> rows;
    // The database is opened read-only, so reading it alongside a running controller does not
    // write to it.
    SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(d, "SELECT client_id, peer, direction, code, status, text, message, time,"
                           " campaign_id IS NOT NULL FROM exchanges ORDER BY id");
    while (q.executeStep()) {
        DbExchange e;
        e.client = q.getColumn(0).getString();
        e.peer = q.getColumn(1).getString();
        e.direction = q.getColumn(2).getString();
        e.code = q.getColumn(3).getString();
        e.status = q.getColumn(4).getString();
        e.text = q.getColumn(5).getString();
        // The message is read as a blob of its stored size, so embedded NUL bytes survive.
        e.message = std::string(static_cast<const char*>(q.getColumn(6).getBlob()),
                                static_cast<std::size_t>(q.getColumn(6).getBytes()));
        e.time = q.getColumn(7).getDouble();
        // Column 8 is the "campaign_id IS NOT NULL" expression, which SQLite returns as 0 or 1.
        e.has_campaign = q.getColumn(8).getInt() != 0;
        rows.push_back(std::move(e));
    }
    return rows;
}

nlohmann::json read_json(const fs::path& file) {
    // With exceptions disabled, bad or empty input gives a discarded json value instead of
    // throwing.
    return nlohmann::json::parse(tq_test::read_file(file), nullptr, false);
}

} // namespace tq_ctl
