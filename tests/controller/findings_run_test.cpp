// Findings through real processes: `tq_controller run` on real clients whose
// stand-in scanner flags files by the signatures of their definitions; the
// reports and collected files on folders shared by the clients (--logs,
// --fp); definitions releases one after another; `report --findings`.
#include "controller_harness.h"
#include "zip_reader.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <utime.h>

#include <algorithm>
#include <map>
#include <set>

namespace tq_ctl {
namespace {

using tq_test::hex;

// 2010-05-06 07:08:09 and an hour later (UTC): the definitions dates.
constexpr std::time_t first_date = 1273129689;
constexpr std::time_t later_date = 1273133289;
constexpr char later_folder[] = "2010.05.06_08.08.09";

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class Findings : public ControllerTest {
  protected:
    fs::path logs() const { return dir_ / "share" / "logs"; }
    fs::path fp() const { return dir_ / "share" / "fp"; }

    void SetUp() override {
        ControllerTest::SetUp();
        fs::create_directories(logs());
        // The client files a collected flag under its date folder and does
        // not make it.
        fs::create_directories(fp() / tq_e2e::date_folder);
        fs::create_directories(fp() / later_folder);
    }

    // A test machine whose reports and collected files go to the shares,
    // with clean files to scan (and the ones that signatures flag).
    Sandbox& machine(const std::string& suffix, std::uint16_t port) {
        Sandbox& s = add_client(suffix, port);
        s.ini.log_path = logs().string();
        s.ini.fp_path = fp().string();
        s.write_ini();
        fs::create_directories(s.dir / "scan1");
        tq_test::write_file(s.dir / "scan1" / "clean.txt", "nothing to see");
        tq_test::write_file(s.dir / "scan1" / "invoice.txt", "please transfer the amount");
        tq_test::write_file(s.dir / "scan1" / "old.txt", "an OLD-SIG file");
        return s;
    }

    // Publishes definitions to the machine's staging folder: a full update
    // puts them in place.
    static void publish(Sandbox& s, const std::string& version, std::time_t date,
                        const std::vector<std::string>& signatures) {
        std::string text = "; definitions\nVersion: " + version + "\n";
        for (const std::string& sig : signatures) {
            text += "sig " + sig + "\n";
        }
        tq_test::write_file(s.dir / "new" / "defs.kov", text);
        utimbuf times{date, date};
        ASSERT_EQ(::utime((s.dir / "new" / "defs.kov").c_str(), &times), 0);
    }

    // One campaign of `run` on the machines: update, scan, findings.
    int campaign(int n, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--clients",
                                         std::to_string(machines_),
                                         "--update",
                                         "full",
                                         "--scan",
                                         "--tests",
                                         "1",
                                         "--poll",
                                         "100ms",
                                         "--logs",
                                         logs().string(),
                                         "--fp",
                                         fp().string(),
                                         "--json",
                                         summary_file(n).string(),
                                         "--reply-timeout",
                                         "20s",
                                         "--timeout",
                                         "2m"};
        if (port_ != 0) {
            args.insert(args.end(), {"--listen", "127.0.0.1:" + std::to_string(port_)});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        controller_ = Controller::run(dir_, args);
        EXPECT_TRUE(controller_);
        if (!controller_) {
            return -1;
        }
        port_ = controller_->port();
        return -2; // the caller starts the machines the first time, then waits
    }
    int finish() { return controller_->wait_exit(120s); }
    fs::path summary_file(int n) const { return dir_ / ("summary" + std::to_string(n) + ".json"); }

    // "path name state baseline" of each finding of a client, sorted.
    static std::vector<std::string> states(const nlohmann::json& summary, const Sandbox& s) {
        std::vector<std::string> out;
        for (const auto& f : summary["findings"]) {
            if (f["client"] == s.id()) {
                out.push_back(f["path"].get<std::string>() + " " + f["name"].get<std::string>() +
                              " " + f["state"].get<std::string>() + " " +
                              (f["baseline"].is_string() ? f["baseline"].get<std::string>() : "-"));
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    int machines_ = 2;
    std::uint16_t port_ = 0;
};

TEST_F(Findings, NewKnownAndGoneAcrossDefinitionsReleases) {
    const std::string old_sig = "Old.Sig " + hex("OLD-SIG");
    const std::string new_sig = "New.Sig " + hex("transfer the amount");
    campaign(1);
    ASSERT_TRUE(controller_);
    Sandbox& a = machine("A", port_);
    Sandbox& b = machine("B", port_);
    for (Sandbox* s : {&a, &b}) {
        publish(*s, "7.10.1.23", first_date, {old_sig});
        s->start();
    }

    // 1: the first definitions flag old.txt on both machines; nothing to
    // compare with, so it is new; one copy is kept for both.
    ASSERT_EQ(finish(), 0) << controller_->err();
    nlohmann::json s1 = read_json(summary_file(1));
    for (Sandbox* s : {&a, &b}) {
        EXPECT_EQ(states(s1, *s), std::vector<std::string>{"./scan1/old.txt Old.Sig new -"});
    }
    EXPECT_EQ(s1["finding_counts"],
              (nlohmann::json{{"new", 2}, {"known", 0}, {"gone", 0}, {"new_files", 1}}))
        << "one file, flagged on two machines";
    ASSERT_EQ(s1["findings"].size(), 2u);
    const nlohmann::json& first = s1["findings"][0];
    ASSERT_TRUE(first["sha256"].is_string()) << first.dump();
    const std::string sample = first["sample"].get<std::string>();
    EXPECT_EQ(sample, (dir_ / "samples" / first["sha256"].get<std::string>().substr(0, 2) /
                       first["sha256"].get<std::string>())
                          .string());
    EXPECT_EQ(s1["findings"][1]["sample"], sample) << "the same content, kept once";
    EXPECT_EQ(tq_test::read_file(sample), "an OLD-SIG file");
    std::size_t kept = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "samples")) {
        kept += e.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(kept, 1u);
    std::string out = controller_->out();
    EXPECT_NE(out.find("new false positive: Old.Sig in ./scan1/old.txt on "), std::string::npos)
        << out;
    EXPECT_TRUE(ends_with(out, ", new: no earlier definitions scanned\n")) << out;

    // 2: a release flags invoice.txt and no longer old.txt: the release gate
    // fails with 3.
    for (Sandbox* s : {&a, &b}) {
        publish(*s, "7.11.0.1", later_date, {new_sig});
    }
    campaign(2, {"--fail-on-new"});
    ASSERT_EQ(finish(), 3) << controller_->err();
    nlohmann::json s2 = read_json(summary_file(2));
    for (Sandbox* s : {&a, &b}) {
        EXPECT_EQ(states(s2, *s),
                  (std::vector<std::string>{"./scan1/invoice.txt New.Sig new 7.10.1.23",
                                            "./scan1/old.txt Old.Sig gone 7.10.1.23"}));
    }
    for (const auto& c : s2["clients"]) {
        EXPECT_EQ(c["report"]["baseline"], "7.10.1.23");
        EXPECT_EQ(c["report"]["baseline_campaign"], 1);
        EXPECT_EQ(c["finding_counts"],
                  (nlohmann::json{{"new", 1}, {"known", 0}, {"gone", 1}, {"new_files", 1}}));
    }
    out = controller_->out();
    EXPECT_NE(out.find("flagged"), std::string::npos) << "the per-client column";
    EXPECT_NE(out.find("1 (1 new, 1 gone)"), std::string::npos) << out;
    // With --fail-on-new the release's gate follows the campaign's findings.
    EXPECT_NE(out.find(", new since 7.10.1.23\n\nrelease 7.11.0.1: fail"), std::string::npos)
        << out;

    // 3: the same version again, old.txt flagged once more: the baseline is
    // still the newest older version (7.10.1.23), which flagged old.txt.
    for (Sandbox* s : {&a, &b}) {
        publish(*s, "7.11.0.1", later_date, {new_sig, old_sig});
    }
    campaign(3);
    ASSERT_EQ(finish(), 0) << controller_->err();
    nlohmann::json s3 = read_json(summary_file(3));
    for (Sandbox* s : {&a, &b}) {
        EXPECT_EQ(states(s3, *s),
                  (std::vector<std::string>{"./scan1/invoice.txt New.Sig new 7.10.1.23",
                                            "./scan1/old.txt Old.Sig known 7.10.1.23"}));
    }

    // 4: --baseline names the version to compare with: its latest scan.
    campaign(4, {"--baseline", "7.11.0.1", "--fail-on-new"});
    ASSERT_EQ(finish(), 0) << controller_->err();
    nlohmann::json s4 = read_json(summary_file(4));
    for (Sandbox* s : {&a, &b}) {
        EXPECT_EQ(states(s4, *s),
                  (std::vector<std::string>{"./scan1/invoice.txt New.Sig known 7.11.0.1",
                                            "./scan1/old.txt Old.Sig known 7.11.0.1"}));
    }
    EXPECT_NE(controller_->out().find("\nno new false positives since 7.11.0.1\n\nrelease "
                                      "7.11.0.1: pass"),
              std::string::npos)
        << controller_->out();

    // What the database kept, as `report --findings` shows it.
    const std::string db = (dir_ / "farm.sqlite").string();
    Result junit =
        run_to_end(dir_, {"report", "--db", db, "--findings", "--campaign", "2", "--junit"});
    ASSERT_EQ(junit.exit_code, 0) << junit.err;
    EXPECT_NE(junit.out.find("<testsuites name=\"tq farm findings, campaign 2\" tests=\"4\" "
                             "failures=\"2\" errors=\"0\">"),
              std::string::npos)
        << junit.out;
    EXPECT_NE(junit.out.find("<failure message=\"New.Sig (definitions 7.11.0.1)\" type=\"new\">"
                             "new since 7.10.1.23; sha256 "),
              std::string::npos)
        << junit.out;
    EXPECT_NE(junit.out.find("name=\"./scan1/old.txt (no longer flagged)\"/>"), std::string::npos);
    Result csv = run_to_end(dir_, {"report", "--db", db, "--findings", "--campaign", "2", "--csv"});
    ASSERT_EQ(csv.exit_code, 0) << csv.err;
    EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 5) << csv.out;
    Result newest = run_to_end(dir_, {"report", "--db", db, "--findings", "--json"});
    ASSERT_EQ(newest.exit_code, 0) << newest.err;
    nlohmann::json j = nlohmann::json::parse(newest.out);
    EXPECT_EQ(j["campaign"], 4) << "the newest campaign by default";
    EXPECT_EQ(j["findings"].size(), 4u);
    Result text = run_to_end(dir_, {"report", "--db", db, "--findings", "--campaign", "2"});
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_NE(text.out.find("findings: 2 new, 0 known, 2 gone (definitions 7.11.0.1; baseline "
                            "7.10.1.23)"),
              std::string::npos)
        << text.out;
}

// The release as the farm's answer: one set of findings per definitions
// version across campaigns and machines, against the previous release;
// a machine whose update leaves it on older definitions counts nowhere in
// it; a rescan adds nothing new; a verdict takes a finding out of the gate.
TEST_F(Findings, TheReleaseIsOneAnswerAcrossRescansAndStaleMachines) {
    const std::string old_sig = "Old.Sig " + hex("OLD-SIG");
    const std::string new_sig = "New.Sig " + hex("transfer the amount");
    machines_ = 3;
    campaign(1);
    ASSERT_TRUE(controller_);
    Sandbox& a = machine("A", port_);
    Sandbox& b = machine("B", port_);
    Sandbox& stale = machine("C", port_);
    for (Sandbox* s : {&a, &b, &stale}) {
        publish(*s, "7.10.1.23", first_date, {old_sig});
        s->start();
    }
    ASSERT_EQ(finish(), 0) << controller_->err();
    const std::string db = (dir_ / "farm.sqlite").string();
    auto gate = [&](std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"gate", "--db", db, "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        Result r = run_to_end(dir_, args);
        nlohmann::json j = r.out.empty() ? nlohmann::json() : nlohmann::json::parse(r.out);
        return std::make_pair(r.exit_code, j);
    };
    auto triage = [&](const std::string& sha256, const std::string& detection,
                      const std::string& verdict) {
        return run_to_end(dir_, {"triage", "--db", db, "--sha256", sha256, "--detection", detection,
                                 "--verdict", verdict, "--note", "seen by the team"});
    };

    // The first release scanned has nothing to compare with: every finding
    // is new, one for the three machines.
    auto [first_code, first] = gate();
    EXPECT_EQ(first_code, 3) << first.dump();
    EXPECT_EQ(first["version"], "7.10.1.23");
    EXPECT_TRUE(first["baseline"].is_null());
    ASSERT_EQ(first["findings"].size(), 1u) << first.dump();
    EXPECT_EQ(first["findings"][0]["machines"].size(), 3u);
    EXPECT_EQ(first["gate"]["verdict"], "fail");
    const std::string old_sha = first["findings"][0]["sha256"].get<std::string>();
    // A verdict names a finding the farm has; it takes it out of the gate.
    EXPECT_EQ(triage(old_sha, "Other.Sig", "confirmed").exit_code, 1);
    Result confirmed = triage(old_sha, "Old.Sig", "confirmed");
    ASSERT_EQ(confirmed.exit_code, 0) << confirmed.err;
    auto [confirmed_code, after] = gate();
    EXPECT_EQ(confirmed_code, 0) << after.dump();
    EXPECT_EQ(after["findings"][0]["verdict"], "confirmed");
    EXPECT_EQ(after["findings"][0]["note"], "seen by the team");

    // 2: the release reaches two machines; the third one's update leaves it
    // on the old definitions. Its old finding is not new in the release.
    for (Sandbox* s : {&a, &b}) {
        publish(*s, "7.11.0.1", later_date, {new_sig, old_sig});
    }
    publish(stale, "7.10.1.23", first_date, {old_sig});
    campaign(2, {"--fail-on-new"});
    ASSERT_EQ(finish(), 3) << controller_->err();
    nlohmann::json s2 = read_json(summary_file(2));
    const nlohmann::json& release = s2["release"];
    EXPECT_EQ(release["version"], "7.11.0.1") << release.dump();
    EXPECT_EQ(release["baseline"], "7.10.1.23");
    EXPECT_EQ(release["machines"], 2);
    ASSERT_EQ(release["not_on_release"].size(), 1u) << release.dump();
    EXPECT_EQ(release["not_on_release"][0]["address"], "127.0.0.1C");
    EXPECT_EQ(release["not_on_release"][0]["why"],
              "definitions 7.10.1.23, not the release 7.11.0.1");
    auto summarize = [](const nlohmann::json& r) {
        std::vector<std::string> out;
        for (const auto& f : r["findings"]) {
            out.push_back(f["detection"].get<std::string>() + " " + f["state"].get<std::string>() +
                          " " + f["verdict"].get<std::string>() + " on " +
                          std::to_string(f["machines"].size()));
        }
        return out;
    };
    const std::vector<std::string> expected = {"New.Sig new open on 2",
                                               "Old.Sig known confirmed on 2"};
    EXPECT_EQ(summarize(release), expected);
    EXPECT_NE(controller_->out().find("new false positive: New.Sig in ./scan1/invoice.txt "
                                      "(definitions 7.11.0.1)"),
              std::string::npos)
        << controller_->out();

    // Without a named release, the stale machine's own steps all went well.
    for (const auto& part : s2["clients"]) {
        EXPECT_EQ(part["outcome"], "completed") << part.dump();
    }

    // 3: a rescan of the same release, this time named, finds the same
    // files: still one finding each, still new against the previous
    // release. The machine the update left behind fails with the cause; its
    // scan still ran and its finding is kept, counted nowhere.
    campaign(3, {"--fail-on-new", "--release", "7.11.0.1"});
    ASSERT_EQ(finish(), 3) << controller_->err();
    nlohmann::json s3 = read_json(summary_file(3));
    std::map<std::string, std::pair<std::string, std::string>> outcomes;
    for (const auto& part : s3["clients"]) {
        outcomes[part["address"].get<std::string>()] = {part["outcome"], part["cause"]};
        EXPECT_EQ(part["report"]["read"], true) << part.dump();
        EXPECT_GE(part["report"]["flagged"], 1) << part.dump();
    }
    const std::map<std::string, std::pair<std::string, std::string>> expected_outcomes = {
        {"127.0.0.1A", {"completed", ""}},
        {"127.0.0.1B", {"completed", ""}},
        {"127.0.0.1C",
         {"failed", "update: failed: definitions 7.10.1.23, not the release 7.11.0.1"}}};
    EXPECT_EQ(outcomes, expected_outcomes) << s3["clients"].dump();
    auto [rescan_code, rescan] = gate();
    EXPECT_EQ(rescan_code, 3);
    EXPECT_EQ(summarize(rescan), expected);
    EXPECT_EQ(rescan["campaigns"], (nlohmann::json{2, 3}));

    // The team finds the file is not clean after all: the gate passes, and
    // the JUnit file shows each finding and the machine not on the release.
    const std::string new_sha = rescan["findings"][0]["sha256"].get<std::string>();
    ASSERT_EQ(triage(new_sha, "New.Sig", "true_detection").exit_code, 0);
    const fs::path junit = dir_ / "gate.xml";
    auto [passed_code, passed] = gate({"--junit", junit.string()});
    EXPECT_EQ(passed_code, 0) << passed.dump();
    EXPECT_EQ(passed["gate"]["verdict"], "pass");
    const std::string xml = tq_test::read_file(junit);
    EXPECT_NE(xml.find("<testsuite name=\"definitions 7_11_0_1\" tests=\"3\" failures=\"0\" "
                       "errors=\"1\""),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testcase classname=\"New_Sig\" name=\"./scan1/invoice.txt\""),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<error message=\"definitions 7.10.1.23, not the release 7.11.0.1\" "
                       "type=\"not on the release\"/>"),
              std::string::npos)
        << xml;
    // The earlier release keeps its own answer.
    EXPECT_EQ(gate({"--release", "7.10.1.23"}).first, 0);
    EXPECT_EQ(gate({"--release", "7.12"}).first, 4) << "a release nobody tested is no pass";

