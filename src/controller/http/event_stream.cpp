/*
 * Fans published event texts out to every open dashboard stream. Each stream has a queue of shared
 * texts and a wake callback. publish appends a text to each open stream and wakes it, and the
 * connection then drains the queue with next() until the stream is closed. open() refuses new
 * streams once the server is stopping or the cap is reached. Atomic counters mirror the list so
 * that write_metrics can report on it.
 */
#include "controller/http/event_stream.h"

#include "controller/http/api_routes.h"

namespace tqc {

// Server-sent event framing: the name "x" with data {} gives "event: x\ndata: {}\n\n", and the
// blank line ends the event.
std::string EventStreams::text_of(const std::string& name, const nlohmann::json& data) {
    return "event: " + name + "\ndata: " + dump_json(data) + "\n\n";
}

void EventStreams::publish(const std::shared_ptr<const std::string>& text) {
    for (auto& stream : streams_) {
        if (stream->closed) {
            continue;
        }
        // The check runs before the push, so an overflowing stream keeps only the newest text. For
        // example, with a limit of 3, the fourth publish clears three texts and queues one.
        if (stream->queue.size() >= queue_limit_) {
            // The page fell behind: drop its backlog. It is told to reload
            // its data before the events that follow.
            stream->queue.clear();
            // A stream counts only once in resyncs_ until next() has delivered its resync event.
            if (!stream->overflowed) {
                stream->overflowed = true;
                resyncs_.fetch_add(1);
            }
        }
        stream->queue.push_back(text);
        // The wake callback cuts short the connection's heartbeat wait so that the text goes out
        // at once.
        stream->wake();
    }
}

Result<std::shared_ptr<EventStreams::Stream>> EventStreams::open(const std::string& peer,
                                                                 std::function<void()> wake) {
    if (stopping_) {
        return fail("the server is stopping");
    }
    if (streams_.size() >= max_streams_) {
        return fail("too many event streams open (" + std::to_string(max_streams_) +
                    "); close a dashboard page and try again");
    }
    auto stream = std::make_shared<Stream>();
    stream->peer = peer;
    stream->wake = std::move(wake);
    streams_.push_back(stream);
    open_.store(streams_.size());
    opened_.fetch_add(1);
    return stream;
}

std::string EventStreams::next(Stream& stream) {
    // The greeting is returned alone, so anything already queued goes out on the following call.
    if (!stream.greeted) {
        stream.greeted = true;
        // The page reconnects after 2 s when the stream breaks.
        return "retry: 2000\n: connected\n\n";
    }
    std::string out;
    // The resync event comes before the queued texts so that the page reloads its data before
    // applying them.
    if (stream.overflowed) {
        stream.overflowed = false;
        out = "event: resync\ndata: {}\n\n";
    }
    for (const auto& text : stream.queue) {
        out += *text;
    }
    stream.queue.clear();
    // An empty result tells the caller there is nothing to send, and the caller then waits for a
    // wake or the heartbeat.
    return out;
}

void EventStreams::close(const std::shared_ptr<Stream>& stream) {
    stream->closed = true;
    streams_.remove(stream);
    open_.store(streams_.size());
}

void EventStreams::close_all() {
    // stopping_ makes every later open() fail. The streams stay listed until each connection calls
    // close().
    stopping_ = true;
    for (auto& stream : streams_) {
        stream->closed = true;
        stream->wake();
    }
}

void EventStreams::write_metrics(PrometheusText& out) const {
    out.family("tq_http_event_streams", "gauge", "Event streams (open dashboard pages) now open.");
    out.sample("tq_http_event_streams", static_cast<double>(open_.load()));
    out.family("tq_http_event_streams_opened_total", "counter",
               "Event streams opened since start.");
    out.sample("tq_http_event_streams_opened_total", static_cast<double>(opened_.load()));
    out.family("tq_http_event_stream_resyncs_total", "counter",
               "Times a stream fell behind, lost its backlog and was told to reload.");
    out.sample("tq_http_event_stream_resyncs_total", static_cast<double>(resyncs_.load()));
}

} // namespace tqc
