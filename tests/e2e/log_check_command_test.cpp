/*
 * Runs end-to-end tests of the opforge `log-check` and `log-check-batch` commands against a fake
 * agent whose scripted steps decide which files appear in each workspace. Each test builds
 * workspaces under a temporary root with add_workspace and scripts the agent through agent_writes
 * or set_scenario. It then runs the binary and checks the exit code, the stderr or stdout lines,
 * the files left on disk and the agent invocations the fake recorded. expect_no_staging_left is
 * the shared check that no `.codex` folder remains in any workspace after a run.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fakes/agent/fake_agent_support.hpp"
#include "opforge/core/environment.hpp"
#include "opforge/process/child_process.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

namespace fs = std::filesystem;

using testing::CommandResult;
using testing::read_file;
using testing::write_file;

// A self-consistent PASS: its only check also passes, so it validates and renders without
// warnings.
const std::string kValidResult = R"({"schema_version": 1, "overall": "PASS", "failed_checks": "none",
  "overview_detail": "Clean run.", "checks": [{"id": "check-1", "name": "distinct", "result": "pass", "detail": null}]})";
// A consistent FAIL. The batch tests plant it in advance, so the workspace is skipped as "report
// already exists" while its FAIL still counts toward the summary's overall line.
const std::string kFailingResult = R"({"schema_version": 1, "overall": "FAIL", "failed_checks": "check-4: regression",
  "checks": [{"id": "check-4", "name": "regression", "result": "fail", "detail": "round 3 copies round 2"}]})";
// Overall PASS while a check fails. Single log-check warns and still renders with exit 0, but
// batch counts it as failed.
const std::string kContradictedResult = R"({"schema_version": 1, "overall": "PASS",
  "checks": [{"id": "check-4", "name": "regression", "result": "fail", "detail": "copied"}]})";
// The smallest pattern analysis the tests use: empty rounds and summary lists, enough to avoid the
// "not created by agent" warning.
const std::string kPatterns = R"({"schema_version": 1, "rounds": [], "summary": {"given": [], "new": [], "extended": []}})";

// Builds one fake-agent step that writes text to path, with the path passed exactly as given.
Json write_step(const std::string& path, const std::string& text) {
  return {{"action", "write_file"}, {"path", path}, {"text", text}};
}

// Each test gets a fresh temp directory. Workspaces live as direct children of root(), which is
// the directory the batch command scans.
class LogCheckTest : public ::testing::Test {
 protected:
  // A workspace as optimize leaves it, as far as log-check looks.
  fs::path add_workspace(const std::string& name) const {
    // The opt-note.md and opt-round-1/summary.md pair is what marks a directory as optimized. A
    // bare directory such as a-plain in the batch test is skipped as "no optimize artifacts
    // found".
    const fs::path workspace = root() / name;
    write_file(workspace / "opt-note.md", "## Round 1\n");
    write_file(workspace / "opt-round-1" / "summary.md", "# Summary\n");
    return workspace;
  }

  [[nodiscard]] fs::path root() const { return dir_ / "root"; }

  // Replaces the whole scenario with one step list. Every agent invocation until the next call
  // repeats these steps, which is how three batch workspaces each produce a start and an end mark.
  void agent_writes(const std::vector<Json>& steps) const { agent_.set_scenario({{"steps", steps}}); }

  CommandResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) const {
    testing::RunOptions options;
    options.env = agent_.env();
    // Entries in extra override the fake agent's variables. This lets one test narrow PATH so the
    // agent program cannot be found.
    for (const auto& [name, value] : extra) options.env[name] = value;
    options.timeout_seconds = 90;
    return testing::run_opforge(args, options);
  }

  // Nothing staged is left in any workspace.
  void expect_no_staging_left() const {
    // Only direct children of root are visited, so staging is checked one level deep per
    // workspace.
    for (const auto& entry : fs::directory_iterator(root())) {
      EXPECT_FALSE(fs::exists(entry.path() / ".codex")) << entry.path();
    }
  }

  // dir_ must stay declared before agent_ because agent_ is built from dir_.path(), and members
  // initialize in declaration order.
  testing::TempDir dir_;
  testing::FakeAgentSetup agent_{dir_.path()};
};

TEST_F(LogCheckTest, WhatTheAgentWroteDecidesTheOutcome) {
  struct Case {
    const char* name;
    std::vector<Json> steps;
    int exit_code;
    std::vector<std::string> messages;
  };
  // Wrapped in a markdown code fence, with trailing commas after the check object and the array.
  // Repair must strip both before the text parses.
  const std::string fenced = "```json\n{\"schema_version\": 1, \"overall\": \"FAIL\", \"failed_checks\": \"check-2\","
                             " \"checks\": [{\"id\": \"check-2\", \"name\": \"novelty\", \"result\": \"fail\",},]}\n```\n";
  const Case cases[] = {
      {"valid", {write_step("log_check_result.json", kValidResult), write_step("pattern_analysis.json", kPatterns)}, 0,
       {"[optimize-check] log check completed: "}},
      {"fenced with trailing commas",
       {write_step("log_check_result.json", fenced)},
       0,
       {"[optimize-check] warning: log_check_result.json is invalid JSON: ",
        "[optimize-check] repaired log_check_result.json successfully",
        "[optimize-check] warning: pattern_analysis.json was not created by agent"}},
      {"a PASS its checks contradict still renders",
       {write_step("log_check_result.json", kContradictedResult)},
       0,
       {"[optimize-check] warning: log_check_result.json validation errors:\n"
        "  - overall is PASS but some checks have result 'fail'\n"
        "[optimize-check] rendering log_check_result.md from partial JSON (best-effort)\n"}},
      {"beyond repair", {write_step("log_check_result.json", "{\"overall\": ")}, 1,
       {"[optimize-check] could not repair log_check_result.json\n"
        "[optimize-check] log check completed but log_check_result.json is missing or invalid\n"}},
      {"not an object", {write_step("log_check_result.json", "[1, 2]")}, 1,
       {"[optimize-check] warning: log_check_result.json is not a JSON object\n"}},
      {"nothing written", {}, 1,
       {"[optimize-check] warning: log_check_result.json was not created by agent\n"
        "[optimize-check] log check completed but log_check_result.json is missing or invalid\n"}},
  };
  // Each case gets its own workspace (ws0, ws1, …), so files from one case cannot satisfy or spoil
  // the next.
  int index = 0;
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    const fs::path workspace = add_workspace("ws" + std::to_string(index++));
    agent_writes(item.steps);
    const CommandResult result = run({"log-check", "-i", workspace.string()});
    EXPECT_EQ(result.exit_code, item.exit_code) << result.err;
    // The start line appears in every case, failing ones included. It shows the default output
    // file name and the default agent, codex.
    EXPECT_NE(result.err.find("[optimize-check] start log check: path=" + workspace.string() +
                              ", output=log_check_result.json, agent=codex\n"),
              std::string::npos)
        << result.err;
    // Messages are matched as substrings, so a multi-line entry also pins the order of consecutive
    // lines.
    for (const std::string& message : item.messages) EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    // The markdown report exists exactly when the exit code is 0. The contradicted PASS therefore
    // renders, and the three failing cases leave no report.
    EXPECT_EQ(fs::exists(workspace / "log_check_result.md"), item.exit_code == 0);
    // name is a const char*, so it is wrapped in std::string to compare contents rather than
    // pointers.
    if (item.name == std::string("fenced with trailing commas")) {
      // Rendered from the repair; the agent's own file keeps its broken form.
      EXPECT_EQ(read_file(workspace / "log_check_result.json"), fenced);
      // The report shows the repaired data: the missing overview_detail renders as empty, and the
      // check's absent detail leaves "detail:" bare.
      EXPECT_EQ(read_file(workspace / "log_check_result.md"),
                "summary:\noverall: FAIL\nfailed_checks: check-2\noverview_detail: \n\n"
                "check-2: novelty\nresult: FAIL\ndetail:\n");
    }
  }
  // Checked once after all six cases, over every workspace they created.
  expect_no_staging_left();
}

TEST_F(LogCheckTest, APatternRenderingThatCannotBeWrittenOnlyWarns) {
  const fs::path workspace = add_workspace("ws");
  // A non-empty directory at the report path cannot be replaced by a file. The pattern write
  // fails, and the directory must survive untouched.
  fs::create_directories(workspace / "pattern_analysis.md" / "kept");  // rendering cannot replace it
  agent_writes({write_step("log_check_result.json", kValidResult), write_step("pattern_analysis.json", kPatterns)});
  const CommandResult result = run({"log-check", "-i", workspace.string()});
  // A failed pattern rendering does not change the exit code. The check result itself is still
  // rendered.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.err.find("[optimize-check] warning: Failed to write "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("[optimize-check] log check completed: "), std::string::npos) << result.err;
  EXPECT_TRUE(fs::exists(workspace / "log_check_result.md"));
  EXPECT_TRUE(fs::is_directory(workspace / "pattern_analysis.md" / "kept"));
}

// Top-level names in a directory, sorted.
std::vector<std::string> entry_names(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(LogCheckTest, EveryCliAgentGetsItsStagedPatternsAndLeavesNothingStaged) {
  // One fake serves every agent name, so each iteration differs only in what opforge stages and
  // passes on.
  for (const std::string agent : {"codex", "claude", "opencode", "pi", "traecli"}) {
    SCOPED_TRACE(agent);
    const fs::path workspace = add_workspace("ws-" + agent);
    agent_writes({write_step("log_check_result.json", kValidResult)});
    const CommandResult result = run({"log-check", "-i", workspace.string(), "--agent", agent});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The prompt names the patterns folder staged for this agent.
    const std::string invocation = agent_.records().back().dump();
    EXPECT_NE(invocation.find("/skills/triton-npu-optimize-knowledge/references/patterns"), std::string::npos)
        << invocation;
    // The listing includes hidden entries. It proves no agent-specific staging folder remains and
    // that no pattern files appear when the agent wrote none.
    EXPECT_EQ(entry_names(workspace), (std::vector<std::string>{"log_check_result.json", "log_check_result.md",
                                                                "opforge-logs", "opt-note.md", "opt-round-1"}));
  }
}

TEST_F(LogCheckTest, AStaleResultIsNoResultAndIsKept) {
  const fs::path workspace = add_workspace("ws");
  // Planted before the run, so the file already exists although the agent writes nothing.
  write_file(workspace / "log_check_result.json", kValidResult);
  agent_writes({});
  const CommandResult result = run({"log-check", "-i", workspace.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("warning: log_check_result.json was not created by agent"), std::string::npos) << result.err;
  // The stale file is left byte-for-byte as it was, and it does not count as a result (exit 1).
  EXPECT_EQ(read_file(workspace / "log_check_result.json"), kValidResult);
}

TEST_F(LogCheckTest, APlantedLinkIsReplacedNotWrittenThrough) {
  const fs::path workspace = add_workspace("ws");
  write_file(dir_ / "outside.txt", "precious\n");
  // The report path is a symlink to a file outside the workspace. Rendering must replace the link
  // instead of writing through it.
  fs::create_symlink(dir_ / "outside.txt", workspace / "log_check_result.md");
  agent_writes({write_step("log_check_result.json", kValidResult)});
  const CommandResult result = run({"log-check", "-i", workspace.string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The link target keeps its content, and the report is now a regular file holding the rendered
  // PASS.
  EXPECT_EQ(read_file(dir_ / "outside.txt"), "precious\n");
  EXPECT_FALSE(fs::is_symlink(workspace / "log_check_result.md"));
  EXPECT_NE(read_file(workspace / "log_check_result.md").find("overall: PASS"), std::string::npos);
}

TEST_F(LogCheckTest, LogToolsWritesTheTraceSummaryAndCustomNamesAreUsed) {
  const fs::path workspace = add_workspace("ws");
  // The agent writes the custom name, so success proves the command read audit.json rather than
  // the default name.
  agent_writes({write_step("audit.json", kValidResult)});
  const CommandResult result =
      run({"log-check", "-i", workspace.string(), "--log-tools", "--check-result-file", "audit.json"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  bool summary = false;
  // With --log-tools, a file whose name contains "summary" must appear somewhere below
  // opforge-logs, at any depth.
  for (const auto& entry : fs::recursive_directory_iterator(workspace / "opforge-logs")) {
    summary = summary || entry.path().filename().string().find("summary") != std::string::npos;
  }
  EXPECT_TRUE(summary);
  // This test makes a single invocation, so at(0) is it. The prompt is the last argv element.
  const std::vector<std::string> argv = agent_.records().at(0)["argv"];
  EXPECT_NE(argv.back().find("Write the check results directly to: audit.json"), std::string::npos);
  // The prompt lists the staged patterns folder as a workspace-relative path on its own indented
  // line.
  EXPECT_NE(argv.back().find("  .codex/skills/triton-npu-optimize-knowledge/references/patterns\n"), std::string::npos);
  expect_no_staging_left();
}

TEST_F(LogCheckTest, MissingAgentProgramAndBadFileNames) {
  const fs::path workspace = add_workspace("ws");
  // PATH is cut down to the system directories so the fake `codex` is not found. The run exits 1
  // with the not-found message.
  const CommandResult missing = run({"log-check", "-i", workspace.string()}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("[optimize-check] agent executable not found: [Errno 2] No such file or directory: "
                             "'codex'. Make sure the 'codex' CLI is installed and available in PATH.\n"),
            std::string::npos)
      << missing.err;
  expect_no_staging_left();
  // A parent escape, an absolute path, a subdirectory and ".." are all rejected as argument errors
  // with exit 2.
  for (const char* name : {"../escape.json", "/tmp/abs.json", "sub/dir.json", ".."}) {
    SCOPED_TRACE(name);
    const CommandResult bad = run({"log-check", "-i", workspace.string(), "--check-result-file", name});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("opforge: error: --check-result-file must be a file name inside the directory"),
              std::string::npos)
        << bad.err;
  }
  const CommandResult summary = run({"log-check-batch", "-i", root().string(), "--summary-file", "../s.md"});
  EXPECT_EQ(summary.exit_code, 2);
  // A concurrency of 0 is rejected with exit 2 before any workspace is processed.
  const CommandResult zero = run({"log-check-batch", "-i", root().string(), "--concurrency", "0"});
  EXPECT_EQ(zero.exit_code, 2);
  EXPECT_NE(zero.err.find("--concurrency must be at least 1"), std::string::npos) << zero.err;
  // No case in this test reached the agent, neither the missing program nor any argument error.
  EXPECT_TRUE(agent_.records().empty());
}

TEST_F(LogCheckTest, BatchSummaryIsHonest) {
  // Alone on one worker the workspaces start in name order, so each start
  // gets the output meant for it.
  fs::create_directories(root() / "a-plain");  // no optimize artifacts
  // b-done already holds a result, so it is skipped, and its stored FAIL is still reported.
  write_file(add_workspace("b-done") / "log_check_result.json", kFailingResult);
  add_workspace("c-pass");
  add_workspace("d-contradicted");
  // A directory at the report path makes rendering fail, so e-broken counts as an unexpected
  // failure even though its JSON is valid.
  fs::create_directories(add_workspace("e-broken") / "log_check_result.md");  // rendering cannot replace it
  add_workspace("f-pass");
  // The four scripted invocations are used in order by c-pass, d-contradicted, e-broken and
  // f-pass. a-plain and b-done never invoke the agent, which is why exactly four records are
  // expected.
  agent_.set_scenario({{"invocations", Json::array({
                                           {{"steps", {write_step("log_check_result.json", kValidResult)}}},
                                           {{"steps", {write_step("log_check_result.json", kContradictedResult)}}},
                                           {{"steps", {write_step("log_check_result.json", kValidResult)}}},
                                           {{"steps", {write_step("log_check_result.json", kValidResult)}}},
                                       })}});
  const CommandResult result = run({"log-check-batch", "-i", root().string()});
  // Exit 1 because two workspaces failed in this run.
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_EQ(agent_.records().size(), 4u);
  const std::string summary_path = (root() / "log_check_summary.md").string();
  // The first stdout line names where the summary file was written.
  EXPECT_EQ(result.out.substr(0, result.out.find('\n') + 1), "Batch log-check summary: " + summary_path + "\n");
  EXPECT_NE(result.out.find("[SKIP] a-plain: no optimize artifacts found\n"
                            "[SKIP] b-done: report already exists\n"
                            "[OK] c-pass: overall PASS\n"
                            "[FAIL] d-contradicted: overall PASS contradicted by check results\n"
                            "[FAIL] e-broken: unexpected log-check failure: "),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("[OK] f-pass: overall PASS\nSummary: 2 succeeded, 2 failed, 2 skipped\n"), std::string::npos)
      << result.out;
  const std::string summary = read_file(summary_path);
  // Only the part before "## Failed" is compared exactly, because e-broken's failure text after
  // its prefix is not fixed.
  EXPECT_EQ(summary.substr(0, summary.find("## Failed")),
            "# Log Check Batch Summary\n\noverall: FAIL\ntotal: 6\npassed: 2\nfailed: 2\nskipped: 2\n\n"
            "## Passed\n- c-pass: overall PASS\n- f-pass: overall PASS\n\n");
  EXPECT_TRUE(summary.ends_with("## Skipped\n- a-plain: no optimize artifacts found\n- b-done: report already exists\n"));
  expect_no_staging_left();
}

TEST_F(LogCheckTest, ASkippedFailureKeepsTheOverallLineFailing) {
  write_file(add_workspace("a-done") / "log_check_result.json", kFailingResult);
  add_workspace("b-new");
  agent_writes({write_step("log_check_result.json", kValidResult)});
  const CommandResult result = run({"log-check-batch", "-i", root().string()});
  // The exit code reflects only this run, in which b-new passed. The summary's overall line still
  // reads FAIL because of a-done's earlier result.
  EXPECT_EQ(result.exit_code, 0) << result.err;  // nothing failed in this run
  EXPECT_NE(read_file(root() / "log_check_summary.md").find("overall: FAIL\n"), std::string::npos);
}

TEST_F(LogCheckTest, BatchRunsAtMostConcurrencyChecksAtOnce) {
  // That two do run at once shows in the Ctrl-C test below.
  for (const char* name : {"a", "b", "c"}) add_workspace(name);
  // Each invocation marks start, holds for 0.3 s and marks end, so overlapping runs show up as
  // overlapping marks.
  agent_writes({{{"action", "mark"}, {"label", "start"}},
                {{"action", "sleep"}, {"seconds", 0.3}},
                write_step("log_check_result.json", kValidResult),
                {{"action", "mark"}, {"label", "end"}}});
  const CommandResult result = run({"log-check-batch", "-i", root().string(), "--concurrency", "2", "--no-stream-output"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(read_file(root() / "log_check_summary.md").find("overall: PASS\ntotal: 3\npassed: 3\n"), std::string::npos);
  std::vector<std::pair<double, int>> events;
  // Each start counts +1 and each end -1. After sorting by time, the running sum is the number of
  // agents alive at that moment.
  for (const Json& mark : agent_.records("mark")) {
    events.emplace_back(mark["time"].get<double>(), mark["label"] == "start" ? 1 : -1);
  }
  // Three workspaces times two marks each.
  ASSERT_EQ(events.size(), 6u);
  // On equal times the pair ordering puts -1 before +1, so an end and a start at the same instant
  // do not count as overlap. For example, with starts at 0 and 0.01, an end at 0.31 and a start at
  // 0.32, the sum peaks at 2.
  std::sort(events.begin(), events.end());
  int running = 0;
  int busiest = 0;
  for (const auto& [time, change] : events) busiest = std::max(busiest, running += change);
  EXPECT_LE(busiest, 2);
}

TEST_F(LogCheckTest, CtrlCEndsTheBatchAndRemovesStagedSkills) {
  for (const char* name : {"a", "b", "c"}) add_workspace(name);
  // Every agent hangs, so with concurrency 2 both workers stay busy until the interrupt.
  agent_writes({{{"action", "hang"}}});
  // The binary is spawned directly instead of through run, so the test has a pid to signal while
  // the batch is still running.
  SpawnOptions spawn;
  spawn.argv = {testing::opforge_binary().string(), "log-check-batch", "-i", root().string(), "--concurrency", "2"};
  EnvironmentMap environment = current_environment();
  // The fake agent's variables are layered over the current environment.
  for (const auto& [name, value] : agent_.env()) environment[name] = value;
  spawn.environment = environment;
  spawn.stdout_mode = StreamMode::null;
  spawn.stderr_mode = StreamMode::null;
  ChildProcess opforge = spawn_process(spawn);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 50 ms for up to 30 s until two agents have started. Seeing both at once shows two
  // checks run concurrently.
  while (agent_.records().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(agent_.records().size(), 2u);
  ::kill(opforge.pid(), SIGINT);
  const std::optional<ChildOutcome> outcome = opforge.wait_for(Seconds(30));
  ASSERT_TRUE(outcome.has_value());
  // 130 is the conventional 128 plus SIGINT's number 2.
  EXPECT_EQ(outcome_return_code(*outcome), 130);
  // No third workspace started after the interrupt.
  EXPECT_EQ(agent_.records().size(), 2u);
  // Each agent the batch launched must be gone, not left running, and staged skills must be
  // removed.
  for (const Json& invocation : agent_.records()) EXPECT_TRUE(testing::process_gone(invocation["pid"].get<pid_t>()));
  expect_no_staging_left();
}

}  // namespace
}  // namespace opforge
