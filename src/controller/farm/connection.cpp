#include "controller/farm/connection.h"

#include "controller/farm/client_registry.h"
#include "controller/farm/events.h"
#include "controller/farm/metrics.h"
#include "controller/plan.h"
#include "protocol/message.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace tqc {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

steady::duration seconds_of(double s) {
    return std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(s));
}

std::string endpoint_text(const tcp::endpoint& e) {
    const auto address = e.address();
    return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), e.port())
                           : fmt::format("{}:{}", address.to_string(), e.port());
}

Outcome outcome_of(const Incoming& in) {
    switch (in.kind) {
    case Incoming::Kind::reply:
        return std::strcmp(in.record.status, TQ_STATUS_DONE) == 0 ||
                       std::strcmp(in.record.status, TQ_STATUS_ENDED) == 0
                   ? Outcome::done
                   : Outcome::error_reply;
    case Incoming::Kind::no_reply:
        return Outcome::no_reply;
    case Incoming::Kind::protocol_error:
        return Outcome::protocol_error;
    default:
        return Outcome::disconnected;
    }
}

void Sessions::accept(tcp::socket socket) {
    thread_.check();
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    auto c = std::make_shared<Connection>(io_, std::move(socket));
    c->peer = endpoint_text(c->socket.remote_endpoint(ec));
    open_.push_back(c);
    metrics_.connection_accepted();
    asio::co_spawn(io_, session(c), asio::detached);
}

awaitable<void> Sessions::session(ConnectionPtr c) {
    c->registration.expires_after(seconds_of(registration_timeout_s_));
    c->registration.async_wait([this, c](boost::system::error_code ec) {
        if (!ec && c->open && c->client_id.empty()) {
            protocol_error(c, "no registration within " + format_duration(registration_timeout_s_),
                           c->reader.buffered());
        }
    });
    std::array<char, 4096> buf;
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await c->socket.async_read_some(asio::buffer(buf),
                                                           asio::redirect_error(use_awaitable, ec));
        if (!c->open) {
            co_return;
        }
        if (ec) {
            std::string why = ec == asio::error::eof ? "connection closed by the client"
                                                     : "connection lost: " + ec.message();
            if (c->reader.pending() > 0) {
                why += ", in the middle of a message";
            }
            close(c, why, true);
            co_return;
        }
        c->reader.feed(buf.data(), n);
        for (;;) {
            std::string message;
            auto result = c->reader.next(&message);
            if (result == MessageReader::Result::need_more) {
                break;
            }
            if (result == MessageReader::Result::too_long) {
                protocol_error(c, "more than 8192 characters without the closing empty line",
                               c->reader.buffered().substr(0, TQ_TEXT_MAX));
                co_return;
            }
            if (result == MessageReader::Result::zero_byte) {
                protocol_error(c, "a zero byte in the message",
                               c->reader.buffered().substr(0, TQ_TEXT_MAX));
                co_return;
            }
            if (c->client_id.empty()) {
                on_registration(c, message);
            } else {
                on_message(c, message);
            }
            if (!c->open) {
                co_return;
            }
        }
        if (!c->client_id.empty() && !c->awaiting && c->reader.pending() > 0) {
            protocol_error(c, "data from the client while no task awaited a reply",
                           c->reader.buffered());
            co_return;
        }
    }
}

void Sessions::on_registration(const ConnectionPtr& c, const std::string& message) {
    Parsed parsed = parse_message(message);
    if (auto checked = check_registration(parsed); !checked) {
        protocol_error(c, checked.error(), message);
        return;
    }
    const TQ_TASKT& r = parsed.record;
    ClientInfo info;
    info.host = printable(r.hostname);
    info.address = printable(r.ip_address);
    info.id = client_id(info.host, info.address);
    info.kov_version = printable(r.kov_version);
    info.compiling_date = printable(r.compiling_date);
    info.engine_version = printable(r.engine_version);
    c->registration.cancel();

    if (ConnectionPtr older = clients_.connection_of(info.id); older && older != c) {
        // The same client again: its older connection is half-open or
        // about to go; only the newest one is used.
        close(older, "replaced by a new connection from " + c->peer, true);
    }
    c->client_id = info.id;
    Client& client = clients_.attach(info, c);
    std::optional<std::int64_t> campaign;
    if (client.campaign != 0) {
        campaign = client.campaign;
    }
    record(c, campaign, "<-", r.code, r.status, describe(r), std::nullopt, message);
    clients_.registered(client);
}

