// The samples: every collected flagged file, kept once by its content
// (SHA-256, OpenSSL's libcrypto) in a folder beside the database, as
// DIR/ab/abcdef... The folder has a size cap; a file that does not fit is
// hashed all the same (its content is still known), but not kept.
#pragma once

#include "controller/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tqc {

// A SHA-256 in 64 lower-case hex digits, or why the text is none.
Result<void> check_sha256(std::string_view text);
// "1 GiB", "512 MiB", "3 KiB", "12 bytes".
std::string bytes_text(std::int64_t bytes);
// "1G", "512M", "64K", "1000" (bytes); nullopt when the text is none.
std::optional<std::int64_t> parse_size(std::string_view text);
// The sample of a hash in the samples folder dir, when it holds one: also
// without opening the folder (a report reads one that a farm may be
// filling).
std::optional<std::string> sample_in(const std::string& dir, std::string_view sha256);

class Samples {
  public:
    // A sample is at most this big (and at most the cap): larger flagged
    // files are rare and would hold up the farm's reading of the share.
    static constexpr std::int64_t max_sample = 64 << 20;

    // Opens (making it when missing) the folder; sums what it holds.
    static Result<std::unique_ptr<Samples>> open(const std::string& dir, std::int64_t cap);

    struct Taken {
        std::optional<std::string> sha256; // none: too big to read
        std::int64_t size = 0;
        std::optional<std::string> kept; // the sample's file
        std::string note;                // why it was not kept
    };
    // Reads the open file fd (named shown for texts) to its end, hashes it
    // and keeps it. Fails when the file changed while it was read. after_chunk
    // (tests only) runs after each chunk read.
    Result<Taken> take(int fd, const std::string& shown,
                       const std::function<void()>& after_chunk = {});

    // The sample of a hash, when kept.
    std::optional<std::string> find(std::string_view sha256) const;
    const std::string& dir() const { return dir_; }
    std::int64_t used() const;
    std::int64_t cap() const { return cap_; }

  private:
    Samples(std::string dir, std::int64_t cap) : dir_(std::move(dir)), cap_(cap) {}
    std::string file_of(std::string_view sha256) const;

    std::string dir_;
    std::int64_t cap_;
    mutable std::mutex mutex_;
    std::int64_t used_ = 0;
};

} // namespace tqc
