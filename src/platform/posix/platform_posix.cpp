// POSIX implementation of the platform layer.
//
// The client's own paths keep the backslash as separator; every backslash
// becomes a slash where a path reaches the system, nothing else changes. The
// command interpreter understands the two Windows commands that the client
// itself issues (taskkill and del); every other line goes to /bin/sh.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

std::string system_path(const char* path) {
    std::string mapped(path ? path : "");
    for (char& c : mapped) {
        if (c == '\\') {
            c = '/';
        }
    }
    return mapped;
}

} // namespace

// ---------------------------------------------------------------- network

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
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0) {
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

// ------------------------------------------------------------------ files

std::FILE* tq_fopen(const char* path, const char* mode) {
    std::string m(mode);
    m += 'e'; // close-on-exec: a started scanner must not keep our files
    return std::fopen(system_path(path).c_str(), m.c_str());
}

int tq_stat_times(const char* path, tq_file_times* times) {
    struct stat st {};
    if (stat(system_path(path).c_str(), &st) < 0) {
        return -1;
    }
    times->access_time = st.st_atime;
    times->modification_time = st.st_mtime;
    return 0;
}

int tq_set_file_times(const char* path, const tq_file_times* times) {
    timespec ts[2]{};
    ts[0].tv_sec = static_cast<time_t>(times->access_time);
    ts[1].tv_sec = static_cast<time_t>(times->modification_time);
    return utimensat(AT_FDCWD, system_path(path).c_str(), ts, 0) < 0 ? -1 : 0;
}

namespace {

tq_file_id identity_of(const struct stat& st) {
    return tq_file_id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

} // namespace

int tq_file_identity(std::FILE* file, tq_file_id* id) {
    struct stat st {};
    if (fstat(fileno(file), &st) < 0) {
        return -1;
    }
    *id = identity_of(st);
    return 0;
}

namespace {

void status_of(const struct stat& st, tq_file_status* status) {
    status->id = identity_of(st);
    status->times.access_time = st.st_atime;
    status->times.modification_time = st.st_mtime;
    status->size = static_cast<std::int64_t>(st.st_size);
    status->is_regular = S_ISREG(st.st_mode);
}

} // namespace

int tq_open_file_status(std::FILE* file, tq_file_status* status) {
    struct stat st {};
    if (fstat(fileno(file), &st) < 0) {
        return -1;
    }
    status_of(st, status);
    return 0;
}

int tq_set_open_file_times(std::FILE* file, const tq_file_times* times) {
    timespec ts[2]{};
    ts[0].tv_sec = static_cast<time_t>(times->access_time);
    ts[1].tv_sec = static_cast<time_t>(times->modification_time);
    return futimens(fileno(file), ts) < 0 ? -1 : 0;
}

int tq_path_identity(const char* path, tq_file_id* id) {
    struct stat st {};
    if (stat(system_path(path).c_str(), &st) < 0) {
        return -1;
    }
    *id = identity_of(st);
    return 0;
}

int tq_replace_file(const char* from, const char* to) {
    std::string source = system_path(from);
    std::string target = system_path(to);
    // Overwriting in place kept the file's mode; so does the replacement.
    struct stat st {};
    if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        chmod(source.c_str(), st.st_mode & 07777);
    }
    return rename(source.c_str(), target.c_str()) < 0 ? -1 : 0;
}

int tq_mkdir(const char* path) {
    return mkdir(system_path(path).c_str(), 0777) < 0 ? -1 : 0;
}

int tq_make_writable(const char* path) {
    std::string p = system_path(path);
    struct stat st {};
    if (stat(p.c_str(), &st) < 0) {
        return -1;
    }
    return chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR) < 0 ? -1 : 0;
}

int tq_remove_file(const char* path) {
    std::string p = system_path(path);
    struct stat st {};
    // DeleteFile refuses directories; so does this.
    if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    return unlink(p.c_str()) < 0 ? -1 : 0;
}

