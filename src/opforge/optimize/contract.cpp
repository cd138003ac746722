/*
 * Loads the two optimize contract files from the skill bundle, checks the shape of each field and
 * turns their JSON into OptimizeContracts. read_optimize_contracts does the reading for a given
 * skills root. load_optimize_contracts caches its result for the process behind a mutex, and the
 * prompt-line helper reads through that cache. Every problem, from a missing file to a non-text
 * description, ends as a RuntimeError that names the file by its display path.
 */
#include "opforge/optimize/contract.hpp"

#include <fmt/format.h>
#include <mutex>
#include <optional>

#include "opforge/core/errors.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/skills/bundle.hpp"

namespace opforge {
namespace {

// Each skill keeps its contract at <skill>/references/contract.json under the skills root.
fs::path contract_path(const fs::path& skills_root, const char* skill) {
  return skills_root / skill / "references" / "contract.json";
}

// The script name gets a .py suffix, so optimize_submit_round is looked up as
// scripts/optimize_submit_round.py inside its skill.
fs::path script_path(const fs::path& skills_root, const char* skill, const char* script) {
  return skills_root / skill / "scripts" / (std::string(script) + ".py");
}

Json read_contract_file(const fs::path& path) {
  std::string text;
  try {
    text = read_text_file(path);
  } catch (const FileNotFoundError&) {
    throw RuntimeError(fmt::format("Optimize contract file does not exist: {}", display_path(path)));
  } catch (const Error& error) {
    throw RuntimeError(fmt::format("Unable to read optimize contract {}: {}", display_path(path), error.what()));
  }
  Json data;
  try {
    data = parse_json(text);
  } catch (const ValueError& error) {
    throw RuntimeError(fmt::format("Malformed optimize contract {}: {}", display_path(path), error.what()));
  }
  if (!data.is_object()) {
    throw RuntimeError(fmt::format("Malformed optimize contract {}: expected a JSON object", display_path(path)));
  }
  return data;
}

[[noreturn]] void malformed(const fs::path& path, const std::string& reason) {
  throw RuntimeError(fmt::format("Malformed optimize contract {}: {}", display_path(path), reason));
}

// Returns the object at `key` as name and description pairs, in the order items() yields them.
// `require_entries` rejects an empty object; the baseline fields need this and the optional round
// fields do not.
FieldDescriptions read_descriptions(const Json& data, const char* key, const fs::path& path,
                                    bool require_entries) {
  const auto found = data.find(key);
  if (found == data.end() || !found->is_object()) malformed(path, fmt::format("`{}` must be an object", key));
  if (require_entries && found->empty()) malformed(path, fmt::format("`{}` must not be empty", key));
  FieldDescriptions fields;
  for (const auto& [name, description] : found->items()) {
    if (!description.is_string()) {
      malformed(path, fmt::format("the description of `{}` in `{}` must be a text", name, key));
    }
    fields.emplace_back(name, description.get<std::string>());
  }
  return fields;
}

void require_script(const fs::path& path) {
  if (!fs::is_regular_file(path)) {
    throw RuntimeError(fmt::format("Skill script does not exist: {}", display_path(path)));
  }
}

}  // namespace

OptimizeContracts read_optimize_contracts(const fs::path& skills_root) {
  // Both scripts are checked before any contract is read, so a missing script is reported ahead of
  // a malformed contract.
  require_script(script_path(skills_root, kSubmitBaselineSkill, kSubmitBaselineScript));
  require_script(script_path(skills_root, kSubmitRoundSkill, kSubmitRoundScript));

  OptimizeContracts contracts;
  const fs::path baseline_path = contract_path(skills_root, kSubmitBaselineSkill);
  const Json baseline = read_contract_file(baseline_path);
  contracts.baseline_state_fields = read_descriptions(baseline, "baseline_state_fields", baseline_path, true);
  // The required list is exactly the baseline field names, one per description.
  for (const auto& field : contracts.baseline_state_fields) {
    contracts.baseline_required_fields.push_back(field.first);
  }

  const fs::path round_path = contract_path(skills_root, kSubmitRoundSkill);
  const Json round = read_contract_file(round_path);
  const auto required = round.find("round_state_required_fields");
  // An empty array passes; only a missing key, a non-array or a non-text entry counts as
  // malformed.
  if (required == round.end() || !required->is_array()) {
    malformed(round_path, "`round_state_required_fields` must be an array of names");
  }
  for (const auto& name : *required) {
    if (!name.is_string()) malformed(round_path, "`round_state_required_fields` must be an array of names");
    contracts.round_state_required_fields.push_back(name.get<std::string>());
  }
  contracts.round_state_optional_fields =
      read_descriptions(round, "round_state_optional_fields", round_path, false);
  return contracts;
}

// The lock is held for the whole read, so concurrent first callers wait and the files are read
// once. When the read throws, `contracts` stays empty and the next call tries again. The returned
// reference points into the static and stays valid.
const OptimizeContracts& load_optimize_contracts() {
  static std::mutex mutex;
  static std::optional<OptimizeContracts> contracts;
  const std::lock_guard lock(mutex);
  if (!contracts) contracts = read_optimize_contracts(skills_root());
  return *contracts;
}

fs::path submit_baseline_script_path() {
  return skill_script_path(kSubmitBaselineSkill, kSubmitBaselineScript);
}

fs::path submit_round_script_path() { return skill_script_path(kSubmitRoundSkill, kSubmitRoundScript); }

// For example, a field `test_file` described as "path to the test" gives the line "`test_file`:
// path to the test", placed between the heading line and the closing rule. Contract errors surface
// here as RuntimeError.
std::vector<std::string> baseline_state_contract_lines() {
  std::vector<std::string> lines = {"Write `baseline/state.json` with these required fields:"};
  for (const auto& [field, description] : load_optimize_contracts().baseline_state_fields) {
    lines.push_back(fmt::format("`{}`: {}", field, description));
  }
  lines.emplace_back(
      "Set `baseline_established` to `true` only after `correctness_status` is `passed` and "
      "`benchmark_status` is `passed`.");
  return lines;
}

}  // namespace opforge
