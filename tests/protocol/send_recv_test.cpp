// Sender, drain and receiver over a real loopback TCP connection: the test
// holds the server's end of the connection and the code under test the
// client's. The socket calls of the client's end are counted by the platform
// layer (tq_sock_probe), which is how "one read per byte" and "continued
// partial send" are observed without replacing the socket.
#include "protocol/message.h"
#include "protocol/tq_send_recv.h"

#include "test_net.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Polls until cond holds or 10 s pass.
bool wait_until(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string describe(const TQ_TASKT& r) {
    std::ostringstream out;
    auto field = [&](const char* name, const char* data, std::size_t size) {
        out << name << "=[" << std::string(data, strnlen(data, size)) << "] ";
    };
    field("code", r.code, sizeof r.code);
    field("status", r.status, sizeof r.status);
    out << "number_tests=" << static_cast<int>(r.number_tests[0]) << " ";
    field("fp_or_error", r.fp_or_error, sizeof r.fp_or_error);
    field("kov_version", r.kov_version, sizeof r.kov_version);
    field("compiling_date", r.compiling_date, sizeof r.compiling_date);
    field("engine_version", r.engine_version, sizeof r.engine_version);
    field("hostname", r.hostname, sizeof r.hostname);
    field("ip_address", r.ip_address, sizeof r.ip_address);
    return out.str();
}

// Compares whole records, so a stray byte anywhere (also behind a
// terminator) is caught.
void expect_record(const TQ_TASKT& actual, const TQ_TASKT& expected) {
    EXPECT_EQ(describe(actual), describe(expected));
    EXPECT_EQ(std::memcmp(&actual, &expected, sizeof actual), 0) << "bytes differ";
}

class SendRecvTest : public tq_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        pair_ = std::make_unique<tq_test::SocketPair>();
        client_ = pair_->client_side();
        error_.assign(TQ_TEXT_SIZE, '\0');
        std::memset(&record_, 0x5A, sizeof record_); // every byte must be rewritten
        reset_probe();
    }
    void TearDown() override {
        tq_sock_probe.send_cap = 0;
        if (helper_.joinable()) {
            helper_.join();
        }
        pair_.reset();
        TempDirTest::TearDown();
    }

    static void reset_probe() {
        tq_sock_probe.send_calls = 0;
        tq_sock_probe.recv_calls = 0;
        tq_sock_probe.mode_switches = 0;
        tq_sock_probe.send_cap = 0;
    }
    tq_test::TestPeer& server() { return pair_->server(); }

    unsigned long waiting() {
        unsigned long count = 0;
        EXPECT_EQ(tq_sock_bytes_waiting(client_, &count), 0);
        return count;
    }
    // Sends from the server and waits until the bytes are readable on the
    // client's end.
    void server_sends(const std::string& bytes) {
        unsigned long before = waiting();
        ASSERT_TRUE(server().send(bytes));
        ASSERT_TRUE(wait_until([&] { return waiting() >= before + bytes.size(); }));
    }
    // Runs the server's side on a thread while the client receives. If the
    // receiver does not return in time, the server closes the connection
    // so the test fails instead of hanging.
    void server_script(const std::function<void()>& script) {
        done_ = false;
        helper_ = std::thread([this, script] {
            script();
            if (!wait_until([this] { return done_.load(); })) {
                server().close_connection();
            }
        });
    }
    int receive() {
        int result = tq_recv(client_, &record_, error_.data());
        done_ = true;
        return result;
    }
    const char* error() const { return error_.data(); }

    std::unique_ptr<tq_test::SocketPair> pair_;
    tq_socket_t client_ = TQ_INVALID_SOCKET;
    std::vector<char> error_;
    TQ_TASKT record_;
    std::thread helper_;
    std::atomic<bool> done_{false};
};

// ------------------------------------------------------------------ sender

TEST_F(SendRecvTest, SendDeliversTheWholeMessageAndLeavesErrorTextAlone) {
    const std::string message = "code:1104\nstatus:002\n\n";
    tq_copy_text(error_.data(), TQ_TEXT_SIZE, "earlier text");
    EXPECT_EQ(tq_send(client_, message.c_str(), error_.data()), 1);
    EXPECT_STREQ(error(), "earlier text");
    EXPECT_EQ(server().receive_message(), message);
    // Nothing was waiting: no read, and the socket's mode was never touched.
    EXPECT_EQ(tq_sock_probe.recv_calls, 0);
    EXPECT_EQ(tq_sock_probe.mode_switches, 0);
}