namespace {

// The parts of an absolute path, without empty ones.
std::vector<std::string> path_parts(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        if (slash > start) {
            parts.push_back(path.substr(start, slash - start));
        }
        start = slash + 1;
    }
    return parts;
}

tq_path_kind kind_of(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? TQ_PATH_MISSING : TQ_PATH_UNKNOWN;
    }
    if (S_ISREG(st.st_mode)) {
        return TQ_PATH_REGULAR;
    }
    if (S_ISDIR(st.st_mode)) {
        return TQ_PATH_DIRECTORY;
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        return TQ_PATH_DEVICE;
    }
    if (S_ISFIFO(st.st_mode)) {
        return TQ_PATH_FIFO;
    }
    return TQ_PATH_OTHER;
}

} // namespace

int tq_resolve_path(const char* path, char* out, std::size_t out_size, tq_path_kind* kind) {
    std::string full = system_path(path);
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            return -1;
        }
        full = std::string(cwd) + "/" + full;
    }
    // The longest leading part that exists is resolved by the system (links
    // and ".." as the system follows them); the missing rest is added as
    // written. realpath() looks at each part without opening it.
    const std::vector<std::string> parts = path_parts(full);
    std::string resolved;
    std::size_t existing = parts.size();
    for (;; --existing) {
        std::string prefix = "/";
        for (std::size_t i = 0; i < existing; ++i) {
            prefix += parts[i];
            if (i + 1 < existing) {
                prefix += '/';
            }
        }
        char real[PATH_MAX];
        if (realpath(prefix.c_str(), real) != nullptr) {
            resolved = real;
            break;
        }
        if (existing == 0) {
            resolved = "/";
            break;
        }
    }
    for (std::size_t i = existing; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            std::size_t slash = resolved.rfind('/');
            resolved.erase(slash == 0 ? 1 : slash);
            continue;
        }
        if (resolved.back() != '/') {
            resolved += '/';
        }
        resolved += part;
    }
    if (resolved.size() >= out_size) {
        return -1;
    }
    std::memcpy(out, resolved.c_str(), resolved.size() + 1);
    *kind = kind_of(resolved);
    return 0;
}

