// POSIX paths: the backslash mapping of the client's paths, path resolution
// and containment, the working directory.
#include "platform/posix/posix_internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace posix_impl {

// Every backslash becomes a slash and nothing else changes, so "a\\b.txt" gives "a/b.txt"; a null
// path gives an empty string.
std::string system_path(const char* path) {
    std::string mapped(path ? path : "");
    for (char& c : mapped) {
        if (c == '\\') {
            c = '/';
        }
    }
    return mapped;
}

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

} // namespace posix_impl

using posix_impl::system_path;

namespace {

// The parts of an absolute path, without empty ones.
std::vector<std::string> path_parts(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Runs of slashes and a trailing slash yield no empty parts, so "/a//b/" gives {"a", "b"}.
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

// stat follows links, so a link reports its target's kind; ENOENT and ENOTDIR mean missing, while
// any other failure is unknown.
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
    // An empty path is joined to the working directory, so it resolves to that directory.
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
    // Parts are dropped from the end until realpath accepts the prefix; if even "/" fails, "/" is
    // used as written.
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
    // With cwd /home/u and a missing x, "x\\..\\y" resolves /home/u and then adds x, drops it for
    // "..", and adds y, giving /home/u/y.
    for (std::size_t i = existing; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            std::size_t slash = resolved.rfind('/');
            // A ".." never climbs above the root: from "/a" the slash found is at 0, so "/" is
            // kept.
            resolved.erase(slash == 0 ? 1 : slash);
            continue;
        }
        if (resolved.back() != '/') {
            resolved += '/';
        }
        resolved += part;
    }
    // The result plus its terminator must fit; on failure, out and kind are left untouched.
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
    // The check after the prefix keeps "/ab" outside "/a", while "/a" itself and "/a/x" count as
    // inside.
    return std::strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

int tq_current_directory(char* out, std::size_t out_size) {
    return getcwd(out, out_size) != nullptr ? 0 : -1;
}
