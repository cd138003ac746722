/*
 * Tests for the optimize session artifacts. They cover rendering guidance text and the
 * perf-diagnosis subagent against golden fixture files, run archive paths and session records, the
 * guidance file backup and restore manager, and whole supervised and checked sessions. Most tests
 * take a workspace snapshot, prepare a session, clean it up and compare snapshots, so the
 * workspace must return to its earlier bytes with only the opforge-logs archive added. Preparation
 * refuses by throwing ValueError or RuntimeError and leaves nothing behind, while cleanup and
 * archive report problems as returned warning strings. Symlinked files and directories appear
 * throughout to check that nothing is written or copied through a link.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "opforge/core/errors.hpp"
#include "opforge/optimize/guidance_file.hpp"
#include "opforge/optimize/perf_diagnosis_subagent.hpp"
#include "opforge/optimize/run_archive.hpp"
#include "opforge/optimize/session_artifacts.hpp"
#include "support/test_support.hpp"
#include "support/workspace_snapshot.hpp"

namespace opforge {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::workspace_snapshot;
using testing::workspace_snapshot_without_logs;
using testing::write_file;

// Fixed run id given to every ArchiveManager built here, so archive paths under opforge-logs are
// predictable; its length is also the reference for checking new_optimize_run_id.
constexpr const char* kRunId = "optimize-20260314-091502-000123";

// Reads a fixture from the source tree; every comparison against it is byte exact, so any change
// to a template needs its fixture changed too.
std::string golden(const std::string& name) {
  return read_file(testing::source_dir() / "tests/fixtures/optimize-session" / name);
}

// Fills all five line groups with distinct lines, so a golden render shows exactly which groups a
// template keeps.
GuidanceLineGroups every_group() {
  return {{"Layer line one.", "Layer line two."},
          {"Recommendation one.", "Recommendation two.", "Recommendation three."},
          {"Reminder one.", "Reminder two."},
          {"Compiler line one."},
          {"CANN line one."}};
}

// Passes nullptr as the first argument and an ArchiveManager whose run id generator returns
// kRunId, so every session prepared here archives under opforge-logs/kRunId.
OptimizeSessionArtifactsManager manager_with_fixed_run_id() {
  return OptimizeSessionArtifactsManager(nullptr, std::make_shared<ArchiveManager>([] { return kRunId; }));
}

// Sets only the agent and the layered-analysis lines; tests that need subagent staging set
// subagent_enabled themselves.
OptimizeSessionSettings settings_for(const std::string& agent) {
  OptimizeSessionSettings settings;
  settings.agent = agent;
  settings.guidance_lines.layered_analysis = {"Layer line one.", "Layer line two."};
  return settings;
}

// symlink_status does not follow the link, so this holds for a link even when its target is
// missing.
bool is_link(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }

// --- texts -------------------------------------------------------------------

TEST(GuidanceText, BothTemplatesMatchTheirGoldenBytes) {
  GuidanceContent kernel_only;
  kernel_only.lines.layered_analysis = {"Layer line one.", "Layer line two."};
  // Groups the run did not ask for stay out even when given.
  kernel_only.lines.subagent_recommendations = {"Recommendation one."};
  EXPECT_EQ(render_guidance_text(GuidanceTemplate::round_gated, "AGENTS.md", kernel_only),
            golden("guidance-checked-kernel.md"));

  // Built in aggregate order: target, a flag set to true, then every line group; the shared
  // template must then give the full supervised-operator fixture.
  const GuidanceContent everything{OptimizeTarget::operator_, true, every_group()};
  EXPECT_EQ(render_guidance_text(GuidanceTemplate::shared, "CLAUDE.md", everything),
            golden("guidance-supervised-operator.md"));

  // The trailing true adds exactly one paragraph, after a blank line, naming the supervisor report
  // file, and changes nothing else in the text.
  EXPECT_EQ(render_guidance_text(GuidanceTemplate::round_gated, "AGENTS.md", kernel_only, true),
            golden("guidance-checked-kernel.md") +
                "\n\nUse `.opforge/supervisor-report.md` as the supervisor audit report file.\n");
}

TEST(GuidanceText, ARunsOwnSettingsGiveTheGoldenGuidanceFiles) {
  // The real skills directory from the source tree is passed to optimize_session_settings, so the
  // golden files below depend on its contents.
  const fs::path skills = testing::source_dir() / "skills";
  TempDir dir;
  auto manager = manager_with_fixed_run_id();

  // Arguments in order: agent, target, compiler source path, a string value, two flags, knowledge
  // skill name and skills directory.
  const auto everything = optimize_session_settings(
      "claude", OptimizeTarget::operator_, fs::path("/cache/compiler-sources/AscendNPU-IR"), std::string("0123abcd"),
      true, false, std::string("triton-npu-optimize-knowledge"), skills);
  // Guards against the golden match below passing with the reminders block left empty.
  EXPECT_FALSE(everything.guidance_lines.high_priority_reminders.empty());
  // For the claude agent the supervised session writes CLAUDE.md; cleanup must return no warnings,
  // because leftovers in the same directory would change what the checked session below finds.
  const auto supervised = manager.prepare_supervised_session(dir.path(), everything);
  EXPECT_EQ(read_file(dir.path() / "CLAUDE.md"), golden("guidance-supervised-operator-full.md"));
  EXPECT_TRUE(manager.cleanup_supervised_session(supervised).empty());

  // No knowledge skill, no compiler source, no CANN: those blocks stay empty.
  const auto plain = optimize_session_settings("codex", OptimizeTarget::kernel, std::nullopt, std::nullopt, false,
                                               false, std::nullopt, skills);
  // For codex the checked session writes AGENTS.md instead.
  const auto checked = manager.prepare_checked_session(dir.path(), plain);
  EXPECT_EQ(read_file(dir.path() / "AGENTS.md"), golden("guidance-checked-kernel-plain.md"));
  EXPECT_TRUE(manager.cleanup_checked_session(checked).empty());
}

TEST(PerfDiagnosisSubagent, RendersEachBackendAsItsGoldenFile) {
  // Each case pairs a backend, target and CANN flag with the workspace-relative path and fixture
  // the render must produce.
  struct Case {
    const char* backend;
    OptimizeTarget target;
    bool cann;
    const char* path;
    const char* golden;
  };
  const Case cases[] = {
      {"codex", OptimizeTarget::kernel, true, ".codex/agents/opforge-perf-diagnosis-advisor.toml",
       "perf-diagnosis-codex-kernel-cann.toml"},
      {"claude", OptimizeTarget::operator_, true, ".claude/agents/opforge-perf-diagnosis-advisor.md",
       "perf-diagnosis-claude-operator-cann.md"},
      {"opencode", OptimizeTarget::operator_, false, ".opencode/agents/opforge-perf-diagnosis-advisor.md",
       "perf-diagnosis-opencode-operator.md"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.backend);
    // The definition is built without a backend; only render picks the file location and format
    // from the backend name.
    const SubagentDefinition definition = perf_diagnosis_subagent_definition(item.target, item.cann);
    EXPECT_EQ(definition.id, "opforge-perf-diagnosis-advisor");
    EXPECT_EQ(definition.supported_backends, (std::vector<std::string>{"codex", "claude", "opencode"}));
    const RenderedSubagent rendered = definition.render(item.backend);
    EXPECT_EQ(rendered.relative_path, fs::path(item.path));
    EXPECT_EQ(rendered.content, golden(item.golden));
  }
  // An unsupported backend must throw ValueError with this exact text; if render returns instead,
  // ADD_FAILURE keeps the test from passing silently.
  try {
    static_cast<void>(perf_diagnosis_subagent_definition(OptimizeTarget::kernel, false).render("pi"));
    ADD_FAILURE() << "rendered for pi";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Unsupported subagent backend: pi");
  }
}

TEST(RunArchive, SessionRecordAndDerivedPaths) {
  // A missing session id is written as "unknown"; each record is one JSON line with keys in
  // timestamp, session_id, agent order and a trailing newline.
  EXPECT_EQ(agent_session_record("2026-03-14T09:15:02Z", std::nullopt, "codex"),
            "{\"timestamp\":\"2026-03-14T09:15:02Z\",\"session_id\":\"unknown\",\"agent\":\"codex\"}\n");
  EXPECT_EQ(agent_session_record("2026-03-14T09:15:02Z", "abc-1", "claude"),
            "{\"timestamp\":\"2026-03-14T09:15:02Z\",\"session_id\":\"abc-1\",\"agent\":\"claude\"}\n");

  // The real generator is checked only for shape, length and prefix; its exact value is not
  // compared.
  const std::string run_id = new_optimize_run_id();
  EXPECT_EQ(run_id.size(), std::string(kRunId).size()) << run_id;
  EXPECT_TRUE(run_id.starts_with("optimize-20")) << run_id;

  TempDir dir;
  // prepare only computes paths here, as the final check shows: no opforge-logs directory exists
  // afterwards.
  const ArchiveState state = ArchiveManager([] { return kRunId; }).prepare(dir.path(), true);
  EXPECT_EQ(state.run_archive_dir, dir.path() / "opforge-logs" / kRunId);
  EXPECT_EQ(state.run_id(), kRunId);
  EXPECT_EQ(state.workdir(), dir.path());
  EXPECT_EQ(state.shared_guidance_snapshot_path, state.run_archive_dir / "shared-guidance.md");
  // A label maps to trace-<label>.summary.json inside the run archive directory, for example
  // batch-1-2-r1 to trace-batch-1-2-r1.summary.json.
  EXPECT_EQ(state.trace_summary_path("batch-1-2-r1"), state.run_archive_dir / "trace-batch-1-2-r1.summary.json");
  EXPECT_FALSE(fs::exists(dir.path() / "opforge-logs"));  // describing creates nothing
}

// --- the guidance file -------------------------------------------------------

TEST(GuidanceFile, BackupChainRestoresTheUsersBytesExactly) {
  TempDir dir;
  const fs::path ws = dir.path();
  // Invalid UTF-8 bytes prove that backup and restore copy raw bytes rather than re-encoding text.
  const std::string original = "# mine\n\xff\xfe not UTF-8 \x80\n";
  write_file(ws / "AGENTS.md", original);
  // Restricted permissions are checked again after cleanup, showing that the file's mode is
  // restored along with its bytes.
  fs::permissions(ws / "AGENTS.md", fs::perms::owner_read | fs::perms::owner_write);
  // Because an older .opforge.bak already exists, the manager picks the next numbered name,
  // .opforge.1.bak, and leaves the older backup alone.
  write_file(ws / "AGENTS.md.opforge.bak", "an older backup of the user's\n");
  const auto before = workspace_snapshot(ws);
  auto manager = manager_with_fixed_run_id();

  const auto state = manager.prepare_checked_session(ws, settings_for("codex"));
  EXPECT_EQ(state.backup_path(), ws / "AGENTS.md.opforge.1.bak");
  // A user file existed, so created_guidance is false and cleanup restores the file instead of
  // deleting it.
  EXPECT_FALSE(state.created_guidance());
  EXPECT_EQ(read_file(ws / "AGENTS.md.opforge.1.bak"), original);
  EXPECT_TRUE(read_file(ws / "AGENTS.md").starts_with("# AGENTS.md\n\n## Opforge Optimize Round Loop\n"));
  // The describe lines list the backup first, then the written guidance file, both with full
  // paths.
  EXPECT_EQ(OptimizeSessionArtifactsManager::describe_prepare_checked_session(state),
            (std::vector<std::string>{"backed up workspace guidance file to " + (ws / "AGENTS.md.opforge.1.bak").string(),
                                      "wrote checked optimize guidance file " + (ws / "AGENTS.md").string()}));

  EXPECT_TRUE(manager.cleanup_checked_session(state).empty());
  // Comparing without logs allows only the opforge-logs archive as a difference after cleanup.
  EXPECT_EQ(workspace_snapshot_without_logs(ws), before);
  EXPECT_EQ(fs::status(ws / "AGENTS.md").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The archive holds the run's own text, not the restored one.
  EXPECT_TRUE(read_file(state.run_archive_dir() / "shared-guidance.md").starts_with("# AGENTS.md\n\n## Opforge"));
}

TEST(GuidanceFile, ALinkedFileIsMovedAsALinkAndItsTargetNeverWritten) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  // The shared file lies outside the workspace; the workspace AGENTS.md is only a link to it.
  const fs::path shared = dir.path() / "repo" / "AGENTS.md";
  write_file(shared, "repository-wide guidance\n");
  fs::create_directories(ws);
  fs::create_symlink(shared, ws / "AGENTS.md");
  MemoryFileManager manager;

  // The link itself is renamed to the backup name and a regular file is written in its place, so
  // the shared target keeps its text throughout the run.
  const MemoryFileState state = manager.prepare_round_gated(ws, "codex", GuidanceContent{}, false);
  EXPECT_EQ(state.backup_path, ws / "AGENTS.md.opforge.bak");
  EXPECT_TRUE(is_link(ws / "AGENTS.md.opforge.bak"));
  EXPECT_FALSE(is_link(ws / "AGENTS.md"));
  EXPECT_TRUE(read_file(ws / "AGENTS.md").starts_with("# AGENTS.md\n"));
  EXPECT_EQ(read_file(shared), "repository-wide guidance\n");

  // Cleanup moves the link back, still pointing at the same target; symlink_status then shows that
  // no backup entry remains, not even a dangling link.
  EXPECT_TRUE(manager.cleanup(state).empty());
  ASSERT_TRUE(is_link(ws / "AGENTS.md"));
  EXPECT_EQ(fs::read_symlink(ws / "AGENTS.md"), shared);
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws / "AGENTS.md.opforge.bak")));
  EXPECT_EQ(read_file(shared), "repository-wide guidance\n");
}

TEST(GuidanceFile, ALeftoverFromAKilledRunNeverStrandsTheOriginal) {
  TempDir dir;
  const fs::path ws = dir.path();
  MemoryFileManager manager;
  write_file(ws / "AGENTS.md", "user's guidance\n");
  // The killed run: prepared, never cleaned up.
  static_cast<void>(manager.prepare_shared(ws, "codex", GuidanceContent{}));
  // After the killed run, the backup holds the user's text while AGENTS.md still holds generated
  // text.
  ASSERT_EQ(read_file(ws / "AGENTS.md.opforge.bak"), "user's guidance\n");

  // The next prepare reuses the leftover .opforge.bak as its backup, instead of saving the
  // generated file as .opforge.1.bak, and adds exactly one warning naming AGENTS.md.
  const MemoryFileState state = manager.prepare_round_gated(ws, "codex", GuidanceContent{}, false);
  EXPECT_EQ(state.backup_path, ws / "AGENTS.md.opforge.bak");
  EXPECT_FALSE(fs::exists(ws / "AGENTS.md.opforge.1.bak"));
  ASSERT_EQ(state.warnings.size(), 1U);
  EXPECT_NE(state.warnings[0].find((ws / "AGENTS.md").string()), std::string::npos) << state.warnings[0];
  // No backup line is described, because this run made no new backup.
  EXPECT_EQ(MemoryFileManager::describe_prepare(state, "checked optimize guidance file"),
            (std::vector<std::string>{"wrote checked optimize guidance file " + (ws / "AGENTS.md").string()}));

  // Cleanup restores the user's text from the leftover backup and removes it.
  EXPECT_TRUE(manager.cleanup(state).empty());
  EXPECT_EQ(read_file(ws / "AGENTS.md"), "user's guidance\n");
  EXPECT_FALSE(fs::exists(ws / "AGENTS.md.opforge.bak"));
}

TEST(GuidanceFile, AGeneratedLookingFileWithoutABackupIsKeptLikeAnyOther) {
  // Our text without a backup beside it may be a copy the user kept.
  TempDir dir;
  const fs::path ws = dir.path();
  MemoryFileManager manager;
  // The first prepare in an empty workspace creates AGENTS.md without a backup; its state is
  // discarded, so nothing cleans that file up.
  static_cast<void>(manager.prepare_round_gated(ws, "codex", GuidanceContent{}, false));
  const std::string kept = read_file(ws / "AGENTS.md");

  // With no backup beside it, the generated-looking file is treated as a user file: it is backed
  // up without any warning, and cleanup restores it byte for byte.
  const MemoryFileState state = manager.prepare_shared(ws, "codex", GuidanceContent{});
  EXPECT_FALSE(state.created_guidance);
  EXPECT_EQ(state.backup_path, ws / "AGENTS.md.opforge.bak");
  EXPECT_TRUE(state.warnings.empty());
  EXPECT_TRUE(read_file(ws / "AGENTS.md").starts_with("# AGENTS.md\n\n## Opforge Optimize Orchestration\n"));
  EXPECT_TRUE(manager.cleanup(state).empty());
  EXPECT_EQ(read_file(ws / "AGENTS.md"), kept);
  EXPECT_FALSE(fs::exists(ws / "AGENTS.md.opforge.bak"));
}

TEST(GuidanceFile, CleanupWarnsInsteadOfThrowingWhenTheFileWasReplacedByADirectory) {
  struct Case {
    const char* name;
    bool user_file;
    const char* warning_start;
  };
  // The two cleanup paths are removing a file the run created and restoring a backed-up one; each
  // must turn its filesystem error into one warning with a fixed prefix.
  const Case cases[] = {
      {"created by the run", false, "Failed to remove temporary guidance file "},
      {"backed up", true, "Failed to restore original guidance file from "},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    TempDir dir;
    const fs::path ws = dir.path();
    if (item.user_file) write_file(ws / "CLAUDE.md", "mine\n");
    MemoryFileManager manager;
    const MemoryFileState state = manager.prepare_shared(ws, "claude", GuidanceContent{});
    EXPECT_EQ(state.guidance_path, ws / "CLAUDE.md");
    EXPECT_EQ(state.created_guidance, !item.user_file);
    // Replacing the guidance file with a non-empty directory makes both removal and restore fail
    // at cleanup time.
    fs::remove(ws / "CLAUDE.md");
    write_file(ws / "CLAUDE.md" / "inside.md", "the agent made a directory\n");

    const std::vector<std::string> warnings = manager.cleanup(state);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_TRUE(warnings[0].starts_with(item.warning_start)) << warnings[0];
    // The user's file is never lost: the backup stays when it cannot go back.
    if (item.user_file) {
      EXPECT_EQ(read_file(ws / "CLAUDE.md.opforge.bak"), "mine\n");
    }
  }
}

// --- sessions -------------------------------------------------------------------

TEST(SessionArtifacts, SupervisedRunStagesEverythingThenArchivesAndLeavesNoTrace) {
  TempDir dir;
  const fs::path ws = dir.path();
  // A user file that must come through the whole session untouched.
  write_file(ws / "kernel.py", "def kernel(x):\n    return x\n");
  const auto before = workspace_snapshot(ws);
  auto manager = manager_with_fixed_run_id();
  OptimizeSessionSettings settings = settings_for("codex");
  // Turns on staging of the perf-diagnosis subagent file for the codex backend.
  settings.subagent_enabled = true;

  const auto state = manager.prepare_supervised_session(ws, settings);
  const fs::path toml = ws / ".codex/agents/opforge-perf-diagnosis-advisor.toml";
  EXPECT_EQ(read_file(ws / ".opforge/supervisor-report.md"),
            "# Optimize Supervisor Report\n\nPending first supervisor pass.\n");
  EXPECT_TRUE(fs::is_directory(ws / ".opforge/supervisor-history"));
  EXPECT_TRUE(fs::exists(toml));
  // Parents come before the file inside them, then the supervisor report; .opforge and
  // supervisor-history exist but are not in this list.
  EXPECT_EQ(state.created_paths(), (std::vector<fs::path>{ws / ".codex", ws / ".codex/agents", toml,
                                                          ws / ".opforge/supervisor-report.md"}));
  EXPECT_EQ(OptimizeSessionArtifactsManager::describe_prepare_supervised_session(state),
            (std::vector<std::string>{"wrote supervised optimize guidance file " + (ws / "AGENTS.md").string(),
                                      "staged optimize subagent file(s): " + toml.string(),
                                      "wrote optimize supervisor report " + (ws / ".opforge/supervisor-report.md").string()}));

  // What the run leaves for the archive.
  EXPECT_EQ(manager.record_agent_session(state, "baseline", "s-1", "codex"), std::nullopt);
  // The report and history are rewritten after prepare, so the archive must copy them at cleanup
  // and not earlier.
  write_file(ws / ".opforge/supervisor-report.md", "# Optimize Supervisor Report\n\nround 1 fine\n");
  write_file(ws / ".opforge/supervisor-history/b.md", "second\n");
  write_file(ws / ".opforge/supervisor-history/a.md", "first\n");
  const std::string guidance_text = read_file(ws / "AGENTS.md");

  // Cleanup must copy into the archive before removing .opforge and AGENTS.md; the snapshot match
  // shows that every staged path, including .codex, is gone.
  EXPECT_TRUE(manager.cleanup_supervised_session(state).empty());
  EXPECT_EQ(workspace_snapshot_without_logs(ws), before);
  const fs::path archive = ws / "opforge-logs" / kRunId;
  EXPECT_EQ(read_file(archive / "shared-guidance.md"), guidance_text);
  EXPECT_EQ(read_file(archive / "supervisor-report.md"), "# Optimize Supervisor Report\n\nround 1 fine\n");
  EXPECT_EQ(read_file(archive / "history/a.md"), "first\n");
  EXPECT_EQ(read_file(archive / "history/b.md"), "second\n");
  EXPECT_TRUE(read_file(archive / "agent-session-baseline.json").ends_with(",\"session_id\":\"s-1\",\"agent\":\"codex\"}\n"));
}

TEST(SessionArtifacts, RuntimeDirectoryMustBeOursAlone) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& ws, const fs::path& outside);
    const char* refusal;  // null: the directory is reused
  };
  // An occupied or linked .opforge is refused, while an empty one is reused.
  const Case cases[] = {
      {"occupied",
       [](const fs::path& ws, const fs::path&) { write_file(ws / ".opforge/supervisor-report.md", "old\n"); },
       "Existing .opforge/ directory contains data; remove it before starting optimize."},
      {"linked", [](const fs::path& ws, const fs::path& outside) { fs::create_directory_symlink(outside, ws / ".opforge"); },
       "Existing .opforge/ is a symbolic link; remove it before starting optimize."},
      {"empty", [](const fs::path& ws, const fs::path&) { fs::create_directories(ws / ".opforge"); }, nullptr},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    TempDir dir;
    const fs::path ws = dir.path() / "ws";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(ws);
    fs::create_directories(outside);
    item.make(ws, outside);
    // The snapshot covers the outside directory too, so a write through the link would also be
    // caught.
    const auto before = workspace_snapshot(dir.path());
    auto manager = manager_with_fixed_run_id();
    OptimizeSessionSettings settings = settings_for("claude");
    settings.subagent_enabled = true;
    if (item.refusal != nullptr) {
      try {
        static_cast<void>(manager.prepare_supervised_session(ws, settings));
        ADD_FAILURE() << "prepared";
      } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), item.refusal);
      }
      EXPECT_EQ(workspace_snapshot(dir.path()), before);  // nothing written anywhere
      continue;
    }
    const auto state = manager.prepare_supervised_session(ws, settings);
    EXPECT_TRUE(fs::exists(ws / ".opforge/supervisor-report.md"));
    // Cleanup also removes a reused empty .opforge, even though it existed before prepare.
    EXPECT_TRUE(manager.cleanup_supervised_session(state).empty());
    EXPECT_FALSE(fs::exists(ws / ".opforge"));
  }
}

// Test double whose prepare always throws RuntimeError, so every guidance file write fails.
class FailingGuidanceFiles : public MemoryFileManager {
 protected:
  MemoryFileState prepare(const fs::path& workspace, const std::string&, const std::string&) override {
    throw RuntimeError("Failed to write " + (workspace / "AGENTS.md").string() + ": disk full");
  }
};

TEST(SessionArtifacts, AFailedPreparationUndoesWhatItCreated) {
  TempDir dir;
  const fs::path ws = dir.path();
  write_file(ws / "kernel.py", "x = 1\n");
  const auto before = workspace_snapshot(ws);
  OptimizeSessionSettings settings = settings_for("opencode");
  settings.subagent_enabled = true;

  OptimizeSessionArtifactsManager failing(std::make_shared<FailingGuidanceFiles>());
  // The RuntimeError propagates, and the unchanged snapshot shows that anything prepare made
  // before the failure was undone, for both session kinds.
  EXPECT_THROW(static_cast<void>(failing.prepare_supervised_session(ws, settings)), RuntimeError);
  EXPECT_EQ(workspace_snapshot(ws), before);
  EXPECT_THROW(static_cast<void>(failing.prepare_checked_session(ws, settings)), RuntimeError);
  EXPECT_EQ(workspace_snapshot(ws), before);

  // An agent outside codex, claude and opencode fails subagent staging with ValueError, again
  // leaving the workspace unchanged.
  settings.agent = "pi";
  auto manager = manager_with_fixed_run_id();
  try {
    static_cast<void>(manager.prepare_supervised_session(ws, settings));
    ADD_FAILURE() << "prepared for pi";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(),
                 "Optimize subagent staging only supports `codex`, `claude`, and `opencode`; got `pi`.");
  }
  EXPECT_EQ(workspace_snapshot(ws), before);
}

TEST(SessionArtifacts, ArchiveKeepsToItsOwnFilesAndReportsWhatIsMissing) {
  TempDir dir;
  const fs::path ws = dir.path();
  auto manager = manager_with_fixed_run_id();
  const auto state = manager.prepare_supervised_session(ws, settings_for("codex"));
  const fs::path archive = state.run_archive_dir();

  // Files a run itself leaves there do not block the archive ...
  for (const char* name : {"show-output-batch-1-2-r1.log", "trace-baseline.jsonl", "trace-baseline.summary.json",
                           "agent-session-supervisor.json", "tool-traces.jsonl"}) {
    write_file(archive / name, "x\n");
  }
  // A missing report is warned about, but the rest of the archive is still written.
  fs::remove(ws / ".opforge/supervisor-report.md");
  const std::vector<std::string> warnings = manager.archive(state);
  EXPECT_EQ(warnings, (std::vector<std::string>{"Missing expected optimize handoff file at " +
                                                (ws / ".opforge/supervisor-report.md").string()}));
  EXPECT_TRUE(fs::exists(archive / "shared-guidance.md"));

  // ... anything else does, and nothing more is written.
  fs::remove(archive / "shared-guidance.md");
  write_file(archive / "notes.txt", "someone's notes\n");
  EXPECT_EQ(manager.cleanup_supervised_session(state),
            (std::vector<std::string>{"Refusing to overwrite existing optimize log archive at " + archive.string()}));
  EXPECT_FALSE(fs::exists(archive / "shared-guidance.md"));
  EXPECT_FALSE(fs::exists(ws / ".opforge"));
  EXPECT_FALSE(fs::exists(ws / "AGENTS.md"));
}

TEST(SessionArtifacts, ArchiveNeverCopiesThroughALinkTheAgentLeft) {
  // The archive is uploaded later: a linked report must not carry another file's text.
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  fs::create_directories(ws);
  write_file(dir.path() / "secret", "not for upload\n");
  auto manager = manager_with_fixed_run_id();
  const auto state = manager.prepare_supervised_session(ws, settings_for("codex"));
  fs::remove(ws / ".opforge/supervisor-report.md");
  // The report is replaced by a link to a file outside the workspace.
  fs::create_symlink(dir.path() / "secret", ws / ".opforge/supervisor-report.md");

  // The entry is judged without following the link: it gets one warning and is skipped, so no copy
  // appears in the archive.
  const std::vector<std::string> warnings = manager.archive(state);
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0], "Failed to archive optimize handoff file " + (ws / ".opforge/supervisor-report.md").string() +
                             ": not a regular file");
  EXPECT_FALSE(fs::exists(state.run_archive_dir() / "supervisor-report.md"));
  EXPECT_EQ(read_file(dir.path() / "secret"), "not for upload\n");
}

TEST(SessionArtifacts, ArchiveAndRecordNeverWriteThroughALinkedLogDirectory) {
  TempDir dir;
  const fs::path ws = dir.path() / "ws";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(ws);
  fs::create_directories(outside);
  // opforge-logs is a link to a directory outside the workspace.
  fs::create_directory_symlink(outside, ws / "opforge-logs");
  auto manager = manager_with_fixed_run_id();
  const auto state = manager.prepare_checked_session(ws, settings_for("codex"));

  // The record fails with a warning beginning with its computed path, instead of writing into the
  // link's target.
  const auto record_warning = manager.record_agent_session(state, "baseline", std::nullopt, "codex");
  ASSERT_TRUE(record_warning.has_value());
  EXPECT_TRUE(record_warning->starts_with("Failed to record optimize agent session at " +
                                          state.agent_session_path("baseline").string() + ": "));
  // The only cleanup warning is the failed archive directory creation; the staged guidance file is
  // still removed.
  const std::vector<std::string> warnings = manager.cleanup_checked_session(state);
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_TRUE(warnings[0].starts_with("Failed to create optimize log archive directories under " +
                                      state.run_archive_dir().string() + ": "));
  // The link's target stays empty, so neither the record nor the archive wrote through it.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(ws / "AGENTS.md"));
}

TEST(SessionArtifacts, RuntimeDirectoryRemovalRefusesAnotherName) {
  TempDir dir;
  write_file(dir.path() / "runtime" / "keep.md", "keep\n");
  // A directory with any other name is refused with a warning and keeps its contents.
  EXPECT_EQ(remove_optimize_runtime_dir(dir.path() / "runtime"),
            (std::vector<std::string>{"Refusing to remove unexpected optimize runtime directory " +
                                      (dir.path() / "runtime").string()}));
  EXPECT_TRUE(fs::exists(dir.path() / "runtime" / "keep.md"));
}

}  // namespace
}  // namespace opforge
