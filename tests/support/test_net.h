// A small TCP peer for tests: listens on 127.0.0.1 (ephemeral port), accepts
// one connection at a time, sends and receives raw bytes with time limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tq_test {

// Starts the socket library once for the test process.
void net_init();

// Shuts down the sending side of a socket (shutdown for writing), so that
// every later send on it fails; true on success.
bool shutdown_sending(std::intptr_t s);

class TestPeer {
  public:
    // Binds 127.0.0.1, ephemeral port; listens at once unless listen_now is
    // false (connects are then refused until listen() is called). A
    // receive_buffer above 0 sets the receive buffer of every accepted
    // connection (SO_RCVBUF, before its window is first announced).
    explicit TestPeer(bool listen_now = true, int receive_buffer = 0);
    ~TestPeer(); // closes everything
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    std::uint16_t port() const { return port_; }
    void listen();
    bool connected() const { return conn_ != -1; }
    // Waits up to timeout for a connection; true when one was accepted
    // (a previous connection is closed first).
    bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends all bytes on the accepted connection; true on success.
    bool send(const std::string& bytes);
    // Reads until the text received on this connection ends with "\n\n" or
    // the connection closes or timeout passes; returns what arrived.
    std::string receive_message(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads whatever arrives within timeout (until close).
    std::string receive_for(std::chrono::milliseconds timeout);
    // True when the peer closed the accepted connection within timeout
    // (data that arrives meanwhile is collected into *rest if given).
    bool wait_closed(std::chrono::milliseconds timeout, std::string* rest = nullptr);
    // Closes the accepted connection (the listener stays).
    void close_connection();
    // Closes the listener too.
    void close_listener();
    // The accepted connection's socket, for tests that hand it to the code
    // under test.
    std::intptr_t connection() const { return conn_; }

  private:
    std::intptr_t listener_;
    std::intptr_t conn_;
    std::uint16_t port_ = 0;
    std::string pending_; // received beyond the last message
};

// A connected pair on loopback: client_side() is a socket made by the
// platform layer as the client makes its own; server_side() the test's end.
class SocketPair {
  public:
    SocketPair();
    ~SocketPair();
    std::intptr_t client_side() const { return client_; }
    TestPeer& server() { return peer_; }

  private:
    TestPeer peer_;
    std::intptr_t client_;
};

} // namespace tq_test
