// Serves the dashboard over a synthetic farm that keeps changing, for people
// working on the page: dashboard_preview [CLIENTS] [PORT]
// (defaults 1000 clients on 127.0.0.1:8080). Ends on Ctrl+C.
#include "controller/http/server.h"
#include "fake_farm.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

namespace {
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) {
    stop_requested = 1;
}
} // namespace

int main(int argc, char** argv) {
    int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
    int port = argc > 2 ? std::atoi(argv[2]) : 8080;
    tq_serve_test::FakeFarm farm;
    farm.synthetic(clients);
    tqc::HttpOptions options;
    options.port = port;
    options.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    tqc::HttpServer server(farm.io(), farm, options);
    if (auto bound = server.bind(); !bound) {
        std::fprintf(stderr, "%s\n", bound.error().c_str());
        return 1;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    server.start();
    std::printf("dashboard of %d synthetic clients at %s\n", clients, server.url().c_str());
    std::fflush(stdout);
    std::mt19937 rng(2);
    while (!stop_requested) {
        farm.simulate_step(rng);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    server.stop();
    return 0;
}
