/*
 * End-to-end checks of the opforge binary's command-line front end: help output, usage errors with
 * exit status 2, path validation messages, command aliases, and how a missing or broken skill
 * bundle stops every command. Most runs use with_bundle, which points OPFORGE_APP_ROOT at the
 * binary's directory. The bundle tests instead point it at temporary roots they prepare. Each case
 * compares stdout, stderr and the exit code returned by run_opforge.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "opforge/cli/help_text.hpp"
#include "opforge/eval/remote_execution_env.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::CommandResult;
using testing::RunOptions;
using testing::TempDir;
using testing::run_opforge;

// Every parse error on stderr begins with this usage line.
constexpr const char* kUsage = "usage: opforge [-h] COMMAND ...\n";

// Run options whose app root is the binary's own directory; every test that needs a working bundle
// uses them.
RunOptions with_bundle() {
  RunOptions options;
  options.env["OPFORGE_APP_ROOT"] = testing::opforge_binary().parent_path().string();
  return options;
}

// Counts newline characters, so a one-line message ending in a newline gives 1.
std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(CliEndToEnd, TopLevelHelpNamesTheBundlesRemoteVariables) {
  ::setenv("OPFORGE_APP_ROOT", testing::opforge_binary().parent_path().c_str(), 1);
  const std::string expected =
      format_top_level_help({remote_target_env_name(), remote_workdir_env_name()});
  for (const char* flag : {"-h", "--help"}) {
    const CommandResult result = run_opforge({flag}, with_bundle());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
  }
}

TEST(CliEndToEnd, CommandHelpGoesToStdout) {
  RunOptions options = with_bundle();
  options.env["COLUMNS"] = "300";  // one line per option, so the help text is found whole
  // gen_test with an underscore is accepted, and the usage line names gen-test, so the alias
  // resolves to the hyphenated command.
  const CommandResult result = run_opforge({"gen_test", "-h"}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out.rfind("usage: opforge gen-test [-h] -i INPUT", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("Disable live streaming of non-interactive agent output."),
            std::string::npos);
  EXPECT_EQ(result.err, "");
}

// Each parse failure prints the usage line, then one "opforge: error:" line, and nothing on
// stdout.
TEST(CliEndToEnd, UsageErrorsExitTwoWithTheFixedUsageLine) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "the following arguments are required: COMMAND"},
      {{"gen-test"}, "the following arguments are required: -i/--input"},
      {{"log-check-batch", "-i", ".", "--concurrency", "max"},
       "argument --concurrency: --concurrency must be an integer"},
  };
  for (const auto& [args, message] : cases) {
    const CommandResult result = run_opforge(args, with_bundle());
    EXPECT_EQ(result.exit_code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(result.err, std::string(kUsage) + "opforge: error: " + message + "\n");
    EXPECT_EQ(result.out, "");
  }
  // trace_analyze with an underscore is rejected as an invalid choice, even though gen_test and
  // report_batch are accepted. Only the start of the message is compared, up to the first listed
  // choice, gen-eval.
  const CommandResult rejected = run_opforge({"trace_analyze", "-t", "f"}, with_bundle());
  EXPECT_EQ(rejected.exit_code, 2);
  EXPECT_EQ(rejected.err.rfind(std::string(kUsage) +
                                   "opforge: error: argument COMMAND: invalid choice: "
                                   "'trace_analyze' (choose from gen-eval, ",
                               0),
            0u)
      << rejected.err;
}

// An empty string, or a directory where a file is expected, must give the command's own message
// with exit 2. The last check requires that raw filesystem error text never reaches stderr.
TEST(CliEndToEnd, EmptyOrDirectoryPathsAreUsageErrors) {
  TempDir dir;
  const std::string file = (dir / "file.py").string();
  testing::write_file(file, "");
  const std::string folder = dir.path().string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // An empty path shows in the message as nothing before the newline, which is why those expected
  // strings end in a newline.
  const std::vector<Case> cases = {
      {{"run-test", "--test-file", "", "--operator-file", file}, "Test file path does not exist: \n"},
      {{"run-test", "--test-file", folder, "--operator-file", file}, "Test file path is not a regular file: " + folder},
      {{"run-test", "--test-file", file, "--operator-file", folder},
       "Operator file path is not a regular file: " + folder},
      {{"run-bench", "--bench-file", folder, "--operator-file", file},
       "Bench file path is not a regular file: " + folder},
      {{"status", "-i", ""}, "Input path does not exist: \n"},
      {{"clean", "-i", ""}, "Input path does not exist: \n"},
      {{"gen-test", "-i", ""}, "Input path does not exist: \n"},
      {{"trace-analyze", "-t", ""}, "Trace file does not exist: \n"},
      {{"trace-analyze", "-t", folder}, "Trace file is not a regular file: " + folder},
      {{"compare-perf", "--baseline", "", "--compare", file}, "Baseline perf path does not exist: \n"},
      {{"compare-perf", "--baseline", file, "--compare", folder}, "Compare perf path is not a regular file: " + folder},
      {{"compare-result", "--ref-result", folder, "--new-result", file},
       "Reference result path is not a regular file: " + folder},
  };
  for (const Case& c : cases) {
    const CommandResult result = run_opforge(c.args, with_bundle());
    EXPECT_EQ(result.exit_code, 2) << c.args[0] << " " << c.message;
    EXPECT_NE(result.err.find("opforge: error: " + c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("filesystem error"), std::string::npos) << result.err;
  }
}

// report_batch reaches the report-batch handler, whose start line is the first thing on stderr.
TEST(CliEndToEnd, AliasReachesTheHandler) {
  const TempDir dir;
  const CommandResult result = run_opforge({"report_batch", "-i", dir.path().string()}, with_bundle());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err.rfind("[report-batch] start batch report: root=", 0), 0u) << result.err;
}

// Two app roots are tried: one that is empty and one whose skills directory is empty. With either,
// help, a normal command and an unknown command all end with exit 1, one stderr line, no usage
// text and nothing on stdout.
TEST(CliEndToEnd, MissingSkillBundleEndsEveryCommand) {
  const TempDir empty_root;
  const TempDir empty_skills;
  std::filesystem::create_directories(empty_skills / "skills");
  for (const auto* root : {&empty_root, &empty_skills}) {
    for (const std::vector<std::string> args :
         {std::vector<std::string>{"--help"}, {"status", "-i", "."}, {"no-such-command"}}) {
      RunOptions options;
      options.env["OPFORGE_APP_ROOT"] = root->path().string();
      const CommandResult result = run_opforge(args, options);
      EXPECT_EQ(result.exit_code, 1) << result.err;
      EXPECT_EQ(line_count(result.err), 1u) << result.err;
      EXPECT_EQ(result.err.find("usage:"), std::string::npos) << result.err;
      EXPECT_EQ(result.out, "");
    }
  }
  RunOptions options;
  options.env["OPFORGE_APP_ROOT"] = empty_skills.path().string();
  // With an empty skills directory, that single line names the missing remote_execution_env.py
  // script under the app root.
  const CommandResult result = run_opforge({"--help"}, options);
  EXPECT_EQ(result.err,
            "Skill script does not exist: " +
                (empty_skills / "skills/triton-npu-run-eval/scripts/remote_execution_env.py").string() +
                "\n");
}

// A bundle whose round contract is broken: every command stops with one
// line naming the file, before doing anything else.
TEST(CliEndToEnd, BrokenContractEndsEveryCommand) {
  namespace fs = std::filesystem;
  // Builds a bundle root that links every real skill except the submit-round skill. That skill is
  // rebuilt with its real scripts but with a contract.json whose round_state_required_fields is a
  // number, so only the contract is broken.
  const TempDir root;
  const fs::path bundle = testing::source_dir() / "skills";
  fs::create_directories(root / "skills");
  fs::create_directory_symlink(testing::source_dir() / "libexec", root / "libexec");
  for (const auto& skill : fs::directory_iterator(bundle)) {
    if (skill.path().filename() != "triton-npu-optimize-submit-round") {
      fs::create_directory_symlink(skill.path(), root / "skills" / skill.path().filename());
    }
  }
  const fs::path round = root / "skills/triton-npu-optimize-submit-round";
  fs::create_directories(round / "references");
  fs::create_directory_symlink(bundle / "triton-npu-optimize-submit-round/scripts", round / "scripts");
  testing::write_file(round / "references/contract.json", "{\"round_state_required_fields\": 3}");
  // Help, and compare-perf on paths that do not exist, both stop with exit 1 and one line naming
  // contract.json. The contract is therefore checked before arguments are validated.
  for (const std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"compare-perf", "--baseline", "a", "--compare", "b"}}) {
    RunOptions options;
    options.env["OPFORGE_APP_ROOT"] = root.path().string();
    const CommandResult result = run_opforge(args, options);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(line_count(result.err), 1u) << result.err;
    EXPECT_NE(result.err.find((round / "references/contract.json").string()), std::string::npos)
        << result.err;
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace opforge
