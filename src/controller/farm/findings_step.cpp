#include "controller/farm/findings_step.h"

#include "controller/farm/alerts.h"
#include "controller/farm/client_registry.h"
#include "controller/findings/findings_db.h"
#include "controller/findings/share_paths.h"
#include "controller/store/store.h"
#include "protocol/message.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tqc {

using asio::awaitable;

namespace {

// The velk form (after an engine update in this campaign) names the report
// after the engine and leaves the folders without their date.
bool velk_form(const Run& run) {
    return run.summary.plan.engine.has_value();
}

std::string joined(const std::vector<std::string>& notes) {
    std::string out;
    for (const std::string& n : notes) {
        out += (out.empty() ? "" : "; ") + n;
    }
    return out;
}

} // namespace

template <typename F> auto FindingsStep::off_thread(F f) -> awaitable<decltype(f())> {
    using R = decltype(f());
    // The result comes back on the farm's thread, which then wakes this
    // coroutine through its timer: it waits there before any handler of
    // that thread can run, so the wake-up is never early.
    struct Job {
        explicit Job(const asio::any_io_executor& e) : done(e, steady::time_point::max()) {}
        asio::steady_timer done;
        std::optional<R> result;
    };
    // Callers pass f as a named variable: g++ 12 destroys a lambda with
    // init-captures written inside a co_await expression twice.
    auto back = co_await asio::this_coro::executor;
    auto job = std::make_shared<Job>(back);
    asio::post(pool_, [job, back, f = std::move(f)]() mutable {
        job->result.emplace(f());
        asio::post(back, [job] { job->done.cancel(); });
    });
    boost::system::error_code ec;
    co_await job->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::move(*job->result);
}

awaitable<void> FindingsStep::mark(RunPtr run, std::size_t index) {
    thread_.check();
    auto path = report_path(config_.logs, run->parts[index].info, velk_form(*run));
    ReportMark mark;
    if (path) {
        auto work = [p = *path] { return mark_report(p); };
        mark = co_await off_thread(std::move(work));
    }
    marks_[{run->summary.id, index}] = std::move(mark);
}

awaitable<Incoming> FindingsStep::collect(RunPtr run, const ConnectionPtr& c, Finding& finding,
                                          bool velk, bool* untaken) {
    Incoming in = co_await sessions_.exchange(
        c, task_of(*run, TQ_CODE_COLLECT_FP, compose_text_task(TQ_CODE_COLLECT_FP, finding.path),
                   finding.path));
    if (outcome_of(in) != Outcome::done) {
        finding.note = in.kind == Incoming::Kind::reply
                           ? "collect refused: " + printable(in.record->fp_or_error)
                           : "not collected: " + in.text;
        co_return in;
    }
    auto where = collected_path(config_.fp, finding.client, velk);
    if (!where) {
        finding.note = "collected, not taken: " + where.error();
        *untaken = true;
        co_return in;
    }
    // Taken off the share before the next collect replaces it.
    auto take = [this, w = *where]() -> Result<Samples::Taken> {
        auto opened = open_below(w);
        if (!opened) {
            return fail(opened.error());
        }
        if (opened->missing) {
            return fail("missing: " + w.text());
        }
        return config_.samples->take(opened->file.fd(), w.text());
    };
    auto taken = co_await off_thread(std::move(take));
    if (!taken) {
        finding.note = "collected, not taken: " + taken.error();
        *untaken = true;
        co_return in;
    }
    finding.sha256 = taken->sha256;
    finding.size = taken->size;
    finding.sample = taken->kept;
    finding.note = taken->note;
    co_return in;
}

