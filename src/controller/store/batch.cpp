/*
 * Holds records waiting for the database and writes them in one pass. Clients, campaigns, parts
 * and part writes sit in maps keyed by the row they will become, so a newer record of the same row
 * replaces the older one, while exchanges are appended in order with a running estimate of their
 * bytes. absorb merges a newer batch into this one with the newer record winning, and write runs
 * every record through statements prepared once: clients, campaigns, parts with their new steps,
 * the part writes, then the exchanges in blocks of 64 rows.
 */
#include "controller/store/batch.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <utility>

namespace tqc {

namespace {

std::string dump(const nlohmann::json& j) {
    // Compact JSON (indent -1) with invalid UTF-8 replaced instead of throwing, so a stray byte in
    // a plan or a collected value does not throw out of the write here.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void run(SQLite::Statement& s) {
    s.exec();
    // Reset and clearBindings let the statement run again for the next record; clearing matters
    // because optional columns are bound only when they have a value, and without it an absent
    // value would reuse the previous record's.
    s.reset();
    s.clearBindings();
}

// The campaign's columns after its id, from the second bind position on.
void bind_campaign(SQLite::Statement& q, int first, const CampaignSummary& s) {
    q.bind(first, to_string(s.state));
    q.bind(first + 1, dump(to_json(s.plan)));
    q.bind(first + 2, s.started);
    // An unset ended leaves its position unbound, which SQLite takes as NULL; rerun_of below works
    // the same way.
    if (s.ended) {
        q.bind(first + 3, *s.ended);
    }
    q.bind(first + 4, s.total);
    q.bind(first + 5, s.completed);
    q.bind(first + 6, s.failed);
    q.bind(first + 7, s.stopped);
    if (s.rerun_of) {
        q.bind(first + 8, *s.rerun_of);
    }
}

// A client's host, address and versions, from bind position first on,
// without copies (info must outlive the statement's run).
void bind_info(SQLite::Statement& q, int first, const ClientInfo& info) {
    q.bindNoCopy(first, info.host);
    q.bindNoCopy(first + 1, info.address);
    q.bindNoCopy(first + 2, info.kov_version);
    q.bindNoCopy(first + 3, info.compiling_date);
    q.bindNoCopy(first + 4, info.engine_version);
}

// Exchanges go in statements of this many rows each (and the rest one by
// one): far fewer statements to run than rows.
constexpr std::size_t exchanges_per_insert = 64;
// Ten placeholders per row: row k's columns start at position k * 10 + 1, so row 3's time is
// position 31 and its message position 40.
constexpr int exchange_columns = 10;

// For rows = 2 this gives the column list followed by two groups of ten placeholders, separated by
// a comma.
std::string exchange_insert(std::size_t rows) {
    std::string sql = "INSERT INTO exchanges (time, campaign_id, client_id, peer, direction, code,"
                      " status, text, latency_ms, message) VALUES ";
    for (std::size_t k = 0; k < rows; ++k) {
        sql += k == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    }
    return sql;
}

// One exchange's columns from bind position first on. The row's texts are
// not copied: it must outlive the statement's run.
void bind_exchange(SQLite::Statement& q, int first, const ExchangeRow& e) {
    q.bind(first, e.time);
    if (e.campaign) {
        q.bind(first + 1, *e.campaign);
    }
    q.bindNoCopy(first + 2, e.client);
    q.bindNoCopy(first + 3, e.peer);
    q.bindNoCopy(first + 4, e.direction);
    q.bindNoCopy(first + 5, e.code);
    q.bindNoCopy(first + 6, e.status);
    q.bindNoCopy(first + 7, e.text);
    if (e.latency_ms) {
        q.bind(first + 8, *e.latency_ms);
    }
    // The message is bound as a blob of its exact length, so any bytes inside it are stored as
    // they are.
    q.bindNoCopy(first + 9, e.message.data(), static_cast<int>(e.message.size()));
}

// With 150 rows the 64-row statement runs twice (left goes 150, 86, 22), then the one-row
// statement runs 22 times; fewer than 64 rows never prepares the large statement.
void write_exchanges(SQLite::Database& db, const std::vector<ExchangeRow>& rows) {
    auto next = rows.begin();
    if (rows.size() >= exchanges_per_insert) {
        SQLite::Statement many(db, exchange_insert(exchanges_per_insert));
        for (std::size_t left = rows.size(); left >= exchanges_per_insert;
             left -= exchanges_per_insert) {
            for (std::size_t k = 0; k < exchanges_per_insert; ++k) {
                // next moves through rows in their order across both loops, so exchanges are
                // inserted in the order they were added.
                bind_exchange(many, static_cast<int>(k) * exchange_columns + 1, *next++);
            }
            run(many);
        }
    }
    if (next != rows.end()) {
        SQLite::Statement one(db, exchange_insert(1));
        for (; next != rows.end(); ++next) {
            bind_exchange(one, 1, *next);
            run(one);
        }
    }
}

} // namespace

std::size_t waiting_bytes(const ExchangeRow& row) {
    // Counts the struct plus the characters of its strings, not the capacity of their allocations.
    return sizeof row + row.client.size() + row.peer.size() + row.direction.size() +
           row.code.size() + row.status.size() + row.text.size() + row.message.size();
}

void Batch::client(const ClientInfo& info, double seen) {
    // A client already waiting keeps its first_seen, so after several sightings the row still
    // carries the earliest one; only info and the last sighting move.
    auto [it, added] = clients_.try_emplace(info.id, Client{info, seen, seen});
    if (!added) {
        it->second.info = info;
        it->second.seen = seen;
    }
}

void Batch::campaign(const CampaignSummary& campaign) {
    campaigns_.insert_or_assign(campaign.id, campaign);
}

void Batch::part(std::int64_t campaign, int position, const CampaignClient& client) {
    // Keyed by campaign and client id, so a later call for the same part replaces it whole,
    // position included.
    parts_.insert_or_assign({campaign, client.info.id}, Part{position, client});
}

void Batch::exchange(ExchangeRow row) {
    // Bytes are counted before the row is moved into the vector.
    exchange_bytes_ += waiting_bytes(row);
    exchanges_.push_back(std::move(row));
}

void Batch::part_write(std::int64_t campaign, const std::string& client,
                       std::function<void(SQLite::Database&)> write) {
    part_writes_.insert_or_assign({campaign, client}, std::move(write));
}

void Batch::absorb(Batch& newer) {
    // With nothing of this batch to keep, swapping hands newer's records over whole, and clear
    // then empties newer while it keeps the exchange capacity that came from this side.
    if (empty()) {
        // Nothing of ours to keep: newer's records become ours whole, and
        // newer gets the room of ours.
        std::swap(*this, newer);
        newer.clear();
        return;
    }
    for (auto& [id, c] : newer.clients_) {
        // A client new to this batch is moved in whole with newer's first_seen; one already here
        // keeps its own first_seen and takes newer's info and last sighting.
        auto [it, added] = clients_.try_emplace(id, std::move(c));
        if (!added) {
            it->second.info = std::move(c.info);
            it->second.seen = c.seen;
        }
    }
    for (auto& [id, c] : newer.campaigns_) {
        campaigns_.insert_or_assign(id, std::move(c));
    }
    for (auto& [key, p] : newer.parts_) {
        parts_.insert_or_assign(key, std::move(p));
    }
    for (auto& [key, w] : newer.part_writes_) {
        part_writes_.insert_or_assign(key, std::move(w));
    }
    exchanges_.reserve(exchanges_.size() + newer.exchanges_.size());
    // This batch's exchanges stay ahead of newer's, keeping the order they were added in.
    std::move(newer.exchanges_.begin(), newer.exchanges_.end(), std::back_inserter(exchanges_));
    exchange_bytes_ += newer.exchange_bytes_;
    newer.clear();
}

void Batch::clear() {
    clients_.clear();
    campaigns_.clear();
    parts_.clear();
    part_writes_.clear();
    exchanges_.clear();
    exchange_bytes_ = 0;
}

std::size_t Batch::size() const {
    // Counts records, each part write as one, not the rows they will write.
    return clients_.size() + campaigns_.size() + parts_.size() + part_writes_.size() +
           exchanges_.size();
}

std::vector<std::pair<std::int64_t, CampaignState>> Batch::campaign_states() const {
    std::vector<std::pair<std::int64_t, CampaignState>> out;
    // In ascending campaign id, one entry each, with the state that write would store.
    for (const auto& [id, c] : campaigns_) {
        out.emplace_back(id, c.state);
    }
    return out;
}

std::int64_t insert_campaign(SQLite::Database& db, const CampaignSummary& campaign) {
    // No id column is given, so the database picks it; getLastInsertRowid reads it back from the
    // same connection straight after the insert.
    SQLite::Statement q(db, "INSERT INTO campaigns (state, plan, started, ended, total,"
                            " completed, failed, stopped, rerun_of)"
                            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    bind_campaign(q, 1, campaign);
    q.exec();
    return db.getLastInsertRowid();
}

void Batch::write(SQLite::Database& db) const {
    SQLite::Statement client(
        db, "INSERT INTO clients (id, host, address, kov_version, compiling_date,"
            " engine_version, first_seen, last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
            " ON CONFLICT (id) DO UPDATE SET kov_version = excluded.kov_version,"
            " compiling_date = excluded.compiling_date,"
            " engine_version = excluded.engine_version, last_seen = excluded.last_seen");
    SQLite::Statement campaign(
        db, "INSERT INTO campaigns (id, state, plan, started, ended, total, completed, failed,"
            " stopped, rerun_of) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE"
            " SET state = excluded.state, plan = excluded.plan, started = excluded.started,"
            " ended = excluded.ended, total = excluded.total, completed = excluded.completed,"
            " failed = excluded.failed, stopped = excluded.stopped, rerun_of = excluded.rerun_of");
    // A part's row is updated in place (its key and the index by client
    // stay as they are).
    SQLite::Statement part(
        db, "INSERT INTO campaign_clients (campaign_id, client_id, position,"
            " host, address, kov_version, compiling_date, engine_version, exit_code, ended,"
            " collected, duration_s, completed, outcome, scan_s)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
            " ON CONFLICT (campaign_id, client_id) DO UPDATE SET position = excluded.position,"
            " host = excluded.host, address = excluded.address,"
            " kov_version = excluded.kov_version, compiling_date = excluded.compiling_date,"
            " engine_version = excluded.engine_version, exit_code = excluded.exit_code,"
            " ended = excluded.ended, collected = excluded.collected,"
            " duration_s = excluded.duration_s, completed = excluded.completed,"
            " outcome = excluded.outcome, scan_s = excluded.scan_s");
    // A part's steps only ever grow: those the database has are kept and
    // only the newer ones are added.
    SQLite::Statement stored_steps(
        db, "SELECT count(*) FROM outcomes WHERE campaign_id = ? AND client_id = ?");
    // Order of the passes: clients, then campaigns, then parts with their outcomes, then
    // part_writes_, then exchanges.
    SQLite::Statement outcome(db, "INSERT INTO outcomes (campaign_id, client_id, position,"
                                  " step, outcome, text) VALUES (?, ?, ?, ?, ?, ?)");
    // The batch's texts are bound without copies: it outlives each run.
    for (const auto& [id, c] : clients_) {
        const ClientInfo& i = c.info;
        client.bindNoCopy(1, i.id);
        bind_info(client, 2, i);
        client.bind(7, c.first_seen);
        client.bind(8, c.seen);
        run(client);
    }
    for (const auto& [id, s] : campaigns_) {
        campaign.bind(1, id);
        bind_campaign(campaign, 2, s);
        run(campaign);
    }
    for (const auto& [key, p] : parts_) {
        const CampaignClient& c = p.client;
        const std::int64_t id = key.first;
        part.bind(1, id);
        part.bindNoCopy(2, c.info.id);
        part.bind(3, p.position);
        bind_info(part, 4, c.info);
        if (c.exit_code) {
            part.bind(9, *c.exit_code);
        }
        part.bind(10, c.ended ? 1 : 0);
        // collected is stored as JSON text.
        part.bind(11, dump(nlohmann::json(c.collected)));
        part.bind(12, c.duration_s);
        part.bind(13, c.completed ? 1 : 0);
        if (c.outcome) {
            part.bind(14, to_string(*c.outcome));
        }
        if (c.scan_s) {
            part.bind(15, *c.scan_s);
        }
        run(part);
        stored_steps.bind(1, id);
        stored_steps.bind(2, c.info.id);
        stored_steps.executeStep();
        // Steps already stored are skipped by count: with 3 outcomes stored and 5 steps, k runs 3
        // and 4, written at positions 3 and 4, which assumes stored steps fill positions from 0
        // with no gaps.
        const auto stored = static_cast<std::size_t>(stored_steps.getColumn(0).getInt64());
        // Reset so the same count query can run for the next part.
        stored_steps.reset();
        stored_steps.clearBindings();
        for (std::size_t k = stored; k < c.steps.size(); ++k) {
            outcome.bind(1, id);
            outcome.bindNoCopy(2, c.info.id);
            outcome.bind(3, static_cast<int>(k));
            outcome.bind(4, to_string(c.steps[k].step));
            outcome.bind(5, to_string(c.steps[k].outcome));
            outcome.bindNoCopy(6, c.steps[k].text);
            run(outcome);
        }
    }
    for (const auto& [key, write] : part_writes_) {
        write(db);
    }
    // Exchanges go last, after every one-row record has been written.
    write_exchanges(db, exchanges_);
}

} // namespace tqc
