// The findings room on real files: the report format, paths on the shares
// and what may not leave them, reading only what a scan wrote, the samples
// folder, and new/known/gone against the baseline.
#include "controller/findings/finding.h"
#include "controller/findings/findings_output.h"
#include "controller/findings/release_bundle.h"
#include "controller/findings/report_format.h"
#include "controller/findings/report_reader.h"
#include "controller/findings/samples.h"
#include "controller/findings/share_paths.h"

#include "test_support.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace tqc {
namespace {

namespace fs = std::filesystem;

// The tests below use only relative paths such as "logs", "share" and "samples", so their files
// land wherever the fixture leaves the working directory.
class FindingsRoom : public tq_test::TempDirTest {};

// A pattern that fails to compile records a test failure, and the default format is returned so
// the caller still gets a usable ReportFormat.
ReportFormat format(const std::string& pattern = default_report_format) {
    auto compiled = ReportFormat::compile(pattern);
    EXPECT_TRUE(compiled) << compiled.error();
    return compiled ? *compiled : *ReportFormat::compile(default_report_format);
}

// The fields are, in order: the id ("vm|" followed by the address), host, address, kov version,
// compiling date and engine version.
ClientInfo client(const std::string& address = "10.0.0.5-1",
                  const std::string& date = "2024-05-06 07:08:09",
                  const std::string& engine = "8.2.4.10") {
    return {"vm|" + address, "vm", address, "7.10.1.23", date, engine};
}

TEST_F(FindingsRoom, ReportFormatNeedsBothNamedGroups) {
    struct Case {
        std::string pattern;
        std::string error; // empty: compiles
    };
    // An empty error means the pattern must compile. Otherwise the exact message is expected: the
    // regex library's syntax message with its offset, or a note naming the first named group that
    // is missing.
    const Case cases[] = {
        {default_report_format, ""},
        {R"((?P<path>.+)\t(?P<name>.+))", ""},
        {R"(^(?P<name>\S+ (?P<path>.+)$)", "missing closing parenthesis at offset 27"},
        {R"(^FOUND (?P<name>\S+))", "needs a named group (?P<path>...)"},
        {R"(^(?P<path>.+)$)", "needs a named group (?P<name>...)"},
        {"[", "missing terminating ] for character class at offset 1"},
    };
    for (const Case& c : cases) {
        auto compiled = ReportFormat::compile(c.pattern);
        if (c.error.empty()) {
            EXPECT_TRUE(compiled) << c.pattern << ": " << compiled.error();
        } else {
            ASSERT_FALSE(compiled) << c.pattern;
            EXPECT_EQ(compiled.error(), c.error);
        }
    }
}

// With the default format a line reads "FLAGGED <name> <path>". The name runs up to the first
// space, and the path is everything after it, spaces included.
TEST_F(FindingsRoom, ReportFormatMatchesLinesAsBytes) {
    ReportFormat f = format();
    ReportFormat::Matcher m(f);
    auto hit = m.match("FLAGGED Demo.One .\\samples\\a file.txt");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->name, "Demo.One");
    EXPECT_EQ(hit->path, ".\\samples\\a file.txt");
    // Not UTF-8: still read, byte for byte.
    hit = m.match("FLAGGED Demo.Two .\\caf\xe9.doc");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->path, ".\\caf\xe9.doc");
    // Summary lines, and a FLAGGED line that has no path, give no hit.
    EXPECT_FALSE(m.match("# 3 files scanned, 1 flagged"));
    EXPECT_FALSE(m.match("FLAGGED Demo.Three"));
    // A pattern that backtracks without end gives up on the line.
    ReportFormat slow = format(R"(^(?P<name>(a+)+)(?P<path>b)$)");
    ReportFormat::Matcher s(slow);
    const auto start = std::chrono::steady_clock::now();
    // Forty 'a' characters followed by 'c' make the nested (a+)+ try a vast number of splits
    // before it fails. The test expects no hit and a return well within 20 seconds.
    EXPECT_FALSE(s.match(std::string(40, 'a') + "c"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// When velk is false, the report goes under the definitions date turned into a folder name:
// "2024-05-06 07:08:09" becomes "2024.05.06_07.08.09". When velk is true, the report folder is the
// engine version and the collected folder is the address alone.
TEST_F(FindingsRoom, PathsOnTheSharesAndWhatMayNotLeaveThem) {
    struct Case {
        ClientInfo client;
        bool velk;
        std::string report; // or the start of the error
        std::string collected;
    };
    // In the "2024--05" case, each '-' becomes '.', giving "2024..05", which is refused. Engine
    // version "../8" breaks only the report path, because with velk set the collected path does
    // not use the engine version.
    const Case cases[] = {
        {client(), false, "/logs/2024.05.06_07.08.09/10.0.0.5-1.txt",
         "/fp/2024.05.06_07.08.09/10.0.0.5-1"},
        {client(), true, "/logs/8.2.4.10/10.0.0.5-1.txt", "/fp/10.0.0.5-1"},
        {client("../../etc/passwd"), false, "address '../../etc/passwd' holds a path separator",
         "address '../../etc/passwd' holds a path separator"},
        {client("..\\x"), false, "address '..\\x' holds a path separator", ""},
        {client(".."), false, "address '..' holds \"..\"", ""},
        {client("C:evil"), false, "address 'C:evil' holds a drive letter", ""},
        {client("a\x01"
                "b"),
         false,
         "address 'a\x01"
         "b' holds a control character",
         ""},
        {client(""), false, "address is empty", ""},
        {client("10.0.0.5", "2024--05"), false, "definitions date folder '2024..05' holds \"..\"",
         "definitions date folder '2024..05'"},
        {client("10.0.0.5", "2024/05/06"), false,
         "definitions date folder '2024/05/06' holds a path", ""},
        {client("10.0.0.5", ""), false, "definitions date folder is empty", ""},
        {client("10.0.0.5", "2024-05-06", "../8"), true, "engine version '../8' holds a path",
         "/fp/10.0.0.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client.address + " " + c.client.compiling_date);
        auto report = report_path("/logs", c.client, c.velk);
        auto collected = collected_path("/fp", c.client, c.velk);
        // A leading '/' marks an expected path. Anything else is the expected start of an error.
        if (c.report.front() == '/') {
            ASSERT_TRUE(report) << report.error();
            EXPECT_EQ(report->text(), c.report);
        } else {
            ASSERT_FALSE(report);
            // rfind with position 0 is a starts-with check, since an error may carry more text
            // after the part shown.
            EXPECT_EQ(report.error().rfind(c.report, 0), 0u) << report.error();
        }
        // An empty collected value means the case checks only the report path.
        if (c.collected.empty()) {
            continue;
        }
        if (c.collected.front() == '/') {
            ASSERT_TRUE(collected) << collected.error();
            EXPECT_EQ(collected->text(), c.collected);
        } else {
            ASSERT_FALSE(collected);
            EXPECT_EQ(collected.error().rfind(c.collected, 0), 0u) << collected.error();
        }
    }
}

// open_below walks each name under the share. A missing name at any depth gives missing instead of
// an error. A link at any depth is refused, and so is anything that is not a regular file,
// including a regular file used as a folder.
TEST_F(FindingsRoom, OpensOnlyRegularFilesBelowTheShareWithoutLinks) {
    fs::create_directories("share/d");
    fs::create_directories("outside");
    tq_test::write_file("outside/secret", "secret");
    tq_test::write_file("share/d/file", "file");
    fs::create_symlink(fs::absolute("outside/secret"), "share/d/link");
    // The link sits in the middle of the path, so only the walk, not a check of the last name, can
    // refuse it.
    fs::create_directory_symlink(fs::absolute("outside"), "share/dirlink");
    fs::create_directory("share/d/folder");
    // By POSIX rules, opening a FIFO that has no writer blocks. The case expects open_below to
    // return a refusal.
    ASSERT_EQ(::mkfifo("share/d/fifo", 0600), 0);
    struct Case {
        std::vector<std::string> names;
        std::string outcome; // "file", "missing" or the end of the error
    };
    const Case cases[] = {
        {{"d", "file"}, "file"},
        {{"d", "none"}, "missing"},
        {{"none", "file"}, "missing"},
        {{"d", "link"}, "refused: link is a link"},
        {{"dirlink", "secret"}, "refused: dirlink is a link"},
        {{"d", "folder"}, "refused: not a regular file"},
        {{"d", "fifo"}, "refused: not a regular file"},
        {{"d", "file", "x"}, "refused: file is not a folder"},
    };
    for (const Case& c : cases) {
        // text() joins the root and the names with '/', as in "share/d/file". It also forms the
        // start of every refusal message.
        SharePath path{"share", c.names};
        SCOPED_TRACE(path.text());
        auto opened = open_below(path);
        if (c.outcome == "file") {
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_GE(opened->file.fd(), 0);
        } else if (c.outcome == "missing") {
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_TRUE(opened->missing);
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), path.text() + ": " + c.outcome);
        }
    }
}

// The report before the scan and after it: what counts as this scan's.
TEST_F(FindingsRoom, ReadsOnlyWhatThisScanWrote) {
    // The mark is taken before the scan and compared after it. A report that grew from the old
    // bytes yields only its new lines. A report that was rewritten and got a new time is read
    // whole. A report unchanged in bytes and time counts as not written.
    fs::create_directories("logs");
    const SharePath path{"logs", {"r.txt"}};
    const std::string old = "# old scan\nFLAGGED Old.One ./a\n";
    struct Case {
        const char* name;
        std::optional<std::string> before; // none: no report
        std::optional<std::string> after;  // none: removed
        bool touch;                        // a new modification time
        std::vector<std::string> paths;    // read; empty with error
        std::string error;
    };
    const Case cases[] = {
        {"new report", std::nullopt, "FLAGGED New.One ./b\n", true, {"./b"}, ""},
        {"appended to", old, old + "FLAGGED New.One ./b\n", true, {"./b"}, ""},
        {"started afresh, shorter",
         old + "FLAGGED Old.Two ./c\n",
         "FLAGGED New.One ./b\n",
         true,
         {"./b"},
         ""},
        {"started afresh with the same lines", old, old, true, {"./a"}, ""},
        {"started afresh, changed at its start",
         old,
         "# new scan\nFLAGGED Old.One ./a\n",
         true,
         {"./a"},
         ""},
        {"not written by the scan",
         old,
         old,
         false,
         {},
         "report not written by this scan (unchanged since the scan started): logs/r.txt"},
        {"missing", std::nullopt, std::nullopt, false, {}, "report missing: logs/r.txt"},
    };
    ReportFormat f = format();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove("logs/r.txt");
        if (c.before) {
            tq_test::write_file("logs/r.txt", *c.before);
            // Pinning the time at 1000 lets a later rewrite that puts the same value back look
            // untouched by time.
            utimbuf t{1000, 1000};
            ::utime("logs/r.txt", &t);
        }
        // exists must follow whether a report was there before the scan.
        ReportMark mark = mark_report(path);
        EXPECT_EQ(mark.exists, c.before.has_value());
        if (c.after) {
            // In place, as a scanner writes it (same file, same inode).
            std::FILE* out = std::fopen("logs/r.txt", "wb");
            std::fwrite(c.after->data(), 1, c.after->size(), out);
            std::fclose(out);
            // With the old time put back and the same bytes written, nothing tells this file apart
            // from the marked one, which is the "not written by the scan" case.
            if (!c.touch) {
                utimbuf t{1000, 1000};
                ::utime("logs/r.txt", &t);
            }
        } else {
            fs::remove("logs/r.txt");
        }
        // A failed read comes with an error and no entries. A successful read has an empty error.
        ReportRead read = read_report(path, mark, f);
        EXPECT_EQ(read.read, c.error.empty()) << read.error;
        EXPECT_EQ(read.error, c.error);
        std::vector<std::string> paths;
        for (const ReportEntry& e : read.entries) {
            paths.push_back(e.path);
        }
        EXPECT_EQ(paths, c.paths);
    }
}

