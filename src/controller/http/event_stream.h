// The live event stream (Server-Sent Events) of every open page, apart
// from how it travels: the farm's events go into a bounded queue per
// stream; the transport asks each stream for its next piece of text.
#pragma once

#include "controller/farm/metrics.h"
#include "controller/result.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tqc {

class EventStreams {
  public:
    struct Stream; // one open page

    EventStreams(std::size_t max_streams, std::size_t queue_limit)
        : max_streams_(max_streams), queue_limit_(queue_limit) {}

    // Runs on the farm's thread: serialise once, queue for every stream,
    // never wait for a browser.
    void publish(const std::string& name, const nlohmann::json& data);

    // A new stream for peer, or why not (too many, stopping: 503).
    Result<std::shared_ptr<Stream>> open(const std::string& peer);
    // The next text to send: the stream's greeting first, then its queued
    // events (a "resync" first when it fell behind), or a keep-alive
    // comment after heartbeat without any. nullopt: the stream is closed.
    std::optional<std::string> next(Stream& stream, std::chrono::milliseconds heartbeat);
    // The page went away.
    void close(const std::shared_ptr<Stream>& stream);
    // Ends every stream; no new ones.
    void close_all();

    std::size_t open_count();
    void write_metrics(PrometheusText& out);

  private:
    std::size_t max_streams_;
    std::size_t queue_limit_;
    std::mutex mutex_;
    std::list<std::shared_ptr<Stream>> streams_;
    bool stopping_ = false;
    std::atomic<std::uint64_t> resyncs_{0};
    std::atomic<std::uint64_t> opened_{0};
};

struct EventStreams::Stream {
    std::string peer;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::shared_ptr<const std::string>> queue;
    bool greeted = false;
    bool overflowed = false;
    bool closed = false;
};

} // namespace tqc
