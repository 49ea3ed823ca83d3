// What every benchmark shares: timing, the summary of several rounds, and
// the table they print.
//
// A benchmark runs the client's own routine and its limit side by side in
// one run, in alternating order, over several rounds, and prints one row per
// figure: figure | client | limit | ratio, each as min / median / max. The
// ratio is taken round by round (client of round i over limit of round i),
// so a machine whose speed drifts between rounds still gives a fair ratio.
// Nothing here judges a figure: a benchmark fails only when something did not
// run.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace tq_bench {

using bench_clock = std::chrono::steady_clock;

inline double seconds_since(bench_clock::time_point start) {
    return std::chrono::duration<double>(bench_clock::now() - start).count();
}

struct summary {
    double min = 0;
    double median = 0;
    double max = 0;
};

inline summary summarize(std::vector<double> values) {
    summary s;
    if (values.empty()) {
        return s;
    }
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    s.min = values.front();
    s.max = values.back();
    s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return s;
}

// Three significant digits without an exponent.
inline std::string number(double v) {
    char text[64];
    double a = v < 0 ? -v : v;
    int decimals = a >= 100 ? 0 : a >= 10 ? 1 : a >= 1 ? 2 : 3;
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

inline std::string cell(const std::vector<double>& values) {
    summary s = summarize(values);
    return number(s.min) + " / " + number(s.median) + " / " + number(s.max);
}

inline void print_table_header(const char* title) {
    std::printf("\n%s\n\n", title);
    std::printf("| figure | client (min / median / max) | limit (min / median / max) | ratio "
                "client/limit (min / median / max) |\n");
    std::printf("|---|---|---|---|\n");
    std::fflush(stdout);
}

// One row; client[i] and limit[i] come from the same round.
inline void print_row(const std::string& figure, const std::vector<double>& client,
                      const std::vector<double>& limit) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < client.size() && i < limit.size(); ++i) {
        if (limit[i] > 0) {
            ratios.push_back(client[i] / limit[i]);
        }
    }
    std::printf("| %s | %s | %s | %s |\n", figure.c_str(), cell(client).c_str(),
                cell(limit).c_str(), ratios.empty() ? "-" : cell(ratios).c_str());
    std::fflush(stdout);
}

// A benchmark that cannot do its part says so and ends with status 1.
[[noreturn]] inline void fail(const char* program, const char* format, ...) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: error: ", program);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    std::printf("%s: error, see above\n", program);
    std::exit(1);
}

// The common options: --quick (the short form of the test command),
// --rounds N and --dir DIR (where the benchmark makes its work files).
struct options {
    bool quick = false;
    int rounds = 0; // 0: the benchmark's own default
    std::string dir = ".";
    std::vector<std::string> rest; // options the benchmark reads itself
};

inline options parse_options(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") {
            o.quick = true;
        } else if (a == "--rounds" && i + 1 < argc) {
            o.rounds = std::atoi(argv[++i]);
        } else if (a == "--dir" && i + 1 < argc) {
            o.dir = argv[++i];
        } else {
            o.rest.push_back(a);
        }
    }
    return o;
}

// The value after name in rest, or fallback.
inline std::string option_value(const options& o, const char* name, const std::string& fallback) {
    for (std::size_t i = 0; i + 1 < o.rest.size(); ++i) {
        if (o.rest[i] == name) {
            return o.rest[i + 1];
        }
    }
    return fallback;
}

#ifndef _WIN32
// Runs the system's cp with args (args[0] is "cp") and waits for it; true
// when it ended with status 0.
inline bool run_cp(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

} // namespace tq_bench
