#pragma once
// An optimize workspace whose operators and harnesses really run through the
// run-eval skill: operators are Python modules whose LAT table is what the
// benchmark reports and whose kernel(2) the test checks; the benchmark
// appends the operator it ran to bench-order.txt beside it.
#include <string>

#include "unit/optimize_workspace_fixture.hpp"

namespace opforge::testing {

// `jitter`: each benchmark run scales every latency by a factor drawn from
// [1 - jitter, 1 + jitter], seeded by the run's position, so runs differ but
// the test stays reproducible.
inline std::string verify_operator(double a_us, double b_us, int doubled = 4, double jitter = 0,
                                   bool writes_perf = true) {
  return "LAT = {'a': " + std::to_string(a_us) + ", 'b': " + std::to_string(b_us) + "}\n" +
         "JITTER = " + std::to_string(jitter) + "\n" + "WRITES_PERF = " + (writes_perf ? "True" : "False") +
         "\n" + "def kernel(x):\n    return " + (doubled == 4 ? "x * 2" : std::to_string(doubled)) + "\n";
}

inline constexpr const char* kVerifyTestHarness = R"(# opforge: test-mode=standalone
import json, os, runpy, sys
op = runpy.run_path(os.environ["OPFORGE_OPERATOR_FILE"])
value = op["kernel"](2)
print("kernel(2) =", value)
if os.environ.get("OPFORGE_TEST_MODE") == "differential":
    with open(os.environ["OPFORGE_RESULT_FILE"], "w") as handle:
        json.dump({"format": "opforge-result", "version": 1, "cases": {"c": [value]}}, handle)
    sys.exit(0)
sys.exit(0 if value == 4 else 1)
)";

inline constexpr const char* kVerifyBenchHarness = R"(# opforge: bench-mode=perf-counter
import os, random, runpy
path = os.environ["OPFORGE_OPERATOR_FILE"]
op = runpy.run_path(path)
order = os.path.join(os.path.dirname(path), "bench-order.txt")
runs = open(order).read().count("\n") if os.path.exists(order) else 0
with open(order, "a") as handle:
    handle.write(os.path.basename(path) + "\n")
print("benchmarked", os.path.basename(path))
if op["WRITES_PERF"]:
    draw = random.Random(runs)
    rows = ["id kernel_us total_op_us"]
    for key, value in sorted(op["LAT"].items()):
        value *= 1 + draw.uniform(-op["JITTER"], op["JITTER"])
        rows.append(f"{key}\t{value!r}\t{value * 2!r}")
    with open(os.environ["OPFORGE_PERF_FILE"], "w") as handle:
        handle.write("\n".join(rows) + "\n")
)";

// relu with a baseline of a = 10 us, b = 20 us and round 1 twice as fast,
// both recorded and rerun alike (status and verify then agree on 2.00x).
inline OptimizeWorkspace verify_workspace(const fs::path& dir, const std::string& test_mode = "standalone",
                                          const std::string& best_operator = verify_operator(5, 10)) {
  OptimizeWorkspace workspace(dir, "relu");
  workspace.with_baseline(perf_text({{"a", "10", "20"}, {"b", "20", "40"}}),
                          Json::object({{"test_mode", test_mode}}))
      .with_round(1, perf_text({{"a", "5", "10"}, {"b", "10", "20"}}));
  write_file(dir / "baseline" / "relu.py", verify_operator(10, 20));
  write_file(dir / "relu.py", verify_operator(10, 20));
  write_file(workspace.round_dir(1) / "opt_relu.py", best_operator);
  write_file(dir / "test_relu.py", kVerifyTestHarness);
  write_file(dir / "bench_relu.py", kVerifyBenchHarness);
  return workspace;
}

}  // namespace opforge::testing
