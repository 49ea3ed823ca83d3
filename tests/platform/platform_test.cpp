#include "platform/platform.h"
#include "test_support.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include "test_net.h"
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

namespace fs = std::filesystem;
using tq_test::write_file;

namespace {

class PlatformTest : public tq_test::TempDirTest {};

TEST_F(PlatformTest, CommandLineExitCodes) {
    EXPECT_EQ(tq_run_command_line("exit 0"), 0);
    EXPECT_EQ(tq_run_command_line("exit 3"), 3);
    EXPECT_EQ(tq_run_command_line("exit 205"), 205);
}

TEST_F(PlatformTest, DelRemovesMatchingFilesOnly) {
    fs::create_directory("logs");
    for (const char* name : {"zove2_clean_1.txt", "zove2_clean_2.txt", "zove2.log", "keep.txt"}) {
        write_file(fs::path("logs") / name, "x");
    }
    EXPECT_EQ(tq_run_command_line("del /f /q logs\\zove2*.txt"), 0);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator("logs")) {
        left.insert(e.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"zove2.log", "keep.txt"}));
}

TEST_F(PlatformTest, ProgramsStartWithoutAnInterpreter) {
#ifdef _WIN32
    EXPECT_EQ(tq_run_program("cmd /c exit 7"), 7);
#else
    // The quoted text stays one argument.
    EXPECT_EQ(tq_run_program("sh -c \"exit 7\""), 7);
#endif
    EXPECT_LT(tq_run_program("no_such_program_tq_test -x"), 0);
    EXPECT_LT(tq_run_program(""), 0);
}

// -1 is what the scan status reads as "no exit code yet": a start that
// failed must never give it, nor may a program that ended.
TEST_F(PlatformTest, FailedStartsGiveTheNegatedSystemErrorNumber) {
    EXPECT_EQ(tq_run_program("no_such_program_tq_test -x"), -2); // not found: 2 on both
    EXPECT_EQ(tq_run_program(""), -2);
    EXPECT_EQ(tq_run_program(".\\no_such_dir\\prog.exe"), -2);
#ifndef _WIN32
    struct Case {
        const char* line;
        int expected;
    };
    const Case killed[] = {
        {"kill -HUP $$", -129}, // signal 1 would read as -1
        {"kill -INT $$", -2},
        {"kill -KILL $$", -9},
    };
    for (const auto& c : killed) {
        EXPECT_EQ(tq_run_command_line(c.line), c.expected) << c.line;
        EXPECT_EQ(tq_run_program((std::string("sh -c \"") + c.line + "\"").c_str()), c.expected)
            << c.line;
    }
    // A child that cannot be waited for (reaped by the system when SIGCHLD
    // is ignored): the wait's own error, ECHILD.
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &saved);
    const int reaped = tq_run_command_line("exit 3");
    sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_EQ(reaped, -ECHILD);
#endif
}

TEST_F(PlatformTest, DirectorySearchListsEveryEntryThenReportsTheEnd) {
    fs::create_directories("d/sub");
    write_file("d/file.txt", "x");
    tq_find_entry entry{};
    tq_find_handle h = tq_find_first("d\\*", &entry);
    ASSERT_NE(h, nullptr);
    std::set<std::string> seen;
    do {
        seen.insert(std::string(entry.name) + (entry.is_directory ? "/" : ""));
    } while (tq_find_next(h, &entry) == 1);
    EXPECT_EQ(tq_last_error(), TQ_ERROR_NO_MORE_FILES);
    tq_find_close(h);
    EXPECT_EQ(seen, (std::set<std::string>{"./", "../", "sub/", "file.txt"}));
    EXPECT_EQ(tq_find_first("missing\\*", &entry), nullptr);
}

