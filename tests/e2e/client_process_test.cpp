// The client process from the outside: start-up with a bad configuration,
// registration, the argument rule, reconnection after every kind of broken
// connection, tasks that get no reply.
#include "e2e_harness.h"

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tq_e2e;
using namespace std::string_literals;

// Adds two helpers to ClientTest for the usual pattern of connect, register, break and register
// again.
class ClientProcessTest : public ClientTest {
  protected:
    // Starts the client against server and takes its first registration.
    void start_registered(FakeServer& server, const std::vector<std::string>& args = {}) {
        write_ini(default_ini(server.port()));
        // args reach the client's command line, but the registration awaited below is always the
        // unsuffixed one.
        start_client(args);
        ASSERT_TRUE(server.accept(15s)) << "the client did not connect";
        ASSERT_EQ(server.receive_message(), expected_registration(""));
    }

    // The client connects anew and registers again (within the reconnect
    // pause of about a second, with room for slow machines).
    void expect_new_registration(FakeServer& server, const std::string& suffix = "") {
        ASSERT_TRUE(server.accept(15s)) << "the client did not connect again";
        EXPECT_EQ(server.receive_message(), expected_registration(suffix));
    }
};

// The lines the client logs on every start before reading its ini, in this order. The ini and
// registration tests compare them exactly.
const std::vector<std::string> startup_lines = {
    "main(): pthread_mutex_init(mut_log) succeeded, returnvalue: 0",
    "main(): pthread_mutex_init(mut_tqcmd) succeeded, returnvalue: 0",
    "main(): pthread_mutex_init(mut_stop_tqcmd) succeeded, returnvalue: 0",
    "main(): pthread_attr_init(attr) succeeded, returnvalue: 0",
    "main(): pthread_attr_setdetachstate(attr) succeeded, returnvalue: 0",
};
// Logged, in this order, when the client ends after a failed ini read.
const std::vector<std::string> teardown_lines = {
    "main(): pthread_mutex_destroy(mut_tqcmd) succeeded, returnvalue: 0",
    "main(): pthread_mutex_destroy(mut_stop_tqcmd) succeeded, returnvalue: 0",
};

// ------------------------------------------------------- bad configuration

struct BadIniCase {
    const char* name;
    // false: no ini file is written at all.
    bool write_file;
    // Removes or breaks one section of the default ini text; null: empty file.
    std::string (*edit)(std::string ini);
    // The single line the ini reader is expected to log for this case.
    const char* reader_text;
    // Lets gtest print a case by its name instead of its raw fields.
    friend void PrintTo(const BadIniCase& c, std::ostream* os) { *os << c.name; }
};

// Removes the header line and the one value line after it. The first '\n' after start ends the
// header, the next one ends the value, and the erase runs through that second newline. The header
// must be present and followed by a value line.
std::string cut_section(std::string ini, const std::string& header) {
    auto start = ini.find(header);
    auto value_end = ini.find('\n', ini.find('\n', start) + 1);
    return ini.erase(start, value_end + 1 - start);
}

std::string empty_log_path(std::string ini) {
    auto at = ini.find(".\\logs");
    // ".\logs" is six characters, so the header stays and its value line becomes empty.
    return ini.erase(at, 6);
}

// A second [server ip] in place of the log folder: ten sections all the same.
std::string doubled_instead_of_log_path(std::string ini) {
    // Cutting one section leaves nine. Appending a copy of [server ip] makes ten again, so the
    // count check passes and the reader has to report the absent section by name.
    ini = cut_section(std::move(ini), "[save logfile to]");
    auto at = ini.find("[server ip]");
    auto value_end = ini.find('\n', ini.find('\n', at) + 1);
    return ini + ini.substr(at, value_end + 1 - at);
}

