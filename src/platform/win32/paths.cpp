// Win32 paths: resolution as the system opens a path, containment compared
// as the file system compares names, the working directory.
#include "platform/platform.h"

#include <windows.h>

#include <cstring>
#include <string>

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

int tq_current_directory(char* out, std::size_t out_size) {
    DWORD got = GetCurrentDirectoryA(static_cast<DWORD>(out_size), out);
    return got == 0 || got >= out_size ? -1 : 0;
}
