// The command interpreter of the Windows build: cmd.exe through system().
#include "platform/common/program_lookup.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>

int tq_run_command_line(const char* line) {
    errno = 0;
    int code = std::system(line);
    // system() gives -1 with errno set when cmd.exe cannot be started; a
    // command that ends with exit code -1 gives the same, so the start
    // counts as failed only when errno says so.
    if (code == -1 && errno != 0) {
        return platform_common::failure_code(errno);
    }
    return code;
}
