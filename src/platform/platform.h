// The narrow operating-system interface of the client.
//
// The core (client/, config/, protocol/, util/) calls only what is declared
// here; everything that differs between Windows and POSIX lives in the two
// implementations beside this header. Paths keep the backslash as separator
// everywhere in the core; the POSIX implementation maps them where they reach
// the system.
//
// POSIX threads are the threading API on both builds (winpthreads in the
// mingw build), so their header is made available from here.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// ---------------------------------------------------------------- network

// A socket handle wide enough for both systems; TQ_INVALID_SOCKET on both.
using tq_socket_t = std::intptr_t;
inline constexpr tq_socket_t TQ_INVALID_SOCKET = -1;

// Starts the socket library (version 2.2 where there is one). 0 on success.
int tq_net_startup();
void tq_net_cleanup();

// IPv4 TCP stream socket, never inherited by programs the client starts.
tq_socket_t tq_socket_tcp();
// Connects to a dotted-quad address (no name look-up); 0 or -1.
int tq_connect_ipv4(tq_socket_t s, const char* dotted_ip, std::uint16_t port);
// Close result as the socket library gives it: 0 or -1.
int tq_closesocket(tq_socket_t s);
// Plain send/recv without flags (no SIGPIPE on POSIX); results as the library gives them.
int tq_sock_send(tq_socket_t s, const char* data, int len);
int tq_sock_recv(tq_socket_t s, char* data, int len);
// Observation point for tests: every tq_sock_send, tq_sock_recv and
// tq_sock_set_nonblocking call is counted, and a test may cap the bytes that
// one tq_sock_send offers to the system (0: no cap), so that the system takes
// only part of a message. The client never sets the cap.
struct tq_sock_probe_counts {
    std::atomic<long> send_calls{0};
    std::atomic<long> recv_calls{0};
    std::atomic<long> mode_switches{0};
    std::atomic<int> send_cap{0};
};
inline tq_sock_probe_counts tq_sock_probe;
// How the client notices a server that is gone without closing the
// connection (power cut, cable, a firewall that dropped its state), without
// sending anything of its own on the wire.
struct tq_connection_limits {
    unsigned keepalive_idle_s;     // silence before the system's first keep-alive probe
    unsigned keepalive_interval_s; // between unanswered probes
    unsigned keepalive_probes;     // unanswered probes after which the connection is dead
    unsigned send_timeout_s;       // a send that makes no progress for this long fails
    unsigned unacknowledged_s;     // data sent and unacknowledged for this long: dead
    // Room for data handed to the system and not yet acknowledged by the
    // peer (SO_SNDBUF). Left to itself it grows to megabytes, so a server
    // that stops reading but keeps sending tasks would be answered for hours
    // before a send waited and the send timeout could apply.
    unsigned send_buffer_bytes;
};
// Puts the limits on a connected socket: TCP keep-alive with the given
// timings (SIO_KEEPALIVE_VALS on Windows), a send timeout, the send buffer,
// and a limit on unacknowledged data (TCP_USER_TIMEOUT on Linux, TCP_MAXRT on
// Windows). The probe count and the unacknowledged-data limit are applied
// where the system offers them; 0, or -1 when keep-alive, the send timeout or
// the send buffer could not be set (tq_socket_error() tells why).
int tq_sock_set_limits(tq_socket_t s, const tq_connection_limits& limits);
// Non-blocking switch (FIONBIO); 0 or -1.
int tq_sock_set_nonblocking(tq_socket_t s, bool non_blocking);
// Bytes that can be read at once (FIONREAD); 0 or -1.
int tq_sock_bytes_waiting(tq_socket_t s, unsigned long* count);
// Local IPv4 address of a connected socket, network order; 0 or -1.
int tq_sock_local_ipv4(tq_socket_t s, unsigned char addr[4]);
// Host name into buf of len bytes; 0 or -1 (a name that does not fit fails).
int tq_gethostname(char* buf, int len);
// Error number of the last failed socket call (WSAGetLastError or errno).
int tq_socket_error();

// ------------------------------------------------------------------ files

// fopen() with the client's path mapping; the stream is not inherited by
// programs the client starts. errno is set as by fopen().
std::FILE* tq_fopen(const char* path, const char* mode);

struct tq_file_times {
    std::int64_t access_time;       // seconds since the epoch
    std::int64_t modification_time; // seconds since the epoch
};
// Status of a file; 0, or -1 with errno set.
int tq_stat_times(const char* path, tq_file_times* times);
// Sets access and modification times; 0 or -1.
int tq_set_file_times(const char* path, const tq_file_times* times);
// Identity of a file or directory: every name of one file gives the same.
struct tq_file_id {
    std::uint64_t volume; // device (POSIX) or volume serial number (Windows)
    std::uint64_t index;  // inode (POSIX) or file index (Windows)
    bool operator==(const tq_file_id&) const = default;
};
// Identity of an open file; 0, or -1 with the system's last error set.
int tq_file_identity(std::FILE* file, tq_file_id* id);
// What one look at a file gives.
struct tq_file_status {
    tq_file_id id;
    tq_file_times times;
    std::int64_t size; // bytes
    bool is_regular;   // a plain file: its content ends at its size
};
// Status of an open file, taken from its handle (no look-up by path); 0, or
// -1 with the system's last error set.
int tq_open_file_status(std::FILE* file, tq_file_status* status);
// Sets the access and modification times of a file open for writing,
// through its handle; nothing may be written to it afterwards. 0 or -1.
int tq_set_open_file_times(std::FILE* file, const tq_file_times* times);
// Identity of the file or directory at path; 0, or -1 with the system's
// last error set (for example when there is nothing at path).
int tq_path_identity(const char* path, tq_file_id* id);
// Puts the file at from in place of the file at to in one step, replacing
// it when it exists: a reader of to sees the old file or the new one, never
// a part. Both lie in the same directory. On POSIX the permission bits of a
// replaced file carry over to the new one. 0, or -1 with the system's last
// error set.
int tq_replace_file(const char* from, const char* to);
// Creates one directory; 0, or -1 with errno set (EEXIST when it exists).
int tq_mkdir(const char* path);
// Clears the read-only state of a path; 0 or -1.
int tq_make_writable(const char* path);
// Deletes a file; 0 on success, -1 with the system's last error set.
int tq_remove_file(const char* path);

