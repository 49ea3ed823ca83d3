// Win32 implementation of the platform layer: Winsock 2.2, the C runtime and
// Win32 file functions, cmd.exe through system(), CreateProcess.
#include "platform/platform.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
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