TEST_F(SendRecvTest, EmptyMessageIsRefusedWithoutTouchingTheSocket) {
    server_sends("abc");
    EXPECT_EQ(tq_send(client_, "", error_.data()), -1);
    EXPECT_STREQ(error(), "tq_send_recv: tq_send(): send(): error, sending buffer is empty");
    EXPECT_EQ(tq_sock_probe.recv_calls, 0);
    EXPECT_EQ(tq_sock_probe.send_calls, 0);
    EXPECT_EQ(waiting(), 3u); // not drained either
    EXPECT_EQ(server().receive_for(100ms), "");
}

TEST_F(SendRecvTest, ThreeWaitingBytesAreDrainedOneReadEachBeforeTheSend) {
    server_sends("xyz");
    const std::string message = "code:1105\nstatus:002\n\n";
    EXPECT_EQ(tq_send(client_, message.c_str(), error_.data()), 1);
    EXPECT_EQ(tq_sock_probe.recv_calls, 3);
    EXPECT_EQ(tq_sock_probe.mode_switches, 2); // non-blocking for the reads, then back
    EXPECT_EQ(tq_sock_probe.send_calls, 1);
    EXPECT_EQ(waiting(), 0u);
    EXPECT_EQ(server().receive_message(), message);
}

TEST_F(SendRecvTest, PartialSendIsContinuedFromTheFirstUnsentByte) {
    // The platform layer offers the system at most 7 bytes per send, so the
    // system takes only part of the message each time.
    const std::string message = "code:1107\nstatus:003\nfp_or_error:copy failed\n\n";
    tq_sock_probe.send_cap = 7;
    EXPECT_EQ(tq_send(client_, message.c_str(), error_.data()), 1);
    tq_sock_probe.send_cap = 0;
    EXPECT_EQ(tq_sock_probe.send_calls, static_cast<long>((message.size() + 6) / 7));
    EXPECT_EQ(server().receive_message(), message);
}

TEST_F(SendRecvTest, FailingSendReportsItsResultAndErrorNumber) {
    ASSERT_TRUE(tq_test::shutdown_sending(client_));
    int result = tq_send(client_, "code:1104\nstatus:002\n\n", error_.data());
    EXPECT_EQ(result, -1);
    std::cmatch m;
    ASSERT_TRUE(std::regex_match(
        error(), m,
        std::regex(R"(tq_send_recv: tq_send\(\): send\(\): returned: -1, errno: (\d+))")))
        << error();
    EXPECT_NE(std::stoi(m[1]), 0);
}

TEST_F(SendRecvTest, FailedDrainSendsNothingAndIsLogged) {
    // An invalid handle: the switch to non-blocking mode fails.
    EXPECT_EQ(tq_send(TQ_INVALID_SOCKET, "code:1104\nstatus:002\n\n", error_.data()), -1);
    const char* text =
        "tq_empty_socket(): ioctlsocket(): error while setting socket properties to non blocking";
    EXPECT_STREQ(error(), text);
    EXPECT_EQ(tq_sock_probe.send_calls, 0);
    EXPECT_EQ(tq_sock_probe.recv_calls, 0);
    EXPECT_EQ(tq_test::count_log_lines_containing(text), 1u);
}

TEST_F(SendRecvTest, DrainResults) {
    // Nothing waiting: no read, no switch of the socket's mode, result 1.
    EXPECT_EQ(tq_empty_socket(client_, error_.data()), 1);
    EXPECT_EQ(tq_sock_probe.recv_calls, 0);
    EXPECT_EQ(tq_sock_probe.mode_switches, 0);

    // Waiting bytes: one non-blocking read per byte, the last read's result,
    // then blocking mode again.
    server_sends("12345");
    EXPECT_EQ(tq_empty_socket(client_, error_.data()), 1);
    EXPECT_EQ(tq_sock_probe.recv_calls, 5);
    EXPECT_EQ(tq_sock_probe.mode_switches, 2);
    EXPECT_EQ(waiting(), 0u);
    EXPECT_STREQ(error(), "");

    // Back in blocking mode: a receive waits for the next message.
    server_script([this] {
        std::this_thread::sleep_for(50ms);
        server().send("code:1106\nstatus:001\n\n");
    });
    EXPECT_EQ(receive(), 1) << error();
    EXPECT_STREQ(record_.code, "1106");
}