bool tq_path_inside(const char* path, const char* dir) {
    std::size_t n = std::strlen(dir);
    while (n > 0 && dir[n - 1] == '/') {
        --n; // the root becomes empty: every absolute path lies inside it
    }
    return std::strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

int tq_lock_for_life(const char* file_name) {
    // Close-on-exec: a scanner that outlives the client must not keep the
    // lock. The descriptor stays open until the process ends.
    int fd = open(system_path(file_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        return 0;
    }
    int err = errno;
    close(fd);
    errno = err;
    return err == EWOULDBLOCK ? 1 : -1;
}

int tq_current_directory(char* out, std::size_t out_size) {
    return getcwd(out, out_size) != nullptr ? 0 : -1;
}

int tq_last_error() {
    return errno;
}

void tq_set_last_error(int value) {
    errno = value;
}

struct tq_find_state {
    DIR* dir = nullptr;
    std::string directory; // with a trailing slash, or empty for the working directory
    std::string pattern;
};

namespace {

// Splits "dir/pattern" into its directory (with slash) and last component.
void split_pattern(const std::string& full, std::string* directory, std::string* pattern) {
    auto slash = full.rfind('/');
    if (slash == std::string::npos) {
        directory->clear();
        *pattern = full;
    } else {
        *directory = full.substr(0, slash + 1);
        *pattern = full.substr(slash + 1);
    }
}

// Looks at the entry once, by its name in the open directory (no walk down
// the whole path), and keeps what it saw for the caller.
bool fill_entry(const tq_find_state& state, const char* name, tq_find_entry* entry) {
    const int dir_fd = dirfd(state.dir);
    struct stat st {};
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
        return false;
    }
    *entry = tq_find_entry{};
    std::snprintf(entry->name, sizeof entry->name, "%s", name);
    entry->is_link = S_ISLNK(st.st_mode);
    if (entry->is_link) {
        struct stat target {};
        entry->status_known = fstatat(dir_fd, name, &target, 0) == 0;
        entry->is_directory = entry->status_known && S_ISDIR(target.st_mode);
        entry->is_read_only = (target.st_mode & S_IWUSR) == 0;
        if (entry->status_known) {
            status_of(target, &entry->status);
        }
    } else {
        entry->is_directory = S_ISDIR(st.st_mode);
        entry->is_read_only = (st.st_mode & S_IWUSR) == 0;
        entry->status_known = true;
        status_of(st, &entry->status);
    }
    return true;
}

// Next matching entry; false at the end (errno set to the end mark) or on a
// read error (errno as readdir left it).
bool next_match(tq_find_state* state, tq_find_entry* entry) {
    for (;;) {
        errno = 0;
        dirent* d = readdir(state->dir);
        if (d == nullptr) {
            if (errno == 0) {
                errno = TQ_ERROR_NO_MORE_FILES;
            }
            return false;
        }
        if (fnmatch(state->pattern.c_str(), d->d_name, 0) == 0 &&
            fill_entry(*state, d->d_name, entry)) {
            return true;
        }
    }
}

} // namespace

tq_find_handle tq_find_first(const char* pattern, tq_find_entry* entry) {
    auto* state = new tq_find_state;
    split_pattern(system_path(pattern), &state->directory, &state->pattern);
    state->dir = opendir(state->directory.empty() ? "." : state->directory.c_str());
    if (state->dir == nullptr) {
        delete state;
        return nullptr;
    }
    if (!next_match(state, entry)) {
        // Nothing matches: Windows reports "file not found" here.
        closedir(state->dir);
        delete state;
        errno = ENOENT;
        return nullptr;
    }
    return state;
}

int tq_find_next(tq_find_handle handle, tq_find_entry* entry) {
    return next_match(handle, entry) ? 1 : 0;
}

void tq_find_close(tq_find_handle handle) {
    if (handle != nullptr) {
        int saved = errno;
        closedir(handle->dir);
        delete handle;
        errno = saved;
    }
}

// --------------------------------------------------------------- commands

namespace {

// Splits a command line by the Windows rules: blanks and tabs separate,
// double quotes group, 2n backslashes before a quote give n backslashes and
// a grouping quote, 2n+1 give n backslashes and a literal quote, other
// backslashes are literal.
std::vector<std::string> split_windows_command_line(std::string_view line) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = line.size();
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        std::string arg;
        bool in_quotes = false;
        while (i < n) {
            char c = line[i];
            if (!in_quotes && (c == ' ' || c == '\t')) {
                break;
            }
            if (c == '\\') {
                size_t slashes = 0;
                while (i < n && line[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(slashes, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (in_quotes && i + 1 < n && line[i + 1] == '"') {
                    arg += '"'; // "" inside quotes is a literal quote
                    i += 2;
                    continue;
                }
                in_quotes = !in_quotes;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        args.push_back(std::move(arg));
    }
    return args;
}

bool ends_with_exe(const std::string& name) {
    return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0;
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Finds a program as cmd.exe would: the working directory first, then PATH,
// each with the name as given and with ".exe" added or taken away.
std::string find_program(const std::string& name) {
    std::vector<std::string> names{name};
    if (ends_with_exe(name)) {
        names.push_back(name.substr(0, name.size() - 4));
    } else {
        names.push_back(name + ".exe");
    }
    if (name.find('/') != std::string::npos) {
        for (const auto& candidate : names) {
            if (is_executable_file(candidate)) {
                return candidate;
            }
        }
        return {};
    }
    std::vector<std::string> dirs{"."};
    const char* path_env = std::getenv("PATH");
    std::string path_list = path_env ? path_env : "";
    size_t start = 0;
    while (start <= path_list.size()) {
        size_t colon = path_list.find(':', start);
        if (colon == std::string::npos) {
            colon = path_list.size();
        }
        if (colon > start) {
            dirs.push_back(path_list.substr(start, colon - start));
        }
        start = colon + 1;
    }
    for (const auto& dir : dirs) {
        for (const auto& candidate : names) {
            std::string full = dir + "/" + candidate;
            if (is_executable_file(full)) {
                return full;
            }
        }
    }
    return {};
}

// -1 is what the scan status reads as "no exit code yet"; nothing that
// comes out of a start may read so. A start or a wait that fails gives the
// system's error number negated (-2: no such program); error numbers that
// would not lie below -1 become -1000 less the number.
int failure_code(int err) {
    return err > 1 ? -err : -1000 - err;
}

// A program ended by signal N gives -N, the way the scan status reports a
// crash; signal 1 (SIGHUP) would give -1 and gives -129 instead (the shell's
// 128 + N, negated).
int signal_code(int signal_number) {
    return signal_number > 1 ? -signal_number : -(128 + signal_number);
}

int wait_for(pid_t pid) {
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, 0) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failure_code(errno);
        }
        if (WIFEXITED(status)) {
            return WEXITSTATUS(status);
        }
        if (WIFSIGNALED(status)) {
            return signal_code(WTERMSIG(status));
        }
        // Stopped or continued: not reported without asking; wait on.
    }
}

int spawn_and_wait(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    int err = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (err != 0) {
        return failure_code(err);
    }
    return wait_for(pid);
}

struct proc_info {
    pid_t parent = 0;
    std::string exe_name;  // base name of the executable
    std::string arg0_name; // base name of argv[0]
    std::string arg1_name; // base name of argv[1] (a script run by an interpreter)
};

std::string base_name(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::map<pid_t, proc_info> read_processes() {
    std::map<pid_t, proc_info> procs;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) {
        return procs;
    }
    while (dirent* d = readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(d->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) {
            continue;
        }
        std::string base = std::string("/proc/") + d->d_name;
        proc_info info;
        if (std::FILE* f = std::fopen((base + "/stat").c_str(), "re")) {
            char buf[1024] = {};
            size_t got = std::fread(buf, 1, sizeof buf - 1, f);
            std::fclose(f);
            buf[got] = '\0';
            // The name in parentheses may itself hold blanks and parentheses.
            const char* close = std::strrchr(buf, ')');
            if (close == nullptr) {
                continue;
            }
            char state = 0;
            int parent = 0;
            if (std::sscanf(close + 1, " %c %d", &state, &parent) != 2) {
                continue;
            }
            info.parent = parent;
        } else {
            continue;
        }
        char exe[4096] = {};
        ssize_t len = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
        if (len > 0) {
            info.exe_name = base_name(std::string(exe, static_cast<size_t>(len)));
        }
        if (std::FILE* f = std::fopen((base + "/cmdline").c_str(), "re")) {
            char buf[8192] = {};
            size_t got = std::fread(buf, 1, sizeof buf - 1, f);
            std::fclose(f);
            info.arg0_name = base_name(std::string(buf));
            size_t first = std::strlen(buf);
            if (first + 1 < got) {
                info.arg1_name = base_name(std::string(buf + first + 1));
            }
        }
        procs[static_cast<pid_t>(pid)] = info;
    }
    closedir(dir);
    return procs;
}

bool same_image(const std::string& candidate, const std::string& wanted) {
    if (candidate.empty()) {
        return false;
    }
    std::string plain = ends_with_exe(wanted) ? wanted.substr(0, wanted.size() - 4) : wanted;
    std::string cand =
        ends_with_exe(candidate) ? candidate.substr(0, candidate.size() - 4) : candidate;
    return cand == plain;
}

bool descends_from(const std::map<pid_t, proc_info>& procs, pid_t pid, pid_t ancestor) {
    for (int depth = 0; depth < 4096 && pid > 1; ++depth) {
        auto it = procs.find(pid);
        if (it == procs.end()) {
            return false;
        }
        pid = it->second.parent;
        if (pid == ancestor) {
            return true;
        }
    }
    return false;
}

void add_subtree(const std::map<pid_t, proc_info>& procs, pid_t root, std::set<pid_t>* out) {
    if (!out->insert(root).second) {
        return;
    }
    for (const auto& [pid, info] : procs) {
        if (info.parent == root) {
            add_subtree(procs, pid, out);
        }
    }
}

// "taskkill /T /F /IM NAME": ends by force every process of that image name
// that descends from this client, with its children. 0 when one was ended,
// 128 when none was found, as on Windows.
int taskkill(const std::string& image) {
    auto procs = read_processes();
    const pid_t self = getpid();
    std::set<pid_t> victims;
    for (const auto& [pid, info] : procs) {
        if (pid == self || !descends_from(procs, pid, self)) {
            continue;
        }
        if (same_image(info.exe_name, image) || same_image(info.arg0_name, image) ||
            same_image(info.arg1_name, image)) {
            add_subtree(procs, pid, &victims);
        }
    }
    victims.erase(self);
    // Stop the whole set first so that no child is re-parented away from
    // the tree before it is ended.
    for (pid_t pid : victims) {
        kill(pid, SIGSTOP);
    }
    for (pid_t pid : victims) {
        kill(pid, SIGKILL);
    }
    return victims.empty() ? 128 : 0;
}

// "del /f /q PATTERN": deletes the files that match; exit code 0.
int del_files(const std::string& pattern) {
    std::string directory;
    std::string last;
    split_pattern(system_path(pattern.c_str()), &directory, &last);
    DIR* dir = opendir(directory.empty() ? "." : directory.c_str());
    if (dir == nullptr) {
        return 0;
    }
    std::vector<std::string> doomed;
    while (dirent* d = readdir(dir)) {
        if (fnmatch(last.c_str(), d->d_name, 0) != 0) {
            continue;
        }
        std::string path = directory + d->d_name;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            doomed.push_back(path);
        }
    }
    closedir(dir);
    for (const auto& path : doomed) {
        unlink(path.c_str());
    }
    return 0;
}

bool equals_ignore_case(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

} // namespace

int tq_run_command_line(const char* line) {
    std::vector<std::string> words = split_windows_command_line(line ? line : "");
    if (!words.empty() && equals_ignore_case(words[0], "taskkill")) {
        std::string image;
        bool tree = false;
        bool force = false;
        bool well_formed = true;
        for (size_t i = 1; i < words.size(); ++i) {
            if (equals_ignore_case(words[i], "/T")) {
                tree = true;
            } else if (equals_ignore_case(words[i], "/F")) {
                force = true;
            } else if (equals_ignore_case(words[i], "/IM") && i + 1 < words.size()) {
                image = words[++i];
            } else {
                well_formed = false;
            }
        }
        if (well_formed && tree && force && !image.empty()) {
            return taskkill(image);
        }
        return 1; // as taskkill answers a command line it does not take
    }
    if (words.size() == 4 && equals_ignore_case(words[0], "del") &&
        equals_ignore_case(words[1], "/f") && equals_ignore_case(words[2], "/q")) {
        return del_files(words[3]);
    }
    std::string shell_line = system_path(line);
    return spawn_and_wait("/bin/sh", {"sh", "-c", shell_line});
}

int tq_run_program(const char* line) {
    std::vector<std::string> args = split_windows_command_line(line ? line : "");
    if (args.empty()) {
        return failure_code(ENOENT);
    }
    for (auto& arg : args) {
        arg = system_path(arg.c_str());
    }
    std::string program = find_program(args[0]);
    if (program.empty()) {
        return failure_code(ENOENT);
    }
    return spawn_and_wait(program, args);
}

// ------------------------------------------------------------------- time

std::int64_t tq_time_now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

bool tq_localtime(std::int64_t t, std::tm* out) {
    time_t value = static_cast<time_t>(t);
    return localtime_r(&value, out) != nullptr;
}

void tq_sleep_ms(unsigned milliseconds) {
    timespec ts{};
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------- console

void tq_console_unbuffered() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void tq_console_write(const char* text, std::size_t length) {
    // The C library writes a text handed over whole to an unbuffered stream
    // in one call (and keeps it when a program buffered its stdout).
    std::fwrite(text, 1, length, stdout);
}
