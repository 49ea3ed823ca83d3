// The steps of a campaign's plan for one client, in order: definitions
// update, engine update, scan with status polls (and a stop when it
// outlives its limit), findings (findings_step.h), collect. Each step's outcome is kept in the
// client's part of the campaign; a client that drops during a step and comes back gets the step
// once more.
#pragma once

#include "controller/farm/run.h"

namespace tqc {

class ClientRegistry;
class FindingsStep;
class Sessions;
class Store;
struct Client;

class CampaignSteps {
  public:
    CampaignSteps(const FarmThread& thread, ClientRegistry& clients, Sessions& sessions,
                  Store& store, FindingsStep& findings, double return_wait_s)
        : thread_(thread), clients_(clients), sessions_(sessions), store_(store),
          findings_(findings), return_wait_s_(return_wait_s) {}

    // Runs the plan for the client at index; returns when its steps are
    // over or the campaign is.
    asio::awaitable<void> run_client(RunPtr run, std::size_t index);
    // Wakes every client of the run that sleeps between polls or waits for
    // a client to come back (a stop or the timeout).
    void wake_all(Run& run);
    // Queues the client's part for the store.
    void save_part(const Run& run, std::size_t index);

  private:
    asio::awaitable<std::vector<StepResult>> run_step(RunPtr run, std::size_t index, Step name);
    asio::awaitable<std::vector<StepResult>> run_scan(RunPtr run, std::size_t index,
                                                      ConnectionPtr c);
    asio::awaitable<bool> wait_for_return(RunPtr run, Client& client);

    const FarmThread& thread_;
    ClientRegistry& clients_;
    Sessions& sessions_;
    Store& store_;
    FindingsStep& findings_;
    double return_wait_s_;
};

} // namespace tqc
