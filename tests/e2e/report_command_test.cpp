#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/agent/fake_agent_support.hpp"
#include "opforge/core/environment.hpp"
#include "opforge/process/child_process.hpp"
#include "support/test_support.hpp"
#include "support/workspace_snapshot.hpp"
#include "unit/optimize_workspace_fixture.hpp"

namespace opforge {
namespace {

namespace fs = std::filesystem;

using testing::CommandResult;
using testing::OptimizeWorkspace;
using testing::perf_text;
using testing::read_file;
using testing::write_file;

// Baseline perf data with two ids, shared by the workspaces built in these tests.
const std::string kBaselinePerf = perf_text({{"a", "10", "12"}, {"b", "20", "24"}});

// npu-smi stand-in that records every run next to itself.
constexpr const char* kFakeNpuSmi = R"(#!/bin/sh
echo "$*" >> "$(dirname "$0")/npu-smi-runs"
case "$1 $2" in
  "info -t") printf 'Chip Name : 910B3\nChip Version : V1\n' ;;
  *) printf 'Driver Version : 24.1.rc2\n' ;;
esac
)";

// Scenario step that makes the fake agent write report.md with a one-line heading; a run counts as
// successful only when this file appears.
Json write_report_step() { return {{"action", "write_file"}, {"path", "report.md"}, {"text", "# 报告\n"}}; }

// Modification time in seconds with nanosecond precision, for ordering the batch outputs against
// the agent's recorded mark times. The stat struct starts zeroed.
double modification_time(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override { write_file(agent_.bin_dir() / "npu-smi", kFakeNpuSmi, true); }

  [[nodiscard]] fs::path root() const { return dir_ / "root"; }

  // Every run gets the fake agent's environment, has ASCEND_TOOLKIT_HOME unset, and is given 90 s.
  CommandResult run(const std::vector<std::string>& args) const {
    testing::RunOptions options;
    options.env = agent_.env();
    options.unset = {"ASCEND_TOOLKIT_HOME"};
    options.timeout_seconds = 90;
    return testing::run_opforge(args, options);
  }

  // Returns the logged npu-smi argument lines in order, or an empty list when npu-smi was never
  // run.
  [[nodiscard]] std::vector<std::string> npu_smi_runs() const {
    const fs::path runs = agent_.bin_dir() / "npu-smi-runs";
    std::vector<std::string> lines;
    if (!fs::exists(runs)) return lines;
    const std::string text = read_file(runs);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  // Staged agent skills live in a .codex directory inside each workspace, and none may remain once
  // a command ends.
  void expect_no_staging_left() const {
    for (const auto& entry : fs::directory_iterator(root())) {
      EXPECT_FALSE(fs::exists(entry.path() / ".codex")) << entry.path();
    }
  }

  // Declared before agent_, so the temporary directory exists before the agent setup is built from
  // its path.
  testing::TempDir dir_;
  testing::FakeAgentSetup agent_{dir_.path()};
};

TEST_F(ReportTest, SingleReportTellsTheAgentTheHardwareAndOnlyCountsAFreshFile) {
  const fs::path workspace = root() / "relu";
  OptimizeWorkspace(workspace, "relu").with_baseline(kBaselinePerf);
  agent_.set_scenario({{"steps", {write_report_step()}}});
  // The --prompt text should reach the agent as additional user instructions placed before the
  // hardware facts.
  const CommandResult written = run({"report", "-i", workspace.string(), "--prompt", "Mention the tile sizes."});
  EXPECT_EQ(written.exit_code, 0) << written.err;
  const std::string report_path = (workspace / "report.md").string();
  EXPECT_NE(written.out.find("Report written to: " + report_path + "\n"), std::string::npos) << written.out;
  EXPECT_NE(written.err.find("[report] start report generation: workspace=" + workspace.string() + ", agent=codex\n"),
            std::string::npos);
  EXPECT_NE(written.err.find("[report] completed: report.md generated at " + report_path + "\n"), std::string::npos);
  // The prompt is the last argv entry of the first recorded agent invocation.
  const std::string prompt = agent_.records().at(0)["argv"].back().get<std::string>();
  EXPECT_NE(prompt.find("\nAdditional user instructions:\nMention the tile sizes.\n\n\nHardware environment information:\n- chip_name: 910B3\n"
                        "- cann_version: V1\n- driver_version: 24.1.rc2\nYour working directory is the operator "
                        "workspace:\n\n  " + workspace.string() + "\n\n"),
            std::string::npos)
      << prompt;
  EXPECT_TRUE(prompt.ends_with("follow the template in the skill's references/report-format.md."));

  // The same report.md again is not the agent's work this time.
  agent_.set_scenario({{"steps", Json::array()}});
  const CommandResult stale = run({"report", "-i", workspace.string()});
  // A stale report still exits 0, but only with a warning and without the "Report written to"
  // line; the old file stays as it was.
  EXPECT_EQ(stale.exit_code, 0);
  EXPECT_NE(stale.err.find("[report] warning: agent completed but report.md was not created\n"), std::string::npos);
  EXPECT_EQ(stale.out.find("Report written to"), std::string::npos);
  EXPECT_EQ(read_file(workspace / "report.md"), "# 报告\n");

  // A file given as -i is rejected as a usage error with status 2, and no staging is left behind.
  const CommandResult file = run({"report", "-i", (workspace / "relu.py").string()});
  EXPECT_EQ(file.exit_code, 2);
  EXPECT_NE(file.err.find("opforge: error: Not a directory: " + (workspace / "relu.py").string()), std::string::npos);
  expect_no_staging_left();
}

TEST_F(ReportTest, EveryCliAgentWritesTheReportAndLeavesNothingStaged) {
  // Each supported CLI agent name is run on a workspace of its own. Snapshots taken before and
  // after, without logs, must match once report.md is removed, so staging leaves no trace.
  for (const std::string agent : {"codex", "claude", "opencode", "pi", "traecli"}) {
    SCOPED_TRACE(agent);
    const fs::path workspace = root() / agent;
    OptimizeWorkspace(workspace, "relu").with_baseline(kBaselinePerf);
    const auto before = testing::workspace_snapshot_without_logs(workspace);
    agent_.set_scenario({{"steps", {write_report_step()}}});
    const CommandResult result = run({"report", "-i", workspace.string(), "--agent", agent});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("Report written to: " + (workspace / "report.md").string()), std::string::npos);
    auto after = testing::workspace_snapshot_without_logs(workspace);
    EXPECT_EQ(read_file(workspace / "report.md"), "# 报告\n");
    after.erase("report.md");
    EXPECT_EQ(after, before);
  }
}