void Sessions::on_message(const ConnectionPtr& c, const std::string& message) {
    if (!c->awaiting) {
        protocol_error(c, "a message while no task awaited a reply", message);
        return;
    }
    Parsed parsed = parse_message(message);
    if (!parsed.valid) {
        protocol_error(c, parsed.reason, message);
        return;
    }
    if (auto checked = check_reply(c->task_code, parsed.record); !checked) {
        protocol_error(c, checked.error(), message);
        return;
    }
    const TQ_TASKT& r = parsed.record;
    double latency_ms =
        std::chrono::duration<double, std::milli>(steady::now() - c->sent_at).count();
    record(c, c->campaign, "<-", r.code, r.status, describe(r), latency_ms, message);
    metrics_.reply_latency(latency_ms / 1000);
    clients_.seen(c->client_id);
    Incoming in;
    in.kind = Incoming::Kind::reply;
    in.record = r;
    deliver(c, std::move(in));
}

void Sessions::protocol_error(const ConnectionPtr& c, const std::string& reason,
                              const std::string& message) {
    metrics_.protocol_error();
    std::optional<double> latency;
    if (c->awaiting) {
        latency = std::chrono::duration<double, std::milli>(steady::now() - c->sent_at).count();
    }
    std::optional<std::int64_t> campaign = c->awaiting ? c->campaign : std::nullopt;
    record(c, campaign, "<-", "", "", "protocol error: " + reason, latency, message);
    if (c->awaiting) {
        Incoming in;
        in.kind = Incoming::Kind::protocol_error;
        in.text = reason;
        deliver(c, std::move(in));
    }
    close(c, "protocol error: " + reason, false);
}

void Sessions::deliver(const ConnectionPtr& c, Incoming incoming) {
    if (!c->awaiting) {
        return;
    }
    c->awaiting = false;
    c->incoming = std::move(incoming);
    c->wake.cancel();
}

void Sessions::close(const ConnectionPtr& c, const std::string& reason, bool record_it) {
    thread_.check();
    if (!c->open) {
        return;
    }
    c->open = false;
    c->close_reason = reason;
    boost::system::error_code ec;
    c->socket.shutdown(tcp::socket::shutdown_both, ec);
    c->socket.close(ec);
    c->registration.cancel();
    std::erase(open_, c);
    if (record_it && (!c->client_id.empty() || c->reader.pending() > 0)) {
        record(c, c->awaiting ? c->campaign : std::nullopt, "<-", "", "", reason, std::nullopt, "");
    }
    if (c->awaiting) {
        Incoming in;
        in.kind = Incoming::Kind::closed;
        in.text = reason;
        deliver(c, std::move(in));
    }
    clients_.detach(*c);
}

void Sessions::close_all(const std::string& reason) {
    thread_.check();
    auto open = open_;
    for (auto& c : open) {
        close(c, reason, false);
    }
}

void Sessions::record(const ConnectionPtr& c, std::optional<std::int64_t> campaign,
                      const std::string& direction, const std::string& code,
                      const std::string& status, const std::string& text,
                      std::optional<double> latency_ms, const std::string& message) {
    ExchangeRow row;
    row.campaign = campaign;
    row.client = c->client_id;
    row.peer = c->peer;
    row.direction = direction;
    row.code = code;
    row.status = status;
    row.text = text;
    row.latency_ms = latency_ms;
    row.message = message;
    events_.record_exchange(std::move(row));
}

awaitable<Incoming> Sessions::exchange(ConnectionPtr c, Task task) {
    thread_.check();
    Incoming result;
    auto count = [&] { metrics_.task(task.code, outcome_of(result)); };
    if (!c->open) {
        result.text = c->close_reason;
        count();
        co_return result;
    }
    c->awaiting = true;
    c->incoming.reset();
    c->task_code = task.code;
    c->campaign = task.campaign;
    c->sent_at = steady::now();
    record(c, task.campaign, "->", task.code, TQ_STATUS_REQUEST, task.text, std::nullopt,
           task.message);
    boost::system::error_code ec;
    co_await asio::async_write(c->socket, asio::buffer(task.message),
                               asio::redirect_error(use_awaitable, ec));
    if (ec && c->open) {
        close(c, "sending failed: " + ec.message(), true);
    }
    auto until = c->sent_at + seconds_of(task.reply_timeout_s);
    const bool by_campaign = task.campaign_deadline < until;
    if (by_campaign) {
        until = task.campaign_deadline;
    }
    c->wake.expires_at(until);
    while (!c->incoming) {
        co_await c->wake.async_wait(asio::redirect_error(use_awaitable, ec));
        if (!ec) {
            break; // the time is up
        }
    }
    if (!c->incoming) {
        c->awaiting = false;
        result.kind = Incoming::Kind::no_reply;
        result.text = by_campaign ? "no reply before the campaign's timeout"
                                  : "no reply within " + format_duration(task.reply_timeout_s);
        record(c, task.campaign, "<-", "", "", result.text, std::nullopt, "");
        // A late reply must not be taken for the answer to a later task.
        close(c, result.text, false);
        count();
        co_return result;
    }
    result = std::move(*c->incoming);
    c->incoming.reset();
    count();
    co_return result;
}

} // namespace tqc
