// tq_copy_directory of a tree of many small files (100 folders of 100 files
// of 4 KiB; --quick: 4 folders of 50) against the system's cp -a (which also
// keeps the times, as the client does) and cp -r. The cache is warm (one
// untimed pass of each first); every contender writes a fresh destination
// tree, the previous one removed outside the timing and the disk brought up
// to date, so that no round flushes the writes of an earlier one. POSIX
// only.
//
// Options: --quick, --rounds N (5), --dir DIR (.), --folders N, --files N
// (files per folder).
#include "bench_common.h"

#include "util/directory_copy.h"
#include "util/log.h"
#include "util/tq_format.h"

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace tq_bench;

namespace {

const char* const program = "bench_tree";

std::size_t count_files(const fs::path& root) {
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            ++n;
        }
    }
    return n;
}

} // namespace

int main(int argc, char** argv) {
    options o = parse_options(argc, argv);
    const int rounds = o.rounds > 0 ? o.rounds : (o.quick ? 2 : 5);
    const int folders = std::atoi(option_value(o, "--folders", o.quick ? "4" : "100").c_str());
    const int files = std::atoi(option_value(o, "--files", o.quick ? "50" : "100").c_str());
    tq_log_mutex_create(); // copy_file logs its retries

    const fs::path work = fs::absolute(o.dir) / ("tq_bench_tree." + std::to_string(getpid()));
    const fs::path source = work / "source";
    const fs::path destination = work / "copy";
    fs::create_directories(source);
    std::string content(4096, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>('a' + (i * 7) % 26);
    }
    for (int d = 0; d < folders; ++d) {
        fs::path folder = source / ("folder" + std::to_string(d));
        fs::create_directories(folder);
        for (int f = 0; f < files; ++f) {
            std::string name = (folder / ("file" + std::to_string(f) + ".dat")).string();
            std::FILE* out = std::fopen(name.c_str(), "wb");
            if (out == nullptr ||
                std::fwrite(content.data(), 1, content.size(), out) != content.size()) {
                fail(program, "cannot write %s", name.c_str());
            }
            std::fclose(out);
        }
    }
    const std::size_t expected =
        static_cast<std::size_t>(folders) * static_cast<std::size_t>(files);

    struct contender {
        const char* name;
        bool (*run)(const fs::path& from, const fs::path& to);
        std::vector<double> seconds;
    };
    std::vector<contender> contenders = {
        {"tq_copy_directory",
         [](const fs::path& from, const fs::path& to) {
             // The client copies into an existing folder.
             fs::create_directory(to);
             std::vector<char> error(TQ_TEXT_SIZE, '\0');
             return tq_copy_directory(from.string().c_str(), to.string().c_str(), error.data()) ==
                    1;
         },
         {}},
        {"cp -a",
         [](const fs::path& from, const fs::path& to) {
             return run_cp({"cp", "-a", from.string(), to.string()});
         },
         {}},
        {"cp -r",
         [](const fs::path& from, const fs::path& to) {
             return run_cp({"cp", "-r", from.string(), to.string()});
         },
         {}},
    };

    const std::size_t n = contenders.size();
    // Round -1 warms the cache and is not counted; round r starts with
    // contender r (mod n).
    for (int round = -1; round < rounds; ++round) {
        for (std::size_t k = 0; k < n; ++k) {
            contender& c =
                contenders[(static_cast<std::size_t>(round + static_cast<int>(n)) + k) % n];
            fs::remove_all(destination);
            // Nothing of an earlier round waits to go to the disk.
            sync();
            auto start = bench_clock::now();
            bool ok = c.run(source, destination);
            double took = seconds_since(start);
            if (!ok || count_files(destination) != expected) {
                fail(program, "%s did not copy the tree %s", c.name, source.string().c_str());
            }
            if (round >= 0) {
                c.seconds.push_back(took);
            }
        }
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);

    char title[160];
    std::snprintf(title, sizeof title,
                  "tree copy of %zu files of 4 KiB in %d folders, warm cache, %d rounds", expected,
                  folders, rounds);
    print_table_header(title);
    std::string what = "tree copy " + std::to_string(expected) + " x 4 KiB";
    print_row(what + " vs cp -a (s)", contenders[0].seconds, contenders[1].seconds);
    print_row(what + " vs cp -r (s)", contenders[0].seconds, contenders[2].seconds);
    return 0;
}