TEST_F(ReportTest, BatchWritesStateFirstAndAsksTheHardwareOnce) {
  // Three kinds of workspace: one with a round, one with a baseline only, and one empty directory,
  // which is still reported on.
  OptimizeWorkspace(root() / "alpha", "alpha").with_baseline(kBaselinePerf).with_round(1, kBaselinePerf);
  OptimizeWorkspace(root() / "beta", "beta").with_baseline(kBaselinePerf);
  fs::create_directories(root() / "gamma");  // no optimize artifacts: still reported on
  // The mark step records the time each agent starts, so the start can be compared with when the
  // batch files were written.
  agent_.set_scenario({{"steps", {{{"action", "mark"}, {"label", "start"}}, write_report_step()}}});
  const CommandResult result = run({"report-batch", "-i", root().string(), "--report-workers", "2"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const fs::path state = root() / "report-batch-state.json";
  // Stdout begins with the three batch output paths, state first, before any "  [" per-workspace
  // line.
  EXPECT_EQ(result.out.substr(0, result.out.find("  [")),
            "Report-batch state written to: " + state.string() + "\nReport-batch written to: " +
                (root() / "report-batch.md").string() + "\nReport-batch HTML written to: " +
                (root() / "report-batch.html").string() + "\n");
  for (const char* name : {"alpha", "beta", "gamma"}) {
    EXPECT_NE(result.out.find(std::string("  [OK] ") + name + ": report.md written\n"), std::string::npos) << result.out;
  }
  EXPECT_NE(result.err.find("[report-batch] generating per-workspace report.md for 3 workspace(s) using agent=codex, "
                            "workers=2...\n"),
            std::string::npos);
  EXPECT_NE(result.err.find("\n[report-batch] completed: 3 succeeded, 0 failed, 3 total\n"), std::string::npos);
  // Every agent started after the state and its renderings were complete.
  const std::vector<Json> marks = agent_.records("mark");
  // Three marks mean one agent invocation per workspace.
  ASSERT_EQ(marks.size(), 3u);
  for (const Json& mark : marks) {
    // Every agent must start after the HTML page, the last of the renderings, was written.
    EXPECT_GT(mark["time"].get<double>(), modification_time(root() / "report-batch.html"));
  }
  // The state file is written no later than the markdown rendering made from it.
  EXPECT_LE(modification_time(state), modification_time(root() / "report-batch.md"));
  EXPECT_EQ(parse_json(read_file(state))["summary"]["total_workspaces"], 3);
  // Three reports, one set of hardware facts: each npu-smi query at most once.
  const std::vector<std::string> runs = npu_smi_runs();
  // Exactly two npu-smi queries for three reports: the hardware facts are gathered once and shared
  // across the batch.
  EXPECT_EQ(runs, (std::vector<std::string>{"info -t board -i 0 -c 0", "info -m"}));
  expect_no_staging_left();
}

TEST_F(ReportTest, BatchFailsOnlyWhenEveryReportFailed) {
  for (const char* name : {"a", "b"}) fs::create_directories(root() / name);
  // A 300-character error, printed with two leading spaces, lets the test check how the failure
  // line trims and shortens it.
  const std::string long_error(300, 'e');
  // Starts are counted across both runs: two failures, then one report and one failure.
  const Json failing = {{"steps", {{{"action", "print"}, {"stream", "stderr"}, {"text", "  " + long_error + "\n"}}}},
                        {"exit_code", 1}};
  // Invocations are consumed in order across both batch runs. The first run gets two failures, and
  // the second gets one report and one bare failure.
  agent_.set_scenario(
      {{"invocations", Json::array({failing, failing, {{"steps", {write_report_step()}}}, {{"exit_code", 1}}})}});
  const CommandResult failed = run({"report-batch", "-i", root().string(), "--no-stream-output"});
  // When every report fails, the batch exits with 1.
  EXPECT_EQ(failed.exit_code, 1);
  for (const char* name : {"a", "b"}) {
    // The FAIL line shows the error without its leading spaces and cut to its first 120
    // characters.
    EXPECT_NE(failed.out.find(std::string("  [FAIL] ") + name + ": " + long_error.substr(0, 120) + "\n"),
              std::string::npos)
        << failed.out;
  }
  EXPECT_NE(failed.err.find("[report-batch] completed: 0 succeeded, 2 failed, 2 total\n"), std::string::npos);

  // One report of two is enough for the batch to succeed.
  const CommandResult partial = run({"report-batch", "-i", root().string(), "--report-workers", "1"});
  EXPECT_EQ(partial.exit_code, 0) << partial.err;
  EXPECT_NE(partial.err.find("completed: 1 succeeded, 1 failed, 2 total"), std::string::npos);

  // An emptied root has no workspaces, which is reported and still exits with 0.
  fs::remove_all(root());
  fs::create_directories(root());
  const CommandResult empty = run({"report-batch", "-i", root().string()});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_NE(empty.err.find("[report-batch] no workspace directories found for per-workspace reports.\n"),
            std::string::npos);
}

// Three workspaces with two workers and a hanging agent: the test waits until two agents are
// running, then interrupts opforge.
TEST_F(ReportTest, CtrlCEndsTheBatchAndRemovesStagedSkills) {
  for (const char* name : {"a", "b", "c"}) fs::create_directories(root() / name);
  agent_.set_scenario({{"steps", {{{"action", "hang"}}}}});
  SpawnOptions spawn;
  spawn.argv = {testing::opforge_binary().string(), "report-batch", "-i", root().string(), "--report-workers", "2"};
  EnvironmentMap environment = current_environment();
  for (const auto& [name, value] : agent_.env()) environment[name] = value;
  spawn.environment = environment;
  spawn.stdout_mode = StreamMode::null;
  spawn.stderr_mode = StreamMode::null;
  ChildProcess opforge = spawn_process(spawn);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 50 ms for up to 30 s until both workers have started their agents.
  while (agent_.records().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(agent_.records().size(), 2u);
  ::kill(opforge.pid(), SIGINT);
  const std::optional<ChildOutcome> outcome = opforge.wait_for(Seconds(30));
  ASSERT_TRUE(outcome.has_value());
  // SIGINT ends opforge with status 130. Every agent process it started must be gone, and its
  // staged skills removed.
  EXPECT_EQ(outcome_return_code(*outcome), 130);
  for (const Json& invocation : agent_.records()) EXPECT_TRUE(testing::process_gone(invocation["pid"].get<pid_t>()));
  expect_no_staging_left();
}

// Probes the page in the browser: script errors, the first column after
// sorting by best speedup both ways, and the charts drawn.
constexpr const char* kErrorCatcher =
    "<script>window.probeErrors=[];window.addEventListener('error',function(e){window.probeErrors.push("
    "String(e.message));});</script>";
// Clicks the "Best Speedup" header twice, recording the first column after each click. It then
// writes the caught errors, both orders and the chart counts as JSON into pre#probe, so that
// --dump-dom output carries them.
constexpr const char* kProbe = R"(<script>
function firstColumn(){return Array.prototype.map.call(document.querySelectorAll('#workspaces tbody tr'),
  function(row){return row.cells[0].textContent;}).join(',');}
var header=Array.prototype.filter.call(document.querySelectorAll('#workspaces th'),
  function(th){return th.textContent==='Best Speedup';})[0];
header.click();var ascending=firstColumn();header.click();var descending=firstColumn();
var probe=document.createElement('pre');probe.id='probe';
probe.textContent=JSON.stringify({errors:window.probeErrors,ascending:ascending,descending:descending,
  charts:document.querySelectorAll('figure svg.chart').length,
  lines:document.querySelectorAll('figure svg polyline').length,
  best:document.querySelectorAll('figure svg circle.best').length});
document.body.appendChild(probe);
</script>)";

// Searches only these fixed paths, trying chromium before chromium-browser and /usr/bin before
// /usr/local/bin.
std::optional<fs::path> chromium_program() {
  for (const char* name : {"chromium", "chromium-browser"}) {
    for (const char* directory : {"/usr/bin", "/usr/local/bin"}) {
      if (fs::exists(fs::path(directory) / name)) return fs::path(directory) / name;
    }
  }
  return std::nullopt;
}

TEST_F(ReportTest, HtmlReportWorksInARealBrowser) {
  const std::optional<fs::path> chromium = chromium_program();
  if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  // Alpha's best round halves both latencies, giving 2x; beta's only round gives 2.5x; gamma has
  // no rounds. So ascending order is gamma, alpha, beta.
  OptimizeWorkspace(root() / "alpha", "alpha")
      .with_baseline(kBaselinePerf)
      .with_round(1, perf_text({{"a", "8", "12"}, {"b", "16", "24"}}))
      .with_round(2, perf_text({{"a", "5", "12"}, {"b", "10", "24"}}))
      .with_round(3, perf_text({{"a", "6", "12"}, {"b", "12", "24"}}));
  OptimizeWorkspace(root() / "beta", "beta").with_baseline(kBaselinePerf).with_round(1, perf_text({{"a", "4", "12"}, {"b", "8", "24"}}));
  // The name holds HTML special characters, to check that the page escapes them.
  fs::create_directories(root() / "gamma <&>");
  agent_.set_scenario({{"steps", {write_report_step()}}});
  const CommandResult result = run({"report-batch", "-i", root().string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;

  std::string page = read_file(root() / "report-batch.html");
  // The page must be self-contained, with no attribute, link or CSS rule that loads anything.
  for (const char* reference : {" src=", "href=", "<link", "url(", "@import"}) {
    EXPECT_EQ(page.find(reference), std::string::npos) << reference;  // nothing loaded from elsewhere
  }
  // The catcher goes into the head so it is listening before the page's own scripts run; the probe
  // goes before </body> so it runs after them.
  page.insert(page.find("</head>"), kErrorCatcher);
  page.insert(page.find("</body>"), kProbe);
  write_file(dir_ / "probe.html", page);
  const std::vector<std::string> browser = {chromium->string(), "--headless", "--no-sandbox", "--disable-gpu",
                                            "--user-data-dir=" + (dir_ / "browser").string()};
  std::vector<std::string> dump = browser;
  dump.insert(dump.end(), {"--dump-dom", "file://" + (dir_ / "probe.html").string()});
  testing::RunOptions options;
  options.timeout_seconds = 90;
  const CommandResult dom = testing::run_program(dump, options);
  ASSERT_EQ(dom.exit_code, 0) << dom.err;
  const std::size_t start = dom.out.find("<pre id=\"probe\">");
  ASSERT_NE(start, std::string::npos) << dom.out;
  // The dumped DOM serializes the pre's text with &, < and > escaped, so gamma's name comes back
  // as entities inside the JSON.
  const std::size_t open = start + std::string("<pre id=\"probe\">").size();
  const Json probe = parse_json(dom.out.substr(open, dom.out.find("</pre>", open) - open));
  EXPECT_EQ(probe["errors"], Json::array());
  // gamma has no speedup and sorts below every number.
  EXPECT_EQ(probe["ascending"], "gamma &lt;&amp;&gt;,alpha,beta");
  EXPECT_EQ(probe["descending"], "beta,alpha,gamma &lt;&amp;&gt;");
  // One chart per workspace, but only the two workspaces with rounds draw a line and mark a best
  // point.
  EXPECT_EQ(probe["charts"], 3);  // one per workspace, an empty one included
  EXPECT_EQ(probe["lines"], 2);
  EXPECT_EQ(probe["best"], 2);

  // The screenshot is taken from the unmodified report page and only has to be a valid PNG,
  // checked by its 8-byte signature.
  std::vector<std::string> shot = browser;
  shot.insert(shot.end(), {"--window-size=1280,1400", "--screenshot=" + (dir_ / "report.png").string(),
                           "file://" + (root() / "report-batch.html").string()});
  const CommandResult screenshot = testing::run_program(shot, options);
  ASSERT_EQ(screenshot.exit_code, 0) << screenshot.err;
  const std::string png = read_file(dir_ / "report.png");
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Setting OPFORGE_KEEP_SCREENSHOT copies the screenshot to that path for manual inspection.
  if (const auto keep = get_env("OPFORGE_KEEP_SCREENSHOT")) fs::copy_file(dir_ / "report.png", *keep, fs::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace opforge
