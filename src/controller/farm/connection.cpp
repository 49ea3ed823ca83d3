/*
 * Runs the farm's TCP connections: accept sets socket options and spawns a session coroutine that
 * reads whenever the socket is readable and feeds a message reader. The first message must be a
 * registration; after that, a message is accepted only as the reply to a task that exchange sent.
 * exchange and the incoming path meet on the connection: exchange sleeps on c->timer, and deliver
 * stores the outcome in c->incoming and cancels the timer. A connection sits in fresh_ until it
 * first answers a task, then in working_, and close removes it from either and detaches its
 * client. Reply records are recycled through RecordPool.
 */
#include "controller/farm/connection.h"

#include "controller/farm/client_registry.h"
#include "controller/farm/events.h"
#include "controller/farm/metrics.h"
#include "controller/plan.h"
#include "protocol/message.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstring>

namespace tqc {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

steady::duration seconds_of(double s) {
    return std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(s));
}

std::string address_text(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    }
    return a.to_string();
}

// IPv6 addresses are bracketed so the port stays unambiguous, as in [::1]:4000.
std::string endpoint_text(const tcp::endpoint& e) {
    const auto address = e.address();
    return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), e.port())
                           : fmt::format("{}:{}", address.to_string(), e.port());
}

namespace {

// A field's text up to its terminator: the rest of a reused record's field
// is left as it was, since a field is read only up to its terminator.
template <std::size_t N> void copy_text(char (&to)[N], const char (&from)[N]) {
    // Bounded by N: a field with no terminator copies all N bytes; with N = 16 and "abc", 3 bytes
    // are copied and a terminator goes at index 3.
    const std::size_t n = strnlen(from, N);
    std::memcpy(to, from, n);
    if (n < N) {
        to[n] = '\0';
    }
}

// r's texts into a reused record: a reply's long text is mostly short, and
// copying the record's whole width (4 KiB) for each reply showed in the
// farm's profile.
void copy_record(TQ_TASKT& to, const TQ_TASKT& from) {
    copy_text(to.code, from.code);
    copy_text(to.status, from.status);
    to.number_tests[0] = from.number_tests[0];
    copy_text(to.fp_or_error, from.fp_or_error);
    copy_text(to.kov_version, from.kov_version);
    copy_text(to.compiling_date, from.compiling_date);
    copy_text(to.engine_version, from.engine_version);
    copy_text(to.hostname, from.hostname);
    copy_text(to.ip_address, from.ip_address);
}

} // namespace

std::shared_ptr<const TQ_TASKT> RecordPool::take(const std::shared_ptr<RecordPool>& pool,
                                                 const TQ_TASKT& r) {
    std::unique_ptr<TQ_TASKT> record;
    // No spare: a new record is allocated as a full copy; otherwise the last spare is reused and
    // only the texts are copied.
    if (pool->spare_.empty()) {
        record = std::make_unique<TQ_TASKT>(r);
    } else {
        record = std::move(pool->spare_.back());
        pool->spare_.pop_back();
        copy_record(*record, r);
    }
    // The deleter captures the pool, keeping it alive while any record is out, and keeps at most
    // kept spares; any further record is deleted when back goes out of scope.
    return {record.release(), [pool](const TQ_TASKT* done) {
                // The shared pointer holds it as const, but the record was allocated non-const, so
                // taking ownership back is sound.
                std::unique_ptr<TQ_TASKT> back(const_cast<TQ_TASKT*>(done));
                if (pool->spare_.size() < kept) {
                    pool->spare_.push_back(std::move(back));
                }
            }};
}

