/*
 * Reads only the part of a scanner report that one scan wrote, and turns its lines into flagged
 * files. mark_report is taken before the scan. read_report compares the file with that mark to
 * find where the scan's part starts, reads up to the cap from there and matches each line with the
 * report format. Lines that cannot be used are counted into notes rather than failing the read,
 * and each path is kept once.
 */
#include "controller/findings/report_reader.h"

#include "controller/plan.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace tqc {

namespace {

constexpr std::size_t mark_bytes = 4096;

std::int64_t mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Up to n bytes at offset; fewer at the end of the file or on an error.
std::string read_at(int fd, std::int64_t offset, std::size_t n) {
    // pread leaves the file offset alone and EINTR is retried; a short result is how callers learn
    // of end of file or a file that shrank.
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

std::string size_text(std::int64_t bytes) {
    // Only whole mebibytes get the unit: 16 << 20 prints "16 MiB", while 1000000 prints "1000000
    // bytes".
    if (bytes >= (1 << 20) && bytes % (1 << 20) == 0) {
        return fmt::format("{} MiB", bytes >> 20);
    }
    return fmt::format("{} bytes", bytes);
}

} // namespace

std::string excerpt(std::string_view text, std::size_t max) {
    std::size_t cut = std::min(max, text.size());
    // Not inside a UTF-8 sequence.
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) {
        --cut;
    }
    std::string out;
    for (unsigned char c : text.substr(0, cut)) {
        out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    if (cut < text.size()) {
        out += "...";
    }
    return out;
}

bool valid_utf8(std::string_view text) {
    std::size_t k = 0;
    while (k < text.size()) {
        const auto c = static_cast<unsigned char>(text[k]);
        if (c < 0x80) {
            ++k;
            continue;
        }
        std::size_t n = 0;
        std::uint32_t code = 0, least = 0;
        if ((c & 0xe0) == 0xc0) {
            n = 1, code = c & 0x1f, least = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2, code = c & 0x0f, least = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3, code = c & 0x07, least = 0x10000;
        } else {
            return false;
        }
        // The lead byte needs n bytes after it: a three-byte lead (n 2) with only 2 bytes left
        // from k gives size - k of 2, so the text is rejected.
        if (text.size() - k <= n) {
            return false;
        }
        for (std::size_t j = 1; j <= n; ++j) {
            const auto next = static_cast<unsigned char>(text[k + j]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            code = code << 6 | (next & 0x3f);
        }
        // least rejects overlong forms (c0 80 decodes to 0, which is below 0x80); the other tests
        // reject values past U+10FFFF and UTF-16 surrogates.
        if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
            return false;
        }
        k += n + 1;
    }
    return true;
}

ReportMark mark_report(const SharePath& path) {
    ReportMark mark;
    auto opened = open_below(path);
    // A missing or unreadable report leaves exists false, so read_report later reads the whole
    // file.
    if (!opened || opened->missing) {
        return mark;
    }
    struct stat st {};
    if (::fstat(opened->file.fd(), &st) != 0) {
        return mark;
    }
    mark.exists = true;
    mark.size = st.st_size;
    mark.mtime_ns = mtime_ns(st);
    mark.inode = st.st_ino;
    // Below 4096 bytes, head and tail are both the whole file.
    const std::size_t n = std::min<std::int64_t>(st.st_size, mark_bytes);
    mark.head = read_at(opened->file.fd(), 0, n);
    mark.tail = read_at(opened->file.fd(), st.st_size - static_cast<std::int64_t>(n), n);
    return mark;
}

ReportRead read_report(const SharePath& path, const ReportMark& mark, const ReportFormat& format,
                       std::size_t cap) {
    ReportRead out;
    const std::string shown = path.text();
    auto opened = open_below(path);
    if (!opened) {
        out.error = "report: " + opened.error();
        return out;
    }
    if (opened->missing) {
        out.error = "report missing: " + shown;
        return out;
    }
    const int fd = opened->file.fd();
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        out.error = "report: " + shown + ": " + std::strerror(errno);
        return out;
    }
    // Where this scan's part begins: after the old report when it is still
    // there unchanged (appended to), else at the start (written afresh).
    std::int64_t start = 0;
    // The old content counts as still there only when the inode is the same, the file has not
    // shrunk, and the first and last marked bytes match. For example, a 1000-byte mark and a
    // 1500-byte file start the read at 1000. Same size with a changed mtime leaves start at 0, so
    // the file is read as written afresh.
    if (mark.exists && st.st_ino == mark.inode && st.st_size >= mark.size &&
        read_at(fd, 0, mark.head.size()) == mark.head &&
        read_at(fd, mark.size - static_cast<std::int64_t>(mark.tail.size()), mark.tail.size()) ==
            mark.tail) {
        if (st.st_size > mark.size) {
            start = mark.size;
        } else if (mtime_ns(st) == mark.mtime_ns) {
            out.error =
                "report not written by this scan (unchanged since the scan started): " + shown;
            return out;
        }
    }
    const std::int64_t available = st.st_size - start;
    const auto n = static_cast<std::size_t>(std::min(available, static_cast<std::int64_t>(cap)));
    const std::string text = read_at(fd, start, n);
    out.bytes = static_cast<std::int64_t>(text.size());
    // A short read without a cut means the file shrank after fstat.
    if (available > static_cast<std::int64_t>(cap)) {
        out.notes.push_back(fmt::format("report cut at {}: {} more bytes not read",
                                        size_text(static_cast<std::int64_t>(cap)),
                                        available - static_cast<std::int64_t>(cap)));
    } else if (text.size() < n) {
        out.notes.push_back(
            fmt::format("report shrank while it was read: {} of {} bytes read", text.size(), n));
    }

