// copy_file of one large file (1 GiB; --quick: 16 MiB) against its limits:
// a plain loop of 8 KiB reads and writes on the system's own file calls, and
// (on POSIX) the system's cp. The cache is warm: the source is read once
// before the first round. Every contender writes a fresh destination (the
// previous one is removed outside the timing, and on POSIX the disk is
// brought up to date, so that no round flushes the writes of an earlier
// one). Built for both systems; under Wine the cp row is left out.
//
// Options: --quick, --rounds N (5), --dir DIR (.), --size-mib N.
#include "bench_common.h"

#include "util/file_copy.h"
#include "util/log.h"
#include "util/tq_format.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace tq_bench;

namespace {

const char* const program = "bench_copy";
constexpr std::size_t chunk_size = 8192;

#ifdef _WIN32

// The limit: 8 KiB ReadFile/WriteFile, nothing else.
bool plain_copy(const std::string& source, const std::string& destination) {
    HANDLE in = CreateFileA(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        return false;
    }
    HANDLE out = CreateFileA(destination.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        CloseHandle(in);
        return false;
    }
    static char buffer[chunk_size];
    bool ok = true;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in, buffer, chunk_size, &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        DWORD put = 0;
        if (!WriteFile(out, buffer, got, &put, nullptr) || put != got) {
            ok = false;
            break;
        }
    }
    CloseHandle(in);
    CloseHandle(out);
    return ok;
}

#else

// The limit: 8 KiB read/write, nothing else.
bool plain_copy(const std::string& source, const std::string& destination) {
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return false;
    }
    static char buffer[chunk_size];
    bool ok = true;
    for (;;) {
        ssize_t got = read(in, buffer, chunk_size);
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        if (write(out, buffer, static_cast<std::size_t>(got)) != got) {
            ok = false;
            break;
        }
    }
    close(in);
    close(out);
    return ok;
}

#endif

// The source: incompressible bytes written once.
void make_source(const fs::path& path, std::uint64_t bytes) {
    std::FILE* f = std::fopen(path.string().c_str(), "wb");
    if (f == nullptr) {
        fail(program, "cannot create %s", path.string().c_str());
    }
    std::vector<std::uint64_t> block(1 << 17); // 1 MiB
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < bytes;) {
        for (auto& word : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            word = x;
        }
        std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(bytes - done, block.size() * sizeof block[0]));
        if (std::fwrite(block.data(), 1, n, f) != n) {
            fail(program, "cannot write %s", path.string().c_str());
        }
        done += n;
    }
    std::fclose(f);
}

// Reads the whole file once, so that every round finds it in the cache.
void warm(const fs::path& path) {
    std::FILE* f = std::fopen(path.string().c_str(), "rb");
    if (f == nullptr) {
        fail(program, "cannot read %s", path.string().c_str());
    }
    static char buffer[1 << 16];
    while (std::fread(buffer, 1, sizeof buffer, f) > 0) {
    }
    std::fclose(f);
}

// Written-back data of earlier rounds must not be flushed during the next
// one: every contender starts with nothing waiting to go to the disk.
void settle() {
#ifndef _WIN32
    sync();
#endif
}

unsigned long process_id() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

} // namespace

int main(int argc, char** argv) {
    options o = parse_options(argc, argv);
    const int rounds = o.rounds > 0 ? o.rounds : (o.quick ? 2 : 5);
    const std::uint64_t size_mib =
        std::strtoull(option_value(o, "--size-mib", o.quick ? "16" : "1024").c_str(), nullptr, 10);
    tq_log_mutex_create(); // copy_file logs its retries

    const fs::path work = fs::absolute(o.dir) / ("tq_bench_copy." + std::to_string(process_id()));
    fs::create_directories(work);
    const fs::path source = work / "source.bin";
    const fs::path destination = work / "copy.bin";
    const std::uint64_t bytes = size_mib << 20;
    make_source(source, bytes);
    warm(source);

    struct contender {
        const char* name;
        bool (*run)(const fs::path& from, const fs::path& to);
        std::vector<double> seconds;
    };
    std::vector<contender> contenders = {
        {"copy_file",
         [](const fs::path& from, const fs::path& to) {
             std::vector<char> error(TQ_TEXT_SIZE, '\0');
             return copy_file(from.string().c_str(), to.string().c_str(), TQ_COPY_PLAIN,
                              error.data()) == 1;
         },
         {}},
        {"8 KiB loop",
         [](const fs::path& from, const fs::path& to) {
             return plain_copy(from.string(), to.string());
         },
         {}},
#ifndef _WIN32
        {"cp",
         [](const fs::path& from, const fs::path& to) {
             return run_cp({"cp", from.string(), to.string()});
         },
         {}},
#endif
    };

    // Round r starts with contender r (mod n): every contender takes every
    // place in the order.
    const std::size_t n = contenders.size();
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < n; ++k) {
            contender& c = contenders[(static_cast<std::size_t>(round) + k) % n];
            std::error_code ignored;
            fs::remove(destination, ignored);
            settle();
            auto start = bench_clock::now();
            bool ok = c.run(source, destination);
            double took = seconds_since(start);
            if (!ok || fs::file_size(destination) != bytes) {
                fail(program, "%s did not copy %s", c.name, source.string().c_str());
            }
            c.seconds.push_back(took);
        }
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);

    char title[160];
    std::snprintf(title, sizeof title, "copy of one file of %llu MiB, warm cache, %d rounds",
                  static_cast<unsigned long long>(size_mib), rounds);
    print_table_header(title);
    std::string size_text = size_mib % 1024 == 0 ? std::to_string(size_mib / 1024) + " GiB"
                                                 : std::to_string(size_mib) + " MiB";
    print_row("copy_file " + size_text + " vs 8 KiB read/write loop (s)", contenders[0].seconds,
              contenders[1].seconds);
#ifndef _WIN32
    print_row("copy_file " + size_text + " vs cp (s)", contenders[0].seconds,
              contenders[2].seconds);
#endif
    return 0;
}