TEST_F(FindingsRoom, UntrustedReportTextIsCountedAndNoted) {
    fs::create_directories("logs");
    const SharePath path{"logs", {"r.txt"}};
    using namespace std::string_literals;
    // The s suffix applies to the whole run of adjacent literals, so the string keeps its length
    // past the zero byte. A plain char pointer would end the text at "./x".
    const std::string text = "# header\r\n"
                             "FLAGGED A.One ./one\r\n"
                             "FLAGGED A.One ./one\n"     // the same file twice: once
                             "FLAGGED A.Two ./caf\xe9\n" // not UTF-8: read, noted
                             "garbage \x01\x02\n"        // does not match
                             "FLAGGED A.Bin ./x\0y\n"s + // a zero byte: not read
                             "\n   \n"                   // blank: nothing
                             "FLAGGED A.Long ./" +
                             std::string(70000, 'l') + "\n" +
                             "FLAGGED A.Last ./last"; // no line end at the end
    tq_test::write_file("logs/r.txt", text);
    // A default mark, as for a report that did not exist before the scan, makes the whole file
    // count.
    ReportRead read = read_report(path, ReportMark{}, format());
    ASSERT_TRUE(read.read) << read.error;
    std::vector<std::string> paths;
    for (const ReportEntry& e : read.entries) {
        paths.push_back(e.path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"./one", "./caf\xe9", "./last"}));
    // Ten lines: the header, two "./one" lines, café, garbage, binary, two blank lines, the long
    // line and the last line without a line end. The trailing \r is dropped, so both "./one" lines
    // give one path.
    EXPECT_EQ(read.lines, 10);
    // Blank lines are counted as lines but not as unmatched. The header's \r is stripped before it
    // is quoted in first_unmatched.
    EXPECT_EQ(read.unmatched, 4); // header, garbage, binary, too long
    EXPECT_EQ(read.first_unmatched, "line 1: # header");
    EXPECT_EQ(read.notes, (std::vector<std::string>{"1 line with zero bytes (binary) not read",
                                                    "1 line longer than 64 KiB not read",
                                                    "1 flagged line not UTF-8 (kept as bytes)"}));

    // A report over the cap: its start is read, the rest noted.
    std::string big;
    for (int i = 0; i < 5000; ++i) {
        big += "FLAGGED Big.One ./file" + std::to_string(i) + "\n";
    }
    tq_test::write_file("logs/r.txt", big);
    // The cap is 65536 bytes. The 5000 lines take 133890 bytes (10×24 + 90×25 + 900×26 + 4000×27),
    // so the note reports 68354 bytes not read.
    read = read_report(path, ReportMark{}, format(), 1 << 16);
    ASSERT_TRUE(read.read);
    EXPECT_EQ(read.bytes, 1 << 16);
    EXPECT_LT(read.entries.size(), 5000u);
    ASSERT_EQ(read.notes.size(), 1u);
    EXPECT_EQ(read.notes[0], "report cut at 65536 bytes: " + std::to_string(big.size() - 65536) +
                                 " more bytes not read");
}

