// Prometheus text exposition: the one writer of it (the farm's figures and
// the HTTP side's), and the farm's own counters.
#pragma once

#include "controller/model.h"
#include "controller/store/store.h"

#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <utility>

namespace tqc {

// Writes metric families in the text format, version 0.0.4.
class PrometheusText {
  public:
    // "# HELP" and "# TYPE" lines; type is gauge, counter or histogram.
    void family(const std::string& name, const char* type, const std::string& help);
    // A sample line; labels as written between the braces (name="value",...),
    // empty for none.
    void sample(const std::string& name, const std::string& labels, double value);
    void sample(const std::string& name, double value) { sample(name, "", value); }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

// Counters of the farm's connections and exchanges (farm thread only).
class FarmMetrics {
  public:
    // Upper bounds of the reply latency histogram, in seconds.
    static constexpr double latency_buckets[] = {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10, 30};

    void connection_accepted() { ++connections_; }
    void protocol_error() { ++protocol_errors_; }
    // A peer outside --allow-clients, closed before a byte was read.
    void refused() { ++refused_; }
    // A connection closed to keep descriptors in reserve.
    void evicted() { ++evicted_; }
    // The farm was full and every connection worked: new ones waited.
    void accept_paused() { ++accept_paused_; }
    // The system had no descriptor for a new connection.
    void out_of_descriptors() { ++out_of_descriptors_; }
    // Input of a peer that never registered, rejected; and its rows that
    // were not stored (beyond the rate).
    void rejected_input() { ++rejected_input_; }
    void rejected_unrecorded() { ++rejected_unrecorded_; }
    void forgotten(std::size_t n) { forgotten_ += n; }
    void task(const std::string& code, Outcome outcome) { ++tasks_[{code, outcome}]; }
    void reply_latency(double seconds);

    void write(PrometheusText& out) const;

  private:
    std::uint64_t connections_ = 0;
    std::uint64_t protocol_errors_ = 0;
    std::uint64_t refused_ = 0;
    std::uint64_t evicted_ = 0;
    std::uint64_t accept_paused_ = 0;
    std::uint64_t out_of_descriptors_ = 0;
    std::uint64_t rejected_input_ = 0;
    std::uint64_t rejected_unrecorded_ = 0;
    std::uint64_t forgotten_ = 0;
    std::map<std::pair<std::string, Outcome>, std::uint64_t> tasks_;
    std::array<std::uint64_t, std::size(latency_buckets)> latency_counts_{};
    std::uint64_t latency_count_ = 0;
    double latency_sum_ = 0;
};

// The store's figures: whether it fails, failed writes, records waiting,
// exchanges dropped.
void write_store_metrics(const StoreHealth& health, PrometheusText& out);

} // namespace tqc
