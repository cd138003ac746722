/*
 * Runs the OpenHands runner against a Python SDK package placed first on PYTHONPATH. That package
 * follows a scenario file and appends one JSON line per SDK call to a record file.
 * OpenHandsFixture sets those paths, the model variables and the interpreter, and restores them on
 * destruction. plan() writes the scenario before run(), and records() with record_of() read the
 * calls back afterwards. The tests cover settings parsing, refusals made before any SDK call, the
 * calls a run makes, the text it streams or returns, error results, and keeping the key out of
 * every output.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "opforge/agents/backend_table.hpp"
#include "opforge/agents/openhands_runner.hpp"
#include "opforge/core/environment.hpp"
#include "opforge/core/show_output_log.hpp"
#include "support/python312.hpp"
#include "support/sshd_fixture.hpp"
#include "support/test_support.hpp"

namespace opforge {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// A distinctive value, so a plain substring search finds any leak of it.
constexpr const char* kKey = "sk-test-5ecret-Key-0042";

using testing::python_312;
using testing::python_at_least_312;

// One JSON value per non-empty line; a record file that was never written gives an empty list.
std::vector<Json> read_records(const fs::path& path) {
  std::vector<Json> records;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) records.push_back(parse_json(line));
  }
  return records;
}

// Returns the first record of that call, or nullopt so a test can assert the call never happened.
std::optional<Json> record_of(const std::vector<Json>& records, const std::string& call) {
  for (const Json& record : records) {
    if (record["call"] == call) return record;
  }
  return std::nullopt;
}

// A workspace with one staged skill, the stand-in SDK on PYTHONPATH and the
// model settings in the environment.
struct OpenHandsFixture {
  TempDir dir;
  fs::path workspace = dir / "ws";
  fs::path scenario = dir / "scenario.json";
  fs::path record = dir / "record.jsonl";
  std::vector<std::unique_ptr<ScopedEnv>> env;
  StringSink out;
  StringSink err;

  // The key and model are padded, so the tests also check that the runner trims them.
  explicit OpenHandsFixture(const std::string& python = python_312()) {
    write_file(workspace / ".openhands/skills/triton-npu-gen-test/SKILL.md", "---\nname: g\n---\n");
    write_file(workspace / "relu.py", "x = 1\n");
    set("PYTHONPATH", testing::openhands_stand_in_sdk().string());
    set(kOpenHandsPythonVariable, python);
    set("OPFORGE_FAKE_OPENHANDS_SCENARIO", scenario.string());
    set("OPFORGE_FAKE_OPENHANDS_RECORD", record.string());
    set("LLM_API_KEY", std::string("  ") + kKey + "\n");
    set("LLM_MODEL", " openai/test-model ");
    set("LLM_BASE_URL", std::nullopt);
  }
  OpenHandsFixture(const OpenHandsFixture&) = delete;
  OpenHandsFixture& operator=(const OpenHandsFixture&) = delete;
  // Later settings of a variable are undone first, so the first one's
  // saved value is what stays.
  ~OpenHandsFixture() {
    while (!env.empty()) env.pop_back();
  }
  // Setting a name again overrides the earlier value for the rest of the test.
  void set(const std::string& name, const std::optional<std::string>& value) {
    env.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  // Must come before run(), because the SDK reads the scenario path from the environment.
  void plan(const Json& scenario_json) const { write_file(scenario, scenario_json.dump()); }
  [[nodiscard]] AgentRequest request(bool streaming) const {
    AgentRequest request;
    request.agent_name = "openhands";
    request.workdir = workspace;
    request.prompt = "Generate tests for relu.py";
    request.stream_output = streaming;
    request.run_id = "run-1";
    return request;
  }
  // Uses a fresh runner per call, fed the fixture's sinks.
  AgentResult run(bool streaming) { return OpenHandsRunner().run(request(streaming), out, err); }
  [[nodiscard]] std::vector<Json> records() const { return read_records(record); }
};

// Skips the test rather than failing when no interpreter new enough is found.
#define REQUIRE_PYTHON_312() \
  if (python_312().empty()) GTEST_SKIP() << "no Python 3.12 or newer for the SDK stand-in"

// Trailing slashes are dropped and a final /chat/completions is cut off; the same segment followed
// by more path is left alone.
TEST(OpenHandsRunner, BaseUrlIsNormalised) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://llm.example/v1/chat/completions/", "https://llm.example/v1"},
      {"https://llm.example/v1///", "https://llm.example/v1"},
      {"https://llm.example/v1/chat/completions", "https://llm.example/v1"},
      {"https://llm.example/chat/completions/extra", "https://llm.example/chat/completions/extra"},
      {"https://llm.example/v1", "https://llm.example/v1"},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(normalize_openhands_base_url(raw), expected) << raw;
  // The environment value is trimmed before normalising.
  const ScopedEnv url("LLM_BASE_URL", "  https://llm.example/v1/chat/completions/  ");
  EXPECT_EQ(read_openhands_settings().base_url, "https://llm.example/v1");
  // The second ScopedEnv overrides the first, and a blank value reads as no base URL.
  const ScopedEnv blank("LLM_BASE_URL", "   ");
  EXPECT_EQ(read_openhands_settings().base_url, std::nullopt);
}

// Each refusal returns code 1 with only the message on stderr. This happens before the SDK records
// anything or a log folder appears.
TEST(OpenHandsRunner, RefusesBeforeTouchingTheSdk) {
  REQUIRE_PYTHON_312();
  struct Case {
    const char* name;
    bool interact;
    std::optional<std::string> key;
    std::optional<std::string> model;
    std::string message;
  };
  // The interactive case has a key and a model, so --interact is refused on its own. " \t" counts
  // as no key after trimming.
  const Case cases[] = {
      {"interactive", true, kKey, "m", "OpenHands backend does not support --interact yet."},
      {"no key", false, std::nullopt, "m", "OpenHands backend requires LLM_API_KEY to be set."},
      {"blank key", false, " \t", "m", "OpenHands backend requires LLM_API_KEY to be set."},
      {"no model", false, kKey, " ", "OpenHands backend requires LLM_MODEL to be set."},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case keeps overrides from carrying over.
    OpenHandsFixture fixture;
    fixture.set("LLM_API_KEY", c.key);
    fixture.set("LLM_MODEL", c.model);
    AgentRequest request = fixture.request(true);
    request.interact = c.interact;
    const AgentResult result = OpenHandsRunner().run(request, fixture.out, fixture.err);
    EXPECT_EQ(result.return_code, 1) << c.name;
    EXPECT_EQ(result.stdout_text, "") << c.name;
    EXPECT_EQ(result.stderr_text, c.message) << c.name;
    EXPECT_TRUE(fixture.records().empty()) << c.name;
    EXPECT_FALSE(fs::exists(fixture.workspace / "opforge-logs")) << c.name;
  }
}

TEST(OpenHandsRunner, OldPythonIsRefused) {
  const std::string old_python = "python3";
  // Skips when the plain python3 is new enough, since the refusal cannot then be shown.
  if (python_at_least_312(old_python)) GTEST_SKIP() << "python3 is already 3.12 or newer";
  OpenHandsFixture fixture(old_python);
  const AgentResult result = fixture.run(true);
  EXPECT_EQ(result.return_code, 1);
  EXPECT_EQ(result.stderr_text, "OpenHands backend requires Python 3.12 or newer.");
  EXPECT_TRUE(fixture.records().empty());
}

TEST(OpenHandsRunner, MissingSdkOrToolsPackage) {
  REQUIRE_PYTHON_312();
  const std::string missing =
      "OpenHands backend requires the openhands-sdk and openhands-tools packages to be installed.";
  {
    OpenHandsFixture fixture;
    // This path is never created, so the SDK import fails.
    fixture.set("PYTHONPATH", (fixture.dir / "empty").string());
    const AgentResult result = fixture.run(true);
    EXPECT_EQ(result.return_code, 1);
    EXPECT_EQ(result.stderr_text, missing);
  }
  {
    OpenHandsFixture fixture;
    // The SDK is found but the tools package is missing. The message is the same, and the check
    // comes before any LLM is built.
    fixture.plan({{"tools_missing", true}});
    const AgentResult result = fixture.run(true);
    EXPECT_EQ(result.stderr_text, missing);
    EXPECT_EQ(record_of(fixture.records(), "LLM"), std::nullopt);
  }
}

TEST(OpenHandsRunner, BuildsTheConversationFromTheSettingsAndStreamsEventTexts) {
  REQUIRE_PYTHON_312();
  OpenHandsFixture fixture;
  fixture.set("LLM_BASE_URL", "https://llm.example/v1/chat/completions/");
  // The events are a plain string, padded content, an object with no text, and blank text. Only
  // the first two yield output, and it is trimmed.
  fixture.plan({{"events", Json::array({"Reading relu.py", {{"content", "  Wrote test_relu.py\n"}},
                                        {{"opaque", true}}, {{"text", "   "}}})},
                {"final", "All done"}});
  AgentRequest request = fixture.request(true);
  request.verbose = true;
  const AgentResult result = OpenHandsRunner().run(request, fixture.out, fixture.err);
  ASSERT_EQ(result.return_code, 0) << result.stderr_text;
  // Streaming leaves the result's stdout empty because the text went to the sink.
  EXPECT_EQ(result.stdout_text, "");
  // Events with text are shown at once; with output seen the final text is not repeated.
  EXPECT_EQ(fixture.out.text(), "Reading relu.py\nWrote test_relu.py\n");
  // The show-output log mirrors what was shown.
  EXPECT_EQ(testing::read_file(show_output_log_path(request)), fixture.out.text());
  // The command line is echoed with the prompt as a placeholder.
  EXPECT_NE(fixture.err.text().find("[command] openhands sdk '<prompt>'"), std::string::npos)
      << fixture.err.text();

  const std::vector<Json> records = fixture.records();
  // value() throws when the call is missing, failing the test at that point.
  const Json llm = record_of(records, "LLM").value();
  EXPECT_EQ(llm["model"], "openai/test-model");
  EXPECT_EQ(llm["base_url"], "https://llm.example/v1");
  // The key reaches the SDK as a secret of the trimmed length and never appears on the argv.
  EXPECT_EQ(llm["api_key_is_secret"], true);
  EXPECT_EQ(llm["api_key_length"], std::string(kKey).size());
  EXPECT_EQ(llm["argv"].dump().find(kKey), std::string::npos);
  const Json agent = record_of(records, "Agent").value();
  EXPECT_EQ(agent["tools"], Json::array({"terminal", "file_editor", "task_tracker"}));
  EXPECT_EQ(agent["condenser"], "LLMSummarizingCondenser");
  EXPECT_EQ(agent["condenser_uses_same_llm"], true);
  EXPECT_EQ(record_of(records, "AgentContext").value()["skill_sources"].size(), 1u);
  EXPECT_EQ(record_of(records, "Conversation").value()["workspace"], fixture.workspace.string());
  EXPECT_EQ(record_of(records, "set_confirmation_policy").value()["policy"], "NeverConfirm");
  EXPECT_EQ(record_of(records, "send_message").value()["message"], request.prompt);
}

// Buffered runs show nothing and return the event texts joined by newlines, or the trimmed final
// text when there are none. Streamed runs show the final text only when no event produced output.
TEST(OpenHandsRunner, ResultTextPerStreamingMode) {
  REQUIRE_PYTHON_312();
  struct Case {
    const char* name;
    bool streaming;
    Json scenario;
    std::string result_stdout;
    std::string shown;
  };
  // Text is taken from a plain string, a message field and a value field.
  const Json three = Json::array({"first", {{"message", "second"}}, {{"value", "third"}}});
  const Case cases[] = {
      {"buffered events", false, {{"events", three}, {"final", "final"}}, "first\nsecond\nthird", ""},
      {"buffered final only", false, {{"events", Json::array()}, {"final", " final text "}}, "final text", ""},
      {"streamed final only", true, {{"events", Json::array({{{"opaque", true}}})}, {"final", "final text"}},
       "", "final text\n"},
      {"streamed nothing", true, {{"events", Json::array()}, {"final", nullptr}}, "", ""},
  };
  for (const auto& c : cases) {
    OpenHandsFixture fixture;
    fixture.plan(c.scenario);
    const AgentResult result = fixture.run(c.streaming);
    EXPECT_EQ(result.return_code, 0) << c.name << ": " << result.stderr_text;
    EXPECT_EQ(result.stdout_text, c.result_stdout) << c.name;
    EXPECT_EQ(fixture.out.text(), c.shown) << c.name;
  }
}

TEST(OpenHandsRunner, SkillAndRunFailuresBecomeErrorResults) {
  REQUIRE_PYTHON_312();
  {
    // Without .openhands/skills the run fails before the SDK run call.
    OpenHandsFixture fixture;
    fs::remove_all(fixture.workspace / ".openhands");
    const AgentResult result = fixture.run(true);
    EXPECT_EQ(result.return_code, 1);
    EXPECT_EQ(result.stderr_text,
              "OpenHands skills path does not exist: " + (fixture.workspace / ".openhands/skills").string());
    EXPECT_EQ(record_of(fixture.records(), "run"), std::nullopt);
  }
  {
    OpenHandsFixture fixture;
    fixture.plan({{"skip_skills", true}});
    // Adds a second skill with a SKILL.md and a folder without one. The error lists the staged
    // SKILL.md files sorted, with resolved paths, and leaves out the folder.
    write_file(fixture.workspace / ".openhands/skills/b-skill/SKILL.md", "---\n");
    fs::create_directories(fixture.workspace / ".openhands/skills/no-skill-md");
    const AgentResult result = fixture.run(true);
    const fs::path skills = fs::canonical(fixture.workspace / ".openhands/skills");
    EXPECT_EQ(result.stderr_text, "OpenHands project skill loading did not include staged skills: " +
                                      (skills / "b-skill/SKILL.md").string() + ", " +
                                      (skills / "triton-npu-gen-test/SKILL.md").string());
    EXPECT_EQ(record_of(fixture.records(), "run"), std::nullopt);
  }
  {
    OpenHandsFixture fixture;
    // The SDK raises after one event, and the partial output is dropped from the result.
    fixture.plan({{"events", Json::array({"partial"})}, {"raise", "model quota exhausted"}});
    const AgentResult result = fixture.run(false);
    EXPECT_EQ(result.return_code, 1);
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.stderr_text, "OpenHands backend failed: model quota exhausted");
  }
}

TEST(OpenHandsRunner, KeyNeverAppearsInAnyText) {
  REQUIRE_PYTHON_312();
  OpenHandsFixture fixture;
  // The SDK's error text contains the key; the runner masks it as *** in every output.
  fixture.plan({{"leak_key", true}});
  AgentRequest request = fixture.request(true);
  request.verbose = true;
  const AgentResult result = OpenHandsRunner().run(request, fixture.out, fixture.err);
  EXPECT_EQ(result.return_code, 1);
  EXPECT_EQ(result.stderr_text, "OpenHands backend failed: authentication failed for key ***");
  // Searches the result texts, both sinks and the show-output log.
  for (const std::string& text : {result.stdout_text, result.stderr_text, fixture.out.text(),
                                  fixture.err.text(), testing::read_file(show_output_log_path(request))}) {
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
  }
}

TEST(OpenHandsRunner, FactoryBuildsIt) {
  const auto runner = create_runner("openhands");
  ASSERT_NE(dynamic_cast<OpenHandsRunner*>(runner.get()), nullptr);
  AgentRequest request;
  request.prompt = "P";
  // The command is a display form that ends with the prompt.
  EXPECT_EQ(runner->build_command(request), (std::vector<std::string>{"openhands", "sdk", "P"}));
}

}  // namespace
}  // namespace opforge