// ---------------------------------------------------------------- receiver

TEST_F(SendRecvTest, MessageDeliveredOneBytePerReadIsPutTogether) {
    const std::string message = "code:1104\nstatus:001\nnumber_tests:3\n\n";
    // Each byte is sent only once the client has started its next read, so
    // every read finds exactly one byte.
    server_script([this, message] {
        for (std::size_t i = 0; i < message.size(); ++i) {
            if (!wait_until([&] { return tq_sock_probe.recv_calls >= static_cast<long>(i + 1); }))
                return;
            server().send(message.substr(i, 1));
        }
    });
    EXPECT_EQ(receive(), 1) << error();
    EXPECT_EQ(tq_sock_probe.recv_calls, static_cast<long>(message.size()));
    TQ_TASKT expected{};
    std::strcpy(expected.code, "1104");
    std::strcpy(expected.status, "001");
    expected.number_tests[0] = '3';
    expect_record(record_, expected);
}

TEST_F(SendRecvTest, CarriageReturnLineFeedReadsLikeLineFeed) {
    const std::string lf = "code:1101\nstatus:001\nkov_version:5.1\ncompiling_date:2024-01-02\n"
                           "hostname:farm\nip_address:10.0.0.5\n\n";
    std::string crlf;
    for (char c : lf) {
        crlf += c == '\n' ? "\r\n"s : std::string(1, c);
    }
    server_sends(lf);
    ASSERT_EQ(receive(), 1) << error();
    TQ_TASKT from_lf = record_;
    server_sends(crlf);
    ASSERT_EQ(receive(), 1) << error();
    expect_record(record_, from_lf);
    EXPECT_STREQ(record_.engine_version, "0.0.0.0");
    EXPECT_STREQ(record_.ip_address, "10.0.0.5");
}

TEST_F(SendRecvTest, OneLineFeedAtTheEndIsNotComplete) {
    // After the first read the text ends with a single line feed; the rest
    // follows only once the client reads again.
    server_script([this] {
        server().send("code:1104\nstatus:001\n");
        if (wait_until([] { return tq_sock_probe.recv_calls >= 2; })) {
            server().send("number_tests:4\n\n");
        }
    });
    EXPECT_EQ(receive(), 1) << error();
    EXPECT_EQ(record_.number_tests[0], '4');
}

TEST_F(SendRecvTest, TwoMessagesInOneReadAreOneWithFirstOccurrencesWinning) {
    server_sends("code:1104\nstatus:001\nnumber_tests:3\n\ncode:1105\nstatus:002\n"
                 "number_tests:5\nfp_or_error:late\n\n");
    ASSERT_EQ(receive(), 1) << error();
    EXPECT_EQ(tq_sock_probe.recv_calls, 1);
    TQ_TASKT expected{};
    std::strcpy(expected.code, "1104");
    std::strcpy(expected.status, "001");
    expected.number_tests[0] = '3';
    expect_record(record_, expected);
}

TEST_F(SendRecvTest, CompleteMessageWithTheStartOfAnotherWaitsForTheNextTerminator) {
    server_script([this] {
        server().send("code:1105\nstatus:001\n\ncode:1104\nstat");
        if (wait_until([] { return tq_sock_probe.recv_calls >= 2; })) {
            server().send("us:002\nnumber_tests:2\n\n");
        }
    });
    EXPECT_EQ(receive(), 1) << error();
    EXPECT_STREQ(record_.code, "1105");
    EXPECT_STREQ(record_.status, "001");
    EXPECT_EQ(record_.number_tests[0], '\0'); // 1105 does not read it
}

TEST_F(SendRecvTest, WhatWaitsAfterTheMessageIsDrained) {
    // The zero byte ends the text right after its terminator; the first read
    // fills the buffer and the tail beyond it is still waiting on the socket.
    std::string tail(9000, 't');
    server_sends("code:1106\nstatus:001\n\n"s + '\0' + tail);
    ASSERT_EQ(receive(), 1) << error();
    EXPECT_STREQ(record_.code, "1106");
    EXPECT_EQ(waiting(), 0u);
    EXPECT_GT(tq_sock_probe.recv_calls, 1); // one read per drained byte

    // The next message starts clean.
    server_sends("code:1104\nstatus:001\n\n");
    ASSERT_EQ(receive(), 1) << error();
    EXPECT_STREQ(record_.code, "1104");
    EXPECT_EQ(record_.number_tests[0], '9');
}

