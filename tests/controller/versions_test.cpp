// The one version order and the outdated rule built on it.
#include "controller/versions.h"

#include <gtest/gtest.h>

namespace tqc {
namespace {

TEST(Versions, InTheOrderTheirUsersReadThem) {
    struct Case {
        const char* older;
        const char* newer;
    };
    const Case cases[] = {
        // numeric parts, as numbers
        {"7.9.1", "7.10.0"},
        {"7.10.1.3", "7.10.1.23"},
        {"7.9", "7.10"},
        {"0.0.0.1", "0.0.0.2"},
        {"7.10.0099", "7.10.100"},
        {"1.99999999999999999999", "1.100000000000000000000"}, // longer than any integer
        // missing parts
        {"1.2", "1.2.1"},
        {"7.10", "7.10.0.1"},
        // suffixes: a pre-release before its release
        {"7.10-rc1", "7.10"},
        {"7.10-rc1", "7.10.1"},
        {"7.10-rc1", "7.10-rc2"},
        {"7.10-rc2", "7.10-rc10"},
        {"7.10-beta", "7.10-rc1"},
        {"1.2a", "1.2b"},
        {"8.2.4.10b", "8.2.4.10"},
        // non-numeric text
        {"v7.2", "7.10"},
        {"7.2", "v7.10"},
        {"", "0.0.0.1"},
        {"unknown", "0.1"},
        {"", "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.older) + " < " + c.newer);
        EXPECT_LT(compare_versions(c.older, c.newer), 0);
        EXPECT_GT(compare_versions(c.newer, c.older), 0);
    }
    const Case same[] = {
        {"8.2.4.10", "8.2.4.10"}, {"7.10", "7.10.0"},       {"v7.2", "7.2"},
        {"7.010", "7.10"},        {"7.10-rc1", "7.10.rc1"}, {"", ""},
    };
    for (const Case& c : same) {
        SCOPED_TRACE(std::string(c.older) + " = " + c.newer);
        EXPECT_EQ(compare_versions(c.older, c.newer), 0);
        EXPECT_EQ(compare_versions(c.newer, c.older), 0);
    }
}

ClientInfo client(const std::string& kov, const std::string& date, const std::string& engine) {
    return {"h|a", "h", "a", kov, date, engine};
}

TEST(Outdated, AgainstTheNewestNoted) {
    NewestVersions newest;
    EXPECT_TRUE(newest.note(client("7.10-rc1", "2024-01-01 00:00:00", "8.2")));
    EXPECT_TRUE(newest.note(client("7.10.1", "2024-01-01 00:00:00", "8.10")));
    EXPECT_FALSE(newest.note(client("v7.2", "2025-01-01 00:00:00", "8.9")));
    EXPECT_FALSE(newest.note(client("", "", "")));

    struct Case {
        ClientInfo info;
        bool definitions;
        bool engine;
    };
    const Case cases[] = {
        {client("7.10.1", "2024-01-01 00:00:00", "8.10"), false, false},
        {client("7.10-rc1", "2024-01-01 00:00:00", "8.10"), true, false},
        {client("v7.2", "2025-01-01 00:00:00", "8.9"), true, true},
        // The same version compiled earlier is older definitions.
        {client("7.10.1", "2023-12-31 23:59:59", "8.10"), true, false},
        // What a client did not report is not held against it.
        {client("", "", ""), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info.kov_version + " " + c.info.compiling_date + " " +
                     c.info.engine_version);
        Outdated o = newest.of(c.info);
        EXPECT_EQ(o.definitions, c.definitions);
        EXPECT_EQ(o.engine, c.engine);
        nlohmann::json j;
        put_outdated(j, o);
        EXPECT_EQ(j, (nlohmann::json{{"definitions_outdated", c.definitions},
                                     {"engine_outdated", c.engine},
                                     {"outdated", c.definitions || c.engine}}));
    }
}

} // namespace
} // namespace tqc
