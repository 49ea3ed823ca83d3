/*
 * Keeps flagged files as samples named by their SHA-256, under a size cap. open makes the folder,
 * empties .incoming and sums the hash-named files into used_. take copies an open file into
 * .incoming while hashing it and checks that the source did not change. Then, under the mutex, it
 * either finds the hash already kept, refuses the copy for the cap, or renames it into place and
 * adds its size. The free functions check hashes, parse and print sizes, and find a sample without
 * opening the folder.
 */
#include "controller/findings/samples.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace tqc {

namespace fs = std::filesystem;

namespace {

// Holds copies in progress. open empties it, and mkstemp's names there never pass check_sha256, so
// they are never summed into used_.
constexpr char incoming[] = ".incoming";

// Lower-case only, the form hex() writes, so "ABCDEF" fails.
bool is_hex(std::string_view text) {
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

class Sha256 {
  public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        // Any failed step leaves ok_ false for good, so hex returns nullopt rather than a digest
        // of partial input.
        ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
    }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const char* data, std::size_t n) {
        ok_ = ok_ && EVP_DigestUpdate(ctx_, data, n) == 1;
    }
    std::optional<std::string> hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_, digest, &n) != 1) {
            return std::nullopt;
        }
        std::string out;
        for (unsigned int k = 0; k < n; ++k) {
            out += fmt::format("{:02x}", digest[k]);
        }
        return out;
    }

  private:
    EVP_MD_CTX* ctx_;
    bool ok_ = false;
};

// DIR/ab/abcdef...
std::string sample_file_in(const std::string& dir, std::string_view sha256) {
    // The first two hex digits name the subfolder: "ab12..." goes to DIR/ab/ab12....
    return (fs::path(dir) / std::string(sha256.substr(0, 2)) / std::string(sha256)).string();
}

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

} // namespace

Result<void> check_sha256(std::string_view text) {
    if (text.size() != 64 || !is_hex(text)) {
        return fail("a SHA-256 is 64 lower-case hex digits");
    }
    return {};
}

std::string bytes_text(std::int64_t bytes) {
    constexpr const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    auto value = static_cast<double>(bytes);
    // Divides by 1024 up to TiB. 1536 becomes 1.5 and prints "1.5 KiB"; 1048576 becomes exactly 1
    // and prints "1 MiB". Anything below 1024 is printed as an exact count of bytes.
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    if (unit == 0) {
        return fmt::format("{} bytes", bytes);
    }
    return value == static_cast<double>(static_cast<std::int64_t>(value))
               ? fmt::format("{} {}", static_cast<std::int64_t>(value), units[unit])
               : fmt::format("{:.1f} {}", value, units[unit]);
}

std::optional<std::int64_t> parse_size(std::string_view text) {
    std::int64_t factor = 1;
    if (!text.empty()) {
        switch (text.back()) {
        case 'K':
            factor = 1LL << 10;
            break;
        case 'M':
            factor = 1LL << 20;
            break;
        case 'G':
            factor = 1LL << 30;
            break;
        case 'T':
            factor = 1LL << 40;
            break;
        default:
            break;
        }
    }
    // Only upper-case K, M, G and T are suffixes: "64K" gives 64 × 1024 = 65536, "64k" fails the
    // digit check, and "K" alone leaves nothing and gives nullopt.
    if (factor != 1) {
        text.remove_suffix(1);
    }
    // Allowing at most 12 digits keeps the number within stoll's range, so stoll does not throw.
    if (text.empty() || text.size() > 12 ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    return std::stoll(std::string(text)) * factor;
}

Result<std::unique_ptr<Samples>> Samples::open(const std::string& dir, std::int64_t cap) {
    std::unique_ptr<Samples> samples(new Samples(dir, cap));
    std::error_code ec;
    fs::create_directories(fs::path(dir) / incoming, ec);
    if (ec) {
        return fail(dir + ": " + ec.message());
    }
    // Copies that a controller left half-way.
    for (const auto& entry : fs::directory_iterator(fs::path(dir) / incoming, ec)) {
        fs::remove(entry.path(), ec);
    }
    // Only regular files named by a valid SHA-256 count toward used_, and an iteration error fails
    // open.
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && check_sha256(it->path().filename().string())) {
            samples->used_ += static_cast<std::int64_t>(it->file_size(ec));
        }
    }
    if (ec) {
        return fail(dir + ": " + ec.message());
    }
    return samples;
}

std::string Samples::file_of(std::string_view sha256) const {
    return sample_file_in(dir_, sha256);
}