TEST_F(SendRecvTest, PeerClosingBeforeTheTerminatorIsAReceiveFailure) {
    server_sends("code:1104\nstatus:001\n");
    server().close_connection();
    EXPECT_EQ(receive(), 0);
    std::cmatch m;
    ASSERT_TRUE(std::regex_match(
        error(), m,
        std::regex(
            R"(tq_send_recv: tq_recv\(\): recv\(\): receiving failed, errno: (-?\d+), recv returned : 0)")))
        << error();
    TQ_TASKT expected{};
    std::strcpy(expected.status, "003");
    std::snprintf(expected.fp_or_error, sizeof expected.fp_or_error, "receiving failed, errno: %s",
                  m[1].str().c_str());
    expect_record(record_, expected);
}

TEST_F(SendRecvTest, ZeroByteEndsTheText) {
    // Zero byte after a complete text: accepted, the rest drained.
    server_sends("code:1104\nstatus:001\n\n\0code:1105\n\n"s);
    ASSERT_EQ(receive(), 1) << error();
    EXPECT_STREQ(record_.code, "1104");
    EXPECT_EQ(waiting(), 0u);

    // Zero byte before the terminator: the text never completes.
    server_sends("code:1104\n\0status:001\n\n"s);
    server().close_connection();
    EXPECT_EQ(receive(), 0);
    EXPECT_STREQ(record_.status, "003");
    EXPECT_EQ(std::string(record_.fp_or_error).rfind("receiving failed, errno: ", 0), 0u);
}

TEST_F(SendRecvTest, FullBufferWithoutTerminatorIsAReceiveFailure) {
    // 8 KiB of garbage with a zero byte early on and no terminator: the
    // receiver gives up once its buffer is full, while the connection is
    // still open.
    std::string garbage = "code:1104\n"s + '\0' + "\n\n" + std::string(9000, 'g');
    server_script([this, garbage] { server().send(garbage); });
    EXPECT_EQ(receive(), 0);
    EXPECT_NE(std::strstr(error(), "recv returned : 0"), nullptr) << error();
    EXPECT_STREQ(record_.status, "003");
    EXPECT_STREQ(record_.code, "");
}

TEST_F(SendRecvTest, MessageOfExactlyTheBufferSizeIsRejected) {
    auto message_of = [](std::size_t total) {
        std::string head = "code:9999\nstatus:006\nfp_or_error:";
        return head + std::string(total - head.size() - 2, 'p') + "\n\n";
    };
    // One character less is parsed as usual.
    std::string fits = message_of(TQ_TEXT_MAX - 1);
    server_script([this, fits] { server().send(fits); });
    ASSERT_EQ(receive(), 1) << error();
    helper_.join();
    EXPECT_STREQ(record_.code, "9999");
    EXPECT_EQ(std::strlen(record_.fp_or_error), sizeof record_.fp_or_error - 1);

    std::string too_long = message_of(TQ_TEXT_MAX);
    server_script([this, too_long] { server().send(too_long + "extra"); });
    EXPECT_EQ(receive(), -1);
    EXPECT_STREQ(error(), "tq_send_recv: received data did not fit into buffer");
    TQ_TASKT expected{};
    std::strcpy(expected.status, "003");
    std::strcpy(expected.fp_or_error, "received to much data");
    expect_record(record_, expected);
}

TEST_F(SendRecvTest, ValidFailureStatusMessageIsLoggedWhole) {
    const std::string message = "code:1105\nstatus:003\nfp_or_error:stopping scanner\n\n";
    server_sends(message);
    ASSERT_EQ(receive(), 1) << error();
    EXPECT_STREQ(record_.fp_or_error, "stopping scanner");
    // The log is a text file: on Windows its line feeds are stored as CR LF.
    std::string log = tq_test::read_file("log.txt");
    log.erase(std::remove(log.begin(), log.end(), '\r'), log.end());
    EXPECT_NE(log.find(" : " + message + "\n"), std::string::npos) << log;

    // An invalid message is left to the caller to log.
    server_sends("status:003\nfp_or_error:x\n\n");
    EXPECT_EQ(receive(), -1);
    EXPECT_EQ(tq_test::read_file("log.txt").find("status:003\nfp_or_error:x"), std::string::npos);
}