// Each case leads to a different reader line: no file, zero sections, nine sections, an empty log
// path, and a duplicate hiding a missing section.
const BadIniCase bad_ini_cases[] = {
    {"missing", false, nullptr, "tq_read_ini(): could not open: .\\client_windows.ini"},
    {"empty", true, nullptr, "tq_read_ini(): wrong amount of sections in ini only 0 of 10"},
    {"no_scanner_name", true,
     [](std::string ini) { return cut_section(std::move(ini), "[scanner name]"); },
     "tq_read_ini(): wrong amount of sections in ini only 9 of 10"},
    {"empty_log_path", true, empty_log_path,
     "tq_read_ini(): error in ini file, no log path after: [save logfile to]"},
    {"section_twice_instead_of_another", true, doubled_instead_of_log_path,
     "tq_read_ini(): error in ini file, missing section: [save logfile to]"},
};

class BadIniTest : public ClientProcessTest, public ::testing::WithParamInterface<BadIniCase> {};

TEST_P(BadIniTest, LogsTheReaderTextTearsDownAndEndsWithoutConnecting) {
    const BadIniCase& c = GetParam();
    FakeServer server;
    if (c.write_file) {
        // With no edit function, an empty file is written.
        std::string ini = c.edit ? c.edit(ini_text(default_ini(server.port()))) : std::string();
        tq_test::write_file(dir_ / "client_windows.ini", ini);
    }
    start_client();
    EXPECT_EQ(wait_client_exit(20s), client_exit_status);

    std::vector<std::string> expected = startup_lines;
    if (c.write_file) {
        expected.emplace_back(".\\client_windows.ini"); // the reader names the file it opened
    }
    expected.emplace_back(c.reader_text);
    expected.insert(expected.end(), teardown_lines.begin(), teardown_lines.end());
    // The whole log must match: startup, the file name when one exists, the reader's line, then
    // teardown, with nothing in between.
    EXPECT_EQ(log_entries(), expected);
    EXPECT_FALSE(server.accept(100ms)) << "the client connected";
}

