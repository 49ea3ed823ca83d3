/*
 * Starts a headless browser as a child process and drives it with JSON commands over two pipes,
 * for tests of a served page. launch() spawns the program in its own process group, with fds 3 and
 * 4 as the command and reply pipes and its output going to a log file. connect() must run next: it
 * attaches to the first blank page and stores the session id that later page-level commands carry.
 * call() writes one NUL-terminated command and reads messages until the reply with the same id
 * arrives, passing every other message to note_event(), which records load events and console
 * lines. navigate(), evaluate(), wait_for() and screenshot() are built on call(), and the
 * destructor kills the whole process group.
 */
#include "browser.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

// Passed to posix_spawn so the browser inherits the test program's environment unchanged.
extern char** environ;

namespace tq_serve_test {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A descriptor of at least 10 (so that it never is the 3 or 4 the browser
// expects), closed on exec.
int high_fd(int fd) {
    // Descriptors already at 10 or above are returned as they are, without duplicating them.
    if (fd >= 10) {
        return fd;
    }
    // This moves pipe ends out of the 0–4 range so that the child's dup2 onto 3 and 4 cannot
    // overwrite another pipe end. For example, if replies[1] were fd 3, copying commands[0] onto 3
    // first would replace it.
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return high;
}

// Decodes standard base64, used here for the screenshot data.
std::string base64_decode(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned int bits = 0;
    int count = 0;
    for (char c : text) {
        std::size_t v = alphabet.find(c);
        if (v == std::string::npos) {
            continue; // padding, line ends
        }
        // Each character adds 6 bits, and a byte is emitted once 8 are pending. For example,
        // "TWFu" gives bit counts 6, 12→4 ('M'), 10→2 ('a'), 8→0 ('n'), which decodes to "Man".
        // Older bits shift out of the unsigned value, which is harmless because only the lowest
        // count+8 bits are ever read.
        bits = (bits << 6) | static_cast<unsigned int>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

} // namespace

std::string Browser::program() {
    // An explicit path in the environment wins, but only when it is non-empty, and it is not
    // checked for being executable.
    if (const char* env = std::getenv("TQ_CHROMIUM"); env != nullptr && *env != '\0') {
        return env;
    }
    const char* path = std::getenv("PATH");
    // Without PATH, the search falls back to /usr/bin and /bin.
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry (as in "a::b") means the current directory.
        fs::path candidate = fs::path(dir.empty() ? "." : dir) / "chromium";
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return "";
}

std::unique_ptr<Browser> Browser::start(const fs::path& profile_dir, int width, int height,
                                        std::string* error) {
    std::unique_ptr<Browser> b = launch(profile_dir, width, height, error);
    // If connect fails, the returned unique_ptr is dropped, and the destructor still kills the
    // launched process.
    if (!b || !b->connect(error)) {
        return nullptr;
    }
    return b;
}

std::unique_ptr<Browser> Browser::launch(const fs::path& profile_dir, int width, int height,
                                         std::string* error) {
    std::string chromium = program();
    if (chromium.empty()) {
        *error = "no chromium in PATH (scripts/install-deps installs Debian's chromium)";
        return nullptr;
    }
    std::error_code ec;
    // Errors are ignored here; a directory that cannot be made shows up later as a browser failure
    // in the log.
    fs::create_directories(profile_dir, ec);
    // A write to a browser that died must fail, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);

    int commands[2];
    int replies[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    // Both pipes are made close-on-exec, so the child keeps only the fds that dup2 gives it.
    for (int* fd : {&commands[0], &commands[1], &replies[0], &replies[1]}) {
        *fd = high_fd(*fd);
    }

    std::unique_ptr<Browser> b(new Browser());
    // The log sits next to the profile directory, for example ".../profile" logs to
    // ".../profile.log".
    b->log_ = profile_dir.parent_path() / (profile_dir.filename().string() + ".log");
    std::vector<std::string> args = {
        chromium,
        "--headless",
        // The tests may run as root, where the sandbox cannot start; the
        // browser only ever loads the test's own page on loopback.
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--no-default-browser-check",
        // Without these the browser tries to reach outside servers.
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-extensions",
        "--disable-default-apps",
        "--mute-audio",
        // The browser's own (invisible) window preloads its address bar's
        // popups as pages of their own, which take seconds of CPU at every
        // start; no test looks at them.
        "--disable-features=WebUIOmniboxPopup,WebUIOmniboxFullPopup,WebUIOmniboxAimPopup",
        "--user-data-dir=" + profile_dir.string(),
        "--remote-debugging-pipe",
        "--window-size=" + std::to_string(width) + "," + std::to_string(height),
        "about:blank",
    };
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These file actions run in order in the child: stdin reads /dev/null, stdout opens the log,
    // stderr joins it, then the pipe ends land on fd 3 (commands) and fd 4 (replies).
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, b->log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
    posix_spawn_file_actions_adddup2(&actions, replies[1], 4);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A process group id of 0 puts the browser in a new group led by itself, so the destructor can
    // kill it and all its child processes at once.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, chromium.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(commands[0]);
    ::close(replies[1]);
    if (rc != 0) {
        ::close(commands[1]);
        ::close(replies[0]);
        *error = "cannot start " + chromium + ": " + std::strerror(rc);
        return nullptr;
    }
    b->pid_ = pid;
    b->to_browser_ = commands[1];
    b->from_browser_ = replies[0];
    b->width_ = width;
    b->height_ = height;
    return b;
}

bool Browser::connect(std::string* error) {
    if (connected_) {
        return true;
    }
    // The tab it opened with (about:blank) is the page; a new one only when
    // there is none, so that no second renderer runs beside it.
    std::string why;
    // Target.getTargets gets 60 s instead of the usual 30 s because it is the first command sent,
    // and its reply also waits for browser startup.
    json targets = call("Target.getTargets", json::object(), &why, true, 60s);
    if (targets.is_null()) {
        *error = "the browser did not answer: " + why + "\n" + output();
        return false;
    }
    json target_id;
    for (const auto& t : targets.value("targetInfos", json::array())) {
        if (t.value("type", "") == "page" && t.value("url", "") == "about:blank") {
            target_id = t["targetId"];
            break;
        }
    }
    if (target_id.is_null()) {
        // A new blank page is created only when the startup tab was not found among the targets.
        json target = call("Target.createTarget", {{"url", "about:blank"}}, &why, true);
        if (target.is_null()) {
            *error = "cannot open a page: " + why + "\n" + output();
            return false;
        }
        target_id = target["targetId"];
    }
    json attached =
        call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, &why, true);
    if (attached.is_null()) {
        *error = "cannot attach to the page: " + why;
        return false;
    }
    session_ = attached["sessionId"].get<std::string>();
    for (const char* domain : {"Page.enable", "Runtime.enable"}) {
        // Page.enable turns on the load events that navigate() waits for, and Runtime.enable turns
        // on the console events that note_event() records.
        if (call(domain, json::object(), &why).is_null()) {
            *error = std::string(domain) + ": " + why;
            return false;
        }
    }
    // The viewport override's result is not checked; a failure here leaves the window size from
    // the command line.
    call("Emulation.setDeviceMetricsOverride",
         {{"width", width_}, {"height", height_}, {"deviceScaleFactor", 1}, {"mobile", false}},
         &why);
    // Set only after every step succeeds, so calling connect again after a failure retries from
    // the start.
    connected_ = true;
    return true;
}

Browser::~Browser() {
    // pid_ stays -1 when spawning failed, so nothing is killed.
    if (pid_ > 0) {
        // The profile is thrown away with the test's folder, so nothing of
        // the browser needs to end in order: its whole group goes at once, by
        // the group's id (a polite Browser.close takes the better part of a
        // second of shutting down that no test looks at).
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (to_browser_ >= 0) {
        ::close(to_browser_);
    }
    if (from_browser_ >= 0) {
        ::close(from_browser_);
    }
}

std::string Browser::output() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    // Only the last 4000 bytes are kept, for example a 10000-byte log gives bytes 6000 to 9999,
    // which keeps failure messages short.
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

bool Browser::read_message(json& message, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Each message ends in a NUL byte, and buffer_ can hold several messages or a partial one
        // between calls. A message is returned from the buffer before any new read happens.
        std::size_t end = buffer_.find('\0');
        if (end != std::string::npos) {
            // Parsing without exceptions turns malformed text into a discarded value instead of
            // throwing.
            message = json::parse(buffer_.substr(0, end), nullptr, false);
            buffer_.erase(0, end + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{from_browser_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check instead of failing at
        // once.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buf[65536];
        ssize_t n = ::read(from_browser_, buf, sizeof buf);
        // Zero bytes means end-of-file, because the browser closed its end of the pipe.
        if (n <= 0) {
            return false;
        }
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

void Browser::note_event(const json& message) {
    std::string method = message.value("method", "");
    if (method == "Page.loadEventFired") {
        load_fired_ = true;
    } else if (method == "Runtime.consoleAPICalled") {
        // This builds a line such as "log: \"hi\" 3". Arguments without a plain value, such as
        // objects, use their description instead.
        std::string line = message["params"].value("type", "log") + ":";
        for (const auto& arg : message["params"]["args"]) {
            line +=
                " " + (arg.contains("value") ? arg["value"].dump() : arg.value("description", ""));
        }
        console_.push_back(line);
    } else if (method == "Runtime.exceptionThrown") {
        const auto& details = message["params"]["exceptionDetails"];
        std::string text = details.value("text", "");
        if (details.contains("exception")) {
            text += " " + details["exception"].value("description", "");
        }
        console_.push_back("exception: " + text);
    }
}

json Browser::call(const std::string& method, const json& params, std::string* error,
                   bool browser_level, std::chrono::milliseconds timeout) {
    // Ids increase for each command so that a reply can be matched to its command among
    // interleaved events.
    int id = next_id_++;
    json command = {{"id", id}, {"method", method}, {"params", params}};
    if (!browser_level) {
        command["sessionId"] = session_;
    }
    // The command is written in full, and the loop handles partial writes. SIGPIPE is ignored, so
    // writing to a dead browser returns an error here.
    std::string text = command.dump() + '\0';
    std::size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::write(to_browser_, text.data() + sent, text.size() - sent);
        if (n <= 0) {
            *error = "the browser's pipe is closed";
            return nullptr;
        }
        sent += static_cast<std::size_t>(n);
    }
    auto deadline = Clock::now() + timeout;
    json message;
    while (Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!read_message(message, left)) {
            break;
        }
        // Any message that is not this reply, whether an event or a stray reply, goes to
        // note_event, so load and console events that arrive meanwhile are not lost.
        if (message.value("id", -1) != id) {
            note_event(message);
            continue;
        }
        if (message.contains("error")) {
            *error = message["error"].dump();
            return nullptr;
        }
        // A reply without a result gives an empty object rather than null, so callers read null
        // only as failure.
        return message.value("result", json::object());
    }
    *error = "no reply to " + method + " in time";
    return nullptr;
}

bool Browser::navigate(const std::string& url) {
    std::string why;
    // The flag is cleared before sending, because the load event can arrive while call() is still
    // waiting for the navigate reply.
    load_fired_ = false;
    json r = call("Page.navigate", {{"url", url}}, &why);
    // The navigate reply reports errorText when the page could not be loaded at all.
    if (r.is_null() || r.contains("errorText")) {
        return false;
    }
    auto deadline = Clock::now() + 30s;
    json message;
    while (!load_fired_ && Clock::now() < deadline) {
        // The loop reads in 500 ms slices until the load event or the 30 s deadline, whichever
        // comes first.
        if (read_message(message, 500ms)) {
            note_event(message);
        }
    }
    return load_fired_;
}

json Browser::evaluate(const std::string& expression, std::string* error) {
    std::string why;
    json r =
        call("Runtime.evaluate",
             {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, &why);
    if (r.is_null() || r.contains("exceptionDetails")) {
        if (error != nullptr) {
            *error = r.is_null() ? why : r["exceptionDetails"].dump();
        }
        return nullptr;
    }
    // returnByValue puts the value in result.value; an undefined result has no value and gives
    // null.
    return r["result"].value("value", json());
}

bool Browser::wait_for(const std::string& expression, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Wrapping the expression in !!() turns any truthy value into true. A thrown exception
        // gives null, which is not a boolean, so it counts as false and the loop polls again.
        json v = evaluate("!!(" + expression + ")");
        if (v.is_boolean() && v.get<bool>()) {
            return true;
        }
        // The expression is evaluated at least once, even with a zero timeout, and retried every
        // 50 ms.
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

bool Browser::screenshot(const fs::path& png) {
    std::string why;
    json r = call("Page.captureScreenshot", {{"format", "png"}}, &why);
    if (r.is_null() || !r.contains("data")) {
        return false;
    }
    std::error_code ec;
    fs::create_directories(png.parent_path(), ec);
    std::ofstream out(png, std::ios::binary | std::ios::trunc);
    // The screenshot comes back as base64 text; the return value reflects the stream state after
    // the write.
    out << base64_decode(r["data"].get<std::string>());
    return static_cast<bool>(out);
}

nlohmann::json page_value(Browser& browser, const std::string& expression) {
    std::string error;
    nlohmann::json v = browser.evaluate(expression, &error);
    // EXPECT_TRUE is non-fatal, so the test goes on and the value, possibly null, is still
    // returned.
    EXPECT_TRUE(error.empty()) << expression << ": " << error;
    return v;
}

void screenshot_for_people(Browser& browser, const std::string& name) {
    // The path is the build's screenshot directory with name appended after a slash.
    std::string path = std::string(TQ_SCREENSHOT_DIR) + "/" + name;
    EXPECT_TRUE(browser.screenshot(path));
    std::printf("screenshot: %s\n", path.c_str());
}

} // namespace tq_serve_test
