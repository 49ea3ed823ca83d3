// The findings of `tq_controller serve`: the API (filtered, grouped, paged),
// the download of a kept sample, /metrics, and the page in headless
// chromium, with real clients and with a scripted client whose report names
// 10,000 flagged files. Screenshots land in <build dir>/screenshots.
#include "browser.h"
#include "controller_harness.h"
#include "http_test_client.h"
#include "webhook_receiver.h"
#include "zip_reader.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <regex>

namespace tq_ctl {
namespace {

using nlohmann::json;
using tq_serve_test::Browser;
using tq_serve_test::get;
using tq_test::hex;

// Fixture in which every client and serve share one logs folder and one fp folder under the test
// directory. It also holds the HTTP port of the running serve and, for the page tests, one
// headless browser that lives until TearDown.
class ServeFindings : public ControllerTest {
  protected:
    // Handed to serve as --logs and to each client as its log_path, so the reports of every
    // machine land in the one folder that serve reads.
    fs::path logs() const { return dir_ / "share" / "logs"; }
    // Handed to serve as --fp and to each client as its fp_path. The scripted client writes its
    // collected file under fp()/date_folder/address, so the date folder is made in SetUp.
    fs::path fp() const { return dir_ / "share" / "fp"; }

    void SetUp() override {
        ControllerTest::SetUp();
        // Both folders exist before serve() can be called, since serve is started with their
        // paths.
        fs::create_directories(logs());
        fs::create_directories(fp() / tq_e2e::date_folder);
    }
    void TearDown() override {
        // Only tests that launched a browser check the page. Each line the page wrote to its
        // console fails the test, and on any failure the page's visible text is printed to help
        // read what went wrong.
        if (browser_) {
            for (const auto& line : browser_->console()) {
                ADD_FAILURE() << "page console: " << line;
            }
            if (HasFailure()) {
                std::printf("--- page text:\n%s\n",
                            browser_->evaluate("document.body.innerText").dump().c_str());
            }
        }
        // The browser is closed before the base fixture's teardown runs.
        browser_.reset();
        ControllerTest::TearDown();
    }
    // Starts the serve command on dir_ with the shared folders, then any extra flags. A failed
    // start ends only this helper, so a caller that must stop at once wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    void serve(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--logs", logs().string(), "--fp", fp().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        // Each call replaces controller_, so a second serve() after a stop reuses the same dir_
        // and its database.
        controller_ = Controller::serve(dir_, args);
        ASSERT_TRUE(controller_);
        // Every later API call and page address goes to this port.
        http_ = controller_->http_port();
    }
    // Starts a campaign from the API and waits for its end; its JSON.
    json campaign(const json& plan) { return tq_serve_test::run_campaign(http_, plan, 180s); }
    // The browser starts first and comes up while the farm does its work;
    // open_page() waits for it (and starts it if that was not done).
    void launch_browser() {
        std::string why;
        // Uses its own profile folder under dir_ and a 1400×1000 window; on failure `why` carries
        // the reason into the assertion message.
        browser_ = Browser::launch(dir_ / "profile", 1400, 1000, &why);
        ASSERT_TRUE(browser_) << why;
    }
    void open_page(const std::string& hash) {
        // Tests that did not launch early get their browser here.
        if (!browser_) {
            ASSERT_NO_FATAL_FAILURE(launch_browser());
        }
        std::string why;
        ASSERT_TRUE(browser_->connect(&why)) << why;
        ASSERT_TRUE(browser_->navigate("http://127.0.0.1:" + std::to_string(http_) + "/" + hash))
            << browser_->output();
        ASSERT_TRUE(browser_->wait_for("document.body.dataset.loaded === '1'", 30s));
    }
    // Evaluates a JavaScript expression in the page and returns its value as JSON. It needs
    // browser_, so it is only used after open_page().
    json js(const std::string& expression) { return page_value(*browser_, expression); }
    // Real clients A, B and C whose scanners flag invoice.txt (the same
    // content on each) and old.txt (another content on each) with the
    // current definitions; connected.
    std::vector<Sandbox*> three_machines() {
        // Two signatures as hex of the bytes they match. Inv.Sig matches "transfer the amount",
        // which invoice.txt contains; Old.Sig matches "OLD-SIG", which old.txt contains. clean.txt
        // matches neither.
        const std::string sigs = "; definitions\nVersion: " + std::string(tq_e2e::kov_version) +
                                 "\nsig Inv.Sig " + hex("transfer the amount") + "\nsig Old.Sig " +
                                 hex("OLD-SIG") + "\n";
        std::vector<Sandbox*> machines;
        // invoice.txt has the same bytes on A, B and C, so one SHA-256 on three machines. old.txt
        // ends with the suffix, so three different contents. That gives 3 + 3 = 6 findings over 1
        // + 3 = 4 distinct files.
        for (const char* suffix : {"A", "B", "C"}) {
            Sandbox& s = add_client(suffix, controller_->port());
            s.ini.log_path = logs().string();
            s.ini.fp_path = fp().string();
            s.write_ini();
            tq_test::write_file(s.dir / "scan1" / "invoice.txt", "please transfer the amount");
            tq_test::write_file(s.dir / "scan1" / "old.txt",
                                std::string("an OLD-SIG file ") + suffix);
            tq_test::write_file(s.dir / "scan1" / "clean.txt", "clean");
            tq_test::write_file(s.dir / "new" / "defs.kov", sigs);
            // Every machine's staged definitions get the same fixed access and modification time.
            // utime returns 0 on success.
            utimbuf times{1273129689, 1273129689};
            EXPECT_EQ(::utime((s.dir / "new" / "defs.kov").c_str(), &times), 0);
            s.start();
            machines.push_back(&s);
        }
        // Waits until the API lists exactly three clients, so no other client may be registered at
        // this point.
        EXPECT_TRUE(poll_until(60s, [&] { return get(http_, "/api/clients").json().size() == 3; }));
        return machines;
    }

    // Zero until serve() has run.
    int http_ = 0;
    std::unique_ptr<Browser> browser_;
};

// Reads the campaign view's findings table as one array of cell texts per row, the grouped rows in
// page order.
const char* const group_rows_js = R"(
  Array.from(document.querySelectorAll('#cvf-table tbody tr')).map(tr =>
    Array.from(tr.cells).map(td => td.textContent)))";