INSTANTIATE_TEST_SUITE_P(Cases, BadIniTest, ::testing::ValuesIn(bad_ini_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A staging pair whose two sides name one file must not empty the installed
// definitions: the first read fails and the client ends without connecting.
struct SameFileCase {
    const char* name;
    const char* source; // staged onto .\inst\defs.kov
    friend void PrintTo(const SameFileCase& c, std::ostream* os) { *os << c.name; }
};

class StagingOntoItselfTest : public ClientProcessTest,
                              public ::testing::WithParamInterface<SameFileCase> {};

TEST_P(StagingOntoItselfTest, IsRefusedAndLeavesTheDefinitionsAlone) {
    const SameFileCase& c = GetParam();
    // Installed and hard-linked under a second name, so all three sources below reach the same
    // file: the same text, another spelling, or the link.
    const std::string installed = "definitions header\nVersion: 7.10.1.23\nbody\n";
    tq_test::write_file(dir_ / "inst" / "defs.kov", installed);
    fs::create_hard_link(dir_ / "inst" / "defs.kov", dir_ / "inst" / "other_name.kov");
    FakeServer server;
    IniOptions options = default_ini(server.port());
    options.staging = {{c.source, ".\\inst\\defs.kov"}};
    write_ini(options);
    start_client();
    EXPECT_EQ(wait_client_exit(20s), client_exit_status);
    // The refusal is logged once with the destination path; then the staging step reports the
    // failed copy and the file content is unchanged.
    EXPECT_EQ(log_count("copy_file(): source and destination are the same file: "
                        ".\\inst\\defs.kov"),
              1u)
        << testing::PrintToString(log_entries());
    EXPECT_EQ(log_count("copy_new_files(): tq_copy_file(): returned an error"), 1u);
    EXPECT_EQ(tq_test::read_file(dir_ / "inst" / "defs.kov"), installed);
    EXPECT_FALSE(server.accept(100ms)) << "the client connected";
}

INSTANTIATE_TEST_SUITE_P(Names, StagingOntoItselfTest,
                         ::testing::Values(SameFileCase{"same_text", ".\\inst\\defs.kov"},
                                           SameFileCase{"other_spelling", "inst\\.\\defs.kov"},
                                           SameFileCase{"hard_link", ".\\inst\\other_name.kov"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ registration

class RegistrationTest : public ClientProcessTest,
                         public ::testing::WithParamInterface<std::string> {};

TEST_P(RegistrationTest, SendsTheExactBytesAndLogsThem) {
    const std::string suffix = GetParam();
    FakeServer server;
    write_ini(default_ini(server.port()));
    // An empty suffix means no arguments; any other suffix is passed as the single argument.
    start_client(suffix.empty() ? std::vector<std::string>{} : std::vector<std::string>{suffix});
    ASSERT_TRUE(server.accept(15s));
    const std::string registration = server.receive_message();
    EXPECT_EQ(registration, expected_registration(suffix));

    // The whole message goes to the log.
    ASSERT_TRUE(wait_for_log("code:1101", 5s));
    std::vector<std::string> log = log_entries();
    std::vector<std::string> expected = startup_lines;
    expected.insert(expected.end(), {
                                        ".\\client_windows.ini",
                                        "tq_read_ini(): copied the new files successfully",
                                        "client: read ini file successfully",
                                    });
    // After the fixed prefix, at least three lines: the close failure, the address line and the
    // registration.
    ASSERT_GE(log.size(), expected.size() + 3);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + expected.size()), expected);
    // The first pass closes a socket that does not exist yet.
    EXPECT_EQ(log[expected.size()].rfind("client: tq_closesocket(): failed, ret: -1, errno: ", 0),
              0u)
        << log[expected.size()];
    EXPECT_EQ(log[expected.size() + 1], "client: getting ip address: 127.0.0.1");
    EXPECT_EQ(log[expected.size() + 2], registration);
    // Only that first close fails; a second failure would show up here.
    EXPECT_EQ(log_count("client: tq_closesocket(): failed"), 1u);

    // The console lines are there while the client still runs: standard
    // output is not buffered even though it is a file.
    ASSERT_TRUE(client()->running());
    // Lines checked in the client's standard output file while the process still runs.
    std::string console = stdout_text();
    EXPECT_NE(console.find("ini_data->kov_version: #7.10.1.23#\n"), std::string::npos) << console;
    EXPECT_NE(console.find("\nclient: socket(): returned: "), std::string::npos) << console;
    EXPECT_NE(console.find("client: connect(): returned: 0, errno: "), std::string::npos)
        << console;
    EXPECT_NE(console.find("client: getting ip address: 127.0.0.1"), std::string::npos) << console;
}

INSTANTIATE_TEST_SUITE_P(Suffix, RegistrationTest, ::testing::Values("", "B", "-rack07"),
                         [](const auto& info) {
                             // Parameter names become part of test names, and "-rack07" has a
                             // hyphen, so indices give "suffix1" and "suffix2".
                             return info.param.empty() ? std::string("none")
                                                       : "suffix" + std::to_string(info.index);
                         });

TEST_F(ClientProcessTest, SuffixIsAddedOnceOnEveryConnection) {
    FakeServer server;
    write_ini(default_ini(server.port()));
    start_client({"B"});
    // Three connections in a row: each registration carries "B" exactly once, not a suffix grown
    // by earlier passes.
    for (int pass = 0; pass < 3; ++pass) {
        ASSERT_TRUE(server.accept(15s)) << "pass " << pass;
        EXPECT_EQ(server.receive_message(), expected_registration("B")) << "pass " << pass;
        server.close_connection();
    }
}

TEST_F(ClientProcessTest, TwoArgumentsConnectOnceAndEndWithoutRegistering) {
    FakeServer server;
    write_ini(default_ini(server.port()));
    start_client({"A", "B"});
    ASSERT_TRUE(server.accept(15s));
    std::string received;
    // The client connects, sends nothing, and closes; received stays empty.
    EXPECT_TRUE(server.wait_closed(15s, &received));
    EXPECT_EQ(received, "") << "nothing is sent before the end";
    EXPECT_EQ(wait_client_exit(10s), client_exit_status);

    std::vector<std::string> log = log_entries();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "client: main(): to much parameter, need just one");
    // No mutex teardown line, unlike the end after a failed ini read.
    EXPECT_EQ(log_count("pthread_mutex_destroy"), 0u) << "the process ends without teardown";
    EXPECT_EQ(log_count("code:1101"), 0u);
}

// --------------------------------------------------------------- recovery

TEST_F(ClientProcessTest, ServerClosingTheConnectionLeadsToANewRegistration) {
    FakeServer server;
    start_registered(server);
    server.close_connection();
    expect_new_registration(server);
    // The failed receive that the server's close causes is logged, and also written to standard
    // output under a DEBUG MESSAGE header.
    EXPECT_TRUE(wait_for_log("tq_send_recv: tq_recv(): recv(): receiving failed", 5s));
    EXPECT_TRUE(wait_for_stdout(
        "\n\nDEBUG MESSAGE\ntq_send_recv: tq_recv(): recv(): receiving failed", 5s));
    EXPECT_TRUE(wait_for_stdout("client: tq_closesocket(): succeeded, ret: 0\n", 5s));
    // The close after the broken connection succeeds, so the count stays at the first pass's one.
    EXPECT_EQ(log_count("client: tq_closesocket(): failed"), 1u) << "only the first pass";
}

TEST_F(ClientProcessTest, KeepsRetryingUntilTheServerListens) {
    // Created without listening, so every connect attempt is refused until listen() below.
    FakeServer server(/*listen_now=*/false);
    write_ini(default_ini(server.port()));
    start_client();
    // Refused attempts, about two seconds apart.
    ASSERT_TRUE(wait_for_stdout("client: connect(): returned: -1, errno: ", 15s)) << stdout_text();
    // Counts each refused attempt by searching again from one past the last hit.
    auto count_refused = [this] {
        std::string out = stdout_text();
        std::size_t n = 0;
        for (auto at = out.find("client: connect(): returned: -1"); at != std::string::npos;
             at = out.find("client: connect(): returned: -1", at + 1)) {
            ++n;
        }
        return n;
    };
    // Polls up to 100 times at 100 ms, about 10 s, until two refusals are seen.
    for (int i = 0; i < 100 && count_refused() < 2; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(count_refused(), 2u) << stdout_text();
    EXPECT_TRUE(client()->running());
    // Nothing but the first pass's close failure is logged meanwhile.
    EXPECT_EQ(log_count("client: getting ip address"), 0u);
    EXPECT_EQ(log_count("client: tq_closesocket(): failed"), 1u);

    server.listen();
    ASSERT_TRUE(server.accept(15s));
    EXPECT_EQ(server.receive_message(), expected_registration(""));
}

TEST_F(ClientProcessTest, ServerThatAcceptsAndNeverSpeaksIsWaitedFor) {
    FakeServer server;
    start_registered(server);
    std::string received;
    // Two and a half seconds of silence from the server must not make the client drop the
    // connection or send anything.
    EXPECT_FALSE(server.wait_closed(2500ms, &received)) << "the client gave up the connection";
    EXPECT_EQ(received, "");
    EXPECT_TRUE(client()->running());
    server.close_connection();
    expect_new_registration(server);
}

struct BadInputCase {
    const char* name;
    std::string bytes;
    // Otherwise the client is expected to close after reading the bytes.
    bool server_closes;       // the server closes right after sending
    // Waited for in the log after the new registration.
    const char* logged_error; // a text the client's log then holds
    friend void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }
};

std::string binary_garbage() {
    // No line feed at all, zero bytes included: never a complete message.
    std::string bytes = tq_test::random_bytes(9000, 7);
    for (char& c : bytes) {
        if (c == '\n') {
            c = 'n';
        }
    }
    return bytes;
}

// The first three are complete messages with a required field missing. The others never form a
// valid message: too long, cut off by a close, or holding a zero byte.
const BadInputCase bad_input_cases[] = {
    {"text_without_code", "hello, client\n\n", false, "ERROR: no \"code:\" field received"},
    {"status_missing", "code:1106\n\n", false, "ERROR: no \"status:\" field received"},
    {"required_field_missing", "code:1107\nstatus:001\n\n", false,
     "ERROR: no \"fp_or_error:\" field received"},
    {"binary_garbage", binary_garbage(), false, "tq_recv(): recv(): receiving failed"},
    {"message_too_long",
     std::string("code:1106\nstatus:001\nfp_or_error:") + std::string(9000, 'a') + "\n\n", false,
     "tq_recv(): recv(): receiving failed"},
    {"closed_mid_message", "code:1106\nsta", true, "tq_recv(): recv(): receiving failed"},
    {"zero_byte_then_close", "code:1106\nstatus:001\n\0\n\n"s, true,
     "tq_recv(): recv(): receiving failed"},
};

class BadInputTest : public ClientProcessTest,
                     public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(BadInputTest, EndsInRecoveryAndANewRegistration) {
    const BadInputCase& c = GetParam();
    FakeServer server;
    start_registered(server);
    // The result of send() is not checked, because the client may close the connection before all
    // bytes are written.
    server.send(c.bytes); // the client may close before it has read all
    if (c.server_closes) {
        server.close_connection();
    } else {
        std::string reply;
        // A bad message gets no answer, only a closed connection.
        EXPECT_TRUE(server.wait_closed(10s, &reply)) << "the client kept the connection";
        EXPECT_EQ(reply, "") << "a bad message gets no reply";
    }
    expect_new_registration(server);
    EXPECT_TRUE(wait_for_log(c.logged_error, 5s)) << testing::PrintToString(log_entries());
    // The log kept every line: both registrations are there.
    EXPECT_TRUE(wait_for_log("code:1101\nstatus:001\n", 5s, 2));
    EXPECT_TRUE(client()->running());
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInputTest, ::testing::ValuesIn(bad_input_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------ tasks without reply

struct NoReplyCase {
    const char* name;
    const char* task;
    friend void PrintTo(const NoReplyCase& c, std::ostream* os) { *os << c.name; }
};

// Tasks the client answers with nothing: status 002 or 003 sent by the server, a registration
// code, an unknown code, and "110", a prefix of real codes.
const NoReplyCase no_reply_cases[] = {
    {"status_002", "code:1106\nstatus:002\n\n"},
    {"status_003", "code:1104\nstatus:003\nfp_or_error:x\n\n"},
    {"code_1109", "code:1109\nstatus:001\n\n"},
    {"code_1101", "code:1101\nstatus:001\nkov_version:1\ncompiling_date:2\nhostname:h\n"
                  "ip_address:1.2.3.4\n\n"},
    {"unknown_code", "code:9999\nstatus:001\n\n"},
    {"code_prefix", "code:110\nstatus:001\n\n"},
};

class NoReplyTest : public ClientProcessTest, public ::testing::WithParamInterface<NoReplyCase> {};

TEST_P(NoReplyTest, GetsNoReplyAndTheNextTaskIsServed) {
    FakeServer server;
    start_registered(server);
    ASSERT_TRUE(server.send(GetParam().task));
    std::string received;
    // For 1.5 s the connection stays open and nothing comes back.
    EXPECT_FALSE(server.wait_closed(1500ms, &received)) << "the client dropped the connection";
    EXPECT_EQ(received, "");
    // The next task on the same connection is answered: a status task
    // before any scan reports an ended scan.
    ASSERT_TRUE(server.send("code:1106\nstatus:001\n\n"));
    EXPECT_EQ(server.receive_message(10s), "code:1106\nstatus:004\n\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, NoReplyTest, ::testing::ValuesIn(no_reply_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