// What a path names, as far as the system tells without opening it for
// reading or writing.
enum tq_path_kind {
    TQ_PATH_MISSING,   // nothing there (or a part of the path is missing)
    TQ_PATH_REGULAR,   // a regular file
    TQ_PATH_DIRECTORY, // a directory
    TQ_PATH_DEVICE,    // a character or block device
    TQ_PATH_FIFO,      // a FIFO or pipe
    TQ_PATH_OTHER,     // a socket, or anything else that is no regular file
    TQ_PATH_UNKNOWN,   // the system would not say (for example no permission)
};
// Resolves path as the system will open it: absolute, "." and ".." taken
// out and every link followed, as far as the path exists; a missing rest is
// appended as written (with its "." and ".." taken out). The result goes
// into out (out_size bytes) in the system's own spelling. *kind tells what
// the resolved path names. 0, or -1 when the result does not fit or the
// working directory is unknown.
int tq_resolve_path(const char* path, char* out, std::size_t out_size, tq_path_kind* kind);
// True when the resolved path lies inside the resolved directory dir (or is
// dir itself), compared as the system compares file names: without regard
// to case on Windows, exactly on POSIX.
bool tq_path_inside(const char* path, const char* dir);

// Takes an exclusive lock on the file name (created when absent) in the
// working directory and holds it for the rest of the life of the process;
// the system releases it when the process ends, however it ends. Programs
// the client starts do not inherit it. 0: taken; 1: another process holds
// it; -1: the file cannot be opened or locked (tq_last_error() tells why).
int tq_lock_for_life(const char* file_name);
// The working directory as an absolute path; 0, or -1 when it does not fit.
int tq_current_directory(char* out, std::size_t out_size);

// The system's last-error value (GetLastError on Windows, errno on POSIX).
int tq_last_error();
void tq_set_last_error(int value);

// The "no more files" end of a directory search, as Windows numbers it.
inline constexpr int TQ_ERROR_NO_MORE_FILES = 18;
// Windows' "already exists" and "negative seek" last-error values.
inline constexpr int TQ_ERROR_ALREADY_EXISTS = 183;
inline constexpr int TQ_ERROR_NEGATIVE_SEEK = 131;

struct tq_find_entry {
    char name[1024];
    bool is_directory;
    bool is_read_only;
    bool is_link; // symbolic link, junction or other reparse point
    // The status of the entry (of a link's target), when the search looked
    // at it anyway (POSIX); a caller that has it need not look again.
    bool status_known;
    tq_file_status status;
};
struct tq_find_state;
using tq_find_handle = tq_find_state*;

// Starts a search with a pattern "dir\*" (the last component may hold * and
// ?). Returns the first entry, or nullptr when the search cannot start.
tq_find_handle tq_find_first(const char* pattern, tq_find_entry* entry);
// Next entry: 1, or 0 at the end with tq_last_error() reporting
// TQ_ERROR_NO_MORE_FILES (any other value is a failed search).
int tq_find_next(tq_find_handle handle, tq_find_entry* entry);
void tq_find_close(tq_find_handle handle);

// --------------------------------------------------------------- commands

// A start that fails gives the system's error number negated (-2 when the
// program or the interpreter is not found), and never -1, which the scan
// status reads as "no exit code yet"; an error number of 0 or 1 gives -1000
// less the number. On POSIX a program ended by signal N gives -N, and -129
// for signal 1.

// Runs a command line through the system's command interpreter to its end;
// its exit code, negative when the interpreter cannot run it.
int tq_run_command_line(const char* line);
// Starts the program that the line names first as a process of its own (no
// interpreter; the rest of the line is its argument text), waits for it and
// returns its exit code; negative when it cannot be started.
int tq_run_program(const char* line);

// ------------------------------------------------------------------- time

std::int64_t tq_time_now();
// Local time of t; true on success.
bool tq_localtime(std::int64_t t, std::tm* out);
void tq_sleep_ms(unsigned milliseconds);

// ---------------------------------------------------------------- console

// Console lines reach a file or pipe as they are printed (no buffering).
void tq_console_unbuffered();
// Writes length bytes of text to standard output at once, as one piece (one
// system call for a line of ordinary length), with the line ends that
// printf would give them.
void tq_console_write(const char* text, std::size_t length);