// Checks the campaign findings API (grouped and flat), the sample download, the refused requests,
// /metrics and the page's views against three real clients.
TEST_F(ServeFindings, ApiGroupsPagesAndDownloadsOnRealClients) {
    ASSERT_NO_FATAL_FAILURE(launch_browser());
    serve();
    std::vector<Sandbox*> machines;
    ASSERT_NO_FATAL_FAILURE(machines = three_machines());
    json k = campaign({{"update", "full"}, {"scan", true}, {"tests", 1}, {"poll_s", 0.2}});
    ASSERT_EQ(k["state"], "done") << k.dump();
    EXPECT_EQ(k["finding_counts"], (json{{"new", 6}, {"known", 0}, {"gone", 0}, {"new_files", 4}}))
        << "invoice.txt once on three machines, old.txt three times with other contents";

    // Grouped by content: the invoice on three machines first.
    json page = get(http_, "/api/campaigns/1/findings").json();
    // Grouping is by content: groups_total counts the 4 distinct files, while findings counts the
    // 6 file-on-machine pairs.
    EXPECT_EQ(page["groups_total"], 4);
    EXPECT_EQ(page["findings"], 6);
    ASSERT_EQ(page["groups"].size(), 4u) << page.dump();
    const json& invoice = page["groups"][0];
    // The group that spans three machines sorts first; its three findings share a single path and
    // a single detection.
    EXPECT_EQ(invoice["names"], json::array({"Inv.Sig"}));
    EXPECT_EQ(invoice["paths"], json::array({"./scan1/invoice.txt"}));
    EXPECT_EQ(invoice["machines"].size(), 3u);
    EXPECT_EQ(invoice["state"], "new");
    EXPECT_EQ(invoice["sample"], true);
    const std::string sha = invoice["sha256"].get<std::string>();
    // offset=1 skips the invoice group, and limit=2 takes two of the three remaining old.txt
    // groups, which start with Old.Sig.
    json second = get(http_, "/api/campaigns/1/findings?offset=1&limit=2").json();
    EXPECT_EQ(second["groups"].size(), 2u);
    EXPECT_EQ(second["groups"][0]["names"], json::array({"Old.Sig"}));

    // Filtered and paged, flat.
    EXPECT_EQ(get(http_, "/api/findings?campaign=1&new=1").json()["total"], 6);
    // All six findings of campaign 1 are new, so the known filter matches none.
    EXPECT_EQ(get(http_, "/api/findings?state=known").json()["total"], 0);
    // The version filter keeps all six (total 6). Skipping 5 with a limit of 2 leaves only the
    // sixth finding, so the page holds 1.
    json two = get(http_, "/api/findings?version=7.10.1.23&limit=2&offset=5").json();
    EXPECT_EQ(two["total"], 6);
    EXPECT_EQ(two["findings"].size(), 1u);
    // One definitions version across the farm, seen on 3 machines with 4 distinct flagged files.
    json versions = get(http_, "/api/findings/versions").json();
    ASSERT_EQ(versions.size(), 1u) << versions.dump();
    EXPECT_EQ(versions[0]["kov_version"], tq_e2e::kov_version);
    EXPECT_EQ(versions[0]["machines"], 3);
    EXPECT_EQ(versions[0]["files"], 4);

    // The kept copy, to download, never to show.
    auto sample = get(http_, "/api/samples/" + sha);
    // octet-stream together with attachment and nosniff makes a browser save the kept copy instead
    // of rendering or sniffing it. The file name is the hash plus ".sample".
    EXPECT_EQ(sample.status, 200);
    EXPECT_EQ(sample.body, "please transfer the amount");
    EXPECT_EQ(sample.header("content-type"), "application/octet-stream");
    EXPECT_EQ(sample.header("content-disposition"), "attachment; filename=\"" + sha + ".sample\"");
    EXPECT_EQ(sample.header("x-content-type-options"), "nosniff");

    // What is refused, and why.
    struct Refused {
        // One refused request: the method and path sent, and the status and "error" text expected
        // in the JSON reply.
        std::string method, path;
        int status;
        std::string error;
    };
    // The flat list accepts a limit of 1 to 1000, while a campaign's grouped list stops at 500.
    // Upper-case hex is refused as malformed (400), not looked up, and a POST on a sample path
    // gets 405.
    const Refused refused[] = {
        {"GET", "/api/samples/" + std::string(64, '0'), 404, "no sample " + std::string(64, '0')},
        {"GET", "/api/samples/xyz", 400, "a SHA-256 is 64 lower-case hex digits, not 'xyz'"},
        {"GET", "/api/samples/" + std::string(64, 'A'), 400,
         "a SHA-256 is 64 lower-case hex digits, not '" + std::string(64, 'A') + "'"},
        {"POST", "/api/samples/" + sha, 405,
         "POST is not allowed on /api/samples/" + sha + " (only GET)"},
        {"GET", "/api/findings?limit=0", 400, "limit: must be a whole number from 1 to 1000"},
        {"GET", "/api/findings?offset=-1", 400,
         "offset: must be a whole number from 0 to 1099511627776"},
        {"GET", "/api/findings?state=odd", 400, "state: must be new, known or gone"},
        {"GET", "/api/findings?new=2", 400, "new: must be 1 or 0"},
        {"GET", "/api/findings?campaign=x", 400,
         "campaign: must be a whole number from 1 to 4611686018427387904"},
        {"GET", "/api/campaigns/9/findings", 404, "no campaign 9"},
        {"GET", "/api/campaigns/x/findings", 400,
         "a campaign id is a positive whole number, not 'x'"},
        {"GET", "/api/campaigns/1/findings?limit=501", 400,
         "limit: must be a whole number from 1 to 500"},
    };
    for (const Refused& r : refused) {
        // Tags each failure with the request, so one broken row can be told apart from the others.
        SCOPED_TRACE(r.method + " " + r.path);
        auto reply = tq_serve_test::http(http_, r.method, r.path);
        EXPECT_EQ(reply.status, r.status) << reply.body;
        // value("error", "") yields an empty string when the reply has no error member, so a
        // missing message fails the comparison.
        EXPECT_EQ(reply.json().value("error", ""), r.error);
    }
    std::string metrics = get(http_, "/metrics").body;
    // Whole Prometheus lines, newline included, are matched, so that for example a count of 60
    // cannot pass as 6.
    EXPECT_NE(metrics.find("tq_findings_total{state=\"new\"} 6\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("tq_findings_total{state=\"known\"} 0\n"), std::string::npos);

    // The page: the count on the farm, the campaign's findings first.
    open_page("");
    // The farm tile counts distinct new files (4), not findings (6).
    ASSERT_TRUE(browser_->wait_for("document.getElementById('n-new-fp').textContent === '4'", 20s))
        << js("document.getElementById('n-new-fp').textContent");
    screenshot_for_people(*browser_, "serve-farm-new-false-positives.png");
    // The page routes on the fragment, so setting location.hash switches views without reloading.
    js("location.hash = '#/campaigns/1'");
    ASSERT_TRUE(
        browser_->wait_for("document.querySelectorAll('#cvf-table tbody tr').length === 4", 30s));
    json rows = js(group_rows_js);
    EXPECT_EQ(rows[0][0], "new");
    EXPECT_EQ(rows[0][1], "Inv.Sig");
    EXPECT_EQ(rows[0][2], "./scan1/invoice.txt");
    // The machines cell begins with the count and a space, then the host names.
    EXPECT_EQ(rows[0][3].get<std::string>().rfind("3 ", 0), 0u) << rows[0][3];
    EXPECT_EQ(rows[0][5], "download");
    EXPECT_EQ(js("document.querySelector('#cvf-table tbody a.download').getAttribute('href')"),
              "/api/samples/" + sha);
    // An empty pager means that all four groups fit on one page.
    EXPECT_EQ(js("document.getElementById('cvf-pager').textContent"), "") << "one page";
    // Order on screen is checked by the vertical positions of the two sections.
    EXPECT_LT(
        js("document.getElementById('cv-findings').getBoundingClientRect().top").get<double>(),
        js("document.getElementById('cv-clients').getBoundingClientRect().top").get<double>())
        << "the findings come before the clients";
    screenshot_for_people(*browser_, "serve-campaign-findings.png");

    // By definitions version, across the farm.
    js("location.hash = '#/findings'");
    // The by-version view lists each of the six findings as its own row.
    ASSERT_TRUE(
        browser_->wait_for("document.querySelectorAll('#fv-findings tbody tr').length === 6", 30s));
    EXPECT_EQ(js("Array.from(document.querySelector('#fv-versions tbody tr').cells).map(td => "
                 "td.textContent)"),
              json({tq_e2e::kov_version, tq_e2e::compiling_date, "1", "3", "4", "6", "0", "0"}));
    screenshot_for_people(*browser_, "serve-findings-by-version.png");
}

// The releases through the API while serve runs: each release with its
// gate, one release's findings farm-wide, verdicts from the API and from
// the command line on the same database, and what is refused.
TEST_F(ServeFindings, ReleasesAndTriageWhileTheFarmRuns) {
    // The release tests run on the same three-machine farm, with no browser.
    serve();
    std::vector<Sandbox*> machines;
    ASSERT_NO_FATAL_FAILURE(machines = three_machines());
    json k = campaign({{"update", "full"}, {"scan", true}, {"tests", 1}, {"poll_s", 0.2}});
    ASSERT_EQ(k["state"], "done") << k.dump();
    const std::string version = tq_e2e::kov_version;

    json releases = get(http_, "/api/releases").json();
    ASSERT_EQ(releases.size(), 1u) << releases.dump();
    EXPECT_EQ(releases[0]["version"], version);
    EXPECT_EQ(releases[0]["machines"], 3);
    // The gate fails while new files lack a verdict: here all 4 of them.
    EXPECT_EQ(releases[0]["gate"]["verdict"], "fail");
    // The list gives each release's counts and gate; only the single-release endpoint carries its
    // findings.
    EXPECT_FALSE(releases[0].contains("findings")) << "the list carries no findings";
    json release = get(http_, "/api/releases/" + version).json();
    // A release's findings are keyed by content and detection: the invoice once, plus the three
    // old.txt contents.
    ASSERT_EQ(release["findings"].size(), 4u) << "the invoice once, three contents of old.txt";
    EXPECT_EQ(release["findings"][0]["detection"], "Inv.Sig");
    EXPECT_EQ(release["findings"][0]["machines"].size(), 3u);
    json gate = get(http_, "/api/releases/" + version + "/gate").json();
    EXPECT_EQ(gate["verdict"], "fail");
    EXPECT_EQ(gate["new_without_verdict"], 4);
    EXPECT_EQ(gate["exit_code"], 3);

    // Verdicts: the invoice by the API, the old files from the command line
    // on the database that serve keeps open.
    const std::string db = (dir_ / "farm.sqlite").string();
    // The invoice is judged through the API, which records "api" as who gave it. The other three
    // are judged by the triage command run against the farm.sqlite file that serve holds open, and
    // the gate read next over HTTP must see those writes.
    for (const json& f : release["findings"]) {
        const std::string sha = f["sha256"].get<std::string>();
        const std::string detection = f["detection"].get<std::string>();
        if (detection == "Inv.Sig") {
            auto reply = tq_serve_test::post_json(
                http_, "/api/triage",
                json{{"sha256", sha}, {"detection", detection}, {"verdict", "confirmed"}}.dump());
            EXPECT_EQ(reply.status, 200) << reply.body;
            EXPECT_EQ(reply.json()["who"], "api");
        } else {
            Result r = run_to_end(dir_, {"triage", "--db", db, "--sha256", sha, "--detection",
                                         detection, "--verdict", "ignored"});
            EXPECT_EQ(r.exit_code, 0) << r.err;
        }
    }
    // With all four judged, the gate passes. The gate command on the same database exits 0, and
    // its output starts with "release VERSION: pass".
    gate = get(http_, "/api/releases/" + version + "/gate").json();
    EXPECT_EQ(gate["verdict"], "pass") << gate.dump();
    EXPECT_EQ(gate["with_verdict"], 4);
    Result cli = run_to_end(dir_, {"gate", "--db", db});
    EXPECT_EQ(cli.exit_code, 0) << cli.out << cli.err;
    EXPECT_EQ(cli.out.rfind("release " + version + ": pass", 0), 0u) << cli.out;

    struct Refused {
        std::string path, body;
        int status;
        std::string error;
    };
    // The first finding of the release is the invoice (its detection is Inv.Sig), so this hash is
    // one that exists.
    const std::string sha = release["findings"][0]["sha256"].get<std::string>();
    // In order: a malformed hash (400); a real hash with a detection it never had (404); an
    // unknown verdict (400); a member that a verdict does not have (400).
    const Refused refused[] = {
        {"/api/triage", json{{"sha256", "xyz"}, {"detection", "X"}, {"verdict", "open"}}.dump(),
         400, "sha256: must be 64 hexadecimal digits"},
        {"/api/triage", json{{"sha256", sha}, {"detection", "X"}, {"verdict", "open"}}.dump(), 404,
         "no finding has the SHA-256 " + sha + " and the detection X"},
        {"/api/triage", json{{"sha256", sha}, {"detection", "Inv.Sig"}, {"verdict", "ok"}}.dump(),
         400, "verdict: must be confirmed, true_detection, ignored or open"},
        {"/api/triage", json{{"sha256", sha}, {"by", "me"}}.dump(), 400,
         "by: not a member of a verdict"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.body);
        auto reply = tq_serve_test::post_json(http_, r.path, r.body);
        EXPECT_EQ(reply.status, r.status) << reply.body;
        EXPECT_EQ(reply.json().value("error", ""), r.error);
    }
    auto missing = get(http_, "/api/releases/9.9.9");
    // A version that no campaign tested is a 404, both for the release and for its bundle.
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json().value("error", ""), "no campaign has tested the release 9.9.9");

    // The release's bundle for the definitions team, to download: the
    // findings with their verdicts, each kept copy once, every entry
    // encrypted with the default password.
    auto bundle = get(http_, "/api/releases/" + version + "/bundle.zip");
    // Only the first 300 bytes of a failed reply are printed, to keep the message short.
    ASSERT_EQ(bundle.status, 200) << bundle.body.substr(0, 300);
    EXPECT_EQ(bundle.header("content-type"), "application/zip");
    EXPECT_EQ(bundle.header("content-disposition"),
              "attachment; filename=\"release-" + version + ".zip\"");
    const fs::path zip = dir_ / "downloaded.zip";
    tq_test::write_file(zip, bundle.body);
    std::string why;
    // Entries in archive order. Each must be encrypted with AES-256.
    auto entries = tq_serve_test::zip_entries(zip, &why);
    ASSERT_TRUE(entries) << why;
    std::vector<std::string> names;
    for (const auto& e : *entries) {
        names.push_back(e.name);
        EXPECT_EQ(e.encryption, tq_serve_test::zip_aes_256()) << e.name;
    }
    // Expected order: the two manifests, then one entry named by its hash per release finding, in
    // the release's order. Because those findings are distinct contents, each kept copy appears
    // once.
    std::vector<std::string> expected = {"manifest.csv", "manifest.json"};
    for (const json& f : release["findings"]) {
        expected.push_back(f["sha256"].get<std::string>());
    }
    EXPECT_EQ(names, expected) << "the invoice once, each content of old.txt once";
    // "infected" is the default password. A wrong one, "infected!", opens nothing.
    auto manifest = tq_serve_test::zip_read(zip, "manifest.json", std::string("infected"), &why);
    ASSERT_TRUE(manifest) << why;
    const json rows = json::parse(*manifest)["findings"];
    ASSERT_EQ(rows.size(), 4u) << *manifest;
    for (const json& row : rows) {
        SCOPED_TRACE(row.dump());
        const std::string sha = row["sha256"].get<std::string>();
        // Verdicts as given above: confirmed for Inv.Sig through the API and ignored for the rest
        // through the command line. The invoice spans 3 machines, and each old.txt content spans
        // 1.
        EXPECT_EQ(row["verdict"], row["detection"] == "Inv.Sig" ? "confirmed" : "ignored");
        EXPECT_EQ(row["machines"].size(), row["detection"] == "Inv.Sig" ? 3u : 1u);
        EXPECT_EQ(row["copy"], "in the bundle");
        // Each bundled copy has the same bytes as the sample download of the same hash.
        EXPECT_EQ(tq_serve_test::zip_read(zip, sha, std::string("infected")),
                  get(http_, "/api/samples/" + sha).body);
    }
    EXPECT_EQ(
        tq_serve_test::zip_read(zip, rows[0]["sha256"].get<std::string>(), std::string("infected")),
        "please transfer the amount");
    EXPECT_FALSE(tq_serve_test::zip_read(zip, "manifest.json", std::string("infected!")));
    auto no_bundle = get(http_, "/api/releases/9.9.9/bundle.zip");
    EXPECT_EQ(no_bundle.status, 404);
    EXPECT_EQ(no_bundle.json().value("error", ""), "no campaign has tested the release 9.9.9");
    // Names in dir_ that start with ".release-bundle". serve must leave none behind, whether the
    // bundle was sent or refused.
    auto leftovers = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) {
            if (e.path().filename().string().rfind(".release-bundle", 0) == 0) {
                out.push_back(e.path().filename().string());
            }
        }
        return out;
    };
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "the temporary bundle is removed";

    // A bundle heavier than serve hands out is refused, and says how to get
    // it (here the same farm started again with a small --bundle-max).
    controller_->signal(SIGTERM);
    // Stops serve cleanly (exit code 0) before it is started again on the same dir_ and database
    // with a 1 KiB bundle limit and a password of its own.
    ASSERT_EQ(controller_->wait_exit(), 0) << controller_->err();
    ASSERT_NO_FATAL_FAILURE(serve({"--bundle-max", "1K", "--bundle-password", "not logged"}));
    auto heavy = get(http_, "/api/releases/" + version + "/bundle.zip");
    // The four kept copies and two manifests weigh more than 1 KiB, so serve answers 413. The
    // message gives the weight and the command that writes the bundle to a file.
    EXPECT_EQ(heavy.status, 413) << heavy.body.substr(0, 300);
    const std::string error = heavy.json().value("error", "");
    EXPECT_EQ(error.rfind("the bundle of release " + version + " weighs ", 0), 0u) << error;
    EXPECT_TRUE(error.find(", more than the 1 KiB that a download carries (serve --bundle-max); "
                           "tq_controller report --release " +
                           version + " --bundle FILE writes it") != std::string::npos)
        << error;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    controller_->signal(SIGTERM);
    EXPECT_EQ(controller_->wait_exit(), 0);
    // The chosen bundle password must not appear on serve's standard error.
    EXPECT_EQ(controller_->err().find("not logged"), std::string::npos) << controller_->err();
}

