// The definitions file of the staging folder as a trigger watches it: a
// stamp that changes with every write or replacement, and its version read
// as the client reads it; and a stamp of the whole folder, so that a
// release copied in several steps is seen to be still arriving.
#pragma once

#include "controller/result.h"

#include <cstddef>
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

// What a folder holds, everything below it included: the names, sizes,
// modification times and inodes of its first `limit` entries, folded into
// a digest that does not depend on the order they are listed in. Symbolic
// links are not followed. A folder that cannot be walked (an entry gone
// while it was read, a subfolder that cannot be opened) has a problem
// instead, and counts as changing.
struct FolderStamp {
    std::string problem; // empty when the walk went through
    std::uint64_t digest = 0;
    std::size_t entries = 0;
    bool cut = false; // more than `limit` entries: the rest are not seen
    bool operator==(const FolderStamp&) const = default;
};
constexpr std::size_t folder_stamp_limit = 10000;
FolderStamp folder_stamp_of(const std::string& folder, std::size_t limit = folder_stamp_limit);

// The text after "Version: " in one of the first 10 lines, or why there is
// none ("No such file or directory", "no \"Version: \" in its first 10
// lines").
Result<std::string> definitions_version(const std::string& path);

} // namespace tqc
