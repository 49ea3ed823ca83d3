// Reply records are reused: a record taken again holds the new reply's
// texts, whatever the one before it held.
#include "controller/farm/connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tqc {
namespace {

// Writes text into a fixed char array and zeroes every other byte, so the field reads as a
// zero-terminated string; the text must be strictly shorter than N so that at least one zero
// follows it, e.g. "1106" leaves every byte from index 4 onward zero.
template <std::size_t N> void fill(char (&field)[N], const std::string& text) {
    ASSERT_LT(text.size(), N);
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size());
}

TEST(RecordPool, AReusedRecordReadsAsTheReplyItWasTakenFor) {
    auto pool = std::make_shared<RecordPool>();
    // Every text field of this reply holds long text, so any byte the reused record kept from it
    // would show up in the reads at the end.
    TQ_TASKT wide{};
    fill(wide.code, "1106");
    fill(wide.status, "006");
    wide.number_tests[0] = '3';
    fill(wide.fp_or_error, std::string(4000, 'x'));
    fill(wide.kov_version, std::string(29, 'k'));
    fill(wide.compiling_date, std::string(24, 'd'));
    fill(wide.engine_version, std::string(29, 'e'));
    fill(wide.hostname, std::string(19, 'h'));
    fill(wide.ip_address, std::string(39, 'i'));

    // This reply leaves compiling_date, engine_version, hostname and ip_address all zero, so the
    // reused record must read them as empty strings.
    TQ_TASKT narrow{};
    fill(narrow.code, "1106");
    fill(narrow.status, "004");
    narrow.number_tests[0] = '1';
    fill(narrow.fp_or_error, "ok");
    fill(narrow.kov_version, "7.1");

    // Only the address is kept, so the test can check after the first record has gone out of scope
    // that the pool hands out the same one.
    const TQ_TASKT* first = nullptr;
    {
        // The test expects the record to go back to the pool when this inner scope closes.
        auto record = RecordPool::take(pool, wide);
        first = record.get();
        EXPECT_EQ(std::memcmp(record.get(), &wide, sizeof wide), 0);
    }
    auto again = RecordPool::take(pool, narrow);
    // If the address were different, the field checks below would say nothing about leftovers from
    // the wide reply.
    ASSERT_EQ(again.get(), first) << "the record did not go back to the pool";
    EXPECT_STREQ(again->code, "1106");
    EXPECT_STREQ(again->status, "004");
    EXPECT_EQ(again->number_tests[0], '1');
    EXPECT_STREQ(again->fp_or_error, "ok");
    EXPECT_STREQ(again->kov_version, "7.1");
    // The wide reply filled these four fields, so empty strings here show that the reused record
    // kept none of their bytes.
    EXPECT_STREQ(again->compiling_date, "");
    EXPECT_STREQ(again->engine_version, "");
    EXPECT_STREQ(again->hostname, "");
    EXPECT_STREQ(again->ip_address, "");
}

} // namespace
} // namespace tqc
