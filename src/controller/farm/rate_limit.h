// A token bucket: at most `burst` at once and `per_second` on average. What
// peers cause (rows of their rejected input, log lines) goes through one, so
// a storm costs a count, not the disk or the log.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

namespace tqc {

class RateLimit {
  public:
    using clock = std::chrono::steady_clock;

    RateLimit(double per_second, double burst)
        : per_second_(per_second), burst_(burst), tokens_(burst) {}

    // True when one more may pass now; else it is counted as refused.
    bool take(clock::time_point now = clock::now()) {
        if (last_ != clock::time_point()) {
            const double gained = std::chrono::duration<double>(now - last_).count() * per_second_;
            tokens_ = std::min(burst_, tokens_ + gained);
        }
        last_ = now;
        if (tokens_ >= 1) {
            tokens_ -= 1;
            return true;
        }
        ++refused_;
        ++refused_since_pass_;
        return false;
    }
    // Refused since the start.
    std::uint64_t refused() const { return refused_; }
    // Refused since the last one that passed; the count starts again.
    std::uint64_t take_refused_since_pass() { return std::exchange(refused_since_pass_, 0); }

  private:
    double per_second_;
    double burst_;
    double tokens_;
    clock::time_point last_{};
    std::uint64_t refused_ = 0;
    std::uint64_t refused_since_pass_ = 0;
};

} // namespace tqc
