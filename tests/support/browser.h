// A headless browser for the page's tests: Debian's chromium, driven over
// the DevTools protocol on a pipe (--remote-debugging-pipe: the browser
// reads commands from fd 3 and writes replies and events to fd 4, each a
// JSON text ended by a NUL byte), so no port and no websocket are needed.
//
//   auto browser = Browser::start(dir / "profile", 1400, 900);
//   browser->navigate("http://127.0.0.1:8080/");
//   browser->wait_for("document.querySelectorAll('tr').length > 3", 10s);
//   json rows = browser->evaluate("...");
//   browser->screenshot("build/linux/screenshots/page.png");
//
// The browser runs in a process group of its own with a fresh profile; the
// destructor kills that group by id.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace tq_serve_test {

class Browser {
  public:
    // The chromium to run: $TQ_CHROMIUM, else "chromium" found in PATH;
    // empty when there is none.
    static std::string program();
    // Starts it with a new profile in profile_dir and a viewport of
    // width x height; nullptr (and the reason in *error) when it fails.
    static std::unique_ptr<Browser> start(const std::filesystem::path& profile_dir, int width,
                                          int height, std::string* error);
    // start() in two halves, for a test that has other things to set up
    // while the browser comes up (a second or two): launch() only runs the
    // program, connect() waits for it and opens the page; nullptr or false
    // (and the reason in *error) when that fails.
    static std::unique_ptr<Browser> launch(const std::filesystem::path& profile_dir, int width,
                                           int height, std::string* error);
    bool connect(std::string* error);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Loads url and waits for its load event.
    bool navigate(const std::string& url);
    // The value of a JavaScript expression (promises awaited), as JSON; a
    // thrown exception is reported in *error and gives null.
    nlohmann::json evaluate(const std::string& expression, std::string* error = nullptr);
    // Evaluates expression until it is true (errors count as false).
    bool wait_for(const std::string& expression, std::chrono::milliseconds timeout);
    // A PNG of the viewport.
    bool screenshot(const std::filesystem::path& png);
    // What the browser wrote to stdout and stderr (for failure messages).
    std::string output() const;
    // Messages of the page's console and uncaught exceptions so far.
    const std::vector<std::string>& console() const { return console_; }

  private:
    Browser() = default;
    // Sends a command (to the page's session unless browser_level) and
    // waits for its reply; the "result" object, or null with *error set.
    nlohmann::json call(const std::string& method, const nlohmann::json& params, std::string* error,
                        bool browser_level = false,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Reads one message within timeout; false on timeout or end.
    bool read_message(nlohmann::json& message, std::chrono::milliseconds timeout);
    void note_event(const nlohmann::json& message);

    int pid_ = -1;
    int to_browser_ = -1;
    int from_browser_ = -1;
    int next_id_ = 1;
    std::string session_;
    std::string buffer_;
    std::filesystem::path log_;
    int width_ = 0;
    int height_ = 0;
    bool connected_ = false;
    bool load_fired_ = false;
    std::vector<std::string> console_;
};

// The value of expression in the browser's page; an exception thrown there
// fails the calling test.
nlohmann::json page_value(Browser& browser, const std::string& expression);
// Writes a screenshot of the page as name under the build's screenshots
// folder, for people to look at, and prints where; a failure fails the
// calling test.
void screenshot_for_people(Browser& browser, const std::string& name);

} // namespace tq_serve_test