// The releases on the page: the list, one release with its gate and its
// findings, a verdict for each through the row's buttons (the gate turns
// from fail to pass, on the page and through the API), a verdict taken back
// and given again, and a machine whose update left it on older definitions.
// A detection written as markup reaches the page as the text it is.
TEST_F(ServeFindings, ReleasesViewTriagesUntilTheGatePasses) {
    // The browser starts before the farm, to come up while the clients work.
    ASSERT_NO_FATAL_FAILURE(launch_browser());
    serve();
    std::vector<Sandbox*> machines;
    ASSERT_NO_FATAL_FAILURE(machines = three_machines());
    // A detection name that is HTML markup. The page must show it as text, so no img element may
    // ever appear in the release view.
    const std::string odd = "<img/src=x/onerror=alert(1)>.Sig";
    // The same fixed time as the other machines' definitions.
    utimbuf times{1273129689, 1273129689};
    {
        // A's next update adds a signature whose name is markup; it flags
        // A's clean.txt.
        const fs::path defs = machines[0]->dir / "new" / "defs.kov";
        // Only A's definitions gain the markup signature, which matches "clean". Only A's
        // clean.txt is flagged by it, so the release gains one finding, 5 in all.
        tq_test::write_file(defs,
                            tq_test::read_file(defs) + "sig " + odd + " " + hex("clean") + "\n");
        ASSERT_EQ(::utime(defs.c_str(), &times), 0);
    }
    // D: its update stages older definitions that flag the same invoice; it
    // is not on the release, and what it flags counts nowhere in it.
    Sandbox& stale = add_client("D", controller_->port());
    // D is set up like A to C but stages definitions of old_kov. Its invoice match belongs to no
    // finding of the release and is listed under not_on_release instead.
    stale.ini.log_path = logs().string();
    stale.ini.fp_path = fp().string();
    stale.write_ini();
    tq_test::write_file(stale.dir / "scan1" / "invoice.txt", "please transfer the amount");
    tq_test::write_file(stale.dir / "new" / "defs.kov",
                        "; definitions\nVersion: " + std::string(old_kov) + "\nsig Inv.Sig " +
                            hex("transfer the amount") + "\n");
    ASSERT_EQ(::utime((stale.dir / "new" / "defs.kov").c_str(), &times), 0);
    stale.start();
    // Four clients now: A, B, C and D.
    ASSERT_TRUE(poll_until(60s, [&] { return get(http_, "/api/clients").json().size() == 4; }));
    json k = campaign({{"update", "full"}, {"scan", true}, {"tests", 1}, {"poll_s", 0.2}});
    ASSERT_EQ(k["state"], "done") << k.dump();
    const std::string version = tq_e2e::kov_version;
    json release = get(http_, "/api/releases/" + version).json();
    ASSERT_EQ(release["findings"].size(), 5u) << release.dump();
    ASSERT_EQ(release["not_on_release"].size(), 1u) << release.dump();
    // As the API orders them: by detection.
    std::vector<std::string> keys;
    // Each key is the hash and the detection joined by a NUL character, the form that the page
    // puts in each finding row's data-key.
    std::vector<std::string> detections;
    for (const json& f : release["findings"]) {
        keys.push_back(f["sha256"].get<std::string>() + '\0' + f["detection"].get<std::string>());
        detections.push_back(f["detection"]);
    }
    // The API orders findings by detection. odd starts with '<', which sorts before 'I' and 'O' in
    // byte order, so it comes first.
    ASSERT_EQ(detections,
              (std::vector<std::string>{odd, "Inv.Sig", "Old.Sig", "Old.Sig", "Old.Sig"}));
    const json& invoice = release["findings"][1];
    // Host names joined with ", " so that "3 " + hosts matches the invoice row's machines cell.
    std::string hosts;
    for (const json& h : invoice["machines"]) {
        hosts += (hosts.empty() ? "" : ", ") + h.get<std::string>();
    }

    // The farm's tile: the release's new findings without a verdict, a link
    // to the release.
    open_page("#/releases");
    const std::string tile = "document.getElementById('n-new-fp')";
    // The tile shows 5: the release's new findings that have no verdict yet. Its parent link leads
    // to that release.
    ASSERT_TRUE(browser_->wait_for(tile + ".textContent === '5'", 30s))
        << js(tile + ".textContent");
    EXPECT_EQ(js(tile + ".parentNode.getAttribute('href')"), "#/releases/" + version);

    // The list: one release, failing, with what it counts.
    ASSERT_TRUE(
        browser_->wait_for("document.querySelectorAll('#rl-table tbody tr').length === 1", 30s))
        << js("document.getElementById('releases-view').innerText");
    json cells = js("Array.from(document.querySelector('#rl-table tbody tr').cells).map(td => "
                    "td.textContent)");
    // Eleven cells per release row. The third cell is not checked, and the seventh onward are read
    // as one list.
    ASSERT_EQ(cells.size(), 11u) << cells.dump();
    EXPECT_EQ(cells[0], version);
    EXPECT_EQ(cells[1], "fail");
    EXPECT_EQ(cells[3], "#1");
    EXPECT_EQ(json(std::vector<json>(cells.begin() + 4, cells.end())),
              json({"3", "1", "5", "5", "0", "0", "none"}))
        << "on it, not on it, new, new without a verdict, known, fixed, baseline";
    // The state label inside the second cell carries the colour.
    EXPECT_EQ(js("getComputedStyle(document.querySelector('#rl-table tbody tr td:nth-child(2) "
                 ".state')).color"),
              "rgb(192, 38, 45)")
        << "fail in the page's colour of failure";
    EXPECT_EQ(js("document.title"), "Releases · tq farm");

    // One release: its row opens it.
    js("document.querySelector('#rl-table tbody tr').click()");
    // Clicking the row opens the release and sets the fragment to its version.
    ASSERT_TRUE(browser_->wait_for(
        "document.querySelectorAll('#r1-findings tbody tr.finding').length === 5", 30s));
    EXPECT_EQ(js("location.hash"), "#/releases/" + version);
    EXPECT_EQ(js("document.getElementById('r1-verdict').textContent"), "fail");
    EXPECT_EQ(js("document.getElementById('r1-gate').classList.contains('gate-fail')"), true);
    json reasons = js("Array.from(document.querySelectorAll('#r1-reasons li')).map(li => "
                      "li.textContent)");
    ASSERT_EQ(reasons.size(), 5u) << reasons.dump();
    EXPECT_EQ(reasons[1],
              "new false positive: Inv.Sig in ./scan1/invoice.txt (definitions " + version + ")");
    // Per finding row: its data-key, then its first five cells. Only the first child of the third
    // cell is read, so the path comes without whatever follows it in that cell. The indexes are
    // [0] key, [1] state, [2] detection, [3] path, [4] machines and [5] verdict.
    const char* const rows_js = R"(
      Array.from(document.querySelectorAll('#r1-findings tbody tr.finding')).map(tr =>
        [tr.dataset.key].concat(Array.from(tr.cells).slice(0, 5).map((td, i) =>
          i === 2 ? td.firstChild.textContent : td.textContent)))
    )";
    json rows = js(rows_js);
    ASSERT_EQ(rows.size(), 5u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], keys[i]) << "in the API's order";
        EXPECT_EQ(rows[i][1], "new");
        EXPECT_EQ(rows[i][2], detections[i]);
        EXPECT_EQ(rows[i][5], "open");
    }
    EXPECT_EQ(rows[0][3], "./scan1/clean.txt");
    // clean.txt is flagged only on A, so its machines cell is "1 " and A's name as the API gives
    // it.
    EXPECT_EQ(rows[0][4], "1 " + release["findings"][0]["machines"][0].get<std::string>());
    EXPECT_EQ(rows[1][3], "./scan1/invoice.txt");
    EXPECT_EQ(rows[1][4], "3 " + hosts);
    // The first 12 hex digits of the hash followed by an ellipsis (U+2026).
    EXPECT_EQ(js("document.querySelectorAll('#r1-findings tr.finding')[1].querySelector('.sha')."
                 "textContent"),
              "SHA-256 " + invoice["sha256"].get<std::string>().substr(0, 12) + "\u2026")
        << "the start of the content's hash tells files of the same name apart";
    // The three old.txt rows share a path, and each is on one machine.
    for (std::size_t i = 2; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][3], "./scan1/old.txt");
        EXPECT_EQ(rows[i][4].get<std::string>().rfind("1 ", 0), 0u) << rows[i][4];
    }
    EXPECT_EQ(js("document.querySelectorAll('#release-view img').length"), 0)
        << "the detection's markup stays text";
    EXPECT_EQ(js("document.querySelector('#r1-findings tr.group').textContent.startsWith('new 5 "
                 "findings, 5 without a verdict')"),
              true)
        << js("document.querySelector('#r1-findings tr.group').textContent");
    // D's row in the not-on-release table: the host the API names, a fixed second cell, the old
    // definitions version, the campaign and the reason.
    EXPECT_EQ(js("Array.from(document.querySelector('#r1-off tbody tr').cells).map(td => "
                 "td.textContent)"),
              json({release["not_on_release"][0]["host"], "127.0.0.1D", old_kov, "#1",
                    "definitions " + std::string(old_kov) + ", not the release " + version}));
    EXPECT_EQ(js("document.getElementById('r1-unread').hidden"), true);
    EXPECT_EQ(js("document.getElementById('r1-unread-empty').hidden"), false);
    screenshot_for_people(*browser_, "serve-release-view.png");

    // A verdict per row through its buttons, the invoice's with a note that
    // looks like markup: kept, and shown as the text it is.
    const std::string note = "reported <b>#42</b> & co";
    auto row = [](const std::string& key) {
        return "Array.from(document.querySelectorAll('#r1-findings tr.finding')).find(tr => "
               "tr.dataset.key === " +
               json(key).dump() + ")";
    };
    // Clicks the row's button for a verdict, then waits until the row's data-verdict shows it.
    // Returns false if that does not happen within 30 s.
    auto give = [&](const std::string& key, const std::string& verdict) {
        js(row(key) + ".querySelector('button[data-verdict=\"" + verdict + "\"]').click()");
        return browser_->wait_for(row(key) + ".dataset.verdict === '" + verdict + "'", 30s);
    };
    // Setting value alone fires no event, so an input event is dispatched for the page to take the
    // note.
    js("(() => { const i = " + row(keys[1]) + ".querySelector('input.note-input'); i.value = " +
       json(note).dump() + "; i.dispatchEvent(new Event('input')); })()");
    // One verdict per key, in key order: the markup detection ignored, the invoice confirmed, the
    // three old.txt contents true_detection, ignored and confirmed.
    const char* const verdicts[] = {"ignored", "confirmed", "true_detection", "ignored",
                                    "confirmed"};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(give(keys[i], verdicts[i])) << i;
        if (i + 1 < keys.size()) {
            EXPECT_EQ(js("document.getElementById('r1-verdict').textContent"), "fail");
            // Each verdict removes one reason. After the first, 5 − 0 − 1 = 4 remain; after the
            // fourth, 1 remains. The last is checked as a pass below.
            EXPECT_EQ(js("document.querySelectorAll('#r1-reasons li').length"),
                      static_cast<int>(keys.size() - i - 1));
        }
    }
    ASSERT_TRUE(
        browser_->wait_for("document.getElementById('r1-verdict').textContent === 'pass'", 30s))
        << js("document.getElementById('r1-gate').innerText");
    // With every finding judged, the tile falls to 0.
    EXPECT_TRUE(browser_->wait_for(tile + ".textContent === '0'", 30s))
        << js(tile + ".textContent");
    EXPECT_EQ(js("document.getElementById('r1-reasons').hidden"), true);
    EXPECT_EQ(js("document.getElementById('r1-gate').classList.contains('gate-pass')"), true);
    json after = js(rows_js);
    ASSERT_EQ(after.size(), 5u);
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i][0], keys[i]) << "the rows stay where they were";
    }
    // The cell's text joins the verdict label and a "by api, …" part with no space between them,
    // and true_detection is shown as "true detection".
    EXPECT_EQ(after[1][5].get<std::string>().rfind("confirmedby api, ", 0), 0u) << after[1][5];
    EXPECT_EQ(after[2][5].get<std::string>().rfind("true detectionby api, ", 0), 0u) << after[2][5];
    // The note survives the row being drawn again after its verdict.
    EXPECT_EQ(js(row(keys[1]) + ".querySelector('input.note-input').value"), note);
    EXPECT_EQ(
        js(row(keys[1]) +
           ".querySelector('button[data-verdict=\"confirmed\"]').getAttribute('aria-pressed')"),
        "true");
    // Neither the detection nor the note may become elements: no img, and no b inside a b in a
    // cell.
    EXPECT_EQ(js("document.querySelectorAll('#release-view img, #release-view td b b').length"), 0);
    json gate = get(http_, "/api/releases/" + version + "/gate").json();
    EXPECT_EQ(gate["verdict"], "pass") << gate.dump();
    EXPECT_EQ(gate["with_verdict"], 5);
    EXPECT_EQ(gate["new_without_verdict"], 0);
    // The API holds the note and who gave the verdict on the invoice, and the verdicts given by
    // button.
    json judged = get(http_, "/api/releases/" + version).json();
    EXPECT_EQ(judged["findings"][1]["note"], note);
    EXPECT_EQ(judged["findings"][1]["who"], "api");
    EXPECT_EQ(judged["findings"][0]["verdict"], "ignored");
    EXPECT_EQ(judged["findings"][2]["verdict"], "true_detection");
    screenshot_for_people(*browser_, "serve-release-triaged.png");

    // Reopened, the invoice holds the release again; confirmed, it passes.
    ASSERT_TRUE(give(keys[1], "open"));
    // Reopening the invoice makes it the only finding without a verdict again. The gate fails with
    // that one reason, and the tile shows 1.
    ASSERT_TRUE(
        browser_->wait_for("document.getElementById('r1-verdict').textContent === 'fail'", 30s));
    EXPECT_TRUE(browser_->wait_for(tile + ".textContent === '1'", 30s))
        << js(tile + ".textContent");
    EXPECT_EQ(
        js("Array.from(document.querySelectorAll('#r1-reasons li')).map(li => "
           "li.textContent)"),
        json({"new false positive: Inv.Sig in ./scan1/invoice.txt (definitions " + version + ")"}));
    EXPECT_EQ(get(http_, "/api/releases/" + version + "/gate").json()["verdict"], "fail");
    ASSERT_TRUE(give(keys[1], "confirmed"));
    ASSERT_TRUE(
        browser_->wait_for("document.getElementById('r1-verdict').textContent === 'pass'", 30s));
    EXPECT_EQ(get(http_, "/api/releases/" + version + "/gate").json()["verdict"], "pass");

    // Back on the list, the release passes.
    js("location.hash = '#/releases'");
    // Back on the list, the eighth cell (new without a verdict) is 0 for the passing release.
    ASSERT_TRUE(browser_->wait_for(
        "document.querySelector('#rl-table tbody tr td:nth-child(2)').textContent === 'pass'",
        30s));
    EXPECT_EQ(js("document.querySelector('#rl-table tbody tr td:nth-child(8)').textContent"), "0");

    // 7.11.0.1 reaches A, B and C; D's update leaves it on 7.9.0.1. The
    // invoice is still flagged (known, with its verdict), the old files and
    // A's clean.txt are not (fixed), and another signature flags clean.txt
    // on the three (new). The list, still open, follows the campaign.
    const std::string next = "7.11.0.1";
    fs::create_directories(fp() / "2010.05.06_08.08.09");
    // 3600 s later than the first definitions.
    utimbuf later{1273133289, 1273133289};
    // Only A, B and C get the next definitions. Inv.Sig is kept, Old.Sig and the markup signature
    // are gone, and Fresh.Sig matches "clean". D's staged older definitions stay as they were.
    for (Sandbox* s : machines) {
        const fs::path defs = s->dir / "new" / "defs.kov";
        tq_test::write_file(defs, "; definitions\nVersion: " + next + "\nsig Inv.Sig " +
                                      hex("transfer the amount") + "\nsig Fresh.Sig " +
                                      hex("clean") + "\n");
        ASSERT_EQ(::utime(defs.c_str(), &later), 0);
    }
    k = campaign({{"update", "full"}, {"scan", true}, {"tests", 1}, {"poll_s", 0.2}});
    ASSERT_EQ(k["state"], "done") << k.dump();
    // The list follows the campaign as it runs (the release shows up with
    // its clients' update, incomplete until their reports are read): the
    // row of its end is waited for.
    ASSERT_TRUE(browser_->wait_for(
        "document.querySelectorAll('#rl-table tbody tr').length === 2 && "
        "document.querySelector('#rl-table tbody tr td:nth-child(2)').textContent === 'fail'",
        30s));
    json list = js(R"(Array.from(document.querySelectorAll('#rl-table tbody tr')).map(tr =>
                        Array.from(tr.cells).map(td => td.textContent)))");
    ASSERT_EQ(list.size(), 2u);
    // The newer release lists first. It is on 3 machines and off 1 (D). It has 1 new finding
    // (clean.txt, one content on three machines) with no verdict, 1 known (the invoice) and 4
    // fixed (the markup detection and the three old.txt contents). Its baseline is the first
    // release. The third cell is taken from the row itself, so it is not checked.
    EXPECT_EQ(list[0],
              json({next, "fail", list[0][2], "#2", "3", "1", "1", "1", "1", "4", version}))
        << "on it, not on it, new, new without a verdict, known, fixed, baseline";
    EXPECT_EQ(list[1][0], version);
    EXPECT_EQ(list[1][1], "pass");
    // The seventh cell of the older release, its new count, has no state label, because all of its
    // new findings have a verdict.
    EXPECT_EQ(js("document.querySelector('#rl-table tbody tr:nth-child(2) td:nth-child(7) .state') "
                 "=== null"),
              true)
        << "new ones that all have a verdict are not shown as an alarm";
    screenshot_for_people(*browser_, "serve-releases.png");

    // The first row is the newer release.
    js("document.querySelector('#rl-table tbody tr').click()");
    ASSERT_TRUE(browser_->wait_for(
        "document.querySelectorAll('#r1-findings tbody tr.finding').length === 6", 30s));
    // Group header rows give the first word of their text; finding rows give their state and their
    // detection.
    json grouped = js(R"(Array.from(document.querySelectorAll('#r1-findings tbody tr')).map(tr =>
                           tr.classList.contains('group') ? 'group ' + tr.textContent.split(' ')[0]
                           : tr.dataset.state + ' ' + tr.cells[1].textContent))");
    EXPECT_EQ(grouped,
              json({"group new", "new Fresh.Sig", "group known", "known Inv.Sig", "group fixed",
                    "fixed " + odd, "fixed Old.Sig", "fixed Old.Sig", "fixed Old.Sig"}));
    EXPECT_EQ(js("document.getElementById('r1-verdict').textContent"), "fail");
    // The invoice's key is the same in both releases, so its confirmed verdict and note carry
    // over.
    EXPECT_EQ(js(row(keys[1]) + ".dataset.verdict"), "confirmed") << "a verdict holds farm-wide";
    EXPECT_EQ(js(row(keys[1]) + ".querySelector('input.note-input').value"), note);
    screenshot_for_people(*browser_, "serve-release-known-fixed.png");
    // The new group comes first, so the first finding row is Fresh.Sig. A verdict on it clears the
    // only thing that holds the newer release's gate.
    const std::string fresh =
        js("document.querySelector('#r1-findings tr.finding').dataset.key").get<std::string>();
    ASSERT_TRUE(give(fresh, "true_detection"));
    ASSERT_TRUE(
        browser_->wait_for("document.getElementById('r1-verdict').textContent === 'pass'", 30s));
    EXPECT_EQ(get(http_, "/api/releases/" + next + "/gate").json()["verdict"], "pass");
}