// Samples are stored by content under a size cap of 100 bytes for the whole folder. The same cap
// also limits a single sample.
TEST_F(FindingsRoom, SamplesAreKeptOnceByContentWithinTheCap) {
    auto opened = Samples::open("samples", 100);
    ASSERT_TRUE(opened) << opened.error();
    Samples& samples = **opened;
    // Each take writes the content to "collected" and passes an open descriptor together with the
    // name used in messages.
    auto take = [&](const std::string& content) {
        tq_test::write_file("collected", content);
        FileHandle f(::open("collected", O_RDONLY));
        return samples.take(f.fd(), "collected");
    };
    auto a = take("sixty bytes of a flagged file ........................... 60");
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(a->sha256);
    EXPECT_EQ(*a->sha256, "2e243e9ae9ba098336fbb3b597bab13373bb8877b06f33b31c4af1113a17cecd");
    ASSERT_TRUE(a->kept);
    // The kept copy sits in a subfolder named by the first two characters of the hash, under the
    // full hash as its file name.
    EXPECT_EQ(*a->kept, "samples/2e/" + *a->sha256);
    EXPECT_EQ(tq_test::read_file(*a->kept),
              "sixty bytes of a flagged file ........................... 60");
    EXPECT_EQ(samples.used(), 60);
    // The same content from another machine: the same sample, nothing more.
    auto again = take("sixty bytes of a flagged file ........................... 60");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kept, a->kept);
    // A repeat of known content adds nothing to the bytes used.
    EXPECT_EQ(samples.used(), 60);
    // Over the cap: hashed, not kept.
    auto full = take(std::string(50, 'x'));
    // 60 bytes already used plus 50 new bytes comes to 110, which is over 100, so the content is
    // only hashed.
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->sha256);
    EXPECT_FALSE(full->kept);
    EXPECT_EQ(full->note, "not kept: the samples folder is full (60 bytes of 100 bytes used)");
    // Larger than a sample may be: not read at all.
    auto big = take(std::string(101, 'y'));
    ASSERT_TRUE(big);
    EXPECT_FALSE(big->sha256);
    // 101 bytes exceeds what one sample may be, so the size is reported but no hash is taken.
    EXPECT_EQ(big->size, 101);
    EXPECT_EQ(big->note, "not kept: 101 bytes is more than a sample may be (100 bytes)");
    // A file that changes while it is read (the next collect replacing it).
    tq_test::write_file("collected", std::string(1 << 17, 'z'));
    {
        auto roomy = Samples::open("roomy", 1 << 20);
        ASSERT_TRUE(roomy);
        FileHandle f(::open("collected", O_RDONLY));
        // The 128 KiB file gives the read room to run. The callback appends to it during the take,
        // which must then fail.
        auto changed = (*roomy)->take(f.fd(), "collected", [] {
            std::FILE* out = std::fopen("collected", "ab");
            std::fputs("more", out);
            std::fclose(out);
        });
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error(),
                  "collected: changed while it was read (the next collect may have replaced it)");
        // The partial copy lives under ".incoming" and must be gone after the failure.
        EXPECT_TRUE(fs::is_empty("roomy/.incoming")) << "no half copy stays";
    }
    // The download's lookup: only a kept hash, only 64 hex digits.
    EXPECT_EQ(samples.find(*a->sha256), a->kept);
    EXPECT_FALSE(samples.find(*full->sha256));
    // "../" plus 61 characters of the hash makes 64 characters, so length alone does not get a key
    // past find.
    EXPECT_FALSE(samples.find("../" + a->sha256->substr(3)));
    // Uppercase hex digits are refused.
    EXPECT_FALSE(check_sha256(std::string(64, 'A')));
    // A controller that starts again counts what the folder holds.
    auto reopened = Samples::open("samples", 100);
    ASSERT_TRUE(reopened);
    // Reopening recounts the bytes the folder holds, so used comes back as 60 and not 0.
    EXPECT_EQ((*reopened)->used(), 60);
}

