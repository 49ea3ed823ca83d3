// Plans from JSON, durations.
#include "controller/plan.h"

#include <gtest/gtest.h>

namespace tqc {
namespace {

// Tests plan_from_json and the duration helpers with tables of inputs and expected results. The
// first test parses an empty object to read the defaults, then round-trips a plan with the listed
// members set through to_json. The second test expects each bad plan to fail with an error that
// names the offending member. The third test runs parse_duration over accepted and refused texts,
// and format_duration over sample values.
TEST(PlanJson, RoundTripAndDefaults) {
    // An empty object is a valid plan, and each missing member takes its default.
    auto empty = plan_from_json(nlohmann::json::object());
    ASSERT_TRUE(empty);
    const Plan& d = *empty;
    EXPECT_FALSE(d.update);
    EXPECT_FALSE(d.scan);
    EXPECT_EQ(d.tests, 9);
    EXPECT_EQ(d.reply_timeout_s, 30);
    EXPECT_EQ(d.timeout_s, 3600);
    EXPECT_EQ(d.collect_found, 20);
    EXPECT_FALSE(d.baseline);
    EXPECT_FALSE(d.release);

    // to_json must give back exactly this object, so the parsed Plan must keep each member shown,
    // including collect_found 0, which differs from its default of 20.
    nlohmann::json full = {{"update", "incremental"},
                           {"engine", "v9|-pa -pb -pc"},
                           {"scan", true},
                           {"scan_code", "1112"},
                           {"tests", 3},
                           {"poll_s", 0.5},
                           {"scan_limit_s", 60},
                           {"collect_found", 0},
                           {"baseline", "7.10.1.23"},
                           {"release", "7.10.2.0"},
                           {"collect", {"a", "b"}},
                           {"reply_timeout_s", 5},
                           {"timeout_s", 600},
                           {"clients", {"h|1.2.3.4"}}};
    auto plan = plan_from_json(full);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(to_json(*plan), full);
}

TEST(PlanJson, ErrorsNameTheMember) {
    struct Case {
        nlohmann::json plan;
        std::string error;
    };
    // Each plan holds one fault, so the error text is exact. Limits are tested from both sides:
    // collect_found -1 and 1001 around 0 to 1000, tests 10 and 2.5 against whole numbers up to 9,
    // engine "v|123456789" with 9 characters after the bar, one short of 10, and a baseline of 30
    // characters, one over 29.
    const std::vector<Case> cases = {
        {nlohmann::json::array(), "the plan must be a JSON object"},
        {{{"updates", "full"}}, "updates: not a member of a plan"},
        {{{"update", "some"}}, "update: must be \"full\", \"incremental\" or null"},
        {{{"engine", "nobar"}}, "engine: expected FOLDER|PARAMETERS, got no |"},
        {{{"engine", "v|123456789"}}, "engine: the parameters after | need at least 10 characters"},
        {{{"scan", "yes"}}, "scan: must be true or false"},
        {{{"scan_code", "1105"}}, "scan_code: must be \"1104\" or \"1112\""},
        {{{"tests", 10}}, "tests: must be a whole number from 0 to 9"},
        {{{"tests", 2.5}}, "tests: must be a whole number from 0 to 9"},
        {{{"poll_s", 0}}, "poll_s: must be a number of seconds above 0, at most 30 days"},
        {{{"timeout_s", "1h"}}, "timeout_s: must be a number of seconds above 0, at most 30 days"},
        {{{"collect", "a"}}, "collect: must be an array of paths"},
        {{{"collect", {""}}}, "collect: an empty path"},
        {{{"collect", {"a\nb"}}}, "collect: must be one line"},
        {{{"clients", {1}}}, "clients: must be an array of client ids"},
        {{{"collect_found", -1}}, "collect_found: must be a whole number from 0 to 1000"},
        {{{"release", 7.1}}, "release: must be a definitions version or null"},
        {{{"release", ""}}, "release: an empty version"},
        {{{"collect_found", 1001}}, "collect_found: must be a whole number from 0 to 1000"},
        {{{"baseline", 7.1}}, "baseline: must be a definitions version or null"},
        {{{"baseline", ""}}, "baseline: an empty version"},
        {{{"baseline", std::string(30, '7')}},
         "baseline: longer than the 29 characters of a version"},
        {{{"baseline", "7.1\n"}}, "baseline: must be printable text"},
    };
    // ASSERT_FALSE ends the whole test at the first plan that parses, so error() is only read on
    // failures.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan.dump());
        auto result = plan_from_json(c.plan);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(Durations, ParseAndFormat) {
    struct Case {
        const char* text;
        std::optional<double> seconds;
    };
    // An unsigned decimal with an optional fraction and an optional unit of ms, s, m or h is
    // accepted, and a bare number means seconds. Signs, spaces, exponents, hex, inf, nan and a
    // lone dot are refused, and leading zeros stay decimal, so 010 is 10 seconds.
    const Case cases[] = {{"500ms", 0.5},
                          {"1s", 1},
                          {"30m", 1800},
                          {"1h", 3600},
                          {"2", 2},
                          {"1.5s", 1.5},
                          {"", std::nullopt},
                          {"s", std::nullopt},
                          {"1x", std::nullopt},
                          {"-1s", std::nullopt},
                          {"1 s", std::nullopt},
                          {"inf", std::nullopt},
                          {"nan", std::nullopt},
                          {".5s", 0.5},
                          {"0x10", std::nullopt},
                          {"0x10s", std::nullopt},
                          {"1e3", std::nullopt},
                          {"+1s", std::nullopt},
                          {"1.2.3s", std::nullopt},
                          {".s", std::nullopt},
                          {"010", 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_duration(c.text), c.seconds);
    }
    // Formatting uses the largest units that fit and leaves out zero parts: 7500 s is 2 h plus 300
    // s, so 2h5m, and 90 s is 1m30s. Below a second it shows milliseconds, so 0.25 becomes 250ms,
    // and 2.34 keeps one decimal, giving 2.3s.
    EXPECT_EQ(format_duration(0.25), "250ms");
    EXPECT_EQ(format_duration(12), "12s");
    EXPECT_EQ(format_duration(2.34), "2.3s");
    EXPECT_EQ(format_duration(90), "1m30s");
    EXPECT_EQ(format_duration(1800), "30m");
    EXPECT_EQ(format_duration(3600), "1h");
    EXPECT_EQ(format_duration(7500), "2h5m");
}

} // namespace
} // namespace tqc