    // The bundle for the definitions team: the release's findings in a
    // manifest, each kept copy once by its SHA-256, every entry encrypted.
    // A note that a spreadsheet would run stays text in the CSV.
    const std::string formula = "=HYPERLINK(\"http://example.invalid\")";
    Result noted = run_to_end(dir_, {"triage", "--db", db, "--sha256", new_sha, "--detection",
                                     "New.Sig", "--verdict", "true_detection", "--note", formula});
    ASSERT_EQ(noted.exit_code, 0) << noted.err;
    auto [now_code, now] = gate();
    EXPECT_EQ(now_code, 0);
    ASSERT_EQ(now["findings"].size(), 2u) << now.dump();
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    const fs::path zip = out / "release.zip";
    auto bundle = [&](const std::string& version, const fs::path& to,
                      std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"report", "--db",     db,         "--release",
                                         version,  "--bundle", to.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_to_end(dir_, args);
    };
    Result bundled = bundle("7.11.0.1", zip);
    ASSERT_EQ(bundled.exit_code, 0) << bundled.err;
    EXPECT_EQ(bundled.out.rfind("release 7.11.0.1: " + zip.string() + " written, ", 0), 0u)
        << bundled.out;
    EXPECT_TRUE(ends_with(bundled.out, "(2 findings, 2 samples in it, 0 not kept)\n"))
        << bundled.out;
    std::string why;
    auto entries = tq_serve_test::zip_entries(zip, &why);
    ASSERT_TRUE(entries) << why;
    std::vector<std::string> names;
    for (const auto& e : *entries) {
        names.push_back(e.name);
        EXPECT_EQ(e.encryption, tq_serve_test::zip_aes_256()) << e.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"manifest.csv", "manifest.json", new_sha, old_sha}));
    auto read = [&](const std::string& name, const std::string& password) {
        std::string failure;
        auto bytes = tq_serve_test::zip_read(zip, name, password, &failure);
        EXPECT_TRUE(bytes) << name << ": " << failure;
        return bytes.value_or("");
    };
    EXPECT_EQ(read(new_sha, "infected"), "please transfer the amount");
    EXPECT_EQ(read(old_sha, "infected"), "an OLD-SIG file");
    const nlohmann::json manifest = nlohmann::json::parse(read("manifest.json", "infected"));
    EXPECT_EQ(manifest["release"], "7.11.0.1");
    EXPECT_EQ(manifest["baseline"], "7.10.1.23");
    ASSERT_EQ(manifest["findings"].size(), now["findings"].size()) << manifest.dump();
    for (std::size_t i = 0; i < now["findings"].size(); ++i) {
        const nlohmann::json& row = manifest["findings"][i];
        const nlohmann::json& finding = now["findings"][i];
        for (const char* key :
             {"sha256", "detection", "paths", "machines", "state", "verdict", "note"}) {
            EXPECT_EQ(row[key], finding[key]) << key << " of " << row.dump();
        }
        EXPECT_EQ(row["sample"], finding["sha256"]);
        EXPECT_EQ(row["copy"], "in the bundle");
    }
    EXPECT_EQ(manifest["findings"][0]["note"], formula);
    const std::string csv = read("manifest.csv", "infected");
    EXPECT_EQ(csv.rfind("sha256,detection,state,verdict,note,paths,machines,copy\r\n" + new_sha +
                            ",New.Sig,new,true_detection,\"'=HYPERLINK(\"\"http://"
                            "example.invalid\"\")\",./scan1/invoice.txt,",
                        0),
              0u)
        << csv;
    EXPECT_NE(csv.find("\r\n" + old_sha +
                       ",Old.Sig,known,confirmed,seen by the team,"
                       "./scan1/old.txt,"),
              std::string::npos)
        << csv;
    EXPECT_TRUE(ends_with(csv, ",in the bundle\r\n")) << csv;
    // Without the password, or with another one, nothing is read.
    for (const std::optional<std::string>& wrong :
         {std::optional<std::string>(), std::optional<std::string>("Infected")}) {
        for (const std::string& name : names) {
            EXPECT_FALSE(tq_serve_test::zip_read(zip, name, wrong)) << name;
        }
    }

    // A copy gone from the samples folder is noted, and the bundle is still
    // written (here with a password of the team's).
    const fs::path old_copy = dir_ / "samples" / old_sha.substr(0, 2) / old_sha;
    ASSERT_TRUE(fs::remove(old_copy));
    bundled = bundle("7.11.0.1", zip, {"--bundle-password", "team secret"});
    ASSERT_EQ(bundled.exit_code, 0) << bundled.err;
    EXPECT_TRUE(ends_with(bundled.out, "(2 findings, 1 sample in it, 1 not kept)\n"))
        << bundled.out;
    EXPECT_FALSE(tq_serve_test::zip_read(zip, "manifest.json", std::string("infected")));
    auto again = tq_serve_test::zip_read(zip, "manifest.json", std::string("team secret"), &why);
    ASSERT_TRUE(again) << why;
    const nlohmann::json gone = nlohmann::json::parse(*again);
    EXPECT_EQ(gone["findings"][1]["sha256"], old_sha);
    EXPECT_TRUE(gone["findings"][1]["sample"].is_null());
    EXPECT_EQ(gone["findings"][1]["copy"], "not kept: gone from the samples folder");
    EXPECT_EQ(tq_serve_test::zip_read(zip, new_sha, std::string("team secret")),
              "please transfer the amount");
    EXPECT_FALSE(tq_serve_test::zip_read(zip, old_sha, std::string("team secret")));

    // What cannot be written leaves no half bundle: the earlier one stays.
    const std::string earlier = tq_test::read_file(zip);
    fs::create_directories(out / "taken.zip");
    Result refused = bundle("7.11.0.1", out / "taken.zip");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err.rfind(
                  "tq_controller report: --bundle: " + (out / "taken.zip").string() + ": ", 0),
              0u)
        << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    Result unknown = bundle("7.12", out / "unknown.zip");
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.err, "tq_controller report: --release: no campaign has tested the release "
                           "7.12 in " +
                               db + "\n");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(out)) {
        left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"release.zip", "taken.zip"}));
    EXPECT_TRUE(fs::is_empty(out / "taken.zip"));
    EXPECT_EQ(tq_test::read_file(zip), earlier);
}

