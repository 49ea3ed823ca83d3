/*
 * Builds the Prometheus text exposition by appending lines to one string. family writes the header
 * of a metric, and sample writes one value line. FarmMetrics::write and write_store_metrics call
 * family once for each metric, then sample for each of its values. The reply latency histogram is
 * cumulative: a reply counts in every bucket whose bound it fits, and the +Inf bucket holds the
 * total count.
 */
#include "controller/farm/metrics.h"

#include <fmt/format.h>

namespace tqc {

// The header is two lines with the name in both; name and help are written as given, unescaped.
void PrometheusText::family(const std::string& name, const char* type, const std::string& help) {
    text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// With no labels the braces are left out, giving "name value"; otherwise "name{labels} value",
// where the doubled braces in the format are literal ones. fmt gives the double in its shortest
// form, e.g. 3 as 3 and 0.5 as 0.5.
void PrometheusText::sample(const std::string& name, const std::string& labels, double value) {
    if (labels.empty()) {
        text_ += fmt::format("{} {}\n", name, value);
    } else {
        text_ += fmt::format("{}{{{}}} {}\n", name, labels, value);
    }
}

// A reply of 0.03 s counts in the buckets 0.05, 0.1, 0.5, 1, 5, 10 and 30, not in 0.001 to 0.01. A
// reply above 30 s counts only in the total, which write gives as the +Inf bucket.
void FarmMetrics::reply_latency(double seconds) {
    ++latency_count_;
    latency_sum_ += seconds;
    for (std::size_t k = 0; k < std::size(latency_buckets); ++k) {
        if (seconds <= latency_buckets[k]) {
            ++latency_counts_[k];
        }
    }
}

// Each family's header comes right before its own samples; task samples follow the map's order, by
// code and then by outcome.
void FarmMetrics::write(PrometheusText& out) const {
    out.family("tq_connections_total", "counter", "Connections accepted.");
    out.sample("tq_connections_total", static_cast<double>(connections_));
    out.family("tq_protocol_errors_total", "counter",
               "Connections closed for breaking the protocol.");
    out.sample("tq_protocol_errors_total", static_cast<double>(protocol_errors_));
    // Writes a counter family with its one unlabelled sample.
    auto counter = [&out](const char* name, const char* help, std::uint64_t value) {
        out.family(name, "counter", help);
        out.sample(name, static_cast<double>(value));
    };
    counter("tq_connections_refused_total",
            "Connections from peers outside --allow-clients, closed before a byte was read.",
            refused_);
    counter("tq_connections_evicted_total",
            "Connections that never completed a task, closed to keep descriptors in reserve.",
            evicted_);
    counter("tq_accept_paused_total",
            "Times the farm was full of working connections and new ones had to wait.",
            accept_paused_);
    counter("tq_accept_out_of_descriptors_total",
            "New connections the system had no descriptor for (they wait in its queue).",
            out_of_descriptors_);
    counter("tq_rejected_input_total",
            "Rejected input of peers that never registered (a connection closed for it).",
            rejected_input_);
    counter("tq_rejected_input_unrecorded_total",
            "Of those, the ones not stored in the database: beyond the rate of rows kept.",
            rejected_unrecorded_);
    counter("tq_clients_forgotten_total",
            "Clients that left the list after being offline longer than --forget-after.",
            forgotten_);
    // With no task sent yet, the header stands alone with no sample.
    out.family("tq_tasks_total", "counter", "Tasks sent, by code and outcome.");
    for (const auto& [key, n] : tasks_) {
        out.sample("tq_tasks_total",
                   fmt::format("code=\"{}\",outcome=\"{}\"", key.first, to_string(key.second)),
                   static_cast<double>(n));
    }
    out.family("tq_reply_latency_seconds", "histogram", "Time from a task to its reply.");
    // le is fmt's text of each bound, so 1 shows as "1" and 0.001 as "0.001".
    for (std::size_t k = 0; k < std::size(latency_buckets); ++k) {
        out.sample("tq_reply_latency_seconds_bucket", fmt::format("le=\"{}\"", latency_buckets[k]),
                   static_cast<double>(latency_counts_[k]));
    }
    // +Inf holds every reply, so it always equals the _count sample.
    out.sample("tq_reply_latency_seconds_bucket", "le=\"+Inf\"",
               static_cast<double>(latency_count_));
    out.sample("tq_reply_latency_seconds_sum", latency_sum_);
    out.sample("tq_reply_latency_seconds_count", static_cast<double>(latency_count_));
}

// failing goes out as 0 or 1; the counts are converted to double.
void write_store_metrics(const StoreHealth& health, PrometheusText& out) {
    out.family("tq_store_failing", "gauge",
               "1 while results are not being stored (the last write to the database failed).");
    out.sample("tq_store_failing", health.failing ? 1 : 0);
    out.family("tq_store_failed_writes_total", "counter",
               "Writes to the database that failed (each is tried again).");
    out.sample("tq_store_failed_writes_total", static_cast<double>(health.failed_writes));
    out.family("tq_store_waiting_records", "gauge", "Records waiting to be written.");
    out.sample("tq_store_waiting_records", static_cast<double>(health.waiting));
    out.family("tq_store_dropped_exchanges_total", "counter",
               "Exchanges not kept because the database failed for too long.");
    out.sample("tq_store_dropped_exchanges_total", static_cast<double>(health.dropped_exchanges));
}

} // namespace tqc
