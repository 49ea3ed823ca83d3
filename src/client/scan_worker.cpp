#include "client/scan_worker.h"

#include "client/client_context.h"
#include "client/scanner_programs.h"
#include "platform/platform.h"
#include "util/log.h"
#include "util/tq_format.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

std::atomic<int> tq_scan_worker_pending{0};

void tq_wait_scan_worker_settled() {
    // A created thread always reaches its lock attempt; this is a matter of
    // a scheduler slice or two.
    while (tq_scan_worker_pending.load() != 0) {
        tq_sleep_ms(5);
    }
}

bool tq_scan_running() {
    tq_wait_scan_worker_settled();
    if (pthread_mutex_trylock(&mut_tqcmd) == 0) {
        pthread_mutex_unlock(&mut_tqcmd);
        return false;
    }
    return true;
}

int tq_scan_run_count(char number_tests) {
    if (number_tests >= '0' && number_tests <= '9') {
        return number_tests - '0';
    }
    return 0;
}

bool tq_scan_uses_velk(const ini_data* settings) {
    return settings->velk_params[0] != '\0';
}

int tq_zove2_directory(const char* first_scan_path, char* directory, std::size_t capacity,
                       char* stripped, std::size_t stripped_capacity) {
    tq_copy_text(stripped, stripped_capacity, first_scan_path);
    std::size_t len = std::strlen(stripped);
    if (len > 0 && stripped[len - 1] == '\\') {
        stripped[len - 1] = '\0';
    }
    const char* last = std::strrchr(stripped, '\\');
    if (last == nullptr) {
        tq_copy_text(directory, capacity, first_scan_path);
        return 0;
    }
    std::size_t keep = static_cast<std::size_t>(last - stripped) + 1;
    if (keep >= capacity) {
        keep = capacity - 1;
    }
    std::memcpy(directory, stripped, keep);
    directory[keep] = '\0';
    return 1;
}

void tq_compose_zove2_cleanup(const char* zove2_directory, char* line, std::size_t capacity) {
    // Quoted, so that a directory with blanks names one pattern and not
    // several unrelated files.
    tq_format(line, capacity, "del /f /q \"%s%s\"", zove2_directory, TQ_ZOVE2_LOG_PATTERN);
}

namespace {

// Appends pieces in order; once one had to be cut, the rest are dropped.
class line_builder {
  public:
    line_builder(char* line, std::size_t capacity) : line_(line), capacity_(capacity) {
        if (capacity_ > 0) {
            line_[0] = '\0';
        }
    }
    void add(const char* piece) {
        if (!full_ && !tq_append_text(line_, capacity_, piece)) {
            full_ = true;
        }
    }

  private:
    char* line_;
    std::size_t capacity_;
    bool full_ = false;
};

} // namespace

void tq_compose_scan_line(const ini_data* s, int run, const char* zove2_directory, char* line,
                          std::size_t capacity) {
    line_builder b(line, capacity);
    const char* scan_path = s->scan_paths[run];
    const bool first = run == 0;
    if (tq_scan_uses_velk(s)) {
        // Run logs are numbered from 1; at most 9 runs keep it one digit.
        char run_number[2] = {static_cast<char>('1' + (run > 8 ? 8 : run)), '\0'};
        b.add(TQ_VELK_PROGRAM);
        b.add(" ");
        b.add(TQ_OPT_ANSILOG);
        b.add(" ");
        b.add(s->velk_params);
        b.add(first ? TQ_OPT_REPORT_FIRST : TQ_OPT_REPORT_LATER);
        b.add(s->log_path);
        b.add(s->engine_version);
        b.add("\\");
        b.add(s->ip_address);
        b.add(".txt");
        b.add(" ");
        b.add(TQ_OPT_VELKLOG);
        b.add(zove2_directory);
        b.add(TQ_ZOVE2_LOG_PREFIX);
        b.add(s->engine_version);
        b.add("_");
        b.add(run_number);
        b.add(".txt ");
        b.add(scan_path);
        return;
    }
    const bool probix = std::strstr(s->scanner_name, TQ_PROBIX_MARK) != nullptr;
    b.add(s->korvex_path);
    b.add(s->scanner_name);
    b.add(" ");
    b.add(s->korvex_command);
    b.add(" ");
    if (probix) {
        b.add(first ? TQ_OPT_LOG_FIRST : TQ_OPT_LOG_LATER);
    } else {
        b.add(first ? TQ_OPT_REPORT_FIRST : TQ_OPT_REPORT_LATER);
    }
    b.add(s->log_path);
    b.add(s->ip_address);
    b.add(".txt");
    b.add(" ");
    b.add(scan_path);
}

