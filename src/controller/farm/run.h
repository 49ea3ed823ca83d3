// One campaign of this farm while it runs and after: its summary, each
// client's part, and the timers that wake its clients' coroutines.
#pragma once

#include "controller/farm/connection.h"
#include "controller/findings/finding.h"
#include "controller/model.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tqc {

struct Run {
    explicit Run(asio::io_context& io) : deadline(io) {}
    CampaignSummary summary;
    std::vector<CampaignClient> parts;
    std::vector<steady::time_point> part_started;
    std::vector<std::unique_ptr<asio::steady_timer>> naps; // one per client
    asio::steady_timer deadline;
    steady::time_point deadline_at;
    bool stopping = false;  // a stop was asked
    bool timed_out = false; // the campaign's timeout passed
    bool over = false;
    int active = 0; // clients still running their plan
    // The new findings' files (content, or path where it is unknown).
    std::set<std::string> new_files;
    // Of the new findings, those that alert (not quiet): how many of each
    // client's (by index), and their files.
    std::map<std::size_t, int> alert_findings;
    std::set<std::string> alert_files;
    // The new findings of the first few of those files (for an alert).
    std::vector<Finding> first_new;
    std::vector<std::string> first_new_files;
    // The campaign's end (state, counts) until the database has it: shown
    // only then, and meanwhile the campaign stays running.
    std::optional<CampaignSummary> end;
};
using RunPtr = std::shared_ptr<Run>;

// A task of the run's plan, with its reply timeout and the campaign's end.
inline Task task_of(const Run& run, const std::string& code, std::string message,
                    std::string text) {
    Task t;
    t.campaign = run.summary.id;
    t.code = code;
    t.message = std::move(message);
    t.text = std::move(text);
    t.reply_timeout_s = run.summary.plan.reply_timeout_s;
    t.campaign_deadline = run.deadline_at;
    return t;
}

} // namespace tqc
