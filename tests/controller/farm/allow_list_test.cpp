// --allow-clients: which networks it reads, and which peers they let in.
#include "controller/farm/allow_list.h"

#include <gtest/gtest.h>

namespace tqc {
namespace {

TEST(AllowList, NetworksOfBothFamilies) {
    // Entries are split on commas, with spaces after a comma allowed, and IPv4 and IPv6 networks
    // can be mixed in one list.
    auto list = AllowList::parse("10.0.0.0/8, 192.168.1.7,fd00::/8,::1");
    ASSERT_TRUE(list) << list.error();
    // text() gives the list back in one form: a bare address becomes a /32 or /128 network, and
    // entries are joined by a comma and a space.
    EXPECT_EQ(list->text(), "10.0.0.0/8, 192.168.1.7/32, fd00::/8, ::1/128");
    struct Case {
        const char* peer;
        bool allowed;
    };
    const Case cases[] = {
        {"10.1.2.3", true},
        {"11.0.0.1", false},
        {"192.168.1.7", true},
        {"192.168.1.8", false},
        {"fd12:3456::1", true},
        {"fe80::1", false},
        {"::1", true},
        {"::2", false},
        {"::ffff:10.9.9.9", true},
        {"::ffff:11.0.0.1", false},
        {"127.0.0.1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(list->allows(asio::ip::make_address(c.peer)), c.allowed) << c.peer;
    }
    // A network written with host bits counts as its network.
    auto loose = AllowList::parse("10.1.2.3/16");
    ASSERT_TRUE(loose) << loose.error();
    EXPECT_TRUE(loose->allows(asio::ip::make_address("10.1.200.1")));
    EXPECT_FALSE(loose->allows(asio::ip::make_address("10.2.0.1")));
}

TEST(AllowList, NothingGivenIsAnyAndBadEntriesAreNamed) {
    AllowList any;
    EXPECT_TRUE(any.any());
    EXPECT_TRUE(any.allows(asio::ip::make_address("203.0.113.9")));
    EXPECT_EQ(any.text(), "any");
    const std::pair<const char*, const char*> bad[] = {
        {"10.0.0.0/33", "not a network: 10.0.0.0/33"},
        {"farm.example", "not a network: farm.example"},
        {"10.0.0.0/8,", "an empty entry"},
        {"fd00::/129", "not a network: fd00::/129"},
        {"", "an empty entry"},
    };
    for (const auto& [text, error] : bad) {
        auto parsed = AllowList::parse(text);
        ASSERT_FALSE(parsed) << text;
        // Only the start of each error is compared, so the message can go on past the named entry.
        // An empty text and a trailing comma both give an empty entry.
        EXPECT_EQ(parsed.error().substr(0, std::string(error).size()), error) << text;
    }
}

} // namespace
} // namespace tqc
