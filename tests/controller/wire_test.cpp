// The controller's reading of client messages: framing, the shared field
// rules, reply checks, exit codes from status replies, printable texts.
#include "controller/wire.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace tqc {
namespace {

using R = MessageReader::Result;

// One framing case: the chunks fed to the reader in order, the messages expected to come out of
// it, and what the last call to next() returns.
struct Framing {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> messages; // taken out, in order
    R last;                            // what next() says after them
};

// Each case uses a fresh reader. After every chunk, next() is called until it stops returning
// message. So the result compared at the end is whatever stopped the drain after the final chunk.
TEST(MessageReader, CutsTheStreamAtTheFirstClosingEmptyLine) {
    const std::string big(8190, 'x'); // + "\n\n" = 8192: the whole buffer
    // Cut points worked through. In "two in one read", "code:3" has no closing empty line, so it
    // stays buffered and next() ends with need_more. In the last case, 8191 bytes plus the "b"
    // fill 8192 with no terminator among them, so the reader gives too_long even though "\n\n"
    // follows. In the case before it, 8190 plus "\n\n" is exactly 8192 and passes.
    const std::vector<Framing> cases = {
        {"one message", {"code:1104\nstatus:002\n\n"}, {"code:1104\nstatus:002\n\n"}, R::need_more},
        {"byte by byte",
         {"c", "ode:1", "106\nstatus:004\n", "\n"},
         {"code:1106\nstatus:004\n\n"},
         R::need_more},
        {"CR LF lines",
         {"code:1105\r\nstatus:002\r\n\r\n"},
         {"code:1105\r\nstatus:002\r\n\r\n"},
         R::need_more},
        {"two in one read",
         {"code:1\n\ncode:2\n\ncode:3"},
         {"code:1\n\n", "code:2\n\n"},
         R::need_more},
        {"no terminator yet", {"code:1104\nstatus:002\n"}, {}, R::need_more},
        {"a zero byte", {std::string("code:1104\n\0\n", 12)}, {}, R::zero_byte},
        {"8192 characters with the terminator at the end",
         {big + "\n\n"},
         {big + "\n\n"},
         R::need_more},
        {"8192 characters without a terminator", {std::string(8192, 'a')}, {}, R::too_long},
        {"a terminator only after 8192 characters",
         {std::string(8191, 'a'), "b\n\n"},
         {},
         R::too_long},
    };
    for (const Framing& c : cases) {
        SCOPED_TRACE(c.name);
        MessageReader reader;
        std::vector<std::string> got;
        // Overwritten by every next() call, so it ends as the value that ended the last drain
        // loop.
        R result = R::need_more;
        for (const std::string& chunk : c.chunks) {
            reader.feed(chunk.data(), chunk.size());
            std::string message;
            // Drains every complete message already buffered; "two in one read" yields two
            // messages here before need_more.
            while ((result = reader.next(&message)) == R::message) {
                got.push_back(message);
            }
        }
        EXPECT_EQ(got, c.messages);
        EXPECT_EQ(result, c.last);
    }
}

TEST(ParseMessage, AppliesTheClientsFieldRules) {
    // Carries all six fields a 1102 needs. kov_version lands in the record as a C string, hence
    // EXPECT_STREQ.
    Parsed ok = parse_message("code:1102\nstatus:002\nkov_version:5.1\nengine_version:2.0.0.1\n"
                              "compiling_date:2024-01-01\nip_address:10.0.0.1\n\n");
    EXPECT_TRUE(ok.valid);
    EXPECT_STREQ(ok.record.kov_version, "5.1");
    // Three fields are absent here, but the reason names only compiling_date, in the client's own
    // wording.
    Parsed missing = parse_message("code:1102\nstatus:002\nkov_version:5.1\n\n");
    EXPECT_FALSE(missing.valid);
    EXPECT_EQ(missing.reason, "received invalid data: no \"compiling_date:\" field");
    // With status 006 a 1106 needs an fp_or_error field; without it the message is rejected.
    Parsed error = parse_message("code:1106\nstatus:006\n\n");
    EXPECT_EQ(error.reason, "received invalid data: no \"fp_or_error:\" field");
    // The client's buffer holds 8191 characters and the zero: a message that
    // fills all 8192 is not trusted, as the client does.
    Parsed full = parse_message("code:1104\nstatus:002\n" + std::string(8192 - 23, 'x') + "\n\n");
    EXPECT_FALSE(full.valid);
    EXPECT_EQ(full.reason, "received to much data");
}

// "" for a message that passes, else why not.
std::string problem(const Result<void>& checked) {
    // A Result<void> tests true on success; error() is read only when it does not.
    return checked ? std::string() : checked.error();
}

// Accepted only with code 1101, status 001 and all four of kov_version, compiling_date, hostname
// and ip_address.
TEST(CheckRegistration, OnlyAComplete1101) {
    EXPECT_EQ(problem(check_registration(parse_message(
                  "code:1101\nstatus:001\nkov_version:1\ncompiling_date:d\nhostname:h\n"
                  "ip_address:a\n\n"))),
              "");
    // The missing-field reason from parse_message comes through check_registration unchanged.
    EXPECT_EQ(problem(check_registration(parse_message(
                  "code:1101\nstatus:001\nkov_version:1\ncompiling_date:d\nip_address:a\n\n"))),
              "received invalid data: no \"hostname:\" field");
    // All fields present but the wrong code: the text names the expected and the received code and
    // status.
    EXPECT_EQ(problem(check_registration(parse_message(
                  "code:1100\nstatus:001\nkov_version:1\ncompiling_date:d\nhostname:h\n"
                  "ip_address:a\n\n"))),
              "expected a registration (code 1101, status 001), got code 1100, status 001");
}

TEST(CheckReply, CodeAndStatusMustAnswerTheTask) {
    // task is the code the controller sent, reply the text received, and problem the expected
    // error, "" when the reply is accepted.
    struct Case {
        const char* task;
        const char* reply;
        const char* problem;
    };
    // Codes: a reply to 1112 may carry 1104 but not 1112, and a reply to 1102 may not carry 1103.
    // Statuses per task: 1104 takes 002 and 006 but not 004, 1106 takes 004 but not 001, 1107
    // refuses 006, 1105 takes 003 and 1111 takes 006.
    const Case cases[] = {
        {"1104", "code:1104\nstatus:002\n\n", ""},
        {"1112", "code:1104\nstatus:002\n\n", ""},
        {"1112", "code:1112\nstatus:002\n\n", "reply with code 1112 to task 1112"},
        {"1104", "code:1104\nstatus:006\nfp_or_error:starting scanner thread, ret: 11\n\n", ""},
        {"1104", "code:1104\nstatus:004\n\n", "reply to task 1104 with status 004"},
        {"1105", "code:1105\nstatus:003\nfp_or_error:stopping scanner\n\n", ""},
        {"1106", "code:1106\nstatus:004\n\n", ""},
        {"1106", "code:1106\nstatus:001\n\n", "reply to task 1106 with status 001"},
        {"1107", "code:1107\nstatus:006\nfp_or_error:x\n\n", "reply to task 1107 with status 006"},
        {"1102", "code:1103\nstatus:006\nfp_or_error:error copying files\n\n",
         "reply with code 1103 to task 1102"},
        {"1111", "code:1111\nstatus:006\nfp_or_error:error copy velk files\n\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.task) + " " + c.reply);
        Parsed p = parse_message(c.reply);
        // Stops a case whose reply fails parsing before check_reply sees it, and shows the parse
        // reason.
        ASSERT_TRUE(p.valid) << p.reason;
        EXPECT_EQ(problem(check_reply(c.task, p.record)), c.problem);
    }
}

// Status 002 means the scan still runs and 004 means it ended with no exit code. With 006 it
// ended, and the code is read from "scanner returned: N" or "scanner crashed: N", negative numbers
// included. Trailing characters such as "2x", or any other text, leave it unset.
TEST(ReadScanState, ExitCodeFromTheStatusText) {
    struct Case {
        const char* reply;
        bool ended;
        std::optional<int> exit_code;
    };
    const Case cases[] = {
        {"code:1106\nstatus:002\n\n", false, std::nullopt},
        {"code:1106\nstatus:004\n\n", true, std::nullopt},
        {"code:1106\nstatus:006\nfp_or_error:scanner returned: 200\n\n", true, 200},
        {"code:1106\nstatus:006\nfp_or_error:scanner crashed: -2\n\n", true, -2},
        {"code:1106\nstatus:006\nfp_or_error:scanner returned: 2x\n\n", true, std::nullopt},
        {"code:1106\nstatus:006\nfp_or_error:something else\n\n", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        ScanState s = read_scan_state(parse_message(c.reply).record);
        EXPECT_EQ(s.ended, c.ended);
        EXPECT_EQ(s.exit_code, c.exit_code);
    }
}

TEST(Printable, ShowsEveryByteAsValidUtf8) {
    EXPECT_EQ(printable("plain text"), "plain text");
    // Only newline and carriage return get letter escapes; a tab comes out as \x09.
    EXPECT_EQ(printable("a\nb\rc\td"), "a\\nb\\rc\\x09d");
    EXPECT_EQ(printable("Gr\xc3\xbc\xc3\x9f"
                        "e"),
              "Gr\xc3\xbc\xc3\x9f"
              "e"); // UTF-8 kept
    // The bytes fc and df are not valid UTF-8, so each is written as \x plus two hex digits, while
    // the following 'e' stays.
    EXPECT_EQ(printable("Gr\xfc\xdf"
                        "e"),
              "Gr\\xfc\\xdfe");                              // an 8-bit code page
    EXPECT_EQ(printable("\xc3"), "\\xc3");                   // cut sequence
    EXPECT_EQ(printable("\xed\xa0\x80"), "\\xed\\xa0\\x80"); // a surrogate
    // With a limit of 4, the first four characters are kept and "..." is appended.
    EXPECT_EQ(printable(std::string(10, 'a'), 4), "aaaa...");
    // Whatever comes in, the JSON of it can be written.
    std::string all;
    // All 256 byte values in one string; the limit of 10000 keeps any of them from being cut off.
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    // nlohmann's dump() throws on invalid UTF-8 by default, so no exception means the result is
    // valid UTF-8.
    EXPECT_NO_THROW(nlohmann::json(printable(all, 10000)).dump());
}

// Valid UTF-8 that would change what a terminal shows: escaped as ESC is.
TEST(Printable, EscapesWhatHidesOrReordersText) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"pc\x1b[2Jx", "pc\\x1b[2Jx"}, // ESC, as before
        {"pc\xc2\x9b"
         "2Jx",
         "pc\\u009b2Jx"},                                  // CSI (U+009B)
        {"\xc2\x80-\xc2\x9f", "\\u0080-\\u009f"},          // the C1 range's ends
        {"\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},          // just past it: kept
        {"evil\xe2\x80\xaetxt.exe", "evil\\u202etxt.exe"}, // RIGHT-TO-LEFT OVERRIDE
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
         "\\u202a\\u202b\\u202c\\u202d"},                              // embeddings, overrides
        {"\xe2\x81\xa6\xe2\x81\xa9", "\\u2066\\u2069"},                // isolates
        {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"}, // marks
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\u2028b\\u2029"},                                       // line separators
        {"\xe2\x80\x94 \xe2\x80\xaf", "\xe2\x80\x94 \xe2\x80\xaf"}, // neighbours kept
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printable(c.in), c.out) << c.in;
        // Escaping at another edge again changes nothing.
        EXPECT_EQ(printable(printable(c.in), whole_text), c.out) << c.in;
    }
}

