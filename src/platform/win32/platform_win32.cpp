// Win32 implementation of the platform layer: Winsock 2.2, the C runtime and
// Win32 file functions, cmd.exe through system(), CreateProcess.
#include "platform/platform.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
// clang-format on
#include <direct.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utime.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// ---------------------------------------------------------------- network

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

// ------------------------------------------------------------------ files

std::FILE* tq_fopen(const char* path, const char* mode) {
    std::string m(mode);
    m += 'N'; // not inherited by programs the client starts
    return std::fopen(path, m.c_str());
}

int tq_stat_times(const char* path, tq_file_times* times) {
    struct _stat64 st {};
    if (_stat64(path, &st) != 0) {
        return -1;
    }
    times->access_time = st.st_atime;
    times->modification_time = st.st_mtime;
    return 0;
}

int tq_set_file_times(const char* path, const tq_file_times* times) {
    __utimbuf64 value{};
    value.actime = times->access_time;
    value.modtime = times->modification_time;
    return _utime64(path, &value) != 0 ? -1 : 0;
}

namespace {

bool identity_of(HANDLE handle, tq_file_id* id) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        return false;
    }
    id->volume = info.dwVolumeSerialNumber;
    id->index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

} // namespace

int tq_file_identity(std::FILE* file, tq_file_id* id) {
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    return identity_of(handle, id) ? 0 : -1;
}

int tq_open_file_status(std::FILE* file, tq_file_status* status) {
    // The C library's own conversion of the times, as tq_stat_times and
    // tq_set_file_times use it, so that times carried over stay exact.
    struct _stat64 st {};
    if (_fstat64(_fileno(file), &st) != 0 || tq_file_identity(file, &status->id) != 0) {
        return -1;
    }
    status->times.access_time = st.st_atime;
    status->times.modification_time = st.st_mtime;
    status->size = st.st_size;
    status->is_regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    return 0;
}

int tq_set_open_file_times(std::FILE* file, const tq_file_times* times) {
    __utimbuf64 value{};
    value.actime = times->access_time;
    value.modtime = times->modification_time;
    return _futime64(_fileno(file), &value) != 0 ? -1 : 0;
}

int tq_path_identity(const char* path, tq_file_id* id) {
    // No access asked for: this works on files that others hold open, and
    // (with backup semantics) on directories.
    HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    bool ok = identity_of(handle, id);
    DWORD error = GetLastError();
    CloseHandle(handle);
    if (!ok) {
        SetLastError(error);
        return -1;
    }
    return 0;
}

int tq_replace_file(const char* from, const char* to) {
    // The C library's rename() refuses an existing target.
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) ? 0 : -1;
}

int tq_mkdir(const char* path) {
    return _mkdir(path) != 0 ? -1 : 0;
}

int tq_make_writable(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return -1;
    }
    return SetFileAttributesA(path, attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) ? 0
                                                                                               : -1;
}

int tq_remove_file(const char* path) {
    return DeleteFileA(path) ? 0 : -1;
}

