// POSIX processes: a Windows command line split into arguments, a program
// looked up as cmd.exe does, started with posix_spawn and waited for.
#include "platform/common/program_lookup.h"
#include "platform/posix/posix_internal.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

using platform_common::failure_code;

namespace posix_impl {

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

} // namespace posix_impl

namespace {

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The paths have been mapped already, so a slash alone makes a path; "x.exe"
// is found as "x" too, since POSIX programs carry no extension.
constexpr platform_common::program_lookup posix_lookup{':', '/', "/", true, is_executable_file};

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

} // namespace

int posix_impl::spawn_and_wait(const std::string& program, const std::vector<std::string>& args) {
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

int tq_run_program(const char* line) {
    std::vector<std::string> args = posix_impl::split_windows_command_line(line ? line : "");
    if (args.empty()) {
        return failure_code(ENOENT);
    }
    for (auto& arg : args) {
        arg = posix_impl::system_path(arg.c_str());
    }
    std::string program = platform_common::find_program(args[0], posix_lookup);
    if (program.empty()) {
        return failure_code(ENOENT);
    }
    return posix_impl::spawn_and_wait(program, args);
}
