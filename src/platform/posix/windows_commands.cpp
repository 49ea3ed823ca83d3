// The command interpreter of the POSIX build: the two Windows commands that
// the client itself issues (taskkill and del) are carried out here; every
// other line goes to /bin/sh with its backslashes turned into slashes.
#include "platform/common/program_lookup.h"
#include "platform/posix/posix_internal.h"

#include <dirent.h>
#include <fnmatch.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

using platform_common::ends_with_exe;

namespace {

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
    posix_impl::split_pattern(posix_impl::system_path(pattern.c_str()), &directory, &last);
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
    std::vector<std::string> words = posix_impl::split_windows_command_line(line ? line : "");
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
    std::string shell_line = posix_impl::system_path(line);
    return posix_impl::spawn_and_wait("/bin/sh", {"sh", "-c", shell_line});
}
