// The database: what is queued is written and read back; one controller at
// a time; a campaign left running is interrupted at the next open.
#include "controller/store/queries.h"
#include "controller/store/store.h"

#include "test_support.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

namespace tqc {
namespace {

class StoreTest : public tq_test::TempDirTest {};

CampaignClient part(const std::string& id, bool completed) {
    CampaignClient c;
    c.info = {id, "host", "10.0.0.1", "5.1", "2024-01-01 10:00:00", "2.0.0.1"};
    c.steps = {{Step::update, Outcome::done, ""},
               {Step::scan, completed ? Outcome::done : Outcome::error_reply, "why"}};
    c.exit_code = completed ? std::optional<int>() : 201;
    c.ended = true;
    c.collected = {"C:\\x.exe"};
    c.duration_s = 1.25;
    c.completed = completed;
    return c;
}

TEST_F(StoreTest, WritesAndReadsBack) {
    {
        auto opened = Store::open("farm.sqlite");
        ASSERT_TRUE(opened) << opened.error();
        std::unique_ptr<Store> store = std::move(*opened);
        EXPECT_EQ(store->next_campaign_id(), 1);
        // A second controller on the same database is refused.
        auto second = Store::open("farm.sqlite");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "farm.sqlite: in use by another tq_controller");

        CampaignSummary c;
        c.id = 1;
        c.state = CampaignState::done;
        c.plan.update = "full";
        c.started = 1000.5;
        c.ended = 1010.25;
        c.total = 2;
        c.completed = 1;
        c.failed = 1;
        store->save_campaign(c);
        store->save_campaign_client(1, 0, part("a|1", true));
        store->save_campaign_client(1, 1, part("b|2", false));
        store->save_client(part("a|1", true).info, 1005);
        ExchangeRow row;
        row.time = 1001;
        row.campaign = 1;
        row.client = "a|1";
        row.direction = "->";
        row.code = "1102";
        row.status = "001";
        row.message = std::string("code:1102\nstatus:001\n\n\0x", 24);
        store->add_exchange(row);
        // A running campaign, as a controller that died would leave it.
        c.id = 2;
        c.state = CampaignState::running;
        c.ended.reset();
        store->save_campaign(c);
        store->flush();
        EXPECT_TRUE(store->status());

        auto view = StoreView::open("farm.sqlite");
        ASSERT_TRUE(view) << view.error();
        auto read = view->campaign(1).value();
        ASSERT_TRUE(read);
        EXPECT_EQ((*read)["state"], "done");
        EXPECT_EQ((*read)["ended"], 1010.25);
        EXPECT_EQ((*read)["clients"],
                  campaign_clients_json({part("a|1", true), part("b|2", false)}));
        EXPECT_FALSE(view->campaign(3).value());
        EXPECT_EQ(view->clients().value()[0]["last_seen"], 1005);

        SQLite::Database db("farm.sqlite", SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
        SQLite::Statement q(db, "SELECT message FROM exchanges");
        ASSERT_TRUE(q.executeStep());
        EXPECT_EQ(std::string(static_cast<const char*>(q.getColumn(0).getBlob()),
                              static_cast<std::size_t>(q.getColumn(0).getBytes())),
                  row.message);
    }
    auto reopened = Store::open("farm.sqlite");
    ASSERT_TRUE(reopened) << reopened.error();
    std::unique_ptr<Store> again = std::move(*reopened);
    EXPECT_EQ(again->next_campaign_id(), 3);
    ASSERT_EQ(again->history().size(), 2u);
    EXPECT_EQ(again->history()[0].id, 2);
    EXPECT_EQ(again->history()[0].state, CampaignState::interrupted);
}

TEST_F(StoreTest, RefusesWhatIsNoDatabase) {
    tq_test::write_file("notes.txt", "just some text, long enough to be no database header....");
    auto notes = Store::open("notes.txt");
    ASSERT_FALSE(notes);
    EXPECT_NE(notes.error().find("notes.txt: "), std::string::npos);
    auto missing = StoreView::open("missing.sqlite");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing.sqlite: No such file or directory");
}

} // namespace
} // namespace tqc