// A release's bundle as the writer sees it: a copy that leaves the samples
// folder after it was found (while the zip is written) is noted in the
// manifest instead; a bundle that cannot be written leaves nothing.
TEST_F(FindingsRoom, BundleNotesSamplesThatLeaveAndLeavesNoHalfFile) {
    Release release;
    release.version = "7.1";
    // Each finding has one path and two machines. The detection name tells the rows apart in the
    // checks.
    auto finding = [](std::optional<std::string> sha256, const std::string& detection) {
        ReleaseFinding f;
        f.sha256 = std::move(sha256);
        f.detection = detection;
        f.paths = {"./scan1/" + detection};
        f.machines = {"vm1", "vm2"};
        return f;
    };
    const std::string kept(64, 'a'), leaving(64, 'b'), never(64, 'c');
    // A and E share one hash. "never" has no file in the folder, and D has no hash at all.
    release.findings = {finding(kept, "A.Sig"), finding(leaving, "B.Sig"), finding(never, "C.Sig"),
                        finding(std::nullopt, "D.Sig"), finding(kept, "E.Sig")};
    fs::create_directories("samples/aa");
    fs::create_directories("samples/bb");
    tq_test::write_file(fs::path("samples") / "aa" / kept, "the kept one");
    tq_test::write_file(fs::path("samples") / "bb" / leaving, "the one that leaves");
    SQLite::Database db(":memory:"); // a database without findings tables
    BundleContents contents = bundle_contents(db, release, "samples");
    // The two stored files are kept and leaving. A and E point at the same content, so it appears
    // once.
    ASSERT_EQ(contents.samples.size(), 2u) << "the same content once";
    // "the kept one" is 12 bytes and "the one that leaves" is 19.
    EXPECT_EQ(contents.sample_bytes, 12 + 19);
    // Removing the file after the contents were gathered makes it leave while the bundle is being
    // written.
    ASSERT_TRUE(fs::remove(fs::path("samples") / "bb" / leaving));

    fs::create_directories("out");
    auto written = write_bundle(contents, "infected", "out/r.zip");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->findings, 5);
    EXPECT_EQ(written->samples, 1);
    // B left, C has no copy and D has no hash. E shares A's copy, so 5 findings yield 1 sample and
    // 3 not kept.
    EXPECT_EQ(written->not_kept, 3);
    EXPECT_EQ(written->bytes, static_cast<std::int64_t>(fs::file_size("out/r.zip")));
    std::vector<std::string> copies;
    // The rows are read after the write. write_bundle has marked B there as having left, and a
    // sample's first two characters name its subfolder.
    for (const BundleRow& row : contents.rows) {
        copies.push_back(row.finding->detection + ": " +
                         (row.sample ? "in, as " + row.sample->substr(0, 2) : row.sample_note));
    }
    EXPECT_EQ(copies, (std::vector<std::string>{
                          "A.Sig: in, as aa",
                          "B.Sig: not kept: left the samples folder while the bundle was written",
                          "C.Sig: not kept: no copy in the samples folder",
                          "D.Sig: not kept: the content is unknown (no copy was collected)",
                          "E.Sig: in, as aa"}));
    int code = 0;
    zip_t* archive = zip_open("out/r.zip", ZIP_RDONLY, &code);
    ASSERT_NE(archive, nullptr) << code;
    std::vector<std::string> names;
    for (zip_int64_t k = 0; k < zip_get_num_entries(archive, 0); ++k) {
        names.emplace_back(zip_get_name(archive, static_cast<zip_uint64_t>(k), 0));
    }
    zip_discard(archive);
    // The archive holds both manifests and then each sample once, named by its hash alone.
    EXPECT_EQ(names, (std::vector<std::string>{"manifest.csv", "manifest.json", kept}));
    const std::string csv = bundle_manifest_csv(contents);
    // Rows end with "\r\n". The machines field is quoted because it holds a line break, and the
    // note of B's row appears in the last column.
    EXPECT_NE(csv.find("\r\n" + leaving +
                       ",B.Sig,new,open,,./scan1/B.Sig,\"vm1\nvm2\",not kept: left the samples "
                       "folder while the bundle was written\r\n"),
              std::string::npos)
        << csv;

    // Into a folder that is not there, and over a folder: nothing written,
    // no temporary file left.
    auto nowhere = write_bundle(contents, "infected", "missing/r.zip");
    ASSERT_FALSE(nowhere);
    // The error starts with the target path, and a missing parent folder is not created.
    EXPECT_EQ(nowhere.error().rfind("missing/r.zip: ", 0), 0u) << nowhere.error();
    EXPECT_FALSE(fs::exists("missing"));
    fs::create_directories("out/taken.zip");
    auto over = write_bundle(contents, "infected", "out/taken.zip");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().rfind("out/taken.zip: ", 0), 0u) << over.error();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator("out")) {
        left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    // Only the earlier bundle and the blocking folder remain, so no temporary file stayed beside
    // them.
    EXPECT_EQ(left, (std::vector<std::string>{"r.zip", "taken.zip"}));
    EXPECT_FALSE(write_bundle(contents, "", "out/r.zip")) << "an empty password encrypts nothing";
}

