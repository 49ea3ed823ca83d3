// The live event stream (Server-Sent Events) of every open page, apart
// from how it travels: each event's text is made once and queued for every
// stream, in a bounded queue per stream; the transport takes each stream's
// next text when it can write. Streams live on the HTTP server's thread
// (the farm's); only the counters are read from other threads.
#pragma once

#include "controller/farm/metrics.h"
#include "controller/result.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace tqc {

class EventStreams {
  public:
    struct Stream; // one open page

    EventStreams(std::size_t max_streams, std::size_t queue_limit)
        : max_streams_(max_streams), queue_limit_(queue_limit) {}

    // Any thread: whether a page listens (an event's text is made only then).
    bool anyone() const { return open_.load() > 0; }
    // "event: NAME\ndata: JSON\n\n"
    static std::string text_of(const std::string& name, const nlohmann::json& data);

    // Queues text for every stream and wakes them; never waits for a
    // browser: a stream whose queue is full loses its backlog and is told
    // to reload ("resync") before the events that follow.
    void publish(const std::shared_ptr<const std::string>& text);
    // A new stream for peer, or why not (too many, stopping: 503); wake is
    // called when it has something to send.
    Result<std::shared_ptr<Stream>> open(const std::string& peer, std::function<void()> wake);
    // What the stream has to send now: its greeting first, then its queued
    // events (a "resync" first when it fell behind); "" when nothing waits.
    std::string next(Stream& stream);
    // The page went away.
    void close(const std::shared_ptr<Stream>& stream);
    // Ends every stream; no new ones.
    void close_all();

    // Any thread.
    void write_metrics(PrometheusText& out) const;

  private:
    std::size_t max_streams_;
    std::size_t queue_limit_;
    std::list<std::shared_ptr<Stream>> streams_;
    bool stopping_ = false;
    std::atomic<std::size_t> open_{0};
    std::atomic<std::uint64_t> resyncs_{0};
    std::atomic<std::uint64_t> opened_{0};
};

struct EventStreams::Stream {
    std::string peer;
    std::function<void()> wake;
    std::deque<std::shared_ptr<const std::string>> queue;
    bool greeted = false;
    bool overflowed = false;
    bool closed = false;
};

} // namespace tqc
