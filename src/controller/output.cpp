/*
 * Carries lines to a reader that may be slow without holding up the code that produces them.
 * Producers push lines into a LineQueue bounded by line count and byte count. A taker collects
 * everything queued in one batch, along with the number of lines dropped since the previous batch.
 * write_fully then feeds text to a descriptor in pieces it can accept, and stops once give_up is
 * set.
 */
#include "controller/output.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace tqc {

bool write_fully(int fd, std::string_view text, const std::atomic<bool>& give_up,
                 std::size_t* written) {
    std::size_t done = 0;
    while (done < text.size()) {
        pollfd p{fd, POLLOUT, 0};
        // The 100 ms timeout lets give_up be seen even while fd accepts nothing; an EINTR from
        // poll falls through to the branch below and loops.
        int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0 || (p.revents & POLLOUT) == 0) {
            // Covers a timeout, an EINTR, or readiness without POLLOUT: the loop stops only on
            // give_up or when fd reports an error, hangup or invalid state, and otherwise polls
            // again.
            if (give_up.load() || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                break;
            }
            continue;
        }
        // A pipe that reports room has at least PIPE_BUF bytes of it: a
        // write of no more never blocks there.
        std::size_t chunk = std::min<std::size_t>(text.size() - done, PIPE_BUF);
        ssize_t n = ::write(fd, text.data() + done, chunk);
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            break;
        }
        // A write failing with EINTR or EAGAIN adds nothing and is retried after the next poll; a
        // partial write advances done by what went.
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // done is reported on failure too, so a caller can tell how much of text reached fd.
    if (written != nullptr) {
        *written = done;
    }
    return done == text.size();
}

bool LineQueue::push(std::string line, bool keep) {
    std::lock_guard lock(mutex_);
    // keep bypasses both bounds, so the queue can exceed them. Example with max_bytes_ 100 and
    // bytes_ 95: a 6-byte line is dropped and counted, while a 5-byte line fits.
    if (!keep && (lines_.size() >= max_lines_ || bytes_ + line.size() > max_bytes_)) {
        ++dropped_;
        return false;
    }
    bytes_ += line.size();
    lines_.push_back(std::move(line));
    return true;
}

LineQueue::Batch LineQueue::take(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // Also returns on timeout, possibly with nothing queued; the predicate guards against spurious
    // wakeups.
    ready_.wait_for(lock, wait, [&] { return stopping_ || !lines_.empty(); });
    Batch batch;
    // The swap empties the queue in one step under the lock, and bytes_ and dropped_ reset with it
    // so the next batch counts afresh.
    batch.lines.swap(lines_);
    batch.dropped = dropped_;
    batch.stopping = stopping_;
    bytes_ = 0;
    dropped_ = 0;
    return batch;
}

void LineQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so a taker between its predicate check and its wait cannot miss it.
        stopping_ = true;
    }
    ready_.notify_one();
}

} // namespace tqc
