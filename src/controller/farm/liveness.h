// The farm's rounds over its clients, now and then rather than on every
// registration: clients offline longer than --forget-after leave the list,
// and with --probe every idle client that has been silent that long gets a
// status task (1106), so that a client whose machine or network died is
// found within the reply timeout even where keep-alive cannot see it (the
// client adds a console line for every such task).
#pragma once

#include "controller/farm/connection.h"
#include "controller/farm/options.h"

#include "controller/farm/asio.h"

namespace tqc {

class Alerts;
class ClientRegistry;
class FarmMetrics;

class Liveness {
  public:
    Liveness(asio::io_context& io, const FarmThread& thread, const FarmOptions& options,
             ClientRegistry& clients, Sessions& sessions, FarmMetrics& metrics, Alerts& alerts)
        : io_(io), thread_(thread), options_(options), clients_(clients), sessions_(sessions),
          metrics_(metrics), alerts_(alerts) {}

    // Starts the rounds (farm thread).
    void start();
    // One round now.
    void round();

  private:
    asio::awaitable<void> rounds();
    asio::awaitable<void> probe(ConnectionPtr c);

    asio::io_context& io_;
    const FarmThread& thread_;
    const FarmOptions& options_;
    ClientRegistry& clients_;
    Sessions& sessions_;
    FarmMetrics& metrics_;
    Alerts& alerts_;
};

} // namespace tqc
