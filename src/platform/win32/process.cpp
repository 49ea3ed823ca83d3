// Win32 processes: a program looked up as cmd.exe does, started with
// CreateProcess and waited for.
#include "platform/common/program_lookup.h"
#include "platform/platform.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

using platform_common::failure_code;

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

// A drive letter's colon or either slash makes a path; a name is found with
// ".exe" added, never with it taken away.
constexpr platform_common::program_lookup win32_lookup{';', '\\', "\\/:", false, is_file};

} // namespace

int tq_run_program(const char* line) {
    const char* rest = nullptr;
    std::string program = platform_common::find_program(program_token(line, &rest), win32_lookup);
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
        return failure_code(static_cast<int>(GetLastError()));
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    int result = GetExitCodeProcess(process.hProcess, &code)
                     ? static_cast<int>(code)
                     : failure_code(static_cast<int>(GetLastError()));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}