TEST_F(PlatformTest, FilesKeepTheirTimesAndCanBeMadeWritable) {
    write_file("f.txt", "x");
    const tq_file_times times{1000000000, 1273129689};
    ASSERT_EQ(tq_set_file_times("f.txt", &times), 0);
    tq_file_times read{};
    ASSERT_EQ(tq_stat_times("f.txt", &read), 0);
    EXPECT_EQ(read.modification_time, times.modification_time);
    fs::permissions("f.txt", fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_EQ(tq_make_writable("f.txt"), 0);
    EXPECT_NE(fs::status("f.txt").permissions() & fs::perms::owner_write, fs::perms::none);
    EXPECT_EQ(tq_mkdir("newdir"), 0);
    EXPECT_EQ(tq_mkdir("newdir"), -1);
    EXPECT_EQ(errno, EEXIST);
}

// Paths resolved as the system opens them; what they name is told without
// opening them.
TEST_F(PlatformTest, ResolvedPathsAndWhatTheyName) {
    fs::create_directories("scan/sub");
    write_file("scan/sub/f.bin", "x");
    char scan[4096] = {};
    char path[4096] = {};
    tq_path_kind kind = TQ_PATH_UNKNOWN;
    ASSERT_EQ(tq_resolve_path("scan\\", scan, sizeof scan, &kind), 0);
    EXPECT_EQ(kind, TQ_PATH_DIRECTORY);
    EXPECT_TRUE(fs::path(scan).is_absolute()) << scan;

    struct Case {
        const char* path;
        tq_path_kind kind;
        bool inside;
    };
    const Case cases[] = {
        {"scan\\sub\\f.bin", TQ_PATH_REGULAR, true},
        {".\\scan\\sub\\..\\sub\\.\\f.bin", TQ_PATH_REGULAR, true},
        {"scan\\sub", TQ_PATH_DIRECTORY, true},
        {"scan", TQ_PATH_DIRECTORY, true},
        {"scan\\gone\\deeper\\x.bin", TQ_PATH_MISSING, true},
        {"scan\\gone\\..\\..\\x.bin", TQ_PATH_MISSING, false},
        {"scan\\..\\scanner\\x.bin", TQ_PATH_MISSING, false},
        {"scan\\sub\\f.bin\\below", TQ_PATH_MISSING, true},
        {"..", TQ_PATH_DIRECTORY, false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(tq_resolve_path(c.path, path, sizeof path, &kind), 0) << c.path;
        EXPECT_EQ(kind, c.kind) << c.path << " -> " << path;
        EXPECT_EQ(tq_path_inside(path, scan), c.inside) << c.path << " -> " << path;
    }
    // Too small a buffer fails instead of cutting the path.
    EXPECT_EQ(tq_resolve_path("scan\\sub\\f.bin", path, 4, &kind), -1);
}

TEST(PlatformFiles, PathInsideDirectoryByWholeNames) {
#ifdef _WIN32
    EXPECT_TRUE(tq_path_inside("C:\\Scan\\A.BIN", "c:\\scan\\"));
    EXPECT_TRUE(tq_path_inside("C:\\scan", "C:\\scan"));
    EXPECT_TRUE(tq_path_inside("C:\\x", "C:\\"));
    EXPECT_FALSE(tq_path_inside("C:\\scanner\\a.bin", "C:\\scan"));
    EXPECT_FALSE(tq_path_inside("C:\\sca", "C:\\scan"));
    EXPECT_FALSE(tq_path_inside("D:\\scan\\a.bin", "C:\\scan"));
#else
    EXPECT_TRUE(tq_path_inside("/scan/a.bin", "/scan/"));
    EXPECT_TRUE(tq_path_inside("/scan", "/scan"));
    EXPECT_TRUE(tq_path_inside("/x", "/"));
    EXPECT_FALSE(tq_path_inside("/Scan/a.bin", "/scan"));
    EXPECT_FALSE(tq_path_inside("/scanner/a.bin", "/scan"));
    EXPECT_FALSE(tq_path_inside("/sca", "/scan"));
#endif
}

TEST(PlatformNet, LoopbackConnection) {
    tq_test::SocketPair pair;
    unsigned char addr[4] = {};
    ASSERT_EQ(tq_sock_local_ipv4(pair.client_side(), addr), 0);
    EXPECT_EQ(addr[0], 127);
    EXPECT_EQ(addr[3], 1);

    ASSERT_TRUE(pair.server().send("abc"));
    unsigned long waiting = 0;
    for (int i = 0; i < 200 && waiting < 3; ++i) {
        ASSERT_EQ(tq_sock_bytes_waiting(pair.client_side(), &waiting), 0);
        tq_sleep_ms(5);
    }
    EXPECT_EQ(waiting, 3u);
    char buf[8] = {};
    EXPECT_EQ(tq_sock_recv(pair.client_side(), buf, sizeof buf), 3);
    EXPECT_EQ(tq_sock_send(pair.client_side(), "xy", 2), 2);
    EXPECT_EQ(pair.server().receive_for(std::chrono::milliseconds(300)), "xy");

    // Non-blocking reads of an empty socket fail at once instead of waiting.
    ASSERT_EQ(tq_sock_set_nonblocking(pair.client_side(), true), 0);
    EXPECT_LT(tq_sock_recv(pair.client_side(), buf, 1), 0);
    ASSERT_EQ(tq_sock_set_nonblocking(pair.client_side(), false), 0);
}

// A peer that stops reading: once the buffers on the way are full, a send
// that makes no progress fails after the send timeout instead of waiting for
// ever. Large sends, and replies as small as a status poll's: the system
// would take those into a send buffer of its own sizing (megabytes) for as
// long as they come, so the send timeout could never apply.
TEST(PlatformNet, SendThatMakesNoProgressFailsAfterTheSendTimeout) {
    const tq_connection_limits limits{60, 10, 6, 1, 600, 16384};
    for (const std::size_t size : {std::size_t{65536}, std::size_t{22}}) {
        SCOPED_TRACE(testing::Message() << size << " bytes per send");
        tq_test::SocketPair pair;
        ASSERT_EQ(tq_sock_set_limits(pair.client_side(), limits), 0) << tq_socket_error();
        const std::string chunk(size, 'x');
        // Our send buffer and the peer's receive buffer hold well under this.
        const long most_taken = 1L << 20;
        long taken = 0;
        int result = 1;
        auto last_call = std::chrono::steady_clock::duration::zero();
        const auto began = std::chrono::steady_clock::now();
        while (result > 0) {
            ASSERT_LE(taken, most_taken) << "the system keeps taking data nobody reads";
            const auto before = std::chrono::steady_clock::now();
            ASSERT_LT(before - began, std::chrono::seconds(60)) << "the send never failed";
            result = tq_sock_send(pair.client_side(), chunk.data(), static_cast<int>(chunk.size()));
            last_call = std::chrono::steady_clock::now() - before;
            taken += result > 0 ? result : 0;
        }
        const int error_number = tq_socket_error();
        EXPECT_EQ(result, -1);
#ifdef _WIN32
        EXPECT_EQ(error_number, 10060); // WSAETIMEDOUT
#else
        EXPECT_TRUE(error_number == EAGAIN || error_number == EWOULDBLOCK) << error_number;
#endif
        EXPECT_GE(last_call, std::chrono::milliseconds(900));
        EXPECT_LT(last_call, std::chrono::seconds(50));
    }
}

TEST(PlatformNet, RefusedConnectAndClosingAnInvalidHandleFail) {
    tq_test::net_init();
    tq_socket_t s = tq_socket_tcp();
    ASSERT_NE(s, TQ_INVALID_SOCKET);
    {
        // Bound but not listening: connects are refused, and the port stays
        // ours, so no other test running beside this one can take it.
        tq_test::TestPeer closed(false);
        EXPECT_EQ(tq_connect_ipv4(s, "127.0.0.1", closed.port()), -1);
    }
    EXPECT_EQ(tq_closesocket(s), 0);
    EXPECT_EQ(tq_closesocket(TQ_INVALID_SOCKET), -1);
    char host[256] = {};
    EXPECT_EQ(tq_gethostname(host, sizeof host), 0);
    EXPECT_GT(strlen(host), 0u);
}

} // namespace
