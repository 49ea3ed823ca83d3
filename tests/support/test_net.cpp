#include "test_net.h"

#include "platform/platform.h"

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
using sock_t = SOCKET;
static int close_sock(sock_t s) {
    return closesocket(s);
}
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using sock_t = int;
static int close_sock(sock_t s) {
    return close(s);
}
#endif

#include <cerrno>
#include <stdexcept>

namespace tq_test {

namespace {

// Marks an empty socket slot; connected() in the header compares against the same -1.
constexpr std::intptr_t none = -1;

// Waits until s is readable; false on timeout.
bool readable(std::intptr_t s, std::chrono::milliseconds timeout) {
#ifdef _WIN32
    fd_set set;
    FD_ZERO(&set);
    FD_SET(static_cast<sock_t>(s), &set);
    timeval tv{};
    // The timeout is split into seconds and microseconds, e.g. 1500 ms gives tv_sec 1 and tv_usec
    // 500000.
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    return select(0, &set, nullptr, nullptr, &tv) > 0;
#else
    pollfd p{static_cast<int>(s), POLLIN, 0};
    int rc;
    // A signal interrupting poll is retried, each time with the full timeout again.
    do {
        rc = poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
#endif
}

// Programs that the tests start (the client, a scanner, Wine's server)
// must not hold the test's sockets open.
void keep_from_children(sock_t s) {
#ifdef _WIN32
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
#else
    fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
}

} // namespace

void net_init() {
    // Only the first call starts the socket library; later calls return at once.
    static bool done = false;
    if (!done) {
        tq_net_startup();
        done = true;
    }
}

bool shutdown_sending(std::intptr_t s) {
#ifdef _WIN32
    return ::shutdown(static_cast<sock_t>(s), SD_SEND) == 0;
#else
    return ::shutdown(static_cast<sock_t>(s), SHUT_WR) == 0;
#endif
}

TestPeer::TestPeer(bool listen_now, int receive_buffer) : listener_(none), conn_(none) {
    net_init();
    sock_t s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    keep_from_children(s);
    // Set on the listening socket before listen, so that accepted connections take the size from
    // it before they announce a window.
    if (receive_buffer > 0) {
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
                     sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick one; getsockname then reads the chosen port back into port_.
    addr.sin_port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close_sock(s);
        throw std::runtime_error("test peer cannot bind");
    }
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // listener_ is set only after bind succeeded; on failure the socket was closed and the throw
    // means no destructor runs.
    listener_ = static_cast<std::intptr_t>(s);
    if (listen_now) {
        listen();
    }
}

void TestPeer::listen() {
    if (::listen(static_cast<sock_t>(listener_), 8) != 0) {
        throw std::runtime_error("test peer cannot listen");
    }
}

TestPeer::~TestPeer() {
    close_connection();
    close_listener();
}

bool TestPeer::accept(std::chrono::milliseconds timeout) {
    // The old connection goes first, so after a failed wait connected() is false.
    close_connection();
    if (listener_ == none || !readable(listener_, timeout)) {
        return false;
    }
    sock_t c = ::accept(static_cast<sock_t>(listener_), nullptr, nullptr);
#ifdef _WIN32
    if (c == INVALID_SOCKET) {
        return false;
    }
#else
    if (c < 0) {
        return false;
    }
#endif
    keep_from_children(c);
    conn_ = static_cast<std::intptr_t>(c);
    // Bytes left over from an earlier connection must not show up in this one's messages.
    pending_.clear();
    return true;
}

bool TestPeer::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, so it loops; n <= 0 (error or closed) gives false,
        // with the bytes already sent gone.
        int n = static_cast<int>(::send(static_cast<sock_t>(conn_), bytes.data() + sent,
                                        static_cast<int>(bytes.size() - sent), 0));
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string TestPeer::receive_message(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Messages end with a blank line: with pending_ "a\n\nb" this returns "a\n\n" and keeps
        // "b" for the next call.
        auto end = pending_.find("\n\n");
        if (end != std::string::npos) {
            std::string message = pending_.substr(0, end + 2);
            pending_.erase(0, end + 2);
            return message;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is recomputed on each pass, so all the waiting together stays within
        // timeout.
        if (left.count() <= 0 || !readable(conn_, left)) {
            break;
        }
        char buf[4096];
        int n = static_cast<int>(::recv(static_cast<sock_t>(conn_), buf, sizeof buf, 0));
        if (n <= 0) {
            break;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
    // On timeout or close, whatever part arrived is returned and pending_ is emptied; an empty
    // string when nothing came.
    std::string partial;
    partial.swap(pending_);
    return partial;
}

std::string TestPeer::receive_for(std::chrono::milliseconds timeout) {
    std::string all;
    wait_closed(timeout, &all);
    return all;
}

bool TestPeer::wait_closed(std::chrono::milliseconds timeout, std::string* rest) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Text that receive_message buffered is handed out first, so no bytes are lost between the two
    // calls.
    if (rest) {
        rest->append(pending_);
    }
    pending_.clear();
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(conn_, left)) {
            return false;
        }
        char buf[4096];
        int n = static_cast<int>(::recv(static_cast<sock_t>(conn_), buf, sizeof buf, 0));
        // Both an orderly close (0) and a receive error count as closed.
        if (n <= 0) {
            return true;
        }
        if (rest) {
            rest->append(buf, static_cast<std::size_t>(n));
        }
    }
}

void TestPeer::close_connection() {
    if (conn_ != none) {
        close_sock(static_cast<sock_t>(conn_));
        conn_ = none;
    }
}

void TestPeer::close_listener() {
    if (listener_ != none) {
        close_sock(static_cast<sock_t>(listener_));
        listener_ = none;
    }
}

// peer_ is declared before client_, so it already listens when the connect runs; accept() uses its
// default 10 s.
SocketPair::SocketPair() : client_(tq_socket_tcp()) {
    if (client_ == TQ_INVALID_SOCKET || tq_connect_ipv4(client_, "127.0.0.1", peer_.port()) != 0 ||
        !peer_.accept()) {
        throw std::runtime_error("loopback socket pair could not be made");
    }
}

SocketPair::~SocketPair() {
    // peer_ is destroyed after this body, closing the server end last.
    if (client_ != TQ_INVALID_SOCKET) {
        tq_closesocket(client_);
    }
}

} // namespace tq_test
