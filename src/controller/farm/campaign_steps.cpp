#include "controller/farm/campaign_steps.h"

#include "controller/farm/client_registry.h"
#include "controller/farm/findings_step.h"
#include "controller/plan.h"
#include "controller/store/store.h"
#include "protocol/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tqc {

using asio::awaitable;
using asio::use_awaitable;

namespace {

// A step's result from what came back for its task: the client's own text
// of an error reply, or why no reply came.
StepResult outcome_of(Step step, const Incoming& in) {
    const Outcome outcome = tqc::outcome_of(in);
    if (in.kind != Incoming::Kind::reply) {
        return {step, outcome, in.text};
    }
    return {step, outcome, outcome == Outcome::done ? "" : printable(in.record->fp_or_error)};
}

} // namespace

void CampaignSteps::save_part(const Run& run, std::size_t index) {
    store_.save_campaign_client(run.summary.id, static_cast<int>(index), run.parts[index]);
}

void CampaignSteps::wake_all(Run& run) {
    thread_.check();
    for (auto& nap : run.naps) {
        nap->cancel();
    }
    for (const CampaignClient& part : run.parts) {
        if (Client* client = clients_.find(part.info.id)) {
            client->came_back.cancel();
        }
    }
}

awaitable<bool> CampaignSteps::wait_for_return(RunPtr run, Client& client) {
    const double wait_s = std::max(return_wait_s_, run->summary.plan.reply_timeout_s);
    auto until = std::min(steady::now() + seconds_of(wait_s), run->deadline_at);
    while (!client.connected()) {
        if (run->stopping || run->timed_out || run->over || steady::now() >= until) {
            co_return false;
        }
        client.came_back.expires_at(until);
        boost::system::error_code ec;
        co_await client.came_back.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    co_return true;
}

awaitable<void> CampaignSteps::run_client(RunPtr run, std::size_t index) {
    thread_.check();
    Client& client = clients_.at(run->parts[index].info.id);
    const Plan& plan = run->summary.plan;
    std::vector<Step> steps;
    if (plan.update) {
        steps.push_back(Step::update);
    }
    if (plan.engine) {
        steps.push_back(Step::engine);
    }
    if (plan.scan) {
        steps.push_back(Step::scan);
        if (findings_.enabled()) {
            steps.push_back(Step::findings);
        }
    }
    if (!plan.collect.empty()) {
        steps.push_back(Step::collect);
    }
    const double wait_s = std::max(return_wait_s_, plan.reply_timeout_s);
    const std::string not_back = "did not register again within " + format_duration(wait_s);
    bool failed = false;
    for (const Step name : steps) {
        CampaignClient& part = run->parts[index];
        auto skip = [&](const std::string& text) {
            part.steps.push_back({name, Outcome::skipped, text});
            if (name == Step::scan) {
                part.steps.push_back({Step::status, Outcome::skipped, text});
            }
        };
        if (run->over) {
            co_return;
        }
        if (failed) {
            skip("");
            continue;
        }
        if (run->stopping || run->timed_out) {
            skip(run->timed_out ? "campaign timeout" : "campaign stopped");
            failed = true;
            continue;
        }
        std::vector<StepResult> results;
        bool repeated = false;
        for (;;) {
            if (!client.connected() && !co_await wait_for_return(run, client)) {
                results = {{name, Outcome::disconnected, "not connected; " + not_back}};
                break;
            }
            results = co_await run_step(run, index, name);
            if (run->over) {
                co_return;
            }
            if (results.back().outcome != Outcome::disconnected || repeated || run->stopping ||
                run->timed_out) {
                break;
            }
            // Dropped during the step: a client that comes back gets the
            // step once more (a scan starts anew: the client stopped it).
            // Only then is it a repeat; one that stays away was not repeated.
            if (!co_await wait_for_return(run, client)) {
                results.back().text += "; " + not_back;
                break;
            }
            repeated = true;
        }
        if (repeated && !results.empty()) {
            std::string& text = results.back().text;
            if (text.empty()) {
                text = "repeated after a disconnect";
            } else {
                text += " (after a repeat)";
            }
        }
        for (StepResult& r : results) {
            failed = failed || r.outcome != Outcome::done;
            part.steps.push_back(std::move(r));
        }
        // A campaign that names its release: a client that its update left
        // on other definitions (without an update: that has others) is not
        // on it, and fails with that cause. Its scan runs all the same: what
        // it flags is kept, and counts nowhere in the release.
        const bool versions_known =
            name == Step::update || (name == Step::findings && !plan.update);
        if (!failed && versions_known && plan.release && part.info.kov_version != *plan.release) {
            part.steps.back() = {name, Outcome::failed,
                                 not_on_release(part.info.kov_version, *plan.release)};
        }
        save_part(*run, index);
    }
}

awaitable<std::vector<StepResult>> CampaignSteps::run_step(RunPtr run, std::size_t index,
                                                           Step name) {
    CampaignClient& part = run->parts[index];
    Client& client = clients_.at(part.info.id);
    ConnectionPtr c = client.conn;
    const Plan& plan = run->summary.plan;

    if (name == Step::update || name == Step::engine) {
        clients_.set_state(client, ClientState::updating, name);
        std::string code, message, text;
        if (name == Step::update) {
            code = *plan.update == "full" ? TQ_CODE_FULL_UPDATE : TQ_CODE_INCR_UPDATE;
            message = compose_task(code);
        } else {
            code = TQ_CODE_ENGINE_UPDATE;
            text = *plan.engine;
            message = compose_text_task(code, text);
        }
        Incoming in = co_await sessions_.exchange(c, task_of(*run, code, message, text));
        if (in.kind == Incoming::Kind::reply &&
            std::strcmp(in.record->status, TQ_STATUS_DONE) == 0) {
            clients_.update_versions(client, *in.record);
            part.info = client.info;
        }
        co_return std::vector<StepResult>{outcome_of(name, in)};
    }

    if (name == Step::scan) {
        co_return co_await run_scan(run, index, c);
    }
    if (name == Step::findings) {
        co_return co_await findings_.run(run, index, c);
    }

    // Collect: one task per file; a failed copy does not keep the others.
    clients_.set_state(client, ClientState::collecting, name);
    part.collected.clear();
    StepResult result{name, Outcome::done, ""};
    for (const std::string& path : plan.collect) {
        Incoming in = co_await sessions_.exchange(
            c,
            task_of(*run, TQ_CODE_COLLECT_FP, compose_text_task(TQ_CODE_COLLECT_FP, path), path));
        StepResult r = outcome_of(name, in);
        if (r.outcome == Outcome::done) {
            part.collected.push_back(path);
            continue;
        }
        if (result.outcome == Outcome::done) {
            result = r;
            result.text = path + ": " + r.text;
        }
        if (in.kind != Incoming::Kind::reply) {
            break;
        }
    }
    co_return std::vector<StepResult>{result};
}

awaitable<std::vector<StepResult>> CampaignSteps::run_scan(RunPtr run, std::size_t index,
                                                           ConnectionPtr c) {
    CampaignClient& part = run->parts[index];
    Client& client = clients_.at(part.info.id);
    const Plan& plan = run->summary.plan;
    part.ended = false;
    part.exit_code.reset();
    part.scan_s.reset();
    std::vector<StepResult> results;

    clients_.set_state(client, ClientState::scanning, Step::scan);
    if (findings_.enabled()) {
        co_await findings_.mark(run, index);
        if (run->over) {
            co_return results;
        }
    }
    const auto scan_started = steady::now();
    Incoming in = co_await sessions_.exchange(
        c, task_of(*run, plan.scan_code, compose_scan_task(plan.scan_code, plan.tests),
                   fmt::format("number_tests {}", plan.tests)));
    results.push_back(outcome_of(Step::scan, in));
    if (results.back().outcome != Outcome::done) {
        co_return results;
    }

    clients_.set_state(client, ClientState::scanning, Step::status);
    const auto limit = steady::now() + seconds_of(plan.scan_limit_s);
    bool stop = false;
    for (;;) {
        if (run->over) {
            co_return results;
        }
        if (run->timed_out) {
            // The client stops its own scan when its connection drops.
            results.push_back(
                {Step::status, Outcome::no_reply, "the campaign's timeout passed during the scan"});
            sessions_.close(c, "the campaign's timeout passed", true);
            co_return results;
        }
        if (run->stopping) {
            results.push_back({Step::status, Outcome::skipped, "campaign stopped"});
            stop = true;
            break;
        }
        if (steady::now() >= limit) {
            results.push_back({Step::status, Outcome::no_reply,
                               "scan still running after " + format_duration(plan.scan_limit_s)});
            stop = true;
            break;
        }
        // Sleep until the next poll, or until a stop or the timeout.
        auto& timer = *run->naps[index];
        timer.expires_at(
            std::min({steady::now() + seconds_of(plan.poll_s), limit, run->deadline_at}));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        if (run->over || run->stopping || run->timed_out) {
            continue;
        }
        in = co_await sessions_.exchange(
            c, task_of(*run, TQ_CODE_SCAN_STATUS, compose_task(TQ_CODE_SCAN_STATUS), ""));
        if (in.kind != Incoming::Kind::reply) {
            results.push_back(outcome_of(Step::status, in));
            co_return results;
        }
        ScanState state = read_scan_state(*in.record);
        if (!state.ended) {
            continue;
        }
        part.ended = true;
        part.exit_code = state.exit_code;
        part.scan_s = std::chrono::duration<double>(steady::now() - scan_started).count();
        results.push_back(outcome_of(Step::status, in));
        co_return results;
    }
    if (stop) {
        clients_.set_state(client, ClientState::stopping, Step::stop);
        in = co_await sessions_.exchange(
            c, task_of(*run, TQ_CODE_STOP_SCAN, compose_task(TQ_CODE_STOP_SCAN), ""));
        results.push_back(outcome_of(Step::stop, in));
    }
    co_return results;
}

} // namespace tqc
