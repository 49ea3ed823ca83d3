/* Thousands of light test clients in one process, for the farm benchmark
 * (bench/farm_sim): each one connects to 127.0.0.1:PORT, registers as a
 * client of its own (host simNNNNN, address 127.0.0.1-NNNNN) and answers
 * every task at once, as a client whose scanner and copies take no time:
 * versions for an update, 002 for a scan start, stop or collect, and for
 * status polls 002 (still running) POLLS times, then 004 (ended). A client
 * has completed when it has answered a collect (1107).
 *
 * It measures the turnaround that the server gives: from sending a reply to
 * receiving the next task (the wait for all clients to register before the
 * first task does not count). It ends when every client completed, when the
 * server closed every connection or at --timeout, and prints one
 * "name value" line per figure.
 *
 * One thread, epoll, non-blocking sockets; at most --connects handshakes in
 * progress at once, so that the server's listen queue does not overflow.
 *
 * Usage: bench_farm_sim --port PORT --clients N [--polls K] [--connects M]
 *                       [--timeout SECONDS] */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BUFFER_SIZE 8192

enum state { IDLE, CONNECTING, REGISTERED, CLOSED };

struct client {
    int fd;
    enum state state;
    int polls;     /* status polls answered "running" so far */
    int completed; /* answered a collect */
    int replied;   /* a reply went out, and its time is in last_reply */
    uint64_t last_reply;
    size_t used; /* bytes in buf */
    char* buf;   /* allocated while a message is incomplete */
};

static uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static void fail(const char* what) {
    fprintf(stderr, "bench_farm_sim: error: %s: %s\n", what, strerror(errno));
    exit(1);
}

/* Turnaround samples in microseconds. */
static uint32_t* samples;
static size_t sample_count, sample_room;

static void add_sample(uint64_t ns) {
    if (sample_count == sample_room) {
        sample_room = sample_room ? sample_room * 2 : 65536;
        samples = realloc(samples, sample_room * sizeof *samples);
        if (samples == NULL) {
            fail("realloc");
        }
    }
    uint64_t us = ns / 1000;
    samples[sample_count++] = us > UINT32_MAX ? UINT32_MAX : (uint32_t)us;
}

static int compare_u32(const void* a, const void* b) {
    uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
    return x < y ? -1 : x > y;
}

static double percentile_ms(double p) {
    if (sample_count == 0) {
        return 0;
    }
    size_t k = (size_t)(p * (double)sample_count);
    if (k >= sample_count) {
        k = sample_count - 1;
    }
    return samples[k] / 1000.0;
}

static int send_all(int fd, const char* text, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, text, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return -1; /* a reply is small: a full buffer means a dead server */
        }
        text += n;
        size -= (size_t)n;
    }
    return 0;
}

static const char versions[] = "kov_version:7.10.1.23\nengine_version:8.2.4.10\n"
                               "compiling_date:2024-05-06 07:08:09\n";

/* The reply to one task; 0 when none is due. */
static size_t reply_to(struct client* c, int index, int polls, const char* task, char* out) {
    char code[5] = {0};
    const char* at = strstr(task, "code:");
    if (at == NULL) {
        return 0;
    }
    memcpy(code, at + 5, 4);
    if (strcmp(code, "1102") == 0 || strcmp(code, "1103") == 0 || strcmp(code, "1111") == 0) {
        return (size_t)sprintf(out, "code:%s\nstatus:002\n%sip_address:127.0.0.1-%05d\n\n", code,
                               versions, index);
    }
    if (strcmp(code, "1104") == 0 || strcmp(code, "1112") == 0) {
        return (size_t)sprintf(out, "code:1104\nstatus:002\n\n");
    }
    if (strcmp(code, "1106") == 0) {
        const int running = c->polls < polls;
        c->polls += running;
        return (size_t)sprintf(out, "code:1106\nstatus:%s\n\n", running ? "002" : "004");
    }
    if (strcmp(code, "1107") == 0) {
        return (size_t)sprintf(out, "code:1107\nstatus:002\n\n");
    }
    if (strcmp(code, "1105") == 0) {
        return (size_t)sprintf(out, "code:1105\nstatus:002\n\n");
    }
    return 0;
}