    ReportFormat::Matcher matcher(format);
    std::set<std::string> seen;
    int binary = 0, not_utf8 = 0, too_long = 0, unusable = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string_view line(text.data() + pos,
                              (end == std::string::npos ? text.size() : end) - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        // Lines are counted before blank lines are skipped, so first_unmatched numbers lines
        // within the part read; after an append, that is not the whole file.
        ++out.lines;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.find_first_not_of(" \t") == std::string_view::npos) {
            continue;
        }
        std::optional<ReportFormat::Match> m;
        // Lines with a zero byte or longer than max_report_line are never matched. They, and
        // matches whose path check_collect_path rejects, count both in their own tally and as
        // unmatched.
        if (line.find('\0') != std::string_view::npos) {
            ++binary;
        } else if (line.size() > max_report_line) {
            ++too_long;
        } else {
            m = matcher.match(line);
        }
        if (m && !check_collect_path(m->path)) {
            ++unusable;
            m.reset();
        }
        if (!m) {
            if (++out.unmatched == 1) {
                out.first_unmatched = fmt::format("line {}: {}", out.lines, excerpt(line));
            }
            continue;
        }
        // Only matched lines are checked; a line that is not UTF-8 still becomes an entry, with
        // its bytes unchanged.
        if (!valid_utf8(line)) {
            ++not_utf8;
        }
        // A path flagged twice keeps its first detection.
        if (seen.insert(m->path).second) {
            out.entries.push_back({std::move(m->path), std::move(m->name)});
        }
    }
    if (binary > 0) {
        out.notes.push_back(fmt::format("{} line{} with zero bytes (binary) not read", binary,
                                        binary == 1 ? "" : "s"));
    }
    if (too_long > 0) {
        out.notes.push_back(fmt::format("{} line{} longer than 64 KiB not read", too_long,
                                        too_long == 1 ? "" : "s"));
    }
    if (unusable > 0) {
        out.notes.push_back(fmt::format("{} flagged path{} longer than 4000 characters not read",
                                        unusable, unusable == 1 ? "" : "s"));
    }
    if (not_utf8 > 0) {
        out.notes.push_back(fmt::format("{} flagged line{} not UTF-8 (kept as bytes)", not_utf8,
                                        not_utf8 == 1 ? "" : "s"));
    }
    // read is set even when notes report skipped lines or a cut; only the early returns leave it
    // false with an error.
    out.read = true;
    return out;
}

} // namespace tqc