// In place, a text ends as printable() gives it: plain ASCII within the
// limit stays as it was, the rest is escaped or cut.
TEST(Printable, InPlaceAsACopyWouldBe) {
    struct Case {
        std::string in;
        std::size_t max;
    };
    // Covers empty text, the exact limit and one past it, an embedded zero byte, DEL, a tab, valid
    // UTF-8, a bidirectional override and a lone invalid byte.
    const Case cases[] = {
        {"", 4},
        {"done 1101", 200},
        {"abcd", 4},  // exactly the limit: whole
        {"abcde", 4}, // one past it: cut
        {"a\nb", 200},
        {std::string("a\0b", 3), 200},
        {"tab\there", 200},
        {"\x7f", 200},
        {"Gr\xc3\xbc\xc3\x9f", 200},
        {"evil\xe2\x80\xaetxt.exe", 200},
        {"\xfc", 200},
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        // make_printable rewrites text itself; the copy from printable() on the same input is the
        // expected result.
        make_printable(text, c.max);
        EXPECT_EQ(text, printable(c.in, c.max)) << c.in;
    }
}

TEST(ComposeTasks, ThroughTheSharedComposition) {
    // Every task is "code:X", then "status:001", then any field lines, then the empty closing
    // line.
    EXPECT_EQ(compose_task("1106"), "code:1106\nstatus:001\n\n");
    EXPECT_EQ(compose_scan_task("1112", 3), "code:1112\nstatus:001\nnumber_tests:3\n\n");
    // The newline inside the text becomes a space so it cannot end the field or the message. The
    // backslash passes unchanged.
    EXPECT_EQ(compose_text_task("1107", "C:\\x\ny"),
              "code:1107\nstatus:001\nfp_or_error:C:\\x y\n\n");
}