int main(int argc, char** argv) {
    int port = 0, clients = 0, polls = 2, connects = 256;
    double timeout_s = 600;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--port") == 0) {
            port = atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--clients") == 0) {
            clients = atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--polls") == 0) {
            polls = atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--connects") == 0) {
            connects = atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--timeout") == 0) {
            timeout_s = atof(argv[i + 1]);
        } else {
            fprintf(stderr, "bench_farm_sim: error: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (port <= 0 || port > 65535 || clients <= 0 || polls < 0 || connects <= 0) {
        fprintf(stderr, "usage: bench_farm_sim --port PORT --clients N [--polls K] "
                        "[--connects M] [--timeout SECONDS]\n");
        return 2;
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    struct client* all = calloc((size_t)clients, sizeof *all);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (all == NULL || ep < 0) {
        fail("start");
    }
    struct sockaddr_in server;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons((uint16_t)port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    int next = 0, in_handshake = 0, registered = 0, closed = 0, completed = 0, refused = 0;
    static char in[BUFFER_SIZE];
    char out[512];
    const uint64_t end = now_ns() + (uint64_t)(timeout_s * 1e9);
    struct epoll_event events[512];
    while (completed < clients && closed < clients && now_ns() < end) {
        while (next < clients && in_handshake < connects) {
            struct client* c = &all[next];
            c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (c->fd < 0) {
                fail("socket (raise the open-file limit)");
            }
            int one = 1;
            setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (connect(c->fd, (struct sockaddr*)&server, sizeof server) != 0 &&
                errno != EINPROGRESS) {
                fail("connect");
            }
            c->state = CONNECTING;
            struct epoll_event ev = {.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP};
            ev.data.u32 = (uint32_t)next;
            if (epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
                fail("epoll_ctl");
            }
            ++in_handshake;
            ++next;
        }
        int n = epoll_wait(ep, events, 512, 100);
        if (n < 0 && errno != EINTR) {
            fail("epoll_wait");
        }
        const uint64_t t = now_ns();
        for (int k = 0; k < n; ++k) {
            const int index = (int)events[k].data.u32;
            struct client* c = &all[index];
            if (c->state == CLOSED) {
                continue;
            }
            if (c->state == CONNECTING) {
                int error = 0;
                socklen_t len = sizeof error;
                getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &len);
                --in_handshake;
                if (error != 0) {
                    ++refused;
                    ++closed;
                    c->state = CLOSED;
                    close(c->fd);
                    continue;
                }
                struct epoll_event ev = {.events = EPOLLIN | EPOLLRDHUP};
                ev.data.u32 = (uint32_t)index;
                epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
                int size = sprintf(out,
                                   "code:1101\nstatus:001\n%shostname:sim%05d\n"
                                   "ip_address:127.0.0.1-%05d\n\n",
                                   versions, index, index);
                if (send_all(c->fd, out, (size_t)size) != 0) {
                    fail("send of a registration");
                }
                c->state = REGISTERED;
                ++registered;
                if (!(events[k].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))) {
                    continue;
                }
            }
            /* One receive per wake-up: a task is far smaller than the buffer. */
            ssize_t got = recv(c->fd, in, sizeof in, 0);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            if (got <= 0) {
                c->state = CLOSED;
                ++closed;
                close(c->fd);
                free(c->buf);
                c->buf = NULL;
                continue;
            }
            const char* data = in;
            size_t size = (size_t)got;
            if (c->used > 0) { /* the rest of a message that came in parts */
                if (c->used + size > BUFFER_SIZE) {
                    size = BUFFER_SIZE - c->used;
                }
                memcpy(c->buf + c->used, in, size);
                data = c->buf;
                size += c->used;
                c->used = 0;
            }
            size_t from = 0;
            for (;;) {
                const char* message = data + from;
                const char* stop = memmem(message, size - from, "\n\n", 2);
                if (stop == NULL) {
                    break;
                }
                const size_t length = (size_t)(stop - message) + 2;
                char task[BUFFER_SIZE + 1];
                memcpy(task, message, length);
                task[length] = '\0';
                from += length;
                if (c->replied) {
                    add_sample(t - c->last_reply);
                    c->replied = 0;
                }
                size_t reply = reply_to(c, index, polls, task, out);
                if (reply == 0) {
                    continue;
                }
                if (send_all(c->fd, out, reply) != 0) {
                    break;
                }
                c->replied = 1;
                c->last_reply = now_ns();
                if (!c->completed && strncmp(task, "code:1107", 9) == 0) {
                    c->completed = 1;
                    ++completed;
                }
            }
            if (from < size) {
                if (c->buf == NULL && (c->buf = malloc(BUFFER_SIZE)) == NULL) {
                    fail("malloc");
                }
                memmove(c->buf, data + from, size - from);
                c->used = size - from;
            }
        }
    }
    qsort(samples, sample_count, sizeof *samples, compare_u32);
    printf("clients %d\nregistered %d\nrefused %d\ncompleted %d\n", clients, registered, refused,
           completed);
    printf("turnaround_count %zu\nturnaround_p50_ms %.3f\nturnaround_p99_ms %.3f\n"
           "turnaround_max_ms %.3f\n",
           sample_count, percentile_ms(0.50), percentile_ms(0.99), percentile_ms(1.0));
    fflush(stdout);
    return completed == clients ? 0 : 1;
}
