// The fixture of the HTTP side's tests: the server of serve on a stand-in
// farm's loop, with its log kept for the tests to read.
#pragma once

#include "controller/http/server.h"
#include "fake_farm.h"
#include "http_test_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tq_serve_test {

using nlohmann::json;

// Starts a tqc::HttpServer on the fake farm's io loop, bound to loopback on a port the system
// chooses, and stores that port in port_ for the tests' requests. Each log line the server emits
// goes into a vector behind a mutex, so the log callback and the tests' reads do not race. A test
// may call start() more than once, replacing server_ each time, and TearDown stops whichever
// server is current. wait_log polls copies of that log, client() builds one client record as JSON,
// and open_stream returns a stream reader only after the server has answered 200 and sent a first
// comment.
class HttpApiTest : public ::testing::Test {
  protected:
    // Overrides whatever host and port the caller set: the server listens on loopback only, and
    // port 0 lets the system pick a free port, which is read back after bind.
    void start(tqc::HttpOptions options = {}) {
        options.host = "127.0.0.1";
        options.port = 0;
        // The callback captures this, so the fixture must outlive the server; TearDown stops the
        // server first.
        options.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(log_mutex_);
            log_.push_back(line);
        };
        server_ = std::make_unique<tqc::HttpServer>(farm_.io(), farm_, options);
        auto bound = server_->bind();
        // ASSERT_TRUE returns only from start(), so a failed bind leaves the calling test running
        // unless it checks for fatal failures.
        ASSERT_TRUE(bound) << bound.error();
        server_->start();
        port_ = server_->port();
    }
    void TearDown() override {
        if (server_) {
            server_->stop();
        }
    }
    // Returns a copy, so callers iterate without holding the lock while the server keeps
    // appending.
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> lock(log_mutex_);
        return log_;
    }
    // The server logs a request after its reply went out: wait for the line.
    bool wait_log(const std::string& text) {
        // 500 rounds of 20ms give about 10 seconds before it gives up.
        for (int i = 0; i < 500; ++i) {
            for (const auto& line : log()) {
                if (line.find(text) != std::string::npos) {
                    return true;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    static json client(const std::string& host, const std::string& state) {
        return {{"id", host + "|10.0.0.1"},
                {"host", host},
                {"address", "10.0.0.1"},
                {"kov_version", "7.10.1.23"},
                {"compiling_date", "2010-05-06 07:08:09"},
                {"engine_version", "8.2.4.10"},
                {"connected", true},
                {"last_seen", 1700000000.5},
                {"state", state},
                {"step", ""},
                {"outdated", false}};
    }
    // Starts a stream and waits until the server holds it open.
    std::unique_ptr<EventStreamReader> open_stream(int receive_buffer = 0) {
        auto reader = std::make_unique<EventStreamReader>(port_, receive_buffer);
        EXPECT_EQ(reader->wait_status(), 200);
        // The first comment shows that the server is holding the stream open and writing to it,
        // not just that it accepted the connection.
        EXPECT_TRUE(reader->wait_for([&](const auto&) { return reader->comments() > 0; }));
        return reader;
    }

    FakeFarm farm_;
    std::unique_ptr<tqc::HttpServer> server_;
    int port_ = 0;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

// The content type only has to begin with application/json, so a charset suffix passes; the body
// must be an object with a non-empty string error.
inline bool is_json_error(const HttpReply& r) {
    json body = r.json();
    return r.header("Content-Type").rfind("application/json", 0) == 0 && body.is_object() &&
           body.contains("error") && body["error"].is_string() &&
           !body["error"].get<std::string>().empty();
}

} // namespace tq_serve_test