TEST(BundleFileName, KeepsWhatAFileNameMayHold) {
    EXPECT_EQ(bundle_file_name("7.10.1.23"), "release-7.10.1.23.zip");
    EXPECT_EQ(bundle_file_name("v2_beta-1"), "release-v2_beta-1.zip");
    // Letters, digits, '.', '_' and '-' are kept, and every other byte becomes '_'. The two bytes
    // of é therefore give two underscores, and '/', '\\', '"', ' ' and ';' give one each.
    EXPECT_EQ(bundle_file_name("../a b\"c\\d/\xc3\xa9;"), "release-.._a_b_c_d____.zip");
}

TEST_F(FindingsRoom, NewKnownAndGoneAgainstTheBaseline) {
    auto flag = [](std::string path, std::optional<std::string> sha) {
        return Flag{std::move(path), "Det", std::move(sha), std::nullopt};
    };
    const std::vector<Flag> baseline = {
        flag("./a", "aaa"),        // same content under another path now: known
        flag("./b", "bbb"),        // no longer flagged: gone
        flag("./c", std::nullopt), // content unknown: by path
        flag("./d", "ddd"),        // the same path, other content now: gone
    };
    const std::vector<Flag> current = {
        flag("./a-renamed", "aaa"), flag("./c", "ccc"), flag("./d", "d2"),
        flag("./e", std::nullopt),  flag("./f", "fff"),
    };
    // "./a-renamed" matches "./a" by hash, so it is known. "./c" has a hash, but the baseline
    // entry has none, so the match is by path and it is known. "./d" has a new hash, so it is
    // fresh and baseline 3 is gone. "./e" and "./f" have no counterpart, and baseline 1 was not
    // flagged again.
    Classified out = classify(current, baseline);
    EXPECT_EQ(out.states, (std::vector<FindingState>{FindingState::known, FindingState::known,
                                                     FindingState::fresh, FindingState::fresh,
                                                     FindingState::fresh}));
    EXPECT_EQ(out.gone, (std::vector<std::size_t>{1, 3}));
    // Nothing to compare with: everything is new.
    out = classify(current, {});
    // With an empty baseline every current flag is fresh and nothing is gone.
    EXPECT_EQ(out.states, std::vector<FindingState>(5, FindingState::fresh));
    EXPECT_TRUE(out.gone.empty());
}