TEST_F(SendRecvTest, LongValuesAreCutToTheirFields) {
    std::string kov(50, 'k'), date(40, 'd'), engine(40, 'e'), host(30, 'h'), ip(60, 'i');
    server_sends("code:11019\nstatus:0011\nkov_version:" + kov + "\ncompiling_date:" + date +
                 "\nengine_version:" + engine + "\nhostname:" + host + "\nip_address:" + ip +
                 "\n\n");
    // The cut code and status read as 1101 and 001, so the announcement
    // rules apply.
    ASSERT_EQ(receive(), 1) << error();
    TQ_TASKT expected{};
    std::strcpy(expected.code, "1101");
    std::strcpy(expected.status, "001");
    std::strcpy(expected.kov_version, kov.substr(0, 29).c_str());
    std::strcpy(expected.compiling_date, date.substr(0, 24).c_str());
    std::strcpy(expected.engine_version, engine.substr(0, 29).c_str());
    std::strcpy(expected.hostname, host.substr(0, 19).c_str());
    std::strcpy(expected.ip_address, ip.substr(0, 39).c_str());
    expect_record(record_, expected);

    std::string fp(5000, 'f');
    server_sends("code:1111\nstatus:001\nnumber_tests:12\nfp_or_error:" + fp + "\n\n");
    ASSERT_EQ(receive(), 1) << error();
    expected = TQ_TASKT{};
    std::strcpy(expected.code, "1111");
    std::strcpy(expected.status, "001");
    expected.number_tests[0] = '1';
    std::strcpy(expected.fp_or_error, fp.substr(0, 4095).c_str());
    expect_record(record_, expected);
}

TEST_F(SendRecvTest, InvalidHandleFailsTheReceiptAndTheDrainTextWins) {
    EXPECT_EQ(tq_recv(TQ_INVALID_SOCKET, &record_, error_.data()), 0);
    EXPECT_STREQ(error(),
                 "tq_empty_socket(): ioctlsocket(): error while setting socket properties to non "
                 "blocking");
    EXPECT_STREQ(record_.status, "003");
    EXPECT_EQ(std::string(record_.fp_or_error).rfind("receiving failed, errno: ", 0), 0u);
}

// ------------------------------------------------------------- field rules

enum Label : unsigned {
    N = 1u << 0, // number_tests
    F = 1u << 1, // fp_or_error
    K = 1u << 2, // kov_version
    D = 1u << 3, // compiling_date
    E = 1u << 4, // engine_version
    H = 1u << 5, // hostname
    I = 1u << 6, // ip_address
    C = 1u << 7, // code
    S = 1u << 8, // status
};

struct RuleCase {
    const char* code;   // sent when the C bit is present
    const char* status; // sent when the S bit is present
    unsigned present;
    int result;
    unsigned stored;     // labels whose values end up in the record
    char number_tests;   // expected first byte of number_tests
    bool engine_default; // engine_version "0.0.0.0"
    const char* missing; // label whose absence rejects the message
};

const char* value_of(unsigned label) {
    switch (label) {
    case N:
        return "3";
    case F:
        return "C:\\scan\\flagged.exe";
    case K:
        return "5.1.22";
    case D:
        return "2024-03-01";
    case E:
        return "2.0.1.7";
    case H:
        return "farm07";
    case I:
        return "10.1.2.3";
    }
    return "";
}

std::string rule_message(const RuleCase& c) {
    std::string m;
    if (c.present & C) {
        m += "code:"s + c.code + "\n";
    }
    if (c.present & S) {
        m += "status:"s + c.status + "\n";
    }
    const std::pair<unsigned, const char*> labels[] = {
        {N, "number_tests:"},   {F, "fp_or_error:"}, {K, "kov_version:"}, {D, "compiling_date:"},
        {E, "engine_version:"}, {H, "hostname:"},    {I, "ip_address:"}};
    for (const auto& [bit, label] : labels) {
        if (c.present & bit) {
            m += label + std::string(value_of(bit)) + "\n";
        }
    }
    return m + "\n";
}

std::string error_for_missing(const std::string& label, const std::string& message) {
    if (label == "hostname:") {
        return "ERROR: no \"hostname:\" field received";
    }
    if (label == "ip_address:") {
        return "received invalid data: no \"ip_address:\" field, buf: #" + message + "#\n";
    }
    return "ERROR: no \"" + label + "\" field received, buf: #" + message + "#\n";
}