namespace {

// The normal form comes from the configuration only and goes through the
// command interpreter; the velk form carries text from the server and is
// started as a program of its own, so that it never reaches an interpreter.
int run_scan_line(bool velk, const char* line) {
    return velk ? tq_run_program(line) : tq_run_command_line(line);
}

bool ends_series(int code) {
    return tq_exit_is_failure(code) || code < 0;
}

// A stopper holds mut_stop_tqcmd for the whole stop: no further run.
bool stop_in_progress() {
    if (pthread_mutex_trylock(&mut_stop_tqcmd) != 0) {
        return true;
    }
    pthread_mutex_unlock(&mut_stop_tqcmd);
    return false;
}

void run_series(all_info* job) {
    std::unique_ptr<char[]> line(new (std::nothrow) char[TQ_TEXT_SIZE]);
    std::unique_ptr<char[]> zove2_dir(new (std::nothrow) char[TQ_PATH_SIZE]);
    std::unique_ptr<char[]> first_path(new (std::nothrow) char[TQ_PATH_SIZE]);
    std::unique_ptr<char[]> message(new (std::nothrow) char[TQ_TEXT_SIZE]);
    if (!line || !zove2_dir || !first_path || !message) {
        write_log("client: start_tqcmd(): malloc(): could not allocate memory for buf");
        return;
    }
    const ini_data* s = &job->settings;
    const bool velk = tq_scan_uses_velk(s);
    const int runs = tq_scan_run_count(job->task.number_tests[0]);
    for (int i = 0; i < runs && i < static_cast<int>(TQ_MAX_SCAN_PATHS); ++i) {
        if (s->scan_paths[i][0] == '\0') {
            break;
        }
        tq_print("in for schleife\n");
        if (velk) {
            tq_print("\ninvelk zweig:%s\n", s->velk_params);
            if (tq_zove2_directory(s->scan_paths[0], zove2_dir.get(), TQ_PATH_SIZE,
                                   first_path.get(), TQ_PATH_SIZE) == 0) {
                tq_format(message.get(), TQ_TEXT_SIZE,
                          "start_tqcmd() thread, unable to create zove2 log path, SEPARATOR in "
                          "%s not found",
                          first_path.get());
                write_log(message.get());
            }
            if (i == 0) {
                // Old run logs would mix with this scan's; whether any were
                // there does not matter.
                tq_compose_zove2_cleanup(zove2_dir.get(), line.get(), TQ_TEXT_SIZE);
                tq_run_command_line(line.get());
            }
        } else {
            zove2_dir[0] = '\0';
        }
        tq_compose_scan_line(s, i, zove2_dir.get(), line.get(), TQ_TEXT_SIZE);
        tq_print("\n\nsystem(buf): \n\n#%s#\n\n", line.get());
        write_log(line.get());

        int code = run_scan_line(velk, line.get());
        job->ret = code;
        tq_print("ret: #%i# buf:#%s#\n", code, line.get());
        // A stop that comes while the scanner is busy finds nothing to
        // kill: a re-run must not start after it.
        bool stopped = false;
        for (int retries = 0; code == TQ_EXIT_BUSY && retries < TQ_BUSY_RETRIES; ++retries) {
            if (stop_in_progress()) {
                stopped = true;
                break;
            }
            code = run_scan_line(velk, line.get());
            job->ret = code;
            tq_sleep_ms(TQ_BUSY_PAUSE_MS);
        }
        if (stopped || ends_series(code) || stop_in_progress()) {
            break;
        }
    }
}

} // namespace

void* start_tqcmd(void* job_arg) {
    auto* job = static_cast<all_info*>(job_arg);
    int locked = pthread_mutex_lock(&mut_tqcmd);
    tq_scan_worker_pending.store(0);
    if (locked != 0) {
        write_log("client: *start_tqcmd(): pthread_mutex_lock() failed");
        return nullptr;
    }
    run_series(job);
    if (pthread_mutex_unlock(&mut_tqcmd) != 0) {
        write_log("client: *start_tqcmd(): pthread_mutex_unlock() failed");
    }
    return nullptr;
}
