// The soak: one client, many mixed tasks (status, start with a fast scanner,
// stop, collect, definitions updates), with the connection dropped at random
// points (in the middle of a message, during a scan, right after a start,
// during a stop, between tasks). It checks that every valid task is answered
// as it must be, that every drop is followed by a registration, that the
// client's descriptors, threads and resident memory stay flat, that no
// scanner process is left, and that every log line is whole and unmixed.
//
// Its length comes from the environment (the test command runs the short
// form; scripts/soak the full one):
//   TQ_SOAK_TASKS  tasks chosen (default 1000; 300 against the Windows build);
//                  the asks for a scan's state while one is awaited come on top
//   TQ_SOAK_DROPS  connections to drop (default 8; 4 against the Windows build)
//   TQ_SOAK_SEED   seed of the random choices (default: a new one, printed)
#include "e2e_harness.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tq_e2e;
using Clock = std::chrono::steady_clock;

constexpr char STOP_TASK[] = "code:1105\nstatus:001\n\n";
constexpr char FAILED_210[] = "code:1106\nstatus:006\nfp_or_error:scanner returned: 210\n\n";
constexpr char ALREADY_RUNNING[] = "code:1104\nstatus:006\nfp_or_error:scanner already running\n\n";
constexpr char STOPPED[] = "code:1105\nstatus:002\n\n";
constexpr char COLLECTED[] = "code:1107\nstatus:002\n\n";
constexpr char LATER_DATE[] = "2010-05-06 08:08:09";
constexpr char LATER_FOLDER[] = "2010.05.06_08.08.09";

long env_number(const char* name, long fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : fallback;
}

std::string version_reply(const std::string& code, const std::string& kov,
                          const std::string& date) {
    return "code:" + code + "\nstatus:002\nkov_version:" + kov +
           "\nengine_version:" + engine_version + "\ncompiling_date:" + date +
           "\nip_address:127.0.0.1\n\n";
}

enum class Drop { mid_message, mid_scan, right_after_start, during_stop, between_tasks };
const char* drop_name(Drop d) {
    switch (d) {
    case Drop::mid_message:
        return "mid-message";
    case Drop::mid_scan:
        return "mid-scan";
    case Drop::right_after_start:
        return "right after a start";
    case Drop::during_stop:
        return "during a stop";
    case Drop::between_tasks:
        return "between tasks";
    }
    return "?";
}

struct Sample {
    long task;
    ProcessFigures figures;
};

