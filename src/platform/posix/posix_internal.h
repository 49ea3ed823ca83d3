// What the files of the POSIX implementation share among themselves; nothing
// outside src/platform/posix includes this.
#pragma once

#include "platform/platform.h"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

namespace posix_impl {

// paths.cpp: the client's path as the system takes it (every backslash
// becomes a slash, nothing else changes).
std::string system_path(const char* path);
// paths.cpp: splits "dir/pattern" into its directory (with slash) and last
// component.
void split_pattern(const std::string& full, std::string* directory, std::string* pattern);

// fs.cpp: what one stat() tells of a file, in the platform layer's records.
tq_file_id identity_of(const struct stat& st);
void status_of(const struct stat& st, tq_file_status* status);

// process.cpp: a command line split by the Windows rules.
std::vector<std::string> split_windows_command_line(std::string_view line);
// process.cpp: starts program with args (argv[0] included) and waits for it;
// its exit code, or a negative result (see platform.h).
int spawn_and_wait(const std::string& program, const std::vector<std::string>& args);

} // namespace posix_impl
