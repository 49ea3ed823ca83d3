/*
 * Compiles a report pattern once and matches lines against it. The compiled program and its match
 * context, which caps backtracking, sit in a Code shared by every copy of the ReportFormat. Each
 * Matcher owns the match data that pcre2_match writes into, so a Matcher serves one thread at a
 * time and must not outlive the ReportFormat it refers to.
 */
#include "controller/findings/report_format.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace tqc {

namespace {

// Enough for any sane pattern on a line; a pattern that backtracks without
// end gives up on that line (it counts as not matching).
constexpr std::uint32_t match_limit = 1000000;
constexpr std::uint32_t depth_limit = 10000;

// A code the library has no message for becomes "error N".
std::string pcre2_message(int code) {
    PCRE2_UCHAR text[256];
    if (pcre2_get_error_message(code, text, sizeof text) < 0) {
        return "error " + std::to_string(code);
    }
    return reinterpret_cast<const char*>(text);
}

} // namespace

struct ReportFormat::Code {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    std::uint32_t path_group = 0;
    std::uint32_t name_group = 0;
    ~Code() {
        pcre2_match_context_free(context);
        pcre2_code_free(code);
    }
};

struct ReportFormat::Matcher::Data {
    pcre2_match_data* match = nullptr;
    ~Data() { pcre2_match_data_free(match); }
};

Result<ReportFormat> ReportFormat::compile(const std::string& pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    auto code = std::make_shared<Code>();
    code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0,
                               &error, &offset, nullptr);
    if (code->code == nullptr) {
        return fail(pcre2_message(error) + " at offset " + std::to_string(offset));
    }
    // Both groups are required, and the first letter picks the field: a pattern with (?P<name>\S+)
    // first and (?P<path>.+) second gives name_group 1 and path_group 2.
    for (const char* group : {"path", "name"}) {
        int number =
            pcre2_substring_number_from_name(code->code, reinterpret_cast<PCRE2_SPTR>(group));
        if (number < 0) {
            return fail(std::string("needs a named group (?P<") + group + ">...)");
        }
        (group[0] == 'p' ? code->path_group : code->name_group) =
            static_cast<std::uint32_t>(number);
    }
    // Compiled to machine code where the system allows; the interpreter
    // serves otherwise.
    pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE);
    code->context = pcre2_match_context_create(nullptr);
    if (code->context == nullptr) {
        return fail("out of memory");
    }
    pcre2_set_match_limit(code->context, match_limit);
    pcre2_set_depth_limit(code->context, depth_limit);
    ReportFormat format;
    format.pattern_ = pattern;
    format.code_ = std::move(code);
    return format;
}

ReportFormat::Matcher::Matcher(const ReportFormat& format)
    : format_(format), data_(std::make_shared<Data>()) {
    data_->match = pcre2_match_data_create_from_pattern(format_.code_->code, nullptr);
}

std::optional<ReportFormat::Match> ReportFormat::Matcher::match(std::string_view line) {
    const Code& code = *format_.code_;
    if (data_->match == nullptr) {
        return std::nullopt;
    }
    // The length is passed, so the line needs no terminating zero; no options are set, so the line
    // is matched as bytes.
    int rc = pcre2_match(code.code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0,
                         data_->match, code.context);
    // A negative rc means no match, or an error such as hitting the match or depth limit; each of
    // these counts as not matching.
    if (rc <= 0) {
        return std::nullopt;
    }
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_->match);
    const auto count = static_cast<std::uint32_t>(rc);
    auto group = [&](std::size_t n) -> std::string {
        // rc is one more than the highest group that matched, so a group at or above it, or one
        // left unset, reads as empty: rc 2 with path_group 2 gives an empty path, and the result
        // is nullopt.
        if (n >= count || ovector[2 * n] == PCRE2_UNSET) {
            return {};
        }
        return std::string(line.substr(ovector[2 * n], ovector[2 * n + 1] - ovector[2 * n]));
    };
    Match m{group(code.path_group), group(code.name_group)};
    if (m.path.empty() || m.name.empty()) {
        return std::nullopt;
    }
    return m;
}

} // namespace tqc
