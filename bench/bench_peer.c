/* The floor the client process is measured against: a raw TCP ping-pong
 * peer in plain C. It does what the client does on the wire and nothing
 * else: waits DELAY_MS (the client's own pause before it connects), connects
 * to 127.0.0.1:PORT, sends a registration of REGISTRATION_BYTES, then answers
 * every message that ends with an empty line with a reply of REPLY_BYTES:
 * one receive and one send per message. It ends when the server closes.
 *
 * Usage: bench_peer PORT REGISTRATION_BYTES REPLY_BYTES [DELAY_MS]
 * Built for both systems (Winsock under Wine). */
#ifdef _WIN32
/* clang-format off */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
/* clang-format on */
typedef SOCKET peer_socket;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
typedef int peer_socket;
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define BUFFER_SIZE 8192

static void pause_ms(long ms) {
#ifdef _WIN32
    Sleep((DWORD)ms);
#else
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0) {
    }
#endif
}

/* A message of exactly size bytes that ends with an empty line. */
static char* make_message(long size, char fill) {
    char* text;
    if (size < 2 || size > BUFFER_SIZE) {
        return NULL;
    }
    text = malloc((size_t)size);
    if (text != NULL) {
        memset(text, fill, (size_t)size);
        text[size - 2] = '\n';
        text[size - 1] = '\n';
    }
    return text;
}

static int send_all(peer_socket s, const char* data, long size) {
    long sent = 0;
    while (sent < size) {
        int n = (int)send(s, data + sent, (int)(size - sent), 0);
        if (n <= 0) {
            return -1;
        }
        sent += n;
    }
    return 0;
}

static int complete(const char* text, long length) {
    if (length >= 2 && text[length - 2] == '\n' && text[length - 1] == '\n') {
        return 1;
    }
    return length >= 4 && memcmp(text + length - 4, "\r\n\r\n", 4) == 0;
}

int main(int argc, char** argv) {
    static char buffer[BUFFER_SIZE];
    struct sockaddr_in addr;
    peer_socket s;
    char* registration;
    char* reply;
    long reply_size;
    long registration_size;
    long received = 0;
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    if (argc < 4) {
        fprintf(stderr, "usage: bench_peer PORT REGISTRATION_BYTES REPLY_BYTES [DELAY_MS]\n");
        return 2;
    }
    registration_size = strtol(argv[2], NULL, 10);
    reply_size = strtol(argv[3], NULL, 10);
    registration = make_message(registration_size, 'r');
    reply = make_message(reply_size, 'a');
    if (registration == NULL || reply == NULL) {
        fprintf(stderr, "bench_peer: message sizes must be 2 to %d bytes\n", BUFFER_SIZE);
        return 2;
    }
    if (argc > 4) {
        pause_ms(strtol(argv[4], NULL, 10));
    }

    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((unsigned short)strtol(argv[1], NULL, 10));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr*)&addr, sizeof addr) != 0 ||
        send_all(s, registration, registration_size) != 0) {
        fprintf(stderr, "bench_peer: cannot connect and register\n");
        return 1;
    }
    for (;;) {
        int n = (int)recv(s, buffer + received, (int)(BUFFER_SIZE - received), 0);
        if (n <= 0) {
            break;
        }
        received += n;
        if (complete(buffer, received)) {
            received = 0;
            if (send_all(s, reply, reply_size) != 0) {
                break;
            }
        } else if (received == BUFFER_SIZE) {
            received = 0; /* not a message of ours: dropped */
        }
    }
#ifdef _WIN32
    closesocket(s);
    WSACleanup();
#else
    close(s);
#endif
    free(registration);
    free(reply);
    return 0;
}
