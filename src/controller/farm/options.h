// What the operator sets for a farm: how long a new connection may take to
// register, which peers may connect, how dead connections are found, when
// a client that stays away leaves the list, and how many descriptors stay
// in reserve for the API and the database.
#pragma once

#include "controller/farm/alerts.h"
#include "controller/farm/allow_list.h"
#include "controller/findings/findings_config.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tqc {

// TCP keep-alive on every client connection: the first probe after idle_s
// of silence, then one every interval_s; after probes unanswered ones the
// system ends the connection. The client's own timings: a machine that died
// is offline within about two minutes.
struct KeepAlive {
    double idle_s = 60;
    double interval_s = 10;
    int probes = 6;
};

struct FarmOptions {
    // A new connection must register within this time, and a probed client
    // answer its probe.
    double registration_timeout_s = 30;
    // A client that dropped during a step has this long to register again
    // (at least; a campaign's reply timeout counts when it is longer).
    double return_wait_s = 10;
    // Peers that may connect; empty: any.
    AllowList allow_clients;
    KeepAlive keepalive;
    // A client not connected for this long leaves the farm's list (its
    // history stays in the database); it comes back with its next
    // registration.
    double forget_after_s = 24 * 3600;
    // A status task (1106) to every idle client silent for this long.
    std::optional<double> probe_s;
    // Descriptors kept free of client connections, for the HTTP side, the
    // database and the logs (at most a quarter of the open-file limit).
    std::size_t descriptor_reserve = 256;
    // The farm's own lines worth a log (connections closed to keep the
    // reserve, the descriptors running out); none when empty.
    std::function<void(const std::string&)> log;
    // Where the findings of scans are (none: no finding is read).
    FindingsConfig findings;
    // For plans that do not say: flagged files to collect per client, and
    // the baseline's definitions version.
    std::optional<int> collect_found;
    std::optional<std::string> baseline;
    // Where alerts go (none: no alert is built), and after how long offline
    // a client is announced.
    AlertSink* alerts = nullptr;
    double offline_after_s = 600;
};

} // namespace tqc
