/*
 * Writes a throwaway optimize workspace into a directory through chained builder calls.
 * with_operator writes the operator source and its test and bench harnesses. with_baseline adds a
 * baseline folder whose state.json points back at those files. with_round adds one opt-round-N
 * folder with its own round-state.json. Every builder returns the workspace, and each state
 * document passes through apply, so a test can replace or drop single fields and break exactly one
 * part of the contract.
 */
#pragma once
// Builds optimize workspaces for tests: an operator with its harnesses, an
// established baseline and rounds that satisfy the round contract, each part
// overridable so a test can break exactly one thing.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "opforge/core/json_text.hpp"
#include "support/test_support.hpp"

namespace opforge::testing {

// Every column is a string, so a test can put any text in a perf row, including text that would
// not parse as a number.
struct PerfRow {
  std::string id;
  std::string kernel_us;
  std::string total_op_us;
};

// A perf file in the run-eval format: header, then one row per id.
inline std::string perf_text(const std::vector<PerfRow>& rows) {
  // Each row becomes one tab-separated line after the header, for example {"a", "1.0", "2.0"}
  // gives "a\t1.0\t2.0\n"; an empty vector gives the header alone.
  std::string text = "id kernel_us total_op_us\n";
  for (const auto& row : rows) text += row.id + "\t" + row.kernel_us + "\t" + row.total_op_us + "\n";
  return text;
}

class OptimizeWorkspace {
 public:
  // create_directories also creates missing parents and accepts a directory that already exists.
  OptimizeWorkspace(fs::path directory, std::string stem) : dir_(std::move(directory)), stem_(std::move(stem)) {
    fs::create_directories(dir_);
  }

  [[nodiscard]] const fs::path& dir() const { return dir_; }
  // round_dir(3) is <dir>/opt-round-3; only the path is computed, and nothing is created until
  // with_round writes into it.
  [[nodiscard]] fs::path round_dir(int number) const { return dir_ / ("opt-round-" + std::to_string(number)); }

  // <stem>.py with its test and bench harnesses.
  OptimizeWorkspace& with_operator() {
    write_file(dir_ / (stem_ + ".py"), "def kernel(x):\n    return x\n");
    write_file(dir_ / ("test_" + stem_ + ".py"), "# test\n");
    write_file(dir_ / ("bench_" + stem_ + ".py"), "# bench\n");
    return *this;
  }

  // baseline/ with state.json (fields overridable; a null value removes the
  // field) and baseline/<stem>_perf.txt.
  OptimizeWorkspace& with_baseline(const std::string& perf, const Json& overrides = Json::object()) {
    // Writing the operator files first means the ../ paths in state.json always name files that
    // exist; calling with_operator again only rewrites the same content.
    with_operator();
    const fs::path baseline = dir_ / "baseline";
    write_file(baseline / (stem_ + ".py"), "def kernel(x):\n    return x\n");
    write_file(baseline / (stem_ + "_perf.txt"), perf);
    // The defaults describe a baseline that passed both checks, so an override such as
    // {"correctness_status": "failed"} breaks exactly one field.
    Json state = Json::object({{"source_operator", "../" + stem_ + ".py"},
                               {"baseline_operator", stem_ + ".py"},
                               {"test_file", "../test_" + stem_ + ".py"},
                               {"bench_file", "../bench_" + stem_ + ".py"},
                               {"perf_artifact", stem_ + "_perf.txt"},
                               {"test_mode", "standalone"},
                               {"bench_mode", "perf-counter"},
                               {"correctness_status", "passed"},
                               {"benchmark_status", "passed"},
                               {"baseline_established", true}});
    // Overrides run after the defaults, so they win, and keys absent from the defaults are added.
    apply(state, overrides);
    write_file(baseline / "state.json", dumps_state_file(state));
    return *this;
  }

  // A complete opt-round-N/ whose perf file holds `perf`.
  OptimizeWorkspace& with_round(int number, const std::string& perf, const std::string& metric_source = "kernel",
                                const Json& overrides = Json::object()) {
    const fs::path round = round_dir(number);
    write_file(round / ("opt_" + stem_ + ".py"), "def kernel(x):\n    return x\n");
    write_file(round / ("opt_" + stem_ + "_perf.txt"), perf);
    write_file(round / "attempts.md", "# Attempts\n");
    write_file(round / "summary.md", "# Summary\n");
    // "round" records the number passed in, so it matches the folder name unless an override
    // replaces it.
    Json state = Json::object({{"round", number},
                               {"operator_file", "opt_" + stem_ + ".py"},
                               {"perf_file", "opt_" + stem_ + "_perf.txt"},
                               {"effective_metric_source", metric_source},
                               {"correctness_status", "passed"},
                               {"benchmark_status", "passed"},
                               {"hypothesis", "fewer loads"}});
    apply(state, overrides);
    write_file(round / "round-state.json", dumps_state_file(state));
    return *this;
  }

  OptimizeWorkspace& with_note(const std::string& text) {
    write_file(dir_ / "opt-note.md", text);
    return *this;
  }

 private:
  // For each override key, a JSON null erases the field and any other value sets it; for example
  // {"hypothesis": null} writes a round-state.json with no hypothesis field.
  static void apply(Json& state, const Json& overrides) {
    for (const auto& [key, value] : overrides.items()) {
      if (value.is_null()) {
        state.erase(key);
      } else {
        state[key] = value;
      }
    }
  }

  fs::path dir_;
  std::string stem_;
};

}  // namespace opforge::testing
