// Win32 network: Winsock 2.2 IPv4 TCP sockets with the client's connection
// limits.
#include "platform/platform.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
// clang-format on

#include <cstring>

int tq_net_startup() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
}

void tq_net_cleanup() {
    WSACleanup();
}

tq_socket_t tq_socket_tcp() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        return TQ_INVALID_SOCKET;
    }
    // A started scanner must not keep the server connection open.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<tq_socket_t>(s);
}

int tq_connect_ipv4(tq_socket_t s, const char* dotted_ip, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = inet_addr(dotted_ip);
    return connect(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) ==
                   SOCKET_ERROR
               ? -1
               : 0;
}

int tq_closesocket(tq_socket_t s) {
    return closesocket(static_cast<SOCKET>(s)) == SOCKET_ERROR ? -1 : 0;
}

int tq_sock_send(tq_socket_t s, const char* data, int len) {
    tq_sock_probe.send_calls.fetch_add(1, std::memory_order_relaxed);
    int cap = tq_sock_probe.send_cap.load(std::memory_order_relaxed);
    if (cap > 0 && len > cap) {
        len = cap;
    }
    return send(static_cast<SOCKET>(s), data, len, 0);
}

int tq_sock_recv(tq_socket_t s, char* data, int len) {
    tq_sock_probe.recv_calls.fetch_add(1, std::memory_order_relaxed);
    return recv(static_cast<SOCKET>(s), data, len, 0);
}

// Socket options of newer Windows versions that the headers may lack.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif

int tq_sock_set_limits(tq_socket_t s, const tq_connection_limits& limits) {
    const SOCKET sock = static_cast<SOCKET>(s);
    tcp_keepalive keepalive{};
    keepalive.onoff = 1;
    keepalive.keepalivetime = limits.keepalive_idle_s * 1000u;
    keepalive.keepaliveinterval = limits.keepalive_interval_s * 1000u;
    DWORD returned = 0;
    if (WSAIoctl(sock, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned,
                 nullptr, nullptr) == SOCKET_ERROR) {
        return -1;
    }
    DWORD send_timeout_ms = limits.send_timeout_s * 1000u;
    if (setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send_timeout_ms),
                   sizeof send_timeout_ms) == SOCKET_ERROR) {
        return -1;
    }
    // A blocking send waits while the buffer space reserved for sends is
    // taken, and fails with WSAETIMEDOUT after the send timeout; a fixed
    // size makes that wait come after a known amount of unread replies.
    int send_buffer = static_cast<int>(limits.send_buffer_bytes);
    if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&send_buffer),
                   sizeof send_buffer) == SOCKET_ERROR) {
        return -1;
    }
    // Both from Windows 10 on: before, the system probes ten times, and a
    // reply in flight is retransmitted for its own time. Their failure keeps
    // the error number of the calls above unchanged.
    int saved = WSAGetLastError();
    DWORD probes = limits.keepalive_probes;
    setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes),
               sizeof probes);
    DWORD unacknowledged_s = limits.unacknowledged_s;
    setsockopt(sock, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&unacknowledged_s),
               sizeof unacknowledged_s);
    WSASetLastError(saved);
    return 0;
}

int tq_sock_set_nonblocking(tq_socket_t s, bool non_blocking) {
    tq_sock_probe.mode_switches.fetch_add(1, std::memory_order_relaxed);
    u_long value = non_blocking ? 1 : 0;
    return ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &value) == SOCKET_ERROR ? -1 : 0;
}

int tq_sock_bytes_waiting(tq_socket_t s, unsigned long* count) {
    u_long value = 0;
    if (ioctlsocket(static_cast<SOCKET>(s), FIONREAD, &value) == SOCKET_ERROR) {
        return -1;
    }
    *count = value;
    return 0;
}

int tq_sock_local_ipv4(tq_socket_t s, unsigned char addr[4]) {
    sockaddr_in local{};
    int len = sizeof local;
    if (getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&local), &len) ==
        SOCKET_ERROR) {
        return -1;
    }
    std::memcpy(addr, &local.sin_addr.s_addr, 4);
    return 0;
}

int tq_gethostname(char* buf, int len) {
    return gethostname(buf, len) == SOCKET_ERROR ? -1 : 0;
}

int tq_socket_error() {
    return WSAGetLastError();
}