std::int64_t Samples::used() const {
    std::lock_guard lock(mutex_);
    return used_;
}

std::optional<std::string> Samples::find(std::string_view sha256) const {
    return sample_in(dir_, sha256);
}

std::optional<std::string> sample_in(const std::string& dir, std::string_view sha256) {
    if (!check_sha256(sha256)) {
        return std::nullopt;
    }
    std::string file = sample_file_in(dir, sha256);
    struct stat st {};
    // An invalid hash has already returned above, before any path is built. lstat does not follow
    // links, so only a regular file at that exact path is returned.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return file;
}

Result<Samples::Taken> Samples::take(int fd, const std::string& shown,
                                     const std::function<void()>& after_chunk) {
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        return fail(shown + ": " + std::strerror(errno));
    }
    Taken taken;
    taken.size = before.st_size;
    // With a 10 MiB cap, largest is 10 MiB, so a 20 MiB file is refused here without being read,
    // and it gets no sha256.
    const std::int64_t largest = std::min(max_sample, cap_);
    if (before.st_size > largest) {
        taken.note = fmt::format("not kept: {} is more than a sample may be ({})",
                                 bytes_text(before.st_size), bytes_text(largest));
        return taken;
    }
    // The copy gets a mkstemp name in .incoming inside dir_, and it reaches its hashed name only
    // through the rename below.
    std::string temp = (fs::path(dir_) / incoming / "sample-XXXXXX").string();
    int out = ::mkstemp(temp.data());
    if (out < 0) {
        return fail(dir_ + ": " + std::strerror(errno));
    }
    // Each failure after mkstemp closes and removes the copy.
    auto discard = [&] {
        ::close(out);
        ::unlink(temp.c_str());
    };
    Sha256 sha;
    std::vector<char> chunk(1 << 16);
    std::int64_t total = 0;
    // As many bytes as the file had when it was opened; whether it changed
    // meanwhile is judged afterwards.
    while (total < before.st_size) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(
            static_cast<std::int64_t>(chunk.size()), before.st_size - total));
        ssize_t got = ::pread(fd, chunk.data(), want, static_cast<off_t>(total));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            int err = errno;
            discard();
            return fail(shown + ": " + std::strerror(err));
        }
        // A file that ends early leaves total short of the size, and the check after the loop then
        // fails the take.
        if (got == 0) {
            break;
        }
        sha.update(chunk.data(), static_cast<std::size_t>(got));
        for (ssize_t done = 0; done < got;) {
            ssize_t w = ::write(out, chunk.data() + done, static_cast<std::size_t>(got - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w < 0) {
                int err = errno;
                discard();
                return fail(dir_ + ": " + std::strerror(err));
            }
            done += w;
        }
        total += got;
        if (after_chunk) {
            after_chunk();
        }
    }
    struct stat after {};
    // Any change in inode, size or mtime, or a short read, discards the copy, because its hash
    // need not match any one state of the file.
    if (::fstat(fd, &after) != 0 || !same_file_state(before, after) || total != before.st_size) {
        discard();
        return fail(shown + ": changed while it was read (the next collect may have replaced it)");
    }
    auto hex = sha.hex();
    if (!hex) {
        discard();
        return fail("SHA-256 failed (libcrypto)");
    }
    taken.sha256 = *hex;
    ::close(out);
    const std::string file = file_of(*hex);
    // The lock covers the exists check, the cap check, the rename and the used_ update, so two
    // takes cannot both keep one hash or together pass the cap.
    std::lock_guard lock(mutex_);
    std::error_code ec;
    if (fs::exists(file, ec)) {
        ::unlink(temp.c_str()); // the same content was kept before
        taken.kept = file;
        return taken;
    }
    // A file within the largest size that does not fit the space left is hashed but not kept: with
    // a 100 MiB cap and 90 MiB used, a 20 MiB file gets its sha256 and this note.
    if (used_ + total > cap_) {
        ::unlink(temp.c_str());
        taken.note = fmt::format("not kept: the samples folder is full ({} of {} used)",
                                 bytes_text(used_), bytes_text(cap_));
        return taken;
    }
    fs::create_directories(fs::path(file).parent_path(), ec);
    if (ec || ::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return fail(file + ": " + (ec ? ec.message() : std::strerror(errno)));
    }
    // Only new samples add to used_; the duplicate case above adds nothing.
    used_ += total;
    taken.kept = file;
    return taken;
}

} // namespace tqc
