/*
 * Writes a fixed tree of files and symbolic links under a parent folder with write_file and
 * dumps_state_file, and returns the workspace path. The tree holds top-level operator, test, bench
 * and note files, a baseline folder, two round folders whose state files name their own operator
 * and perf files, and an opforge-logs run folder. Every link leads from a workspace name into the
 * sibling `elsewhere` folder.
 */
#pragma once
// One optimize workspace that exercises every collection rule of an upload:
// each kind of candidate, each exclusion, and links that lead outside.
// Files outside the workspace hold "outside" so tests can look for leaks.
#include <filesystem>

#include "opforge/core/json_text.hpp"
#include "support/test_support.hpp"

namespace opforge::testing {

// Builds `<parent>/ws` (and `<parent>/elsewhere/` for the links) and returns
// the workspace path.
inline fs::path make_upload_workspace(const fs::path& parent) {
  const fs::path ws = parent / "ws";
  const fs::path elsewhere = parent / "elsewhere";
  // The targets are written before any link is made, so each link below resolves to a real file or
  // folder.
  write_file(elsewhere / "leak.py", "outside\n");
  write_file(elsewhere / "logs" / "show-output.log", "outside\n");

  write_file(ws / "relu.py", "def relu(x):\n    return x\n");
  write_file(ws / "test_relu.py", "# test\n");
  write_file(ws / "bench_relu.py", "# bench\n");
  write_file(ws / "opt_relu.py", "# best\n");
  write_file(ws / "relu_result.pt", "tensor\n");
  write_file(ws / "opt-note.md", "# note\n");
  write_file(ws / "learned_lessons.md", "# lessons\n");
  write_file(ws / "kernel_perf.txt", "id kernel_us total_op_us\n");
  // A test-file name that is really a link to a file outside the workspace.
  fs::create_symlink(elsewhere / "leak.py", ws / "test_escape.py");

  write_file(ws / "baseline" / "PROF_1" / "relu.py", "profiled\n");
  // Read against baseline/, perf_artifact climbs one level to the workspace's own kernel_perf.txt,
  // while baseline_operator stays inside baseline.
  write_file(ws / "baseline" / "state.json",
             dumps_state_file(Json::object({{"baseline_operator", "PROF_1/relu.py"},
                                            {"perf_artifact", "../kernel_perf.txt"}})));

  const fs::path round1 = ws / "opt-round-1";
  write_file(round1 / "opt_relu.py", "# round 1\n");
  write_file(round1 / "opt_relu_perf.txt", "id kernel_us total_op_us\n");
  // Round 1's state names an operator file and a perf file that sit beside it in the same round
  // folder.
  write_file(round1 / "round-state.json",
             dumps_state_file(Json::object({{"operator_file", "opt_relu.py"}, {"perf_file", "opt_relu_perf.txt"}})));
  for (const char* name : {"attempts.md", "summary.md", "perf-analysis.md"}) write_file(round1 / name, "# md\n");
  write_file(round1 / "helper.py", "# helper\n");
  write_file(round1 / "extra.py", "# extra\n");
  write_file(round1 / "model.pt", "tensor\n");
  write_file(round1 / "__pycache__" / "helper.py", "# cached\n");
  write_file(round1 / "sub" / "deep.py", "# not a direct child\n");
  // A note name that is a link out of the workspace.
  fs::create_symlink(elsewhere / "leak.py", round1 / "compiler-analysis.md");

  const fs::path round2 = ws / "opt-round-2";
  write_file(round2 / "opt_relu.py", "# round 2\n");
  write_file(round2 / "agent-session-1.json", "{}\n");
  write_file(round2 / "perf.zip", "zip\n");
  // Round 2's state names files of other kinds: a .json session file as operator and a .zip as
  // perf file.
  write_file(round2 / "round-state.json",
             dumps_state_file(Json::object({{"operator_file", "agent-session-1.json"}, {"perf_file", "perf.zip"}})));
  // Its name begins like a round folder, but it is a plain file.
  write_file(ws / "opt-round-notes.txt", "not a round directory\n");

  const fs::path run = ws / "opforge-logs" / "run1";
  write_file(run / "show-output.log", "agent output\n");
  write_file(run / "show-output-batch-1-5-r1.log", "batch output\n");
  write_file(run / "PROF_1" / "show-output.log", "profiled\n");
  write_file(run / "agent-sessions.jsonl", "{}\n");
  write_file(run / "agent-session-1.json", "{}\n");
  write_file(run / "trace.jsonl", "{}\n");
  fs::create_symlink(elsewhere / "logs" / "show-output.log", run / "show-output-out.log");
  // A folder link inside the log tree; walking through it reaches elsewhere/logs and its
  // show-output.log.
  fs::create_directory_symlink(elsewhere / "logs", ws / "opforge-logs" / "linked");
  return ws;
}

}  // namespace opforge::testing
