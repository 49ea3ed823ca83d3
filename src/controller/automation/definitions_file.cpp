/*
 * Reads the file-system state that the triggers compare from one look to the next. It stamps a
 * single file from its stat fields, folds a whole folder tree into a digest that does not depend
 * on listing order, and reads a definitions file's version with the same line reader and line
 * length the client uses. Each function reports failure inside its result (an errno, a problem
 * text or a failed Result) instead of throwing. Nothing is kept between calls: the caller stores
 * the stamps and compares them.
 */
#include "controller/automation/definitions_file.h"

#include "config/installation_files.h"
#include "config/kov_version.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace tqc {

namespace {

// The client reads 8191 characters of a line at a time.
constexpr std::size_t line_size = 8191 + 1;

// Deleter for the unique_ptr, so the definitions file is closed on every return path of
// definitions_version.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Whole nanoseconds since the epoch; for example, 2 s and 500 ns give 2000000500.
std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// One entry of a folder as 64 bits: FNV-1a over its name, then each number
// mixed in (SplitMix64's finaliser).
std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    return h ^ (h >> 31);
}

// FNV-1a runs over the name byte by byte. Size, modification time, inode and mode are then each
// XORed in and remixed, so a change in any one of them changes the whole value.
std::uint64_t entry_hash(std::string_view name, const struct stat& st) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : name) {
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    h = mix(h ^ static_cast<std::uint64_t>(st.st_size));
    h = mix(h ^ static_cast<std::uint64_t>(nanoseconds(st.st_mtim)));
    h = mix(h ^ static_cast<std::uint64_t>(st.st_ino));
    return mix(h ^ static_cast<std::uint64_t>(st.st_mode));
}

} // namespace

// If the folder itself cannot be stat'ed, only a problem is set and the digest stays 0. Entry
// hashes are added with wrapping addition, which is why their order does not matter.
FolderStamp folder_stamp_of(const std::string& folder, std::size_t limit) {
    namespace fs = std::filesystem;
    FolderStamp stamp;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        stamp.problem = std::strerror(errno);
        return stamp;
    }
    // The folder itself under an empty name; each entry under its path
    // from there. The sum does not care in which order they come.
    stamp.digest = entry_hash({}, st);
    std::error_code ec;
    // The error_code forms of construction and increment end the walk with ec set instead of
    // throwing. With directory_options::none, links to folders are not descended, and lstat below
    // stamps each link itself.
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // This check runs before an entry is stamped, so at most limit entries are summed, and cut
        // is set only when one more exists. With limit 2 and three entries, two are summed and the
        // third sets cut.
        if (stamp.entries == limit) {
            stamp.cut = true;
            break;
        }
        const std::string& path = it->path().native();
        if (::lstat(path.c_str(), &st) != 0) {
            // Gone since it was listed: the folder is changing.
            stamp.problem = path + ": " + std::strerror(errno);
            return stamp;
        }
        // Every entry path starts with the folder string as given, so cutting its length turns
        // "/stage/a.txt" into "/a.txt" for folder "/stage".
        const std::string_view name = std::string_view(path).substr(folder.size());
        stamp.digest += entry_hash(name, st);
        ++stamp.entries;
    }
    // A walk that stopped on ec keeps its partial digest, but the problem text still makes the
    // stamp compare as changed.
    if (ec) {
        stamp.problem = ec.message();
    }
    return stamp;
}

// On failure only error is set and every other field stays 0. ctime is kept beside mtime because
// setting a file's modification time back still moves its change time.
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
    // The "e" in the mode asks for close-on-exec. The version buffer starts zeroed, so a read that
    // stores nothing leaves an empty string, which the check below catches.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "re"));
    if (!file) {
        return fail(std::strerror(errno));
    }
    std::vector<char> line(line_size);
    char version[TQ_KOV_VERSION_MAX + 1] = {};
    switch (tq_read_kov_version_lines(file.get(), line.data(), line.size(), version)) {
    case tq_kov_read::found:
        break;
    // read_error covers both a stream error and an end of file before the mark; ferror tells the
    // two apart.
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