TEST_F(FindingsRoom, TableCsvAndJunitOfFindings) {
    auto finding = [](const std::string& machine, const std::string& path, FindingState state) {
        Finding f;
        f.campaign = 2;
        f.client = {machine + "|10.0.0.1", machine, "10.0.0.1", "7.11", "2024-06-01 10:00:00", "8"};
        f.path = path;
        f.name = "Demo.Det";
        f.sha256 = "abc";
        f.state = state;
        f.baseline = "7.10";
        f.sample = "samples/ab/abc";
        return f;
    };
    // The first two findings share the path, name and state on two machines, so the table shows
    // them as one line.
    std::vector<Finding> findings = {finding("vm-1", "./inv.txt", FindingState::fresh),
                                     finding("vm-2", "./inv.txt", FindingState::fresh),
                                     finding("vm-1", "=cmd|' /C calc'!A0", FindingState::known)};
    findings[2].sha256 = "def";
    std::string table = findings_table(findings);
    EXPECT_NE(table.find("findings: 2 new, 1 known, 0 gone (definitions 7.11; baseline 7.10)"),
              std::string::npos)
        << table;
    // rfind from size minus 2 skips the final newline to find where the last line begins. That
    // line lists both machines, the kept sample and the baseline.
    EXPECT_TRUE(table.size() > 1 && table.substr(table.rfind('\n', table.size() - 2) + 1) ==
                                        "new false positive: Demo.Det in ./inv.txt on vm-1, vm-2, "
                                        "kept as samples/ab/abc, new since 7.10\n")
        << table;

    // A detection name that would drive or reorder a terminal arrives escaped.
    std::vector<Finding> hostile = {finding("vm-3", "./x\x1b[2J.txt", FindingState::fresh)};
    hostile[0].name = "Evil\u202e.txt\xc2\x9b";
    const std::string escaped = findings_table(hostile);
    EXPECT_EQ(escaped.find('\x1b'), std::string::npos) << escaped;
    EXPECT_EQ(escaped.find("\u202e"), std::string::npos) << escaped;
    EXPECT_NE(escaped.find("Evil\\u202e.txt\\u009b"), std::string::npos) << escaped;
    EXPECT_NE(escaped.find("./x\\x1b[2J.txt"), std::string::npos) << escaped;

    std::string csv = findings_csv(findings);
    // The path begins with '=', so the CSV writes it with a leading apostrophe. That is the usual
    // guard against a spreadsheet reading the cell as a formula.
    EXPECT_NE(csv.find(",known,Demo.Det,'=cmd|' /C calc'!A0,def,"), std::string::npos) << csv;

    // vm-3 has a read report and no findings, and vm-4 has a report that was not read. Clients
    // come from this JSON, and each client's id becomes the class name.
    nlohmann::json campaign = {{"id", 2},
                               {"clients",
                                {{{"id", "vm-1|10.0.0.1"},
                                  {"host", "vm-1"},
                                  {"address", "10.0.0.1"},
                                  {"kov_version", "7.11"},
                                  {"report", {{"read", true}}}},
                                 {{"id", "vm-2|10.0.0.1"},
                                  {"host", "vm-2"},
                                  {"address", "10.0.0.1"},
                                  {"kov_version", "7.11"},
                                  {"report", {{"read", true}}}},
                                 {{"id", "vm-3|10.0.0.1"},
                                  {"host", "vm-3"},
                                  {"address", "10.0.0.1"},
                                  {"kov_version", "7.11"},
                                  {"report", {{"read", true}}}},
                                 {{"id", "vm-4|10.0.0.1"},
                                  {"host", "vm-4"},
                                  {"address", "10.0.0.1"},
                                  {"kov_version", "7.11"},
                                  {"report", {{"read", false}, {"notes", "report missing: x"}}}}}}};
    std::string xml = findings_junit(campaign, findings);
    // There are 5 tests: 3 findings as failures, 1 passing case for vm-3 and 1 error for vm-4's
    // unread report.
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"tq farm "
                        "findings, campaign 2\" tests=\"5\" failures=\"3\" errors=\"1\">",
                        0),
              0u)
        << xml;
    // vm-1 holds two findings, so its suite counts 2 tests and 2 failures.
    EXPECT_NE(xml.find("<testsuite name=\"vm-1\" tests=\"2\" failures=\"2\" errors=\"0\">"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testcase classname=\"vm-1|10.0.0.1\" name=\"./inv.txt\">\n      "
                       "<failure message=\"Demo.Det (definitions 7.11)\" type=\"new\">new since "
                       "7.10; sha256 abc; kept as samples/ab/abc</failure>"),
              std::string::npos)
        << xml;
    // Apostrophes in attributes are written as &apos;.
    EXPECT_NE(xml.find("name=\"=cmd|&apos; /C calc&apos;!A0\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<testcase classname=\"vm-3|10.0.0.1\" name=\"no false positives\"/>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<error message=\"report missing: x\" type=\"report not read\"/>"),
              std::string::npos)
        << xml;
}

// What XML 1.0 cannot carry never reaches the file: a host name or a path
// of another machine cannot make a CI reader refuse it.
TEST(XmlText, WhatXmlCannotCarryIsReplaced) {
    struct Case {
        std::string in, out;
    };
    // The five XML specials are escaped, while tab and newline stay. Other control bytes become
    // '?'. Non-characters and bytes that are not valid UTF-8 become U+FFFD, one per byte, so the
    // three bytes of the surrogate give three. An existing U+FFFD stays as it is.
    const Case cases[] = {
        {"a<b>&\"'", "a&lt;b&gt;&amp;&quot;&apos;"},
        {"tab\tline\n", "tab\tline\n"},
        {"bell\x07"
         "end",
         "bell?end"},
        {"x\xEF\xBF\xBEy\xEF\xBF\xBFz", "x\xEF\xBF\xBDy\xEF\xBF\xBDz"}, // U+FFFE, U+FFFF
        {"lone \xED\xA0\x80 surrogate", "lone \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate"},
        {"caf\xE9", "caf\xEF\xBF\xBD"},
        {"ok \xEF\xBF\xBD kept", "ok \xEF\xBF\xBD kept"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xml_text(c.in), c.out) << c.in;
    }
}

} // namespace
} // namespace tqc