// A report that names 10,000 flagged files: the campaign goes on, every
// finding is kept, and the page shows counts and a page of rows at a time.
TEST_F(ServeFindings, NewFalsePositivesGoToTheWebhooksBeforeTheCampaignsEnd) {
    // Records each request posted to its URL. serve is given that URL as a webhook.
    tq_serve_test::WebhookReceiver receiver;
    serve({"--webhook", receiver.url()});
    ASSERT_NO_FATAL_FAILURE(three_machines());
    json k = campaign({{"update", "full"}, {"scan", true}, {"tests", 1}, {"poll_s", 0.2}});
    ASSERT_EQ(k["state"], "done") << k.dump();

    // The first campaign sends two: the new-false-positive alert, then the campaign's end.
    ASSERT_TRUE(receiver.wait_for_requests(2, 30s));
    std::vector<tq_serve_test::WebhookRequest> requests = receiver.requests();
    ASSERT_EQ(requests.size(), 2u);
    json alert = requests[0].json();
    EXPECT_EQ(requests[1].json()["event"], "campaign_ended") << "what is new comes first";
    EXPECT_EQ(alert["event"], "new_false_positives") << alert.dump();
    // The same counts as the campaign: 6 new findings over 4 files.
    EXPECT_EQ(alert["text"], "campaign 1: 6 new false positives (4 files)");
    EXPECT_EQ(alert["link"], "/#/campaigns/1");
    EXPECT_EQ(alert["new_files"], 4);
    EXPECT_EQ(alert["campaign"]["id"], 1);
    EXPECT_EQ(alert["campaign"]["finding_counts"]["new"], 6);
    // The files as the findings API groups them: the invoice on three
    // machines first, then each machine's old.txt.
    const json& files = alert["files"];
    ASSERT_EQ(files.size(), 4u) << files.dump();
    // (The machines in the order they finished; the API's in the
    // database's.)
    auto by_id = [](json g) {
        // Sorting machines by id makes the comparison ignore the order in which they are listed.
        std::sort(g["machines"].begin(), g["machines"].end(),
                  [](const json& a, const json& b) { return a["id"] < b["id"]; });
        return g;
    };
    // Maps each group key from the campaign findings API to its group. A key that the alert names
    // but the API lacks becomes null and fails the comparison.
    json by_key = json::object();
    const json page = get(http_, "/api/campaigns/1/findings").json();
    ASSERT_EQ(page["groups"].size(), 4u) << page.dump();
    for (const json& g : page["groups"]) {
        by_key[g["key"].get<std::string>()] = by_id(g);
    }
    for (const json& f : files) {
        EXPECT_EQ(by_id(f), by_key.value(f["key"].get<std::string>(), json())) << by_key.dump();
    }
    // The invoice group is first, with a well-formed lower-case hash and three machines. Each
    // later group is one machine's old.txt.
    EXPECT_EQ(files[0]["paths"], json::array({"./scan1/invoice.txt"}));
    EXPECT_TRUE(
        std::regex_match(files[0]["sha256"].get<std::string>(), std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(files[0]["machines"].size(), 3u);
    for (std::size_t k = 1; k < files.size(); ++k) {
        EXPECT_EQ(files[k]["paths"], json::array({"./scan1/old.txt"}));
        EXPECT_EQ(files[k]["machines"].size(), 1u);
    }

    // A rescan of the same release finds the same files, new again against
    // each machine's own past: nothing is new to the release, so only the
    // campaign's end is told.
    json again = campaign({{"scan", true}, {"tests", 1}, {"poll_s", 0.2}});
    // The second campaign rescans without an update.
    ASSERT_EQ(again["state"], "done") << again.dump();
    // What is new comes before the end: the third request is the end.
    ASSERT_TRUE(receiver.wait_for_requests(3, 30s));
    // Two requests came from the first campaign. If the rescan had sent an alert, it would be the
    // third request, ahead of the end, and the event check would fail.
    requests = receiver.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[2].json()["event"], "campaign_ended");
    EXPECT_EQ(requests[2].json()["campaign"]["id"], 2);
}

// A scripted client whose report flags 10,000 files: every finding is stored, only the capped
// number of files is collected, the API pages through them, and the page shows one page of rows.
TEST_F(ServeFindings, TenThousandFindingsInOneCampaign) {
    ASSERT_NO_FATAL_FAILURE(launch_browser());
    serve();
    // The address names the client's report and the location of its collected file.
    const std::string address = "10.9.9.9";
    FakeClient client(controller_->port());
    // Registers with the current definitions, engine and compiling date.
    ASSERT_TRUE(client.register_as("bigfarm", address, tq_e2e::kov_version, tq_e2e::engine_version,
                                   tq_e2e::compiling_date));
    const fs::path report = logs() / tq_e2e::date_folder / (address + ".txt");
    const fs::path collected = fp() / tq_e2e::date_folder / address;
    // Answers tasks by their code prefix. Any task not matched below gets the default reply at the
    // end.
    client.serve([&](const std::string& task) -> std::optional<std::string> {
        if (task.rfind("code:1104", 0) == 0) {
            fs::create_directories(report.parent_path());
            // Each line flags a distinct path. For example i = 2345 gives "Heur.Generic.0
            // C:\samples\set2\file2345.dll", since 2345 % 7 is 0 and 2345 / 1000 is 2. That makes
            // 10,000 distinct files.
            std::string text = "# a scanner that flags a lot\n";
            for (int i = 0; i < 10000; ++i) {
                text += "FLAGGED Heur.Generic." + std::to_string(i % 7) + " C:\\samples\\set" +
                        std::to_string(i / 1000) + "\\file" + std::to_string(i) + ".dll\n";
            }
            tq_test::write_file(report, text);
            return std::string("code:1104\nstatus:002\n\n");
        }
        if (task.rfind("code:1106", 0) == 0) {
            return std::string("code:1106\nstatus:004\n\n");
        }
        if (task.rfind("code:1107", 0) == 0) {
            // The collected file lands under the address, as the client does.
            std::string path = task.substr(task.find("fp_or_error:") + 12);
            // "fp_or_error:" is 12 characters long, so the requested path starts right after it
            // and ends at the next newline. Each collect writes to the same path.
            tq_test::write_file(collected, "copy of " + path.substr(0, path.find('\n')));
            return std::string("code:1107\nstatus:002\n\n");
        }
        return std::string("code:1102\nstatus:006\nfp_or_error:no\n\n");
    });
    ASSERT_TRUE(poll_until(30s, [&] { return get(http_, "/api/clients").json().size() == 1; }));
    // collect_found 3 caps the number of flagged files collected at three.
    json k = campaign({{"scan", true}, {"tests", 1}, {"poll_s", 0.2}, {"collect_found", 3}});
    ASSERT_EQ(k["state"], "done") << k.dump();
    EXPECT_EQ(k["finding_counts"]["new"], 10000);
    const json& c = k["clients"][0];
    EXPECT_EQ(c["report"]["flagged"], 10000);
    ASSERT_EQ(c["steps"].back()["step"], "findings");
    EXPECT_EQ(c["steps"].back()["outcome"], "done");
    EXPECT_EQ(c["steps"].back()["text"], "collected 3 of 10000 flagged files (--collect-found 3)");
    // The client received exactly three collect tasks.
    EXPECT_EQ(std::count_if(client.received().begin(), client.received().end(),
                            [](const std::string& m) { return m.rfind("code:1107", 0) == 0; }),
              3)
        << "three collects";

    // Pages of up to a thousand of the findings: under ThreadSanitizer on a
    // busy machine one can take longer than get()'s 10 s.
    const auto page_of = [&](const std::string& path) {
        // Same request as get(), but with a 60 s timeout.
        return tq_serve_test::http(http_, "GET", path, "", {}, 60s).json();
    };
    json first = page_of("/api/campaigns/1/findings");
    // The grouped list defaults to 50 groups per page.
    EXPECT_EQ(first["groups_total"], 10000);
    EXPECT_EQ(first["groups"].size(), 50u);
    // An offset of 9990 leaves only 10 of the 10,000 groups.
    json last = page_of("/api/campaigns/1/findings?offset=9990&limit=50");
    EXPECT_EQ(last["groups"].size(), 10u);
    // An offset of 9500 with a limit of 1000 leaves 500 findings.
    json flat = page_of("/api/findings?campaign=1&limit=1000&offset=9500");
    EXPECT_EQ(flat["total"], 10000);
    EXPECT_EQ(flat["findings"].size(), 500u);
    int kept = 0;
    // Ten pages of 1000 cover every finding. A kept copy shows as a string in "sample", so the
    // total over all pages must be exactly three.
    for (int offset = 0; offset < 10000; offset += 1000) {
        json page = page_of("/api/findings?campaign=1&limit=1000&offset=" + std::to_string(offset));
        ASSERT_EQ(page["findings"].size(), 1000u) << "offset " << offset;
        for (const auto& f : page["findings"]) {
            kept += f["sample"].is_string() ? 1 : 0;
        }
    }
    EXPECT_EQ(kept, 3) << "the three collected files, each kept";

    open_page("#/campaigns/1");
    ASSERT_TRUE(
        browser_->wait_for("document.querySelectorAll('#cvf-table tbody tr').length === 50", 30s));
    // The pager reads "first–last of total files", with an en dash and thousands separators.
    EXPECT_EQ(js("document.querySelector('#cvf-pager span').textContent"), "1–50 of 10,000 files");
    // The counts element's textContent joins each label and number with no space between them.
    EXPECT_EQ(js("document.querySelector('#cvf-counts').textContent"), "new10,000known0gone0");
    // The second pager button moves the table on to rows 51–100.
    js("document.querySelectorAll('#cvf-pager button')[1].click()");
    ASSERT_TRUE(browser_->wait_for(
        "document.querySelector('#cvf-pager span').textContent === '51–100 of 10,000 files'", 30s));
    EXPECT_EQ(js("document.querySelectorAll('#cvf-table tbody tr').length"), 50);
    // Fewer than 200 tr elements on the whole page, so only one page of the 10,000 is drawn.
    EXPECT_LT(js("document.querySelectorAll('tr').length").get<int>(), 200)
        << "a page of rows, not 10,000";
    screenshot_for_people(*browser_, "serve-ten-thousand-findings.png");

    // The controller's end closes the connection, which ends the client's thread.
    controller_->signal(SIGTERM);
    EXPECT_EQ(controller_->wait_exit(), 0);
}

} // namespace
} // namespace tq_ctl
