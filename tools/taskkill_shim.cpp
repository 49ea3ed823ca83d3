// taskkill.exe for the end-to-end tests under Wine (Windows build only).
//
// Wine's own taskkill rejects the /T option that the client passes, and it
// would end every process of the name in the whole Wine prefix, reaching
// other tests that run at the same time. A test puts this program into the
// client's working directory, where cmd.exe finds it before the system's.
//
// It takes "taskkill /T /F /IM NAME" (options in any order, any case) and
// ends by force every process named NAME (with or without ".exe") that
// descends from the process that called cmd.exe (the client), together with
// that process's own descendants. Exit code 0 when one was ended, 128 when
// none was found, 1 for a command line it does not take: as taskkill
// answers on Windows.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

namespace {

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string without_exe(const std::string& name) {
    std::string l = lower(name);
    if (l.size() > 4 && l.compare(l.size() - 4, 4, ".exe") == 0) {
        l.erase(l.size() - 4);
    }
    return l;
}

struct process_entry {
    DWORD parent;
    std::string image; // lower case, without ".exe"
};

std::map<DWORD, process_entry> snapshot() {
    std::map<DWORD, process_entry> procs;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) {
        return procs;
    }
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32First(snap, &entry); ok; ok = Process32Next(snap, &entry)) {
        procs[entry.th32ProcessID] = {entry.th32ParentProcessID, without_exe(entry.szExeFile)};
    }
    CloseHandle(snap);
    return procs;
}

bool descends_from(const std::map<DWORD, process_entry>& procs, DWORD pid, DWORD ancestor) {
    for (int depth = 0; depth < 256; ++depth) {
        auto it = procs.find(pid);
        if (it == procs.end() || it->second.parent == 0 || it->second.parent == pid) {
            return false;
        }
        pid = it->second.parent;
        if (pid == ancestor) {
            return true;
        }
    }
    return false;
}

void add_tree(const std::map<DWORD, process_entry>& procs, DWORD root, std::set<DWORD>* out) {
    if (!out->insert(root).second) {
        return;
    }
    for (const auto& [pid, entry] : procs) {
        if (entry.parent == root && pid != root) {
            add_tree(procs, pid, out);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    bool tree = false;
    bool force = false;
    std::string image;
    for (int i = 1; i < argc; ++i) {
        std::string arg = lower(argv[i]);
        if (arg == "/t") {
            tree = true;
        } else if (arg == "/f") {
            force = true;
        } else if (arg == "/im" && i + 1 < argc) {
            image = without_exe(argv[++i]);
        } else {
            std::fprintf(stderr, "taskkill: unknown option %s\n", argv[i]);
            return 1;
        }
    }
    if (!force || image.empty()) {
        std::fprintf(stderr, "taskkill: needs /F /IM NAME\n");
        return 1;
    }

    auto procs = snapshot();
    const DWORD self = GetCurrentProcessId();
    auto me = procs.find(self);
    if (me == procs.end()) {
        return 1;
    }
    // self <- cmd.exe <- the client
    DWORD caller = me->second.parent;
    auto shell = procs.find(caller);
    DWORD client =
        shell != procs.end() && shell->second.parent != 0 ? shell->second.parent : caller;

    std::set<DWORD> victims;
    for (const auto& [pid, entry] : procs) {
        if (pid != self && entry.image == image && descends_from(procs, pid, client)) {
            if (tree) {
                add_tree(procs, pid, &victims);
            } else {
                victims.insert(pid);
            }
        }
    }
    victims.erase(self);
    victims.erase(caller);
    victims.erase(client);
    int ended = 0;
    for (DWORD pid : victims) {
        HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
        if (h == nullptr) {
            continue;
        }
        if (TerminateProcess(h, 1)) {
            WaitForSingleObject(h, 5000);
            ++ended;
            std::printf("SUCCESS: The process with PID %lu has been terminated.\n",
                        static_cast<unsigned long>(pid));
        }
        CloseHandle(h);
    }
    if (ended == 0) {
        std::printf("ERROR: The process \"%s\" not found.\n", argv[argc - 1]);
        return 128;
    }
    return 0;
}
