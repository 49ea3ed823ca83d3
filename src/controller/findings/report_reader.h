// Reading a client's scanner report: only what the scan wrote, within a
// size cap, as untrusted text. A scanner starts its report afresh in one
// form and appends to it across scans in another, so the state of the file
// is taken when the scan starts (its mark) and compared afterwards.
#pragma once

#include "controller/findings/report_format.h"
#include "controller/findings/share_paths.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tqc {

// A report as it was when the scan started.
struct ReportMark {
    bool exists = false;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    ino_t inode = 0;
    std::string head; // its first bytes
    std::string tail; // its last bytes
};
ReportMark mark_report(const SharePath& path);

struct ReportEntry {
    std::string path; // as the report gives it
    std::string name; // detection
};

struct ReportRead {
    bool read = false;
    std::string error;                // why not read
    std::vector<ReportEntry> entries; // flagged files, each path once
    std::int64_t bytes = 0;           // read
    int lines = 0;
    int unmatched = 0;
    std::string first_unmatched; // printable excerpt, with its line number
    std::vector<std::string> notes;
};

inline constexpr std::size_t default_report_cap = 16u << 20;
// Lines longer than this are not read as findings.
inline constexpr std::size_t max_report_line = 64u << 10;

ReportRead read_report(const SharePath& path, const ReportMark& mark, const ReportFormat& format,
                       std::size_t cap = default_report_cap);

// Text of another machine, fit for one line of a record: control
// characters as "?", cut at max characters with "...".
std::string excerpt(std::string_view text, std::size_t max = 120);
// Whether text is valid UTF-8.
bool valid_utf8(std::string_view text);

} // namespace tqc
