// The command line: help on every command, one-line errors that name the
// flag, exit codes.
#include "controller_harness.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tq_ctl {
namespace {

class CommandLine : public ControllerTest {};

std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(CommandLine, BadUsageExitsTwoWithOneLineNamingTheFlag) {
    fs::create_directories(dir_ / "a_directory");
    tq_test::write_file(dir_ / "cli_test_file", "a file where the samples folder would be");
    tq_test::TestPeer taken; // a port in use
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    const std::vector<Case> cases = {
        {{}, "subcommand"},
        {{"run", "--bogus"}, "--bogus"},
        {{"run", "--scan", "--tests", "12"}, "--tests"},
        {{"run", "--tests", "3"}, "--tests"},
        {{"run", "--scan", "--poll", "1x"}, "--poll"},
        {{"run", "--scan", "--scan-limit", "0s"}, "--scan-limit"},
        {{"run", "--reply-timeout", "-1s"}, "--reply-timeout"},
        {{"run", "--timeout", "soon"}, "--timeout"},
        {{"run", "--wait", ""}, "--wait"},
        {{"run", "--update", "partial"}, "--update"},
        {{"run", "--engine", "no-bar"}, "--engine"},
        {{"run", "--engine", "v9|short"}, "--engine"},
        {{"run", "--scan", "--scan-code", "1105"}, "--scan-code"},
        {{"run", "--clients", "0"}, "--clients"},
        {{"run", "--collect", ""}, "--collect"},
        {{"run", "--listen", "localhost"}, "--listen"},
        {{"run", "--listen", "127.0.0.1:70000"}, "--listen"},
        {{"run", "--listen", "example.org:5000"}, "--listen"},
        {{"run", "--listen", "127.0.0.1:" + std::to_string(taken.port())}, "--listen"},
        {{"run", "--db", (dir_ / "a_directory").string()}, "--db"},
        {{"run", "--json", (dir_ / "missing" / "x.json").string()}, "--json"},
        {{"run", "--logs", (dir_ / "missing").string()}, "--logs"},
        {{"run", "--fp", dir_.string()}, "--fp"},
        {{"run", "--logs", dir_.string(), "--report-format", "(?P<path>.+"}, "--report-format"},
        {{"run", "--logs", dir_.string(), "--report-format", "(?P<path>.+)"}, "--report-format"},
        {{"run", "--samples-cap", "1X"}, "--samples-cap"},
        {{"run", "--collect-found", "1001"}, "--collect-found"},
        {{"run", "--baseline", ""}, "--baseline"},
        {{"run", "--logs", dir_.string(), "--fp", dir_.string(), "--samples",
          (dir_ / "a_directory" / "x" / ".." / ".." / "cli_test_file").string()},
         "--samples"},
        {{"serve", "--report-format", "["}, "--report-format"},
        {{"report", "--csv"}, "--csv"},
        {{"report", "--findings", "--junit", "--json"}, "--junit"},
        {{"report", "--campaign", "x"}, "--campaign"},
        {{"report", "--all"}, "--all"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) {
            shown += a + " ";
        }
        SCOPED_TRACE(shown);
        Result r = run_to_end(dir_, c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("tq_controller", 0), 0u) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST_F(CommandLine, AFlagErrorStartsNothing) {
    Result r = run_to_end(dir_, {"run", "--update", "partial"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_FALSE(fs::exists(dir_ / "farm.sqlite"));
}

TEST_F(CommandLine, HelpOnEveryCommand) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--help"}, {"run", "--help"}, {"report", "--help"}}) {
        Result r = run_to_end(dir_, args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.out.find("Usage:"), std::string::npos);
    }
    Result run = run_to_end(dir_, {"run", "--help"});
    for (const char* flag : {"--listen", "--db", "--update", "--engine", "--scan", "--scan-code",
                             "--tests", "--poll", "--scan-limit", "--collect", "--clients",
                             "--wait", "--reply-timeout", "--timeout", "--json", "--quiet"}) {
        EXPECT_NE(run.out.find(flag), std::string::npos) << flag;
    }
}

// Runs that cannot take place exit 1 with one line that says why.
TEST_F(CommandLine, NoClientsOrTooFewAndReportErrors) {
    Result none = run_to_end(dir_, {"run", "--listen", "127.0.0.1:0", "--wait", "300ms"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_NE(none.err.find("no client registered within 300ms"), std::string::npos) << none.err;

    controller_ = Controller::run(
        dir_, {"--clients", "2", "--wait", "3s", "--json", (dir_ / "summary.json").string()});
    ASSERT_TRUE(controller_);
    FakeClient lone(controller_->port());
    lone.register_as("lone", "10.0.0.1");
    EXPECT_EQ(controller_->wait_exit(30s), 1) << "fewer clients than asked for";
    EXPECT_NE(controller_->err().find("only 1 of 2 clients registered within 3s"),
              std::string::npos)
        << controller_->err();
    EXPECT_EQ(read_json(dir_ / "summary.json")["completed"], 1) << "the one that came completed";

    Result missing = run_to_end(dir_, {"report", "--db", (dir_ / "nothing.sqlite").string()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("--db"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "nothing.sqlite")) << "report creates no database";
    Result unknown =
        run_to_end(dir_, {"report", "--db", controller_->db().string(), "--campaign", "7"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_NE(unknown.err.find("--campaign: no campaign 7"), std::string::npos) << unknown.err;
}

} // namespace
} // namespace tq_ctl
