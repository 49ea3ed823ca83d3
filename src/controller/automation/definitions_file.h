// The definitions file of the staging folder as a trigger watches it: a
// stamp that changes with every write or replacement, and its version read
// as the client reads it.
#pragma once

#include "controller/result.h"

#include <cstdint>
#include <string>

namespace tqc {

struct FileStamp {
    int error = 0; // errno of stat, 0 when the file is there
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::int64_t size = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const std::string& path);

// The text after "Version: " in one of the first 10 lines, or why there is
// none ("No such file or directory", "no \"Version: \" in its first 10
// lines").
Result<std::string> definitions_version(const std::string& path);

} // namespace tqc
