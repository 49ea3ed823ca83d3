// Composition of the client's messages and extraction of one value.
#include "protocol/message.h"
#include "protocol/tq_recv_parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

struct ComposeCase {
    const char* name;
    std::function<int(char*)> compose;
    std::string expected;
};

// Each case composes into a buffer prefilled with '#', so any byte the composer fails to write
// stays non-zero and shows up in the string comparison instead of passing as an early end.
TEST(Compose, EveryKindByteForByte) {
    const std::vector<ComposeCase> cases = {
        {"registration",
         [](char* b) {
             // Registration carries code 1101 and status 001, then the labels in the order
             // kov_version, engine_version, compiling_date, hostname, ip_address, and the closing
             // empty line.
             return tq_compose_registration(b, "5.1.22", "2.0.1.7", "2024-03-01", "farm07",
                                            "10.1.2.3");
         },
         "code:1101\nstatus:001\nkov_version:5.1.22\nengine_version:2.0.1.7\n"
         "compiling_date:2024-03-01\nhostname:farm07\nip_address:10.1.2.3\n\n"},
        {"registration with suffix",
         [](char* b) {
             return tq_compose_registration(b, "5.1.22", "0.0.0.0", "2024-03-01", "farm07_b",
                                            "10.1.2.3_b");
         },
         "code:1101\nstatus:001\nkov_version:5.1.22\nengine_version:0.0.0.0\n"
         "compiling_date:2024-03-01\nhostname:farm07_b\nip_address:10.1.2.3_b\n\n"},
        {"version reply",
         [](char* b) {
             // The reply constants appear as fixed-width text: TQ_CODE_FULL_UPDATE gives 1102 and
             // TQ_STATUS_DONE gives 002; unlike registration, no hostname line is written.
             return tq_compose_version_reply(b, TQ_CODE_FULL_UPDATE, TQ_STATUS_DONE, "5.1.23",
                                             "2.0.1.8", "2024-03-02", "10.1.2.3");
         },
         "code:1102\nstatus:002\nkov_version:5.1.23\nengine_version:2.0.1.8\n"
         "compiling_date:2024-03-02\nip_address:10.1.2.3\n\n"},
        {"short reply",
         [](char* b) { return tq_compose_short_reply(b, TQ_CODE_START_SCAN, TQ_STATUS_DONE); },
         "code:1104\nstatus:002\n\n"},
        {"short reply, scan ended",
         [](char* b) { return tq_compose_short_reply(b, TQ_CODE_SCAN_STATUS, TQ_STATUS_ENDED); },
         "code:1106\nstatus:004\n\n"},
        {"text reply",
         [](char* b) {
             return tq_compose_text_reply(b, TQ_CODE_STOP_SCAN, TQ_STATUS_FAILED,
                                          "stopping scanner");
         },
         "code:1105\nstatus:003\nfp_or_error:stopping scanner\n\n"},
        {"text reply, empty text",
         [](char* b) { return tq_compose_text_reply(b, TQ_CODE_SCAN_STATUS, TQ_STATUS_ERROR, ""); },
         "code:1106\nstatus:006\nfp_or_error:\n\n"},
        {"line ends inside values become blanks",
         [](char* b) {
             // Each carriage return and line feed inside a value becomes one blank, so
             // "bad\r\n\ncode:9999\rx" turns into "bad", three blanks, "code:9999", one blank,
             // "x"; no forged label can start a line.
             return tq_compose_text_reply(b, TQ_CODE_COLLECT_FP, TQ_STATUS_FAILED,
                                          "bad\r\n\ncode:9999\rx");
         },
         "code:1107\nstatus:003\nfp_or_error:bad   code:9999 x\n\n"},
        {"task", [](char* b) { return tq_compose_task(b, TQ_CODE_SCAN_STATUS); },
         "code:1106\nstatus:001\n\n"},
        {"scan task", [](char* b) { return tq_compose_scan_task(b, TQ_CODE_START_SCAN_2, '3'); },
         "code:1112\nstatus:001\nnumber_tests:3\n\n"},
        {"text task",
         [](char* b) { return tq_compose_text_task(b, TQ_CODE_ENGINE_UPDATE, "v9|-pa -pb -pc"); },
         "code:1111\nstatus:001\nfp_or_error:v9|-pa -pb -pc\n\n"},
        {"text task cannot forge a field",
         [](char* b) {
             // The embedded "\nstatus:002\n\n" becomes " status:002  ", so the message keeps a
             // single status line and a single closing empty line.
             return tq_compose_text_task(b, TQ_CODE_COLLECT_FP, "a.exe\nstatus:002\n\nx");
         },
         "code:1107\nstatus:001\nfp_or_error:a.exe status:002  x\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> buf(TQ_TEXT_SIZE, '#');
        int length = c.compose(buf.data());
        EXPECT_EQ(std::string(buf.data()), c.expected);
        // The returned length counts the text without its terminating zero.
        EXPECT_EQ(length, static_cast<int>(c.expected.size()));
        // Line ends are plain line feeds; no carriage return appears anywhere in the output.
        EXPECT_EQ(std::strchr(buf.data(), '\r'), nullptr);
    }
}

// Over-long values are cut so that the whole message still fits the buffer
// and still ends with its closing empty line.
TEST(Compose, LongValuesAreCutNotTheTerminator) {
    using namespace std::string_literals;
    std::vector<char> buf(TQ_TEXT_SIZE + 16, '#');
    std::string text(9000, 'a');
    int length =
        tq_compose_text_reply(buf.data(), TQ_CODE_COLLECT_FP, TQ_STATUS_FAILED, text.c_str());
    std::string head = "code:1107\nstatus:003\nfp_or_error:";
    // The result is capped at TQ_TEXT_MAX, even though the value alone would need 9000 bytes.
    ASSERT_EQ(length, static_cast<int>(TQ_TEXT_MAX));
    std::string message(buf.data());
    ASSERT_EQ(message.size(), TQ_TEXT_MAX);
    EXPECT_EQ(message.substr(0, head.size()), head);
    // The value is cut to TQ_TEXT_MAX minus the head minus 2, leaving room for the line feed that
    // ends the value line and the line feed that forms the empty line.
    EXPECT_EQ(message.substr(head.size(), TQ_TEXT_MAX - head.size() - 2),
              std::string(TQ_TEXT_MAX - head.size() - 2, 'a'));
    EXPECT_EQ(message.substr(TQ_TEXT_MAX - 2), "\n\n");
    EXPECT_EQ(buf[TQ_TEXT_SIZE], '#'); // nothing written past the buffer

    // Every label survives when all values are long; the earlier ones keep
    // their text first.
    std::string long_value(5000, 'v');
    // All five values are 5000 characters long: kov_version keeps its full text, which uses up the
    // room, so hostname and ip_address end up empty while their labels remain.
    length = tq_compose_registration(buf.data(), long_value.c_str(), long_value.c_str(),
                                     long_value.c_str(), long_value.c_str(), long_value.c_str());
    message = buf.data();
    EXPECT_EQ(length, static_cast<int>(TQ_TEXT_MAX));
    EXPECT_EQ(message.substr(message.size() - 2), "\n\n");
    for (const char* label :
         {TQ_LABEL_CODE, TQ_LABEL_STATUS, TQ_LABEL_KOV_VERSION, TQ_LABEL_ENGINE_VERSION,
          TQ_LABEL_COMPILING_DATE, TQ_LABEL_HOSTNAME, TQ_LABEL_IP_ADDRESS}) {
        // The leading line feed makes each match begin a line, so a label found only inside some
        // value does not count; prefixing "\n" to the message lets the first label, code, match
        // too.
        EXPECT_NE(("\n" + message).find("\n"s + label), std::string::npos) << label;
    }
    EXPECT_NE(message.find("kov_version:" + long_value + "\n"), std::string::npos);
    EXPECT_NE(message.find("\nhostname:\nip_address:\n\n"), std::string::npos);
}

// What the client sends, the receiver's checks accept with the same values.
TEST(Compose, RegistrationReadsBackThroughTheReceiverChecks) {
    std::vector<char> buf(TQ_TEXT_SIZE);
    int length = tq_compose_registration(buf.data(), "5.1.22", "2.0.1.7", "2024-03-01", "farm07",
                                         "10.1.2.3");
    // tq_recv_complete must see the composed text as ending with its terminator before parsing is
    // tried.
    ASSERT_TRUE(tq_recv_complete(buf.data(), static_cast<std::size_t>(length)));
    std::vector<char> line(TQ_TEXT_SIZE);
    std::vector<char> error(TQ_TEXT_SIZE);
    TQ_TASKT record{};
    // line and error are scratch buffers for the parser; on any result other than 1, the error
    // text is printed.
    ASSERT_EQ(tq_recv_parse(buf.data(), static_cast<std::size_t>(length), line.data(), &record,
                            error.data()),
              1)
        << error.data();
    EXPECT_STREQ(record.code, "1101");
    EXPECT_STREQ(record.status, "001");
    EXPECT_STREQ(record.kov_version, "5.1.22");
    EXPECT_STREQ(record.engine_version, "2.0.1.7");
    EXPECT_STREQ(record.compiling_date, "2024-03-01");
    EXPECT_STREQ(record.hostname, "farm07");
    EXPECT_STREQ(record.ip_address, "10.1.2.3");
}

// The controller's tasks read back through the client's own checks.
TEST(Compose, TasksReadBackThroughTheReceiverChecks) {
    std::vector<char> buf(TQ_TEXT_SIZE);
    std::vector<char> line(TQ_TEXT_SIZE);
    std::vector<char> error(TQ_TEXT_SIZE);
    // The helper checks completeness first, then returns the parser's result for the message
    // composed into buf.
    auto parse = [&](int length, TQ_TASKT* record) {
        EXPECT_TRUE(tq_recv_complete(buf.data(), static_cast<std::size_t>(length)));
        return tq_recv_parse(buf.data(), static_cast<std::size_t>(length), line.data(), record,
                             error.data());
    };
    TQ_TASKT scan{};
    ASSERT_EQ(parse(tq_compose_scan_task(buf.data(), TQ_CODE_START_SCAN, '2'), &scan), 1);
    EXPECT_STREQ(scan.code, "1104");
    EXPECT_STREQ(scan.status, "001");
    // number_tests holds a single character, so only its first byte is compared.
    EXPECT_EQ(scan.number_tests[0], '2');

    TQ_TASKT collect{};
    ASSERT_EQ(
        parse(tq_compose_text_task(buf.data(), TQ_CODE_COLLECT_FP, ".\\scan1\\x.exe"), &collect),
        1);
    EXPECT_STREQ(collect.fp_or_error, ".\\scan1\\x.exe");

    TQ_TASKT stop{};
    ASSERT_EQ(parse(tq_compose_task(buf.data(), TQ_CODE_STOP_SCAN), &stop), 1);
    EXPECT_STREQ(stop.code, "1105");
    EXPECT_EQ(stop.number_tests[0], '\0');
}

// result is get_field's expected return: 1 means found, in which case value is the exact text
// copied out.
struct FieldCase {
    const char* name;
    std::string message;
    const char* label;
    int result;
    std::string value; // expected value when found
};

TEST(GetField, Rules) {
    using namespace std::string_literals;
    // The search finds the first "code:" anywhere in the text, even inside another value or after
    // other characters; a line feed or carriage return right after the colon is itself returned as
    // a one-character value; a value otherwise ends at either kind of line end or at the end of
    // the text.
    const std::vector<FieldCase> cases = {
        {"plain", "code:1104\nstatus:001\n\n", TQ_LABEL_STATUS, 1, "001"},
        {"first occurrence wins", "code:1104\ncode:1105\n\n", TQ_LABEL_CODE, 1, "1104"},
        {"found inside another value first", "fp_or_error:see code:9999\ncode:1107\n\n",
         TQ_LABEL_CODE, 1, "9999"},
        {"found after other characters", "xcode:1104\nstatus:001\n\n", TQ_LABEL_CODE, 1, "1104"},
        {"line feed right after the label", "code:\nstatus:001\n\n", TQ_LABEL_CODE, 1, "\n"},
        {"line feed right after the label, last line", "status:001\ncode:\n\n", TQ_LABEL_CODE, 1,
         "\n"},
        {"carriage return right after the label", "code:\r\nstatus:001\r\n\r\n", TQ_LABEL_CODE, 1,
         "\r"},
        {"value ends at carriage return", "code:1104\r\nstatus:001\r\n\r\n", TQ_LABEL_CODE, 1,
         "1104"},
        {"value ends at line feed", "status:001\ncode:1104\n", TQ_LABEL_CODE, 1, "1104"},
        {"value keeps colons and blanks", "fp_or_error:C:\\a b\\x.exe: found\n\n",
         TQ_LABEL_FP_OR_ERROR, 1, "C:\\a b\\x.exe: found"},
        {"value runs to the end of the text", "code:1104", TQ_LABEL_CODE, 1, "1104"},
        {"label at the very end gives an empty value", "status:001\ncode:", TQ_LABEL_CODE, 1, ""},
        {"one character before the end", "code:7", TQ_LABEL_CODE, 1, "7"},
        {"case matters", "CODE:1104\n\n", TQ_LABEL_CODE, 0, ""},
        {"absent", "status:001\n\n", TQ_LABEL_CODE, 0, ""},
        {"empty message", "", TQ_LABEL_CODE, 0, ""},
        {"label without colon does not match", "code 1104\n\n", TQ_LABEL_CODE, 0, ""},
        {"longer label contains the shorter", "engine_version:1.2\nkov_version:3\n\n",
         TQ_LABEL_KOV_VERSION, 1, "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.result == 1) {
            // Exactly the room the value needs, so a write past it shows
            // under the address sanitizer.
            auto value = std::make_unique<char[]>(c.value.size() + 1);
            // The buffer is exactly value size plus one, so copying even one byte more than the
            // expected value would overrun it.
            EXPECT_EQ(get_field(c.message.c_str(), value.get(), c.label), 1);
            EXPECT_EQ(std::string(value.get(), c.value.size()), c.value);
            // The copied value must be zero-terminated right after its last character.
            EXPECT_EQ(value[c.value.size()], '\0');
        } else {
            // On a miss, get_field returns 0 and must not write into the buffer, so "keep" has to
            // survive.
            char value[8] = "keep";
            EXPECT_EQ(get_field(c.message.c_str(), value, c.label), 0);
            EXPECT_STREQ(value, "keep"); // left as it was
        }
    }
}

// A text is complete only when it ends with "\n\n" or "\r\n\r\n"; for example, "code:1104\r\n\n"
// qualifies through its last two bytes, while "code:1104\n\r\n" ends in neither form.
TEST(RecvComplete, Terminators) {
    struct Case {
        std::string text;
        bool complete;
    };
    const std::vector<Case> cases = {
        {"", false},
        {"\n", false},
        {"\n\n", true},
        {"code:1104\n", false},
        {"code:1104\n\n", true},
        {"code:1104\r\n", false},
        {"code:1104\r\n\r\n", true},
        {"\r\n\r\n", true},
        {"code:1104\r\n\n", true},
        {"code:1104\n\r\n", false},
        {"code:1104\n\r", false},
        {"\r\n\r", false},
    };
    for (const auto& c : cases) {
        // The size is passed explicitly, so the empty text is checked with length zero.
        EXPECT_EQ(tq_recv_complete(c.text.data(), c.text.size()), c.complete)
            << "text: [" << c.text << "]";
    }
}

} // namespace