// Ids are "host|address" as before wherever neither part holds a bar or a
// backslash (stored databases keep their ids); otherwise no two pairs share
// one.
TEST(ClientIds, OnePairOneId) {
    // Neither part has a bar or backslash, so the two are simply joined with a bar.
    EXPECT_EQ(client_id("host7", "10.0.0.7B"), "host7|10.0.0.7B");
    // A bar inside the host gets a backslash before it, so the joining bar stays the only
    // unescaped one.
    EXPECT_EQ(client_id("a|b", "c"), "a\\|b|c");
    // Pairs that plain joining would merge. For instance {"a|b","c"} and {"a","b|c"} would both
    // give "a|b|c". Others mix backslashes and bars at the border, or leave one side empty.
    const std::pair<std::string, std::string> pairs[] = {
        {"a|b", "c"},    {"a", "b|c"},   {"a\\", "|b"},  {"a\\|", "b"},
        {"a", "\\|b"},   {"a\\", "\\b"}, {"a", "\\\\b"}, {"a\x01", "b"},
        {"a\\x01", "b"}, {"", "a|b"},    {"a|b", ""},    {"a|", "|b"},
    };
    std::set<std::string> ids;
    for (const auto& [host, address] : pairs) {
        ids.insert(client_id(host, address));
    }
    // The set drops duplicates, so its size equals the pair count only if all twelve ids differ.
    EXPECT_EQ(ids.size(), std::size(pairs)) << "two pairs gave the same id";
}

TEST(ClientIds, ReportedAddressBeginsWithTheRealOne) {
    struct Case {
        const char* reported;
        const char* real;
        bool matches;
    };
    // A prefix match: a suffix after the real address is allowed, a shorter "10.0.0." is not, and
    // an empty reported or real address never matches.
    const Case cases[] = {
        {"10.0.0.5", "10.0.0.5", true},  {"10.0.0.5-3", "10.0.0.5", true},
        {"10.0.0.5B", "10.0.0.5", true}, {"192.168.1.5", "10.0.0.5", false},
        {"10.0.0.", "10.0.0.5", false},  {"", "10.0.0.5", false},
        {"::1suffix", "::1", true},      {"anything", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reported_address_matches(c.reported, c.real), c.matches)
            << c.reported << " from " << c.real;
    }
}

} // namespace
} // namespace tqc