awaitable<std::vector<StepResult>> FindingsStep::run(RunPtr run, std::size_t index,
                                                     ConnectionPtr c) {
    thread_.check();
    const Plan& plan = run->summary.plan;
    const bool velk = velk_form(*run);
    const ClientInfo info = run->parts[index].info;
    const std::int64_t campaign = run->summary.id;
    ReportInfo report;
    auto path = report_path(config_.logs, info, velk);
    ReportRead read;
    if (!path) {
        report.path = "refused";
        read.error = "report: " + path.error();
    } else {
        report.path = path->text();
        auto it = marks_.find({campaign, index});
        ReportMark mark = it != marks_.end() ? it->second : ReportMark{};
        auto work = [this, p = *path, mark] {
            return read_report(p, mark, *config_.format, config_.report_cap);
        };
        read = co_await off_thread(std::move(work));
        if (run->over) {
            co_return std::vector<StepResult>{};
        }
    }
    report.read = read.read;
    report.bytes = read.bytes;
    report.lines = read.lines;
    report.flagged = static_cast<int>(read.entries.size());
    report.unmatched = read.unmatched;
    report.first_unmatched = read.first_unmatched;
    std::vector<std::string> notes = read.notes;
    if (!read.read) {
        report.notes = read.error;
        finish(*run, index, report, {});
        co_return std::vector<StepResult>{{Step::findings, Outcome::failed, read.error}};
    }

    // Collect every flagged file, one after another: each lands in the
    // same file of the share.
    Client& client = clients_.at(info.id);
    std::vector<Finding> findings;
    StepResult result{Step::findings, Outcome::done, ""};
    const int limit = config_.collects() ? plan.collect_found : 0;
    int collected = 0, refused = 0, untaken = 0;
    bool connection_lost = false;
    for (ReportEntry& entry : read.entries) {
        Finding f;
        f.campaign = campaign;
        f.client = info;
        f.path = std::move(entry.path);
        f.name = std::move(entry.name);
        const bool wanted = static_cast<int>(findings.size()) < limit;
        if (wanted && !connection_lost) {
            clients_.set_state(client, ClientState::collecting, Step::findings);
            bool not_taken = false;
            Incoming in = co_await collect(run, c, f, velk, &not_taken);
            if (run->over) {
                co_return std::vector<StepResult>{};
            }
            const Outcome outcome = outcome_of(in);
            if (outcome == Outcome::done) {
                ++collected;
                if (not_taken && untaken++ == 0 && result.outcome == Outcome::done) {
                    result = {Step::findings, Outcome::failed, f.path + ": " + f.note};
                }
            } else if (in.kind == Incoming::Kind::reply) {
                if (refused++ == 0 && result.outcome == Outcome::done) {
                    result = {Step::findings, outcome, f.path + ": " + f.note};
                }
            } else {
                connection_lost = true;
                result = {Step::findings, outcome, f.path + ": " + in.text};
            }
        } else if (wanted) {
            f.note = "not collected: the connection was lost";
        } else if (limit > 0) {
            f.note = fmt::format("not collected: more than --collect-found {}", limit);
        }
        findings.push_back(std::move(f));
    }
    if (limit > 0 && static_cast<int>(findings.size()) > limit) {
        notes.push_back(fmt::format("collected {} of {} flagged files (--collect-found {})",
                                    collected, findings.size(), limit));
    }
    if (refused > 1) {
        notes.push_back(fmt::format("{} collects refused", refused));
    }
    if (untaken > 1) {
        notes.push_back(fmt::format("{} collected files not taken from the share", untaken));
    }

    // Against the baseline: the earlier campaigns' findings are in the
    // database once what was queued before this campaign is written.
    const std::optional<std::string> wanted = plan.baseline;
    struct Looked {
        Result<std::optional<Baseline>> baseline;
        std::vector<std::size_t> quiet; // the findings that send no alert
    };
    auto lookup = [this, campaign, info, wanted, &findings]() -> Looked {
        try {
            {
                std::lock_guard lock(flushed_mutex_);
                if (flushed_for_ != campaign) {
                    if (auto flushed = store_.flush(); !flushed) {
                        return {fail(flushed.error()), {}};
                    }
                    flushed_for_ = campaign;
                }
            }
            SQLite::Database db(store_.path(), SQLite::OPEN_READONLY);
            db.setBusyTimeout(5000);
            auto baseline = find_baseline(db, info.id, campaign, info.kov_version, wanted);
            return {std::move(baseline), quiet_findings(db, campaign, info.kov_version, findings)};
        } catch (const std::exception& e) {
            return {fail(store_.path() + ": " + e.what()), {}};
        }
    };
    Looked looked = co_await off_thread(std::move(lookup));
    if (run->over) {
        co_return std::vector<StepResult>{};
    }
    Result<std::optional<Baseline>>& baseline = looked.baseline;
    for (std::size_t k : looked.quiet) {
        findings[k].quiet = true;
    }
    // A machine that is not on the campaign's release alerts nobody.
    if (plan.release && info.kov_version != *plan.release) {
        for (Finding& f : findings) {
            f.quiet = true;
        }
    }
    std::vector<Flag> current;
    current.reserve(findings.size());
    for (const Finding& f : findings) {
        current.push_back({f.path, f.name, f.sha256, f.size});
    }
    if (!baseline) {
        notes.push_back("no baseline: " + baseline.error());
    } else if (*baseline) {
        const Baseline& b = **baseline;
        report.baseline = b.version;
        report.baseline_campaign = b.campaign;
        Classified states = classify(current, b.flags);
        for (std::size_t k = 0; k < findings.size(); ++k) {
            findings[k].state = states.states[k];
            findings[k].baseline = b.version;
        }
        for (std::size_t k : states.gone) {
            Finding g;
            g.campaign = campaign;
            g.client = info;
            g.path = b.flags[k].path;
            g.name = b.flags[k].name;
            g.sha256 = b.flags[k].sha256;
            g.size = b.flags[k].size;
            g.state = FindingState::gone;
            g.baseline = b.version;
            findings.push_back(std::move(g));
        }
    } else if (wanted) {
        notes.push_back("no scan with the baseline " + *wanted + " on this machine");
    }
    report.notes = joined(notes);
    if (result.outcome == Outcome::done || result.text.empty()) {
        result.text = report.notes;
    }
    finish(*run, index, std::move(report), std::move(findings));
    if (!connection_lost) {
        marks_.erase({campaign, index});
    }
    co_return std::vector<StepResult>{result};
}

