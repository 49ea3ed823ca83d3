/* The floor the controller's farm is measured against (bench/farm_sim): a
 * minimal server in plain C on epoll that sends the same tasks as
 * `tq_controller run --update full --scan --tests 3 --poll POLL --collect
 * PATH` and nothing else: no checks of what comes back (a status reply with
 * 004 ends the polls), no storage, no transcript. It waits for N clients to
 * register, then runs the plan on all of them at once, one task at a time
 * per client, and ends when every client answered its collect.
 *
 * Usage: bench_farm_limit --clients N [--poll-ms MS] [--port PORT]
 *                         [--timeout SECONDS]
 * Prints "listening on 127.0.0.1:PORT" once it listens, and at the end
 * "completed N". */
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

/* Each connection's carry-over buffer holds at most this many bytes of an unfinished message, and
   each recv reads at most this many. */
#define BUFFER_SIZE 8192

/* A client moves REGISTERING, UPDATE, SCAN, then SLEEPING and STATUS in turn until a status reply
   holds 004, then COLLECT and DONE; GONE marks a closed connection, which later events skip. */
enum step { REGISTERING, UPDATE, SCAN, STATUS, SLEEPING, COLLECT, DONE, GONE };

/* Indexed by its own socket descriptor in conns, so an epoll event's data leads straight to its
   entry. */
struct conn {
    int fd;
    enum step step;
    size_t used;
    char* buf; /* allocated while a message is incomplete */
};

static const char task_update[] = "code:1102\nstatus:001\n\n";
static const char task_scan[] = "code:1104\nstatus:001\nnumber_tests:3\n\n";
static const char task_status[] = "code:1106\nstatus:001\n\n";
static const char task_collect[] = "code:1107\nstatus:001\nfp_or_error:.\\samples\\flagged.bin\n\n";

static uint64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

static void fail(const char* what) {
    fprintf(stderr, "bench_farm_limit: error: %s: %s\n", what, strerror(errno));
    exit(1);
}

/* Grown by doubling as accepted descriptors rise; new entries are zeroed, so their step reads as
   REGISTERING. */
static struct conn* conns;
static int conn_room;
/* The clients sleeping between polls, in the order they wake (every sleep
 * is equally long). */
static int* sleepers;
static uint64_t* wake_at;
static int sleep_head, sleep_tail, sleep_room;
/* Kept apart from done so the main loop also ends when every client is either completed or lost. */
static int gone; /* clients lost before they completed */

static void send_task(struct conn* c, const char* task, size_t size, enum step next) {
    /* A partial send counts as failure too, and the client is dropped for good. */
    if (send(c->fd, task, size, MSG_NOSIGNAL) != (ssize_t)size) {
        /* A task is small: a full buffer means a client that does not read. */
        c->step = GONE;
        ++gone;
        close(c->fd);
        return;
    }
    c->step = next;
}

