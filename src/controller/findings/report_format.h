// The format of a scanner's report: a regular expression (PCRE2) that
// matches one line naming a flagged file, with the named groups path and
// name. Lines come from another machine's program: they are matched as
// bytes (any encoding), within a match limit, so that no line and no
// pattern can make a read take for ever.
#pragma once

#include "controller/result.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tqc {

// The stand-in scanner's lines: "FLAGGED DETECTION PATH".
inline constexpr char default_report_format[] = R"(^FLAGGED (?P<name>\S+) (?P<path>.+)$)";

class ReportFormat {
  public:
    // The compiled pattern, or why not: "missing ) at offset 7",
    // "needs a named group (?P<path>...)".
    static Result<ReportFormat> compile(const std::string& pattern);

    const std::string& pattern() const { return pattern_; }

    struct Match {
        std::string path;
        std::string name;
    };
    // Matches lines, one at a time; one Matcher per thread.
    class Matcher {
      public:
        explicit Matcher(const ReportFormat& format);
        // The flagged file of a line (without its line end); nullopt when
        // the line does not match or a group is empty.
        std::optional<Match> match(std::string_view line);

      private:
        struct Data;
        const ReportFormat& format_;
        std::shared_ptr<Data> data_;
    };

  private:
    struct Code;
    std::string pattern_;
    std::shared_ptr<const Code> code_;
};

} // namespace tqc