TEST_F(SendRecvTest, FieldRules) {
    constexpr unsigned CS = C | S;
    constexpr unsigned VERSIONS = K | D | E | I;
    const RuleCase cases[] = {
        // code, status, present, result, stored, number_tests, engine default, missing
        {"1104", "001", CS, 1, 0, '9', false, nullptr},
        {"1104", "001", CS | N, 1, N, '3', false, nullptr},
        {"1112", "001", CS, 1, 0, '9', false, nullptr},
        {"1105", "001", CS | N, 1, 0, '\0', false, nullptr},
        {"1106", "001", CS | N | F | K, 1, 0, '\0', false, nullptr},
        {"1107", "001", CS, -1, 0, '\0', false, "fp_or_error:"},
        {"1107", "001", CS | F, 1, F, '\0', false, nullptr},
        {"1111", "001", CS, -1, 0, '9', false, "fp_or_error:"},
        {"1111", "001", CS | N | F, 1, N | F, '3', false, nullptr},
        {"1111", "002", CS | VERSIONS, 1, VERSIONS, '9', false, nullptr},
        {"1101", "001", CS | VERSIONS, -1, K | D | E, '\0', false, "hostname:"},
        {"1101", "001", CS | K | D | H | I, 1, K | D | H | I, '\0', true, nullptr},
        {"1101", "001", CS | D | E | H | I, -1, 0, '\0', false, "kov_version:"},
        {"1101", "002", CS, 1, 0, '\0', false, nullptr},
        {"1100", "001", CS | VERSIONS | H, 1, VERSIONS | H, '\0', false, nullptr},
        {"1100", "001", CS | K | D | E | H, -1, K | D | E | H, '\0', false, "ip_address:"},
        {"1102", "002", CS | VERSIONS, 1, VERSIONS, '\0', false, nullptr},
        {"1102", "002", CS, -1, 0, '\0', false, "kov_version:"},
        {"1102", "002", CS | K | E | I, -1, K, '\0', false, "compiling_date:"},
        {"1103", "002", CS | K | D | E, -1, K | D | E, '\0', false, "ip_address:"},
        {"1102", "001", CS, 1, 0, '\0', false, nullptr},
        {"1109", "002", CS | N | VERSIONS, 1, N | VERSIONS, '3', false, nullptr},
        {"1110", "002", CS, -1, 0, '9', false, "kov_version:"},
        {"9999", "001", CS, 1, 0, '\0', false, nullptr},
        {"9999", "003", CS, -1, 0, '\0', false, "fp_or_error:"},
        {"9999", "006", CS | F, 1, F, '\0', false, nullptr},
        {"1106", "006", CS, -1, 0, '\0', false, "fp_or_error:"},
        {"1104", "001", S | N, -1, 0, '\0', false, "code:"},
        {"1104", "001", C | N, -1, 0, '\0', false, "status:"},
    };
    for (const auto& c : cases) {
        std::string message = rule_message(c);
        SCOPED_TRACE(message);
        server_sends(message);
        EXPECT_EQ(receive(), c.result) << error();

        TQ_TASKT expected{};
        if (c.present & C) {
            std::strcpy(expected.code, c.code);
        }
        if (c.present & S) {
            std::strcpy(expected.status, c.status);
        }
        expected.number_tests[0] = c.number_tests;
        if (c.stored & F) {
            std::strcpy(expected.fp_or_error, value_of(F));
        }
        if (c.stored & K) {
            std::strcpy(expected.kov_version, value_of(K));
        }
        if (c.stored & D) {
            std::strcpy(expected.compiling_date, value_of(D));
        }
        if (c.stored & E) {
            std::strcpy(expected.engine_version, value_of(E));
        } else if (c.engine_default) {
            std::strcpy(expected.engine_version, "0.0.0.0");
        }
        if (c.stored & H) {
            std::strcpy(expected.hostname, value_of(H));
        }
        if (c.stored & I) {
            std::strcpy(expected.ip_address, value_of(I));
        }
        if (c.missing != nullptr) {
            std::strcpy(expected.status, "003");
            std::snprintf(expected.fp_or_error, sizeof expected.fp_or_error,
                          "received invalid data: no \"%s\" field", c.missing);
            EXPECT_EQ(std::string(error()), error_for_missing(c.missing, message));
        }
        expect_record(record_, expected);
        EXPECT_EQ(waiting(), 0u);
    }
}

} // namespace
