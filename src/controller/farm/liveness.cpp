#include "controller/farm/liveness.h"

#include "controller/farm/alerts.h"
#include "controller/farm/client_registry.h"
#include "controller/farm/metrics.h"
#include "protocol/message.h"

#include <algorithm>

namespace tqc {

using asio::awaitable;
using asio::use_awaitable;

void Liveness::start() {
    thread_.check();
    asio::co_spawn(io_, rounds(), asio::detached);
}

awaitable<void> Liveness::rounds() {
    // Often enough that a probe is late by a quarter of its interval at
    // most, and the list is not kept much beyond --forget-after; never more
    // than four rounds a second, nor fewer than one a minute.
    double every_s = std::min(60.0, options_.forget_after_s / 10);
    if (options_.probe_s) {
        every_s = std::min(every_s, *options_.probe_s / 4);
    }
    if (alerts_.enabled()) {
        every_s = std::min(every_s, options_.offline_after_s / 10);
    }
    every_s = std::max(0.25, every_s);
    asio::steady_timer timer(io_);
    for (;;) {
        timer.expires_after(seconds_of(every_s));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        if (ec) {
            co_return;
        }
        round();
    }
}

void Liveness::round() {
    thread_.check();
    const double now = unix_now();
    // Announced before it may leave the list.
    if (alerts_.enabled()) {
        clients_.each([&](Client& client) { alerts_.check_offline(client, now); });
    }
    metrics_.forgotten(clients_.forget_offline_since(now - options_.forget_after_s));
    if (!options_.probe_s) {
        return;
    }
    const double silent_since = now - *options_.probe_s;
    clients_.each([&](Client& client) {
        if (client.connected() && client.campaign == 0 && !client.conn->awaiting &&
            client.last_contact <= silent_since) {
            asio::co_spawn(io_, probe(client.conn), asio::detached);
        }
    });
}

awaitable<void> Liveness::probe(ConnectionPtr c) {
    Task task;
    task.code = TQ_CODE_SCAN_STATUS;
    task.message = compose_task(TQ_CODE_SCAN_STATUS);
    task.text = "probe";
    task.reply_timeout_s = options_.registration_timeout_s;
    // Whatever the client answers, it is there; no reply closes the
    // connection, and the client is offline.
    co_await sessions_.exchange(std::move(c), std::move(task));
}

} // namespace tqc