// Bad input, one machine each, in one campaign: each is recorded clearly,
// the campaign goes on, and what could be read is kept.
TEST_F(Findings, BadReportsAndCollectsAreRecordedAndTheCampaignGoesOn) {
    const std::string sig = "Inv.Sig " + hex("transfer the amount");
    machines_ = 6;
    campaign(1);
    ASSERT_TRUE(controller_);
    Sandbox& good = machine("A", port_);
    Sandbox& no_report = machine("B", port_); // writes its report elsewhere
    no_report.ini.log_path = ".\\logs";
    Sandbox& huge = machine("C", port_);
    huge.plan_fake_runs({{0, 0}}); // plus 17 MiB to the report, below
    tq_test::write_file(huge.dir / "fake_scanner_control.txt", "0 0 17\n");
    Sandbox& odd = machine("D", port_); // its report names odd things
    odd.ini.korvex_command = "--fake-report-extra=.\\extra.bin";
    tq_test::write_file(odd.dir / "scan1" / "caf\xe9.txt", "a name that is not UTF-8");
    tq_test::write_file(odd.dir / "outside.txt", "outside every scan path");
    using namespace std::string_literals;
    tq_test::write_file(odd.dir / "extra.bin", "garbage \x01\x02\n"
                                               "FLAGGED X.Bin ./a\0b\n"
                                               "FLAGGED X.Bytes ./scan1/caf\xe9.txt\n"
                                               "FLAGGED X.Out ./outside.txt\n"s);
    Sandbox& no_copy = machine("E", port_); // collects where the controller does not look
    no_copy.ini.fp_path = ".\\fp";
    fs::create_directories(no_copy.dir / "fp" / tq_e2e::date_folder);
    for (Sandbox* s : {&good, &no_report, &huge, &odd, &no_copy}) {
        s->write_ini();
        publish(*s, "7.10.1.23", first_date, {sig});
        s->start();
    }
    // A client whose address would leave the shares.
    FakeClient evil(port_);
    ASSERT_TRUE(
        evil.register_as("evil", "../../etc", "7.10.1.23", "8.2.4.10", "2010-05-06 07:08:09"));
    evil.serve([](const std::string& task) -> std::optional<std::string> {
        if (task.rfind("code:1102", 0) == 0) {
            return version_reply("1102", "7.10.1.23", "8.2.4.10", "2010-05-06 07:08:09",
                                 "../../etc");
        }
        if (task.rfind("code:1104", 0) == 0) {
            return std::string("code:1104\nstatus:002\n\n");
        }
        if (task.rfind("code:1106", 0) == 0) {
            return std::string("code:1106\nstatus:004\n\n");
        }
        ADD_FAILURE() << "no other task for this client: " << task;
        return std::string("code:1107\nstatus:003\nfp_or_error:no\n\n");
    });

    ASSERT_EQ(finish(), 1) << "not every client completed";
    // The controller has ended, so its thread sees the connection closed.
    evil.join();
    evil.close();
    nlohmann::json summary = read_json(summary_file(1));
    ASSERT_EQ(summary["clients"].size(), 6u) << summary.dump();
    std::map<std::string, nlohmann::json> by_address;
    for (const auto& c : summary["clients"]) {
        by_address[c["address"].get<std::string>()] = c;
    }
    auto step = [&](const std::string& address) {
        for (const auto& st : by_address[address]["steps"]) {
            if (st["step"] == "findings") {
                return st;
            }
        }
        return nlohmann::json();
    };
    const std::string shares = logs().string() + "/" + tq_e2e::date_folder + "/";
    struct Row {
        std::string address;
        std::string outcome;
        std::string text; // the start of the step's text
        std::vector<std::string> flagged;
    };
    const Row rows[] = {
        {"127.0.0.1A", "done", "", {"./scan1/invoice.txt Inv.Sig new -"}},
        {"127.0.0.1B", "failed", "report missing: " + shares + "127.0.0.1B.txt", {}},
        {"127.0.0.1C", "done", "report cut at 16 MiB: 1048", {"./scan1/invoice.txt Inv.Sig new -"}},
        {"127.0.0.1D",
         "error reply",
         "./outside.txt: collect refused: tq_copy_file(): refused source file: ./outside.txt, "
         "outside every path to scan",
         {"./outside.txt X.Out new -", "./scan1/caf\xef\xbf\xbd.txt X.Bytes new -",
          "./scan1/invoice.txt Inv.Sig new -"}},
        {"127.0.0.1E",
         "failed",
         "./scan1/invoice.txt: collected, not taken: missing: " + fp().string() + "/" +
             tq_e2e::date_folder + "/127.0.0.1E",
         {"./scan1/invoice.txt Inv.Sig new -"}},
        {"../../etc",
         "failed",
         "report: address '../../etc' holds a path separator: refused as a file name on the "
         "share",
         {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.address);
        nlohmann::json st = step(r.address);
        ASSERT_TRUE(st.is_object()) << by_address[r.address].dump();
        EXPECT_EQ(st["outcome"], r.outcome) << st.dump();
        EXPECT_EQ(st["text"].get<std::string>().rfind(r.text, 0), 0u) << st.dump();
        std::vector<std::string> flagged;
        for (const auto& f : summary["findings"]) {
            if (f["address"] == r.address) {
                flagged.push_back(f["path"].get<std::string>() + " " +
                                  f["name"].get<std::string>() + " " +
                                  f["state"].get<std::string>() + " -");
            }
        }
        std::sort(flagged.begin(), flagged.end());
        EXPECT_EQ(flagged, r.flagged);
    }
    // What each report was, recorded with it.
    const nlohmann::json& odd_report = by_address["127.0.0.1D"]["report"];
    EXPECT_EQ(odd_report["notes"], "1 line with zero bytes (binary) not read; 1 flagged line "
                                   "not UTF-8 (kept as bytes)")
        << odd_report.dump();
    EXPECT_EQ(odd_report["unmatched"], 5) << "two headers, a summary, garbage, binary";
    EXPECT_EQ(by_address["127.0.0.1C"]["report"]["read"], true);
    EXPECT_EQ(by_address["127.0.0.1B"]["report"]["read"], false);
    EXPECT_EQ(by_address["127.0.0.1E"]["finding_counts"]["new"], 1);
    // Nothing lost: the name that is not UTF-8 is kept byte for byte, with
    // its copy; the refused and the untaken collects say why.
    SQLite::Database db((dir_ / "farm.sqlite").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT path, sample IS NOT NULL, note FROM findings"
                            " WHERE address = ? ORDER BY path");
    q.bind(1, "127.0.0.1D");
    std::vector<std::string> rows_d;
    while (q.executeStep()) {
        rows_d.push_back(q.getColumn(0).getString() + " | " +
                         (q.getColumn(1).getInt() ? "kept" : "no copy") + " | " +
                         q.getColumn(2).getString());
    }
    EXPECT_EQ(rows_d, (std::vector<std::string>{
                          "./outside.txt | no copy | collect refused: tq_copy_file(): refused "
                          "source file: ./outside.txt, outside every path to scan",
                          "./scan1/caf\xe9.txt | kept | ", "./scan1/invoice.txt | kept | "}));
    q.reset();
    q.bind(1, "127.0.0.1E");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(2).getString(), "collected, not taken: missing: " + fp().string() + "/" +
                                              tq_e2e::date_folder + "/127.0.0.1E");
    EXPECT_EQ(summary["state"], "partial") << "some completed, some did not";
    EXPECT_EQ(summary["completed"], 2) << "A and C";
    EXPECT_EQ(summary["failed"], 4);
}

} // namespace
} // namespace tq_ctl
