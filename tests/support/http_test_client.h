// Small HTTP helpers for the tests of the controller's HTTP side: a plain
// request on its own connection, and a reader of the event stream that
// decodes the chunked body into Server-Sent Events.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tq_serve_test {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct HttpReply {
    int status = 0;                             // 0: no reply
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    std::string header(const std::string& name) const;
    // The body as JSON (null when it is not JSON).
    nlohmann::json json() const;
};

// Sends one request to 127.0.0.1:port on a new connection and reads the
// reply until the connection closes. Adds "Host", "Connection: close" and,
// with a body, "Content-Length" unless headers hold them (a header given
// with an empty value is left out).
HttpReply http(int port, const std::string& method, const std::string& path,
               const std::string& body = "", const std::map<std::string, std::string>& headers = {},
               milliseconds timeout = 10s);
// The same over TLS (any certificate is taken).
HttpReply https(int port, const std::string& method, const std::string& path,
                const std::string& body = "",
                const std::map<std::string, std::string>& headers = {}, milliseconds timeout = 10s);
// The text of one request as http() sends it.
std::string request_text(int port, const std::string& method, const std::string& path,
                         const std::string& body,
                         const std::map<std::string, std::string>& headers);
// The reply in raw text (status line, headers, body).
HttpReply parse_reply(const std::string& raw);

// A connection to 127.0.0.1:port from the loopback address from (any of
// 127.0.0.0/8: a peer address of its own); -1 when it fails.
int connect_to(int port, const std::string& from = "127.0.0.1", int receive_buffer = 0);
bool send_all(int fd, const std::string& bytes);
// Reads until the peer closes (true) or timeout; what came is added to out.
bool read_until_closed(int fd, std::string& out, milliseconds timeout);
HttpReply get(int port, const std::string& path);
HttpReply post_json(int port, const std::string& path, const std::string& body);
// A sample of /metrics without labels; -1 when it is not there.
double metric(int port, const std::string& name);
// Sends these bytes as they are and reads whatever comes back until close.
// half_close: then shuts down the sending side, so the server sees that
// nothing more comes (it drops such a connection without a reply).
std::string raw_exchange(int port, const std::string& bytes, milliseconds timeout = 10s,
                         bool half_close = false);

// /api/clients as an object by client id.
nlohmann::json clients_by_id(int port);
// Whether /api/clients lists every one of ids as connected.
bool all_connected(int port, const std::vector<std::string>& ids);

// Starts a campaign of plan over the API (expects a 201) and waits up to
// timeout for it to end (expects that it does); its JSON as last read.
nlohmann::json run_campaign(int port, const nlohmann::json& plan, milliseconds timeout);

// The campaign the serve tests start over the API: a full update, a scan
// of one test polled every 0.2 s, and the collect of scan1\flagged.exe,
// with limits roomy enough for a loaded machine.
nlohmann::json update_scan_collect_plan();

struct Event {
    std::string name;
    std::string data;
};

class EventStreamReader {
  public:
    // Connects and asks for /api/events, with these headers too.
    // receive_buffer > 0 makes the socket's receive buffer that small (a slow
    // browser).
    explicit EventStreamReader(int port, int receive_buffer = 0,
                               const std::map<std::string, std::string>& headers = {});
    ~EventStreamReader();
    EventStreamReader(const EventStreamReader&) = delete;
    EventStreamReader& operator=(const EventStreamReader&) = delete;

    // Reads until done(events) holds, the stream ends or timeout passes.
    bool wait_for(const std::function<bool(const std::vector<Event>&)>& done,
                  milliseconds timeout = 10s);
    // Reads until the server ends the stream or closes (true), or timeout.
    bool wait_ended(milliseconds timeout = 10s);
    // Reads until the reply's head arrived; its status (0: none in time).
    int wait_status(milliseconds timeout = 10s);
    int status() const { return status_; }
    const std::vector<Event>& events() const { return events_; }
    // Comment lines (": ...") seen so far.
    int comments() const { return comments_; }
    const std::string& head() const { return head_; }
    void close();

  private:
    bool read_some(milliseconds timeout); // false on end of stream or timeout
    void decode();
    int fd_ = -1;
    int status_ = 0;
    bool ended_ = false;
    std::string raw_;  // received, not yet decoded
    std::string head_; // status line and headers
    bool have_head_ = false;
    bool chunked_ = false;
    std::string text_; // decoded body, not yet parsed into events
    std::vector<Event> events_;
    int comments_ = 0;
};

} // namespace tq_serve_test