namespace {

std::wstring wide(const char* text) {
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 0) {
        return {};
    }
    std::wstring result(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, result.data(), n);
    result.resize(static_cast<std::size_t>(n - 1));
    return result;
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// "\\?\C:\x" -> "C:\x", "\\?\UNC\server\share" -> "\\server\share".
std::string without_long_prefix(const std::string& path) {
    if (starts_with(path, "\\\\?\\UNC\\")) {
        return "\\\\" + path.substr(8);
    }
    if (starts_with(path, "\\\\?\\")) {
        return path.substr(4);
    }
    return path;
}

// Opens a path for no access at all (attributes only): no data is read, a
// device or pipe is not touched beyond its name.
HANDLE open_for_attributes(const std::string& path) {
    return CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The final path of an open handle and what it names.
bool final_path(HANDLE h, std::string* path, tq_path_kind* kind) {
    switch (GetFileType(h)) {
    case FILE_TYPE_DISK:
        break;
    case FILE_TYPE_CHAR:
        *kind = TQ_PATH_DEVICE;
        return false;
    case FILE_TYPE_PIPE:
        *kind = TQ_PATH_FIFO;
        return false;
    default:
        *kind = TQ_PATH_OTHER;
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        *kind = TQ_PATH_UNKNOWN;
    } else {
        *kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? TQ_PATH_DIRECTORY
                                                                        : TQ_PATH_REGULAR;
    }
    DWORD need = GetFinalPathNameByHandleA(h, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (need == 0) {
        return false;
    }
    std::string text(need, '\0');
    DWORD got =
        GetFinalPathNameByHandleA(h, text.data(), need, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (got == 0 || got >= need) {
        return false;
    }
    text.resize(got);
    *path = without_long_prefix(text);
    return true;
}

} // namespace

int tq_resolve_path(const char* path, char* out, std::size_t out_size, tq_path_kind* kind) {
    // The full path as Windows forms it before it opens anything: relative
    // to the working directory, "." and ".." taken out by their text.
    DWORD need = GetFullPathNameA(path, 0, nullptr, nullptr);
    if (need == 0) {
        return -1;
    }
    std::string full(need, '\0');
    DWORD got = GetFullPathNameA(path, need, full.data(), nullptr);
    if (got == 0 || got >= need) {
        return -1;
    }
    full.resize(got);
    // A trailing backslash names the same thing; a drive root keeps its own.
    while (full.size() > 3 && full.back() == '\\') {
        full.pop_back();
    }

    std::string resolved;
    *kind = TQ_PATH_MISSING;
    if (starts_with(full, "\\\\.\\") || starts_with(full, "\\\\?\\")) {
        // A device name (CON, NUL, a pipe): never opened here.
        resolved = full;
        *kind = TQ_PATH_DEVICE;
    } else {
        // The longest leading part that exists is resolved by the system
        // (links, junctions); the missing rest is added as written.
        std::string prefix = full;
        std::string rest;
        bool first = true;
        for (;;) {
            HANDLE h = open_for_attributes(prefix);
            if (h != INVALID_HANDLE_VALUE) {
                tq_path_kind found = TQ_PATH_UNKNOWN;
                std::string final_name;
                bool have_final = final_path(h, &final_name, &found);
                CloseHandle(h);
                resolved = have_final ? final_name : prefix;
                if (first) {
                    *kind = found;
                }
                break;
            }
            if (first) {
                DWORD err = GetLastError();
                *kind = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ||
                                err == ERROR_INVALID_NAME || err == ERROR_BAD_NETPATH
                            ? TQ_PATH_MISSING
                            : TQ_PATH_UNKNOWN;
                first = false;
            }
            std::size_t cut = prefix.find_last_of('\\');
            // A drive root (C:\) or the two leading backslashes of a share
            // have nothing left to cut.
            if (cut == std::string::npos || cut + 1 == prefix.size() || cut < 2) {
                resolved = prefix;
                break;
            }
            std::string part = prefix.substr(cut + 1);
            rest = rest.empty() ? part : part + "\\" + rest;
            prefix.erase(cut == 2 && prefix[1] == ':' ? 3 : cut); // a root keeps its backslash
        }
        if (!rest.empty()) {
            if (resolved.back() != '\\') {
                resolved += '\\';
            }
            resolved += rest;
        }
    }
    if (resolved.size() >= out_size) {
        return -1;
    }
    std::memcpy(out, resolved.c_str(), resolved.size() + 1);
    return 0;
}

bool tq_path_inside(const char* path, const char* dir) {
    std::wstring p = wide(path);
    std::wstring d = wide(dir);
    while (!d.empty() && d.back() == L'\\') {
        d.pop_back();
    }
    if (d.empty() || p.size() < d.size()) {
        return false;
    }
    // As the file system compares names: ordinal, without regard to case.
    if (CompareStringOrdinal(p.c_str(), static_cast<int>(d.size()), d.c_str(),
                             static_cast<int>(d.size()), TRUE) != CSTR_EQUAL) {
        return false;
    }
    return p.size() == d.size() || p[d.size()] == L'\\';
}

int tq_lock_for_life(const char* file_name) {
    // The handle is not inheritable and stays open until the process ends,
    // when the system releases the lock.
    HANDLE h = CreateFileA(file_name, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return -1;
    }
    OVERLAPPED whole{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &whole)) {
        SetLastError(0);
        return 0;
    }
    DWORD err = GetLastError();
    CloseHandle(h);
    SetLastError(err);
    return err == ERROR_LOCK_VIOLATION || err == ERROR_SHARING_VIOLATION ? 1 : -1;
}

int tq_current_directory(char* out, std::size_t out_size) {
    DWORD got = GetCurrentDirectoryA(static_cast<DWORD>(out_size), out);
    return got == 0 || got >= out_size ? -1 : 0;
}

int tq_last_error() {
    return static_cast<int>(GetLastError());
}

void tq_set_last_error(int value) {
    SetLastError(static_cast<DWORD>(value));
}

struct tq_find_state {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

namespace {

void fill_entry(const WIN32_FIND_DATAA& data, tq_find_entry* entry) {
    *entry = tq_find_entry{};
    std::snprintf(entry->name, sizeof entry->name, "%s", data.cFileName);
    entry->is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry->is_read_only = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    entry->is_link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

} // namespace

tq_find_handle tq_find_first(const char* pattern, tq_find_entry* entry) {
    WIN32_FIND_DATAA data{};
    HANDLE h = FindFirstFileA(pattern, &data);
    if (h == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    fill_entry(data, entry);
    auto* state = new tq_find_state;
    state->handle = h;
    return state;
}

int tq_find_next(tq_find_handle handle, tq_find_entry* entry) {
    WIN32_FIND_DATAA data{};
    if (!FindNextFileA(handle->handle, &data)) {
        return 0;
    }
    fill_entry(data, entry);
    return 1;
}

void tq_find_close(tq_find_handle handle) {
    if (handle != nullptr) {
        DWORD saved = GetLastError();
        FindClose(handle->handle);
        delete handle;
        SetLastError(saved);
    }
}

// --------------------------------------------------------------- commands

namespace {

// -1 is what the scan status reads as "no exit code yet"; a start that
// fails never gives it. It gives the system's error number negated (-2: no
// such program); error numbers that would not lie below -1 become -1000
// less the number.
int failure_code(unsigned long err) {
    return err > 1 ? -static_cast<int>(err) : -1000 - static_cast<int>(err);
}

} // namespace

int tq_run_command_line(const char* line) {
    errno = 0;
    int code = std::system(line);
    // system() gives -1 with errno set when cmd.exe cannot be started; a
    // command that ends with exit code -1 gives the same, so the start
    // counts as failed only when errno says so.
    if (code == -1 && errno != 0) {
        return failure_code(static_cast<unsigned long>(errno));
    }
    return code;
}

namespace {

// The first token of a command line, as CreateProcess reads it: quotes
// group, there is no escaping.
std::string program_token(const char* line, const char** rest) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    std::string token;
    bool in_quotes = false;
    while (*p != '\0' && (in_quotes || (*p != ' ' && *p != '\t'))) {
        if (*p == '"') {
            in_quotes = !in_quotes;
        } else {
            token += *p;
        }
        ++p;
    }
    *rest = p;
    return token;
}

bool is_file(const std::string& path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Finds a program as cmd.exe does: the working directory, then PATH, with
// the name as given or with ".exe" added.
std::string find_program(const std::string& name) {
    std::vector<std::string> names{name};
    if (name.size() < 4 || _stricmp(name.c_str() + name.size() - 4, ".exe") != 0) {
        names.push_back(name + ".exe");
    }
    if (name.find_first_of("\\/:") != std::string::npos) {
        for (const auto& candidate : names) {
            if (is_file(candidate)) {
                return candidate;
            }
        }
        return {};
    }
    std::vector<std::string> dirs{"."};
    const char* path_env = std::getenv("PATH");
    std::string list = path_env ? path_env : "";
    size_t start = 0;
    while (start <= list.size()) {
        size_t semi = list.find(';', start);
        if (semi == std::string::npos) {
            semi = list.size();
        }
        if (semi > start) {
            dirs.push_back(list.substr(start, semi - start));
        }
        start = semi + 1;
    }
    for (const auto& dir : dirs) {
        for (const auto& candidate : names) {
            std::string full = dir + "\\" + candidate;
            if (is_file(full)) {
                return full;
            }
        }
    }
    return {};
}

} // namespace

int tq_run_program(const char* line) {
    const char* rest = nullptr;
    std::string program = find_program(program_token(line, &rest));
    if (program.empty()) {
        return failure_code(ERROR_FILE_NOT_FOUND);
    }
    std::vector<char> command_line(line, line + std::strlen(line) + 1);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No handle inheritance: the scanner must not hold the client's socket.
    if (!CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
        return failure_code(GetLastError());
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    int result = GetExitCodeProcess(process.hProcess, &code) ? static_cast<int>(code)
                                                             : failure_code(GetLastError());
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}

// ------------------------------------------------------------------- time

std::int64_t tq_time_now() {
    return static_cast<std::int64_t>(_time64(nullptr));
}

bool tq_localtime(std::int64_t t, std::tm* out) {
    __time64_t value = t;
    return _localtime64_s(out, &value) == 0;
}

void tq_sleep_ms(unsigned milliseconds) {
    Sleep(milliseconds);
}

// ---------------------------------------------------------------- console

void tq_console_unbuffered() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void tq_console_write(const char* text, std::size_t length) {
    // An unbuffered stream that is no console makes the C runtime write
    // every character by itself; _write takes the whole text at once and
    // turns line feeds into CR LF as printf would in text mode.
    std::fflush(stdout);
    const int fd = _fileno(stdout);
    while (length > 0) {
        unsigned chunk = length > 0x40000000u ? 0x40000000u : static_cast<unsigned>(length);
        int n = _write(fd, text, chunk);
        if (n <= 0) {
            return;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}
