// The findings step of a campaign's plan, after a scan that ended: read
// what the client's scanner flagged from its report, collect every flagged
// file (1107, up to the plan's collect_found) and keep its content, then
// tell each finding new, known or gone against the baseline, and store
// them. The shares and the database are read on a few threads of the
// step's own, never on the farm's thread.
#pragma once

#include "controller/farm/run.h"
#include "controller/findings/finding.h"
#include "controller/findings/findings_config.h"
#include "controller/findings/report_reader.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace tqc {

class ClientRegistry;
class Sessions;
class Store;

class FindingsStep {
  public:
    FindingsStep(const FarmThread& thread, ClientRegistry& clients, Sessions& sessions,
                 Store& store, FindingsConfig config)
        : thread_(thread), clients_(clients), sessions_(sessions), store_(store),
          config_(std::move(config)) {}

    bool enabled() const { return config_.reads_reports(); }
    // When the client's scan starts: how its report is now.
    asio::awaitable<void> mark(RunPtr run, std::size_t index);
    asio::awaitable<std::vector<StepResult>> run(RunPtr run, std::size_t index, ConnectionPtr c);
    // Findings stored since the start, by state (farm thread).
    const FindingCounts& totals() const { return totals_; }
    // Waits for the work of the step's threads (after the farm's thread).
    void join() { pool_.join(); }

  private:
    // f() on the step's threads; its result back on the farm's thread.
    template <typename F> auto off_thread(F f) -> asio::awaitable<decltype(f())>;
    // Collects one flagged file and takes its copy off the share into the
    // samples; untaken: collected, but the copy could not be taken.
    asio::awaitable<Incoming> collect(RunPtr run, const ConnectionPtr& c, Finding& finding,
                                      bool velk, bool* untaken);
    void finish(Run& run, std::size_t index, ReportInfo report, std::vector<Finding> findings);

    const FarmThread& thread_;
    ClientRegistry& clients_;
    Sessions& sessions_;
    Store& store_;
    FindingsConfig config_;
    asio::thread_pool pool_{4};
    std::map<std::pair<std::int64_t, std::size_t>, ReportMark> marks_; // by campaign, client
    FindingCounts totals_;
    std::mutex flushed_mutex_;
    std::int64_t flushed_for_ = 0; // the store was flushed for this campaign's baselines
};

} // namespace tqc