void FindingsStep::finish(Run& run, std::size_t index, ReportInfo report,
                          std::vector<Finding> findings) {
    int& alerting = run.alert_findings[index]; // a repeated step replaces its count
    alerting = 0;
    for (const Finding& f : findings) {
        report.counts.add(f.state);
        if (f.state == FindingState::fresh) {
            run.new_files.insert(file_key(f));
        }
        if (f.state == FindingState::fresh && !f.quiet) {
            const std::string key = file_key(f);
            run.alert_files.insert(key);
            ++alerting;
            auto& shown = run.first_new_files;
            const bool known = std::find(shown.begin(), shown.end(), key) != shown.end();
            if (known || shown.size() < Alerts::files_shown) {
                if (!known) {
                    shown.push_back(key);
                }
                run.first_new.push_back(f);
            }
        }
    }
    report.counts.new_files = report.counts.fresh;
    CampaignClient& part = run.parts[index];
    if (part.report) {
        // The step ran before (a repeat after a disconnect): it replaces it.
        run.summary.findings -= part.report->counts;
        totals_ -= part.report->counts;
    }
    run.summary.findings += report.counts;
    run.summary.findings.new_files = static_cast<int>(run.new_files.size());
    totals_ += report.counts;
    part.report = report;
    store_.queue_write(run.summary.id, part.info.id,
                       [campaign = run.summary.id, info = part.info, report = std::move(report),
                        findings = std::move(findings)](SQLite::Database& db) {
                           write_findings(db, campaign, info, report, findings);
                       });
}

} // namespace tqc