Outcome outcome_of(const Incoming& in) {
    switch (in.kind) {
    case Incoming::Kind::reply:
        // Only the done and ended statuses count as success; any other status in a valid reply is
        // an error reply.
        return std::strcmp(in.record->status, TQ_STATUS_DONE) == 0 ||
                       std::strcmp(in.record->status, TQ_STATUS_ENDED) == 0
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

namespace {

// Keep-alive as the client keeps it, and the same bound on data that stays
// unacknowledged, so that a machine that died is found by the system even
// while the farm has nothing to say to it.
void keep_alive(tcp::socket& socket, const KeepAlive& k) {
    const int fd = socket.native_handle();
    const int on = 1;
    // Each setting is clamped to at least 1, so a zero or negative option still enables a working
    // keep-alive.
    const int idle = std::max(1, static_cast<int>(k.idle_s));
    const int interval = std::max(1, static_cast<int>(k.interval_s));
    const int probes = std::max(1, k.probes);
    // Gives up on unacknowledged data after the keep-alive would have: idle 60 s, interval 10 s
    // and 5 probes give 60 + 10 × 5 = 110 s, i.e. 110000 ms.
    const auto user_timeout_ms = static_cast<unsigned>((idle + interval * probes) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

} // namespace

void Sessions::accept(tcp::socket socket) {
    thread_.check();
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    // Reads happen only once the socket is readable, and never wait.
    socket.non_blocking(true, ec);
    keep_alive(socket, options_.keepalive);
    auto c = std::make_shared<Connection>(io_, std::move(socket));
    const tcp::endpoint remote = c->socket.remote_endpoint(ec);
    c->peer = endpoint_text(remote);
    c->peer_address = address_text(remote.address());
    // The position in fresh_ lets close erase the connection and on_message move it to working_
    // without a search.
    c->place = fresh_.insert(fresh_.end(), c);
    ++open_count_;
    metrics_.connection_accepted();
    // The coroutine holds its own ConnectionPtr, which keeps the connection alive while the
    // session runs.
    asio::co_spawn(io_, session(c), asio::detached);
}

awaitable<void> Sessions::session(ConnectionPtr c) {
    // Deadline for registration: the handler acts only if the timer truly expired while the
    // connection is open and still unregistered; on_registration's cancel makes it see an error
    // and do nothing.
    c->timer.expires_after(seconds_of(options_.registration_timeout_s));
    c->timer.async_wait([this, c](boost::system::error_code ec) {
        if (!ec && c->open && c->client_id.empty()) {
            protocol_error(
                c, "no registration within " + format_duration(options_.registration_timeout_s),
                c->reader.buffered());
        }
    });
    for (;;) {
        boost::system::error_code ec;
        co_await c->socket.async_wait(tcp::socket::wait_read,
                                      asio::redirect_error(use_awaitable, ec));
        // The connection may have been closed elsewhere while this coroutine waited.
        if (!c->open) {
            co_return;
        }
        std::size_t n = 0;
        if (!ec) {
            n = c->socket.read_some(asio::buffer(read_buffer_), ec);
        }
        // Readiness can be spurious: a read that would block just goes back to waiting.
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            continue;
        }
        if (ec) {
            std::string why = ec == asio::error::eof ? "connection closed by the client"
                                                     : "connection lost: " + ec.message();
            // Bytes held without a whole message mean the peer left mid-message.
            if (c->reader.pending() > 0) {
                why += ", in the middle of a message";
            }
            close(c, why, true);
            co_return;
        }
        // read_buffer_ belongs to Sessions and serves every session; on_bytes consumes it before
        // this coroutine can suspend again.
        on_bytes(c, read_buffer_.data(), n);
        if (!c->open) {
            co_return;
        }
    }
}

void Sessions::on_bytes(const ConnectionPtr& c, const char* data, std::size_t size) {
    if (c->client != nullptr) {
        // Any byte counts as contact, even one that is not yet a whole message.
        c->client->last_contact = unix_now();
    }
    c->reader.feed(data, size);
    // Extracts every complete message now buffered; a handler that closes the connection ends the
    // loop.
    for (;;) {
        std::string message;
        auto result = c->reader.next(&message);
        if (result == MessageReader::Result::need_more) {
            break;
        }
        if (result == MessageReader::Result::too_long) {
            protocol_error(c, "more than 8192 characters without the closing empty line",
                           c->reader.buffered().substr(0, TQ_TEXT_MAX));
            return;
        }
        if (result == MessageReader::Result::zero_byte) {
            protocol_error(c, "a zero byte in the message",
                           c->reader.buffered().substr(0, TQ_TEXT_MAX));
            return;
        }
        if (c->client_id.empty()) {
            on_registration(c, std::move(message));
        } else {
            on_message(c, std::move(message));
        }
        if (!c->open) {
            return;
        }
    }
    // Once every whole message is handled, a registered connection that holds a partial message
    // while no task awaits a reply has sent data nobody asked for.
    if (!c->client_id.empty() && !c->awaiting && c->reader.pending() > 0) {
        protocol_error(c, "data from the client while no task awaited a reply",
                       c->reader.buffered());
    }
}

void Sessions::on_registration(const ConnectionPtr& c, std::string message) {
    Parsed parsed = parse_message(message);
    if (auto checked = check_registration(parsed); !checked) {
        protocol_error(c, checked.error(), message);
        return;
    }
    const TQ_TASKT& r = parsed.record;
    ClientInfo info;
    info.host = printable(r.hostname);
    info.address = printable(r.ip_address);
    info.id = client_id(r.hostname, r.ip_address);
    info.kov_version = printable(r.kov_version);
    info.compiling_date = printable(r.compiling_date);
    info.engine_version = printable(r.engine_version);
    // Registration arrived: the registration deadline is cancelled.
    c->timer.cancel();

    // Closing the older connection first runs detach while it is still the client's connection, so
    // the client briefly goes offline; attach below then clears offline_since.
    if (ConnectionPtr older = clients_.connection_of(info.id); older && older != c) {
        // The same client again: its older connection is half-open or
        // about to go; only the newest one is used.
        close(older, "replaced by a new connection from " + c->peer, true);
    }
    c->client_id = info.id;
    Client& client = clients_.attach(info, c);
    std::optional<std::int64_t> campaign;
    // The registration row is tagged with the client's running campaign, if it is in one.
    if (client.campaign != 0) {
        campaign = client.campaign;
    }
    record(c, campaign, "<-", r.code, r.status, describe(r), std::nullopt, std::move(message));
    clients_.registered(client);
}

void Sessions::on_message(const ConnectionPtr& c, std::string message) {
    if (!c->awaiting) {
        protocol_error(c, "a message while no task awaited a reply", message);
        return;
    }
    // A reply while the task is still being written cannot answer that task.
    if (c->writing) {
        protocol_error(c, "a reply before its task was sent whole", message);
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
    record(c, c->campaign, "<-", r.code, r.status, describe(r), latency_ms, std::move(message));
    metrics_.reply_latency(latency_ms / 1000);
    // The first answered task moves the connection into working_; list splice keeps place valid,
    // and evict_one only considers fresh_.
    if (!c->answered) {
        c->answered = true;
        working_.splice(working_.end(), fresh_, c->place);
    }
    Incoming in;
    in.kind = Incoming::Kind::reply;
    in.record = RecordPool::take(records_, r);
    deliver(c, std::move(in));
}

void Sessions::protocol_error(const ConnectionPtr& c, const std::string& reason,
                              const std::string& message) {
    metrics_.protocol_error();
    std::optional<double> latency;
    // Latency and campaign are recorded only when a task was waiting for this reply.
    if (c->awaiting) {
        latency = std::chrono::duration<double, std::milli>(steady::now() - c->sent_at).count();
    }
    std::optional<std::int64_t> campaign = c->awaiting ? c->campaign : std::nullopt;
    record(c, campaign, "<-", "", "", "protocol error: " + reason, latency, message);
    // The waiting exchange gets the protocol error as its outcome; deliver clears awaiting, so the
    // close below does not deliver a second one.
    if (c->awaiting) {
        Incoming in;
        in.kind = Incoming::Kind::protocol_error;
        in.text = reason;
        deliver(c, std::move(in));
    }
    // Not recorded again: the row above already tells why.
    close(c, "protocol error: " + reason, false);
}

void Sessions::deliver(const ConnectionPtr& c, Incoming incoming) {
    if (!c->awaiting) {
        return;
    }
    // Clearing awaiting first means only the first outcome is delivered; the cancel wakes the
    // waiting exchange.
    c->awaiting = false;
    c->incoming = std::move(incoming);
    c->timer.cancel();
}

void Sessions::close(const ConnectionPtr& c, const std::string& reason, bool record_it) {
    thread_.check();
    // A second close does nothing, so error paths that may reach close twice are harmless.
    if (!c->open) {
        return;
    }
    c->open = false;
    c->close_reason = reason;
    boost::system::error_code ec;
    c->socket.shutdown(tcp::socket::shutdown_both, ec);
    c->socket.close(ec);
    (c->answered ? working_ : fresh_).erase(c->place);
    --open_count_;
    // A peer that connected and sent nothing leaves no row.
    if (record_it && (!c->client_id.empty() || c->reader.pending() > 0)) {
        record(c, c->awaiting ? c->campaign : std::nullopt, "<-", "", "", reason, std::nullopt, "");
    }
    if (c->awaiting) {
        Incoming in;
        in.kind = Incoming::Kind::closed;
        in.text = reason;
        deliver(c, std::move(in));
    } else {
        // Nothing waits for a reply, so this cancels the registration timer if it still runs.
        c->timer.cancel();
    }
    clients_.detach(*c);
}

void Sessions::close_all(const std::string& reason) {
    thread_.check();
    // close erases the front connection from its list, so each pass sees a new front and the loop
    // ends.
    for (auto* list : {&fresh_, &working_}) {
        while (!list->empty()) {
            ConnectionPtr c = list->front();
            close(c, reason, false);
        }
    }
}

std::optional<std::string> Sessions::evict_one() {
    thread_.check();
    // Only connections that never answered a task and are not awaiting one are candidates; the
    // loop returns right after the first close, so its iterator is never used after that element
    // is erased.
    for (const ConnectionPtr& c : fresh_) {
        if (!c->awaiting) {
            // A copy, since c refers to the list element that close erases.
            const ConnectionPtr keep = c;
            close(keep,
                  "closed to keep descriptors free: the farm is full and this connection never "
                  "completed a task",
                  true);
            metrics_.evicted();
            return keep->peer + (keep->client_id.empty() ? std::string(" (not registered)")
                                                         : " (" + keep->client_id + ")");
        }
    }
    return std::nullopt;
}

void Sessions::record(const ConnectionPtr& c, std::optional<std::int64_t> campaign,
                      const std::string& direction, const std::string& code,
                      const std::string& status, const std::string& text,
                      std::optional<double> latency_ms, std::string message) {
    ExchangeRow row;
    if (c->client_id.empty()) {
        // A peer that never registered may send anything, from anywhere:
        // what it sent is kept short and escaped, and only so many of those
        // rows are kept; the rest are counted.
        metrics_.rejected_input();
        if (!rejected_rows_.take()) {
            metrics_.rejected_unrecorded();
            return;
        }
        row.message = printable(message, 200);
    } else {
        row.message = std::move(message);
    }
    row.campaign = campaign;
    row.client = c->client_id;
    row.peer = c->peer;
    row.direction = direction;
    row.code = code;
    row.status = status;
    row.text = text;
    row.latency_ms = latency_ms;
    events_.record_exchange(std::move(row));
}

awaitable<Incoming> Sessions::exchange(ConnectionPtr c, Task task) {
    thread_.check();
    Incoming result;
    // count reads result by reference, so it reports whatever outcome result holds when it is
    // called.
    auto count = [&] { metrics_.task(task.code, outcome_of(result)); };
    boost::system::error_code ec;
    // A probe's reply may still be awaited: this task comes after it.
    while (c->open && c->awaiting) {
        asio::steady_timer pause(io_, std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    if (!c->open) {
        // result keeps its default kind, with the close reason as its text.
        result.text = c->close_reason;
        count();
        co_return result;
    }
    // The state is set before writing, so a reply can never arrive while awaiting is still false.
    c->awaiting = true;
    c->incoming.reset();
    c->task_code = task.code;
    c->campaign = task.campaign;
    c->sent_at = steady::now();
    record(c, task.campaign, "->", task.code, TQ_STATUS_REQUEST, task.text, std::nullopt,
           task.message);
    // The task and its reply share one deadline: a client that does not
    // read cannot hold a campaign beyond it by leaving the task unsent.
    c->outgoing = std::move(task.message);
    c->writing = true;
    // The completion clears writing and releases the buffer; a failed write closes the connection,
    // which delivers the close to this exchange.
    asio::async_write(c->socket, asio::buffer(c->outgoing),
                      [this, c](boost::system::error_code write_ec, std::size_t) {
                          c->writing = false;
                          std::string().swap(c->outgoing);
                          if (write_ec && c->open) {
                              close(c, "sending failed: " + write_ec.message(), true);
                          }
                      });
    auto until = c->sent_at + seconds_of(task.reply_timeout_s);
    // The earlier of the two deadlines wins: sent at t with a 30 s reply timeout and the campaign
    // ending at t + 10 s, the wait ends at t + 10 s and by_campaign is true.
    const bool by_campaign = task.campaign_deadline < until;
    if (by_campaign) {
        until = task.campaign_deadline;
    }
    c->timer.expires_at(until);
    while (!c->incoming) {
        // deliver cancels the timer, so an error code means woken by an outcome; no error means
        // the time is up.
        co_await c->timer.async_wait(asio::redirect_error(use_awaitable, ec));
        if (!ec) {
            break; // the time is up
        }
    }
    if (!c->incoming) {
        c->awaiting = false;
        result.kind = Incoming::Kind::no_reply;
        const std::string when = by_campaign ? "before the campaign's timeout"
                                             : "within " + format_duration(task.reply_timeout_s);
        // writing still set means the client never finished taking the task.
        result.text = c->writing
                          ? "the client did not take the task " + when + " (it does not read)"
                          : "no reply " + when;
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