class Soak : public ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        fs::create_directories(dir_ / "scan2");
        fs::create_directories(dir_ / "fp" / date_folder);
        fs::create_directories(dir_ / "fp" / LATER_FOLDER);
        fs::create_directories(dir_ / "inc");
        flagged_ = tq_test::random_bytes(20000, 11);
        tq_test::write_file(dir_ / "scan1" / "flagged.bin", flagged_);
        tq_test::write_file(dir_ / "inc" / "defs.kov", "Version: 7.10.2.1\n");
        timespec later[2]{};
        later[0].tv_sec = later[1].tv_sec = 1273133289; // an hour after the full set
        ::utimensat(AT_FDCWD, (dir_ / "inc" / "defs.kov").c_str(), later, 0);
        for (const char* name : {"i1.dat", "i2.dat", "i3.dat"}) {
            tq_test::write_file(dir_ / "inc" / name, name);
        }
    }

    IniOptions ini() const {
        IniOptions o = default_ini(server_.port());
        o.scan_paths = {".\\scan1", ".\\scan2"};
        o.incremental_section = inc_to_inst_section();
        return o;
    }

    // One task and its one reply; counted.
    std::string ask(const std::string& task) {
        ++tasks_;
        if (!server_.send(task)) {
            ADD_FAILURE() << "task could not be sent: " << task;
            return {};
        }
        std::string reply = server_.receive_message(60s);
        if (reply.empty()) {
            ADD_FAILURE() << "no reply to task " << tasks_ << ": " << task;
        }
        return reply;
    }

    // Checks a status reply against what the server knows of the scan.
    void check_status(const std::string& reply) {
        if (reply == RUNNING) {
            EXPECT_TRUE(scan_may_run_)
                << "running, but no scan was started (task " << tasks_ << ")";
            return;
        }
        if (scan_may_run_) {
            if (expected_end_) {
                EXPECT_EQ(reply, *expected_end_) << "task " << tasks_;
            } else {
                EXPECT_TRUE(reply == ENDED || reply == FAILED_210) << reply;
            }
            scan_may_run_ = false;
            known_state_ = reply;
            expected_end_.reset();
            return;
        }
        EXPECT_EQ(reply, known_state_) << "task " << tasks_;
    }

    // Asks for the state until no scan runs.
    void wait_until_idle() {
        const auto deadline = Clock::now() + 60s;
        while (!HasFatalFailure() && Clock::now() < deadline) {
            const std::string reply = ask(STATUS_TASK);
            check_status(reply);
            if (reply != RUNNING) {
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "the scan did not end";
    }

    // A start whose runs are planned: exit codes 0, 3 or 210, a short sleep.
    void planned_start() {
        wait_until_idle();
        const int runs = std::uniform_int_distribution<int>(1, 2)(rng_);
        const int codes[] = {0, 3, 210};
        std::string plan;
        int last = 0;
        for (int i = 0; i < runs; ++i) {
            last = codes[std::uniform_int_distribution<int>(0, 2)(rng_)];
            plan += std::to_string(last) + " " +
                    std::to_string(std::uniform_int_distribution<int>(0, 50)(rng_)) + "\n";
            if (last == 210) {
                break; // the series ends after it
            }
        }
        tq_test::write_file(dir_ / "fake_scanner_control.txt", plan);
        EXPECT_EQ(ask("code:1104\nstatus:001\nnumber_tests:" + std::to_string(runs) + "\n\n"),
                  STARTED);
        scan_may_run_ = true;
        expected_end_ = last == 210 ? FAILED_210 : ENDED;
    }

    void blind_start() {
        const std::string reply = ask("code:1104\nstatus:001\nnumber_tests:1\n\n");
        if (reply == STARTED) {
            scan_may_run_ = true;
            expected_end_.reset();
        } else {
            EXPECT_EQ(reply, ALREADY_RUNNING);
            EXPECT_TRUE(scan_may_run_) << "a start refused while no scan runs";
        }
    }

    void stop() {
        // A stop may end a run before the scanner has noted its call.
        kills_ += scan_may_run_ ? 1 : 0;
        EXPECT_EQ(ask(STOP_TASK), STOPPED);
        scan_may_run_ = false;
        expected_end_.reset();
        known_state_ = ENDED;
    }

    void collect() {
        EXPECT_EQ(ask("code:1107\nstatus:001\nfp_or_error:.\\scan1\\flagged.bin\n\n"), COLLECTED);
        if (tasks_ % 16 == 0) {
            EXPECT_EQ(tq_test::read_file(dir_ / "fp" / current_folder_ / "127.0.0.1"), flagged_);
        }
    }

    void collect_outside() {
        EXPECT_EQ(ask("code:1107\nstatus:001\nfp_or_error:.\\scan1\\..\\client_windows.ini\n\n"),
                  "code:1107\nstatus:003\nfp_or_error:tq_copy_file(): refused source file: "
                  ".\\scan1\\..\\client_windows.ini, outside every path to scan\n\n");
    }

    void update(bool incremental) {
        if (incremental) {
            EXPECT_EQ(ask("code:1103\nstatus:001\n\n"),
                      version_reply("1103", "7.10.2.1", LATER_DATE));
            current_folder_ = LATER_FOLDER;
            later_versions_ = true;
        } else {
            EXPECT_EQ(ask("code:1102\nstatus:001\n\n"),
                      version_reply("1102", kov_version, compiling_date));
            current_folder_ = date_folder;
            later_versions_ = false;
        }
    }

    // Drops the connection at the given point and waits for the
    // registration on the next one.
    void drop(Drop kind) {
        bool scan = false;
        switch (kind) {
        case Drop::mid_message: {
            wait_until_idle();
            const std::string task = "code:1107\nstatus:001\nfp_or_error:.\\scan1\\flagged.bin\n\n";
            const auto cut = std::uniform_int_distribution<std::size_t>(1, task.size() - 2)(rng_);
            ASSERT_TRUE(server_.send(task.substr(0, cut)));
            break;
        }
        case Drop::mid_scan:
        case Drop::during_stop: {
            wait_until_idle();
            // Counted once no scan runs: a run still to come would count.
            const std::size_t calls_before = fake_calls().size();
            tq_test::write_file(dir_ / "fake_scanner_control.txt", "0 30000\n");
            EXPECT_EQ(ask("code:1104\nstatus:001\nnumber_tests:1\n\n"), STARTED);
            ASSERT_TRUE(wait_for_fake_calls(calls_before + 1, 30s)) << "the scanner did not start";
            if (kind == Drop::during_stop) {
                ASSERT_TRUE(server_.send(STOP_TASK));
            }
            scan = true;
            break;
        }
        case Drop::right_after_start:
            wait_until_idle();
            tq_test::write_file(dir_ / "fake_scanner_control.txt", "0 200\n");
            ASSERT_TRUE(server_.send("code:1104\nstatus:001\nnumber_tests:1\n\n"));
            scan = true;
            break;
        case Drop::between_tasks:
            wait_until_idle();
            break;
        }
        const auto dropped = Clock::now();
        server_.close_connection();
        ASSERT_TRUE(server_.accept(60s)) << "no new connection after a drop " << drop_name(kind);
        ASSERT_EQ(server_.receive_message(30s), registration(later_versions_))
            << "after a drop " << drop_name(kind);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - dropped).count();
        reconnect_ms_.push_back(ms);
        std::printf("soak: drop %zu at task %ld, %s: registered again after %.0f ms\n",
                    reconnect_ms_.size(), tasks_, drop_name(kind), ms);
        ++drops_by_kind_[drop_name(kind)];
        if (scan) {
            // The stop ran before the new connection: nothing of the scan is
            // left, and its result reads as an ended scan.
            EXPECT_TRUE(processes_named(scanner_name()).empty())
                << "a scanner outlived the drop " << drop_name(kind);
            scan_may_run_ = false;
            expected_end_.reset();
            known_state_ = ENDED;
            ++scan_drops_;
        }
    }

    // The registration with the versions in force: those of the last
    // definitions update.
    std::string registration(bool later) const {
        return std::string("code:1101\nstatus:001\nkov_version:") +
               (later ? "7.10.2.1" : kov_version) + "\nengine_version:" + engine_version +
               "\ncompiling_date:" + (later ? LATER_DATE : compiling_date) +
               "\nhostname:" + expected_hostname() + "\nip_address:127.0.0.1\n\n";
    }

    // Figures at a quiet point. A worker that has just released mut_tqcmd
    // may still be ending its thread: the lowest count over a short while
    // is taken (a thread or descriptor that stays shows in every reading).
    // A reading with no more descriptors and threads than at the quiet
    // point before ends the while at once (fewer is a change that the
    // checks catch as well as more).
    void sample() {
        ProcessFigures lowest = process_figures(client()->pid());
        auto back_to_before = [&] {
            return !samples_.empty() && samples_.back().figures.valid() &&
                   lowest.descriptors <= samples_.back().figures.descriptors &&
                   lowest.threads <= samples_.back().figures.threads;
        };
        for (int i = 0; i < 15 && lowest.valid() && !back_to_before(); ++i) {
            std::this_thread::sleep_for(20ms);
            const ProcessFigures now = process_figures(client()->pid());
            lowest.descriptors = std::min(lowest.descriptors, now.descriptors);
            lowest.threads = std::min(lowest.threads, now.threads);
            lowest.resident_kib = now.resident_kib;
        }
        samples_.push_back({tasks_, lowest});
        ASSERT_TRUE(lowest.valid());
    }

    FakeServer server_;
    std::mt19937_64 rng_;
    std::string flagged_;
    std::string current_folder_ = date_folder;
    bool later_versions_ = false;
    long tasks_ = 0;
    bool scan_may_run_ = false;
    std::optional<std::string> expected_end_;
    std::string known_state_ = ENDED;
    std::vector<double> reconnect_ms_;
    std::map<std::string, int> drops_by_kind_;
    int scan_drops_ = 0;
    int kills_ = 0; // stops of a scan that may have run
    std::vector<Sample> samples_;
};

