// POSIX network: IPv4 TCP sockets with the client's connection limits.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

int tq_net_startup() {
    // A peer that closes must show as a failed send, never end the process.
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

void tq_net_cleanup() {}

tq_socket_t tq_socket_tcp() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return fd < 0 ? TQ_INVALID_SOCKET : static_cast<tq_socket_t>(fd);
}

int tq_connect_ipv4(tq_socket_t s, const char* dotted_ip, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = inet_addr(dotted_ip);
    int rc;
    do {
        rc = connect(static_cast<int>(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? -1 : 0;
}

int tq_closesocket(tq_socket_t s) {
    return close(static_cast<int>(s)) < 0 ? -1 : 0;
}

int tq_sock_send(tq_socket_t s, const char* data, int len) {
    tq_sock_probe.send_calls.fetch_add(1, std::memory_order_relaxed);
    int cap = tq_sock_probe.send_cap.load(std::memory_order_relaxed);
    if (cap > 0 && len > cap) {
        len = cap;
    }
    ssize_t n;
    do {
        n = send(static_cast<int>(s), data, static_cast<size_t>(len), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int tq_sock_recv(tq_socket_t s, char* data, int len) {
    tq_sock_probe.recv_calls.fetch_add(1, std::memory_order_relaxed);
    ssize_t n;
    do {
        n = recv(static_cast<int>(s), data, static_cast<size_t>(len), 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int tq_sock_set_limits(tq_socket_t s, const tq_connection_limits& limits) {
    const int fd = static_cast<int>(s);
    auto set_int = [fd](int level, int name, unsigned value) {
        int v = value > INT_MAX ? INT_MAX : static_cast<int>(value);
        return setsockopt(fd, level, name, &v, sizeof v) == 0;
    };
    if (!set_int(SOL_SOCKET, SO_KEEPALIVE, 1) ||
        !set_int(IPPROTO_TCP, TCP_KEEPIDLE, limits.keepalive_idle_s) ||
        !set_int(IPPROTO_TCP, TCP_KEEPINTVL, limits.keepalive_interval_s) ||
        !set_int(IPPROTO_TCP, TCP_KEEPCNT, limits.keepalive_probes)) {
        return -1;
    }
    timeval send_timeout{};
    send_timeout.tv_sec = static_cast<time_t>(limits.send_timeout_s);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0 ||
        !set_int(SOL_SOCKET, SO_SNDBUF, limits.send_buffer_bytes)) {
        return -1;
    }
    // Without it a reply that the server never acknowledges is retransmitted
    // for about 15 minutes, and keep-alive stays silent while it is.
    unsigned unacknowledged_ms = limits.unacknowledged_s * 1000u;
    if (setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged_ms,
                   sizeof unacknowledged_ms) != 0) {
        return -1;
    }
    return 0;
}

int tq_sock_set_nonblocking(tq_socket_t s, bool non_blocking) {
    tq_sock_probe.mode_switches.fetch_add(1, std::memory_order_relaxed);
    int value = non_blocking ? 1 : 0;
    return ioctl(static_cast<int>(s), FIONBIO, &value) < 0 ? -1 : 0;
}

int tq_sock_bytes_waiting(tq_socket_t s, unsigned long* count) {
    int value = 0;
    if (ioctl(static_cast<int>(s), FIONREAD, &value) < 0) {
        return -1;
    }
    *count = static_cast<unsigned long>(value);
    return 0;
}

int tq_sock_local_ipv4(tq_socket_t s, unsigned char addr[4]) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&local), &len) < 0) {
        return -1;
    }
    std::memcpy(addr, &local.sin_addr.s_addr, 4);
    return 0;
}

int tq_gethostname(char* buf, int len) {
    return gethostname(buf, static_cast<size_t>(len)) < 0 ? -1 : 0;
}

int tq_socket_error() {
    return errno;
}
