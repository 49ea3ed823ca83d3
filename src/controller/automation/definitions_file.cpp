#include "controller/automation/definitions_file.h"

#include "config/installation_files.h"
#include "config/kov_version.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace tqc {

namespace {

// The client reads 8191 characters of a line at a time.
constexpr std::size_t line_size = 8191 + 1;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

} // namespace

FileStamp stamp_of(const std::string& path) {
    FileStamp stamp;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        stamp.error = errno;
        return stamp;
    }
    stamp.mtime_ns = nanoseconds(st.st_mtim);
    stamp.ctime_ns = nanoseconds(st.st_ctim);
    stamp.size = static_cast<std::int64_t>(st.st_size);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    return stamp;
}

Result<std::string> definitions_version(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "re"));
    if (!file) {
        return fail(std::strerror(errno));
    }
    std::vector<char> line(line_size);
    char version[TQ_KOV_VERSION_MAX + 1] = {};
    switch (tq_read_kov_version_lines(file.get(), line.data(), line.size(), version)) {
    case tq_kov_read::found:
        break;
    case tq_kov_read::read_error:
        if (std::ferror(file.get()) != 0) {
            return fail("cannot be read");
        }
        return fail(fmt::format("the file ends before a line with \"{}\"", TQ_KOV_VERSION_MARK));
    case tq_kov_read::not_found:
        return fail(fmt::format("no \"{}\" in its first {} lines", TQ_KOV_VERSION_MARK,
                                TQ_KOV_VERSION_LINES));
    }
    if (version[0] == '\0') {
        return fail(fmt::format("nothing after \"{}\"", TQ_KOV_VERSION_MARK));
    }
    return std::string(version);
}

} // namespace tqc