TEST_F(Soak, MixedTasksWithDroppedConnections) {
    const bool windows = target().windows;
    const long wanted_tasks = env_number("TQ_SOAK_TASKS", windows ? 300 : 1000);
    const long wanted_drops = env_number("TQ_SOAK_DROPS", windows ? 4 : 8);
    const unsigned long long seed =
        static_cast<unsigned long long>(env_number("TQ_SOAK_SEED", 0)) != 0
            ? static_cast<unsigned long long>(env_number("TQ_SOAK_SEED", 0))
            : std::random_device{}() | 1u;
    std::printf("soak: %ld chosen tasks, %ld drops, seed %llu (TQ_SOAK_SEED=%llu repeats it)\n",
                wanted_tasks, wanted_drops, seed, seed);
    rng_.seed(seed);

    // The whole run follows from the seed: the chosen tasks, the points and
    // kinds of the drops, the scanner's planned runs. (How often the soak
    // asks for the state while it waits for a scan to end depends on the
    // machine's speed; those asks come on top of the chosen tasks.)
    std::vector<std::pair<long, Drop>> drops;
    for (long i = 0; i < wanted_drops; ++i) {
        drops.emplace_back(std::uniform_int_distribution<long>(0, wanted_tasks - 1)(rng_),
                           static_cast<Drop>(std::uniform_int_distribution<int>(0, 4)(rng_)));
    }
    std::sort(drops.begin(), drops.end());

    write_ini(ini());
    const auto began = Clock::now();
    // Under AddressSanitizer freed memory waits in a quarantine before it is
    // used again (256 MiB by default): a small one fills within the first
    // tasks, so that resident memory can be judged for the rest of the run.
    StartOptions options;
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.extra_env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                (asan && *asan ? ":" : "") +
                                "quarantine_size_mb=8:thread_local_quarantine_size_kb=256");
    start_client({}, options);
    ASSERT_TRUE(server_.accept(30s)) << "the client did not connect";
    ASSERT_EQ(server_.receive_message(30s), expected_registration(""));

    // Figures at quiet points (no scan running): ten over the run.
    const long sample_every = std::max(1L, wanted_tasks / 10);
    std::size_t next_drop = 0;
    std::discrete_distribution<int> pick({30, 10, 5, 10, 15, 3, 5, 5});
    for (long step = 0; step < wanted_tasks && !HasFailure(); ++step) {
        while (next_drop < drops.size() && drops[next_drop].first == step && !HasFailure()) {
            drop(drops[next_drop++].second);
        }
        if (step % sample_every == 0) {
            wait_until_idle();
            sample();
        }
        switch (pick(rng_)) {
        case 0:
            check_status(ask(STATUS_TASK));
            break;
        case 1:
            planned_start();
            break;
        case 2:
            blind_start();
            break;
        case 3:
            stop();
            break;
        case 4:
            collect();
            break;
        case 5:
            collect_outside();
            break;
        case 6:
            update(true);
            break;
        default:
            update(false);
            break;
        }
    }
    wait_until_idle();
    sample();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    ASSERT_FALSE(HasFailure()) << "seed " << seed;

    // Every drop was followed by a registration (and the first connection
    // had its own); the client logged each one whole.
    const std::vector<std::string> log = log_entries();
    EXPECT_EQ(std::count(log.begin(), log.end(), registration(false)) +
                  std::count(log.begin(), log.end(), registration(true)),
              wanted_drops + 1);

    // Every log line is whole and unmixed: each line starts with a time
    // stamp, except the lines of a logged registration, and no time stamp
    // stands anywhere but at the start of a line.
    const std::string raw = tq_test::read_file(dir_ / "log.txt");
    const std::regex stamp(R"(\d{4}-\d\d-\d\d - \d\d:\d\d:\d\d : )");
    std::size_t lines = 0;
    std::size_t pos = 0;
    std::size_t in_registration = 0;
    // The lines of a logged registration after its first, with either set
    // of versions.
    auto registration_lines = [&](bool later) {
        std::vector<std::string> lines;
        std::istringstream text(registration(later));
        std::string line;
        std::getline(text, line); // code:1101, the stamped line
        while (std::getline(text, line)) {
            lines.push_back(line);
        }
        lines.emplace_back(); // the log's own line end after the message's
        return lines;
    };
    const std::vector<std::string> rest_full = registration_lines(false);
    const std::vector<std::string> rest_later = registration_lines(true);
    const std::vector<std::string>* registration_rest = &rest_full;
    while (pos < raw.size()) {
        std::size_t end = raw.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << "the log ends within a line";
        std::string line = raw.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        ++lines;
        std::smatch m;
        if (in_registration > 0) {
            const std::size_t at = registration_rest->size() - in_registration;
            if (at == 1 && line != (*registration_rest)[at]) {
                registration_rest = &rest_later; // told apart by the version line
            }
            EXPECT_EQ(line, (*registration_rest)[at]) << "log line " << lines;
            --in_registration;
            continue;
        }
        ASSERT_TRUE(std::regex_search(line, m, stamp) && m.position(0) == 0)
            << "log line " << lines << " is not whole: " << line;
        const std::string message = line.substr(24);
        EXPECT_FALSE(std::regex_search(message, stamp))
            << "log line " << lines << " holds two lines: " << line;
        if (message == "code:1101") {
            registration_rest = &rest_full;
            in_registration = registration_rest->size();
        }
    }
    EXPECT_EQ(in_registration, 0u);

    // Every scanner run was logged by the worker as its command line before
    // it ran (a run ended by a stop before the scanner noted its call is
    // logged alone).
    const std::string command_start = ".\\" + scanner_name() + " ";
    const auto command_lines =
        static_cast<long>(std::count_if(log.begin(), log.end(), [&](const std::string& e) {
            return e.rfind(command_start, 0) == 0;
        }));
    const auto runs = static_cast<long>(fake_calls().size());
    EXPECT_GE(command_lines, runs);
    EXPECT_LE(command_lines, runs + scan_drops_ + kills_);

    // No scanner is left.
    EXPECT_TRUE(processes_named(scanner_name()).empty());

    // Descriptors, threads and resident memory stay flat: from the second
    // quiet point on (the first comes before any task), descriptors and
    // threads do not change, and memory grows by less than 4 MiB over the
    // rest of the run.
    ASSERT_GE(samples_.size(), 3u);
    const ProcessFigures& first = samples_[1].figures;
    const ProcessFigures& last = samples_.back().figures;
    long rss_min = first.resident_kib, rss_max = first.resident_kib;
    for (std::size_t i = 1; i < samples_.size(); ++i) {
        const ProcessFigures& f = samples_[i].figures;
        EXPECT_EQ(f.descriptors, first.descriptors) << "at task " << samples_[i].task;
        EXPECT_EQ(f.threads, first.threads) << "at task " << samples_[i].task;
        rss_min = std::min(rss_min, f.resident_kib);
        rss_max = std::max(rss_max, f.resident_kib);
    }
    // The allocator's caches (and AddressSanitizer's quarantine) let single
    // readings wander by a few MiB either way; a leak makes every later
    // reading higher. So the median of the last three readings is held
    // against the median of the first three after the start.
    auto median_of = [&](std::size_t from) {
        std::vector<long> three;
        for (std::size_t i = from; i < from + 3 && i < samples_.size(); ++i) {
            three.push_back(samples_[i].figures.resident_kib);
        }
        std::sort(three.begin(), three.end());
        return three[three.size() / 2];
    };
    const long early = median_of(1);
    const long late = median_of(samples_.size() >= 6 ? samples_.size() - 3 : 1);
    EXPECT_LT(late - early, 4096) << "resident memory grew from about " << early << " KiB to about "
                                  << late << " KiB";
    std::printf("soak: resident memory at the quiet points (KiB):");
    for (const auto& sample : samples_) {
        std::printf(" %ld", sample.figures.resident_kib);
    }
    std::printf("\n");

    std::vector<double> ms = reconnect_ms_;
    std::sort(ms.begin(), ms.end());
    std::printf("soak: %ld tasks in %.1f s, %zu drops (", tasks_, seconds, ms.size());
    for (const auto& [kind, n] : drops_by_kind_) {
        std::printf("%s: %d; ", kind.c_str(), n);
    }
    std::printf(")\n");
    if (!ms.empty()) {
        std::printf("soak: reconnect after a drop: min %.0f ms, median %.0f ms, max %.0f ms\n",
                    ms.front(), ms[ms.size() / 2], ms.back());
    }
    std::printf("soak: %ld scanner runs; at quiet points: descriptors %d -> %d, threads %d -> "
                "%d, resident %ld KiB (first) %ld..%ld KiB (range) %ld KiB (last)\n",
                runs, samples_.front().figures.descriptors, last.descriptors,
                samples_.front().figures.threads, last.threads,
                samples_.front().figures.resident_kib, rss_min, rss_max, last.resident_kib);
    std::printf("soak: seed %llu\n", seed);
}

} // namespace
