#pragma once
// Whether an optimize run starts a new session in its workspace, continues
// the one there, or must refuse; and with which test and bench modes. Looking
// at the workspace never changes it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "opforge/core/harness_modes.hpp"

namespace opforge {

namespace fs = std::filesystem;

enum class WorkspaceState { no_session, partial_session, resumable_session };

std::string_view workspace_state_text(WorkspaceState state);

struct WorkspaceClassification {
  WorkspaceState state = WorkspaceState::no_session;
  std::optional<std::string> detail;  // why a session is partial
  // Present only for a resumable session.
  std::optional<TestMode> test_mode;
  std::optional<BenchMode> bench_mode;
};

struct ResumeResolution {
  WorkspaceState workspace_state = WorkspaceState::no_session;
  bool resume_existing_session = false;
  TestMode test_mode = TestMode::differential;
  BenchMode bench_mode = BenchMode::torch_npu_profiler;
};

WorkspaceClassification classify_optimize_workspace(const fs::path& operator_path, const fs::path& workspace);

// `resume_mode` is "fresh", "continue", or anything else for auto. Refusals
// are ValueErrors carrying the message the handler shows as a usage error.
// `reset` was applied before; it changes none of the rules.
ResumeResolution resolve_optimize_resume(const fs::path& operator_path, const fs::path& workspace,
                                         std::string_view resume_mode, bool reset,
                                         const std::optional<TestMode>& requested_test_mode,
                                         const std::optional<BenchMode>& requested_bench_mode);

}  // namespace opforge