int main(int argc, char** argv) {
    int clients = 0, port = 0, poll_ms = 100;
    double timeout_s = 600;
    /* Options are read in pairs, so a last option without a value is ignored. */
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--clients") == 0) {
            clients = atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--poll-ms") == 0) {
            poll_ms = atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--port") == 0) {
            port = atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--timeout") == 0) {
            timeout_s = atof(argv[i + 1]);
        } else {
            fprintf(stderr, "bench_farm_limit: error: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (clients <= 0 || poll_ms < 0 || port < 0 || port > 65535) {
        fprintf(stderr, "usage: bench_farm_limit --clients N [--poll-ms MS] [--port PORT] "
                        "[--timeout SECONDS]\n");
        return 2;
    }
    struct rlimit limit;
    /* Raises the soft descriptor limit to the hard one, since every client holds one socket here. */
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    /* With port 0 the kernel picks a free port; getsockname below reads the one chosen, and the
       printed line tells the caller where to connect. */
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, SOMAXCONN) != 0 ||
        getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
        fail("listen");
    }
    printf("listening on 127.0.0.1:%d\n", ntohs(address.sin_port));
    fflush(stdout);

    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {.events = EPOLLIN};
    /* No client descriptor takes this value, which marks the listener's events apart from client
       ones. */
    ev.data.u32 = UINT32_MAX;
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev) != 0) {
        fail("epoll");
    }
    /* One slot more than there are clients keeps tail from reaching head when every client sleeps
       at once. */
    sleep_room = clients + 1;
    sleepers = malloc((size_t)sleep_room * sizeof *sleepers);
    wake_at = malloc((size_t)sleep_room * sizeof *wake_at);
    if (sleepers == NULL || wake_at == NULL) {
        fail("malloc");
    }

    static char in[BUFFER_SIZE];
    int registered = 0, done = 0, started = 0;
    const uint64_t end = now_ms() + (uint64_t)(timeout_s * 1000);
    struct epoll_event events[512];
    while (done + gone < clients && now_ms() < end) {
        /* With nobody sleeping, waits end every 100 ms so the deadline check still runs. */
        int wait = 100;
        if (sleep_head != sleep_tail) {
            uint64_t t = now_ms(), due = wake_at[sleep_head];
            /* The queue is in wake order, so the head's time is the earliest; an overdue head
               gives a zero wait. */
            wait = due > t ? (int)(due - t) : 0;
        }
        int n = epoll_wait(ep, events, 512, wait);
        if (n < 0 && errno != EINTR) {
            fail("epoll_wait");
        }
        for (int k = 0; k < n; ++k) {
            if (events[k].data.u32 == UINT32_MAX) {
                /* The listener is non-blocking and one event may stand for several connections, so
                   accepting goes on until accept4 fails. */
                for (;;) {
                    int fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) {
                        break;
                    }
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    if (fd >= conn_room) {
                        /* Starts at 1024 and doubles until above fd: fd 3000 gives 1024, 2048,
                           then 4096 entries. */
                        int room = conn_room ? conn_room : 1024;
                        while (room <= fd) {
                            room *= 2;
                        }
                        conns = realloc(conns, (size_t)room * sizeof *conns);
                        if (conns == NULL) {
                            fail("realloc");
                        }
                        memset(conns + conn_room, 0, (size_t)(room - conn_room) * sizeof *conns);
                        conn_room = room;
                    }
                    conns[fd] = (struct conn){.fd = fd, .step = REGISTERING};
                    struct epoll_event cev = {.events = EPOLLIN};
                    cev.data.u32 = (uint32_t)fd;
                    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
                }
                continue;
            }
            struct conn* c = &conns[events[k].data.u32];
            if (c->step == GONE) {
                continue;
            }
            ssize_t got = recv(c->fd, in, sizeof in, 0);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            if (got <= 0) {
                /* A close after DONE is expected and is not counted as a loss; done already holds
                   that client. */
                if (c->step != DONE) {
                    ++gone;
                }
                c->step = GONE;
                close(c->fd);
                continue;
            }
            const char* data = in;
            size_t size = (size_t)got;
            /* Bytes left from an earlier recv come first: the new bytes are appended after them
               and the joined text is parsed as one. */
            if (c->used > 0) {
                if (c->used + size > BUFFER_SIZE) {
                    size = BUFFER_SIZE - c->used;
                }
                memcpy(c->buf + c->used, in, size);
                data = c->buf;
                size += c->used;
                c->used = 0;
            }
            size_t from = 0;
            const char* stop;
            /* Messages end with an empty line, so each "\n\n" closes one; several messages in one
               read are handled in order. */
            while ((stop = memmem(data + from, size - from, "\n\n", 2)) != NULL) {
                const char* message = data + from;
                from = (size_t)(stop - data) + 2;
                switch (c->step) {
                /* Registering only counts the client; no task goes out until every client has
                   registered. */
                case REGISTERING:
                    c->step = UPDATE;
                    ++registered;
                    break;
                case UPDATE:
                    send_task(c, task_scan, sizeof task_scan - 1, SCAN);
                    break;
                case SCAN:
                case STATUS:
                    if (c->step == STATUS &&
                        memmem(message, (size_t)(stop - message), "status:004", 10) != NULL) {
                        send_task(c, task_collect, sizeof task_collect - 1, COLLECT);
                        break;
                    }
                    /* The scan reply and every status reply without 004 start a wait of poll_ms
                       before the next status task. */
                    c->step = SLEEPING;
                    sleepers[sleep_tail] = c->fd;
                    wake_at[sleep_tail] = now_ms() + (uint64_t)poll_ms;
                    sleep_tail = (sleep_tail + 1) % sleep_room;
                    break;
                case COLLECT:
                    c->step = DONE;
                    ++done;
                    break;
                default:
                    break;
                }
            }
            if (from < size) {
                if (c->buf == NULL && (c->buf = malloc(BUFFER_SIZE)) == NULL) {
                    fail("malloc");
                }
                /* memmove, since data may already point into c->buf and the two ranges can
                   overlap. */
                memmove(c->buf, data + from, size - from);
                c->used = size - from;
            }
        }
        /* All clients get their update task in the same pass, once the last one has registered. */
        if (!started && registered == clients) {
            started = 1;
            for (int fd = 0; fd < conn_room; ++fd) {
                /* The fd check leaves out zeroed table entries that never held a connection. */
                if (conns[fd].step == UPDATE && conns[fd].fd == fd) {
                    send_task(&conns[fd], task_update, sizeof task_update - 1, UPDATE);
                }
            }
        }
        const uint64_t t = now_ms();
        while (sleep_head != sleep_tail && wake_at[sleep_head] <= t) {
            struct conn* c = &conns[sleepers[sleep_head]];
            sleep_head = (sleep_head + 1) % sleep_room;
            /* Clients that went away while queued are popped without a task. */
            if (c->step == SLEEPING) {
                send_task(c, task_status, sizeof task_status - 1, STATUS);
            }
        }
    }
    printf("registered %d\ncompleted %d\n", registered, done);
    fflush(stdout);
    /* Status 0 only when every client answered its collect; a timeout or any lost client gives 1. */
    return done == clients ? 0 : 1;
}
