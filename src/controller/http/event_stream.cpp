#include "controller/http/event_stream.h"

#include "controller/http/api_routes.h"

namespace tqc {

void EventStreams::publish(const std::string& name, const nlohmann::json& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (streams_.empty()) {
        return;
    }
    auto text = std::make_shared<const std::string>("event: " + name +
                                                    "\ndata: " + dump_json(data) + "\n\n");
    for (auto& stream : streams_) {
        std::lock_guard<std::mutex> stream_lock(stream->mutex);
        if (stream->closed) {
            continue;
        }
        if (stream->queue.size() >= queue_limit_) {
            // The page fell behind: drop its backlog. It is told to reload
            // its data before the events that follow.
            stream->queue.clear();
            if (!stream->overflowed) {
                stream->overflowed = true;
                resyncs_.fetch_add(1);
            }
        }
        stream->queue.push_back(text);
        stream->ready.notify_one();
    }
}

Result<std::shared_ptr<EventStreams::Stream>> EventStreams::open(const std::string& peer) {
    auto stream = std::make_shared<Stream>();
    stream->peer = peer;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        return fail("the server is stopping");
    }
    if (streams_.size() >= max_streams_) {
        return fail("too many event streams open (" + std::to_string(max_streams_) +
                    "); close a dashboard page and try again");
    }
    streams_.push_back(stream);
    opened_.fetch_add(1);
    return stream;
}

std::optional<std::string> EventStreams::next(Stream& stream, std::chrono::milliseconds heartbeat) {
    std::deque<std::shared_ptr<const std::string>> batch;
    bool resync = false;
    {
        std::unique_lock<std::mutex> lock(stream.mutex);
        if (!stream.greeted) {
            stream.greeted = true;
            // The page reconnects after 2 s when the stream breaks.
            return std::string("retry: 2000\n: connected\n\n");
        }
        stream.ready.wait_for(lock, heartbeat, [&] {
            return !stream.queue.empty() || stream.overflowed || stream.closed;
        });
        if (stream.closed) {
            return std::nullopt;
        }
        resync = stream.overflowed;
        stream.overflowed = false;
        batch.swap(stream.queue);
    }
    std::string out;
    if (resync) {
        out = "event: resync\ndata: {}\n\n";
    }
    if (batch.empty() && !resync) {
        out = ": keep-alive\n\n";
    }
    for (const auto& text : batch) {
        out += *text;
    }
    return out;
}

void EventStreams::close(const std::shared_ptr<Stream>& stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.remove(stream);
}

void EventStreams::close_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& stream : streams_) {
        std::lock_guard<std::mutex> stream_lock(stream->mutex);
        stream->closed = true;
        stream->ready.notify_one();
    }
}

std::size_t EventStreams::open_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_.size();
}

void EventStreams::write_metrics(PrometheusText& out) {
    out.family("tq_http_event_streams", "gauge", "Event streams (open dashboard pages) now open.");
    out.sample("tq_http_event_streams", static_cast<double>(open_count()));
    out.family("tq_http_event_streams_opened_total", "counter",
               "Event streams opened since start.");
    out.sample("tq_http_event_streams_opened_total", static_cast<double>(opened_.load()));
    out.family("tq_http_event_stream_resyncs_total", "counter",
               "Times a stream fell behind, lost its backlog and was told to reload.");
    out.sample("tq_http_event_stream_resyncs_total", static_cast<double>(resyncs_.load()));
}

} // namespace tqc
