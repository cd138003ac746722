/*
 * WorkspacePaths turns raw agent paths into resolved paths and display strings, remembering both
 * per raw text in one mutable map; display_or_raw relies on resolve having just stored the entry
 * it then reads. The two classifiers look only at display text, matching slash-separated
 * components or the file name, and never touch the file system.
 */
#include "opforge/agents/codex/codex_path_classifier.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "opforge/core/paths.hpp"

namespace opforge {
namespace {

std::string forward_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Empty parts are kept: "a//b" gives {"a", "", "b"} and "" gives {""}, so component indexes stay
// positional.
std::vector<std::string> split_slashes(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('/', start);
    parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

bool in_round_directory(const std::string& path) {
  // The leading "/" lets a first component "opt-round-2" match like a nested one, while
  // "xopt-round-2" never matches.
  return ("/" + path).find("/opt-round-") != std::string::npos;
}

}  // namespace

WorkspacePaths::WorkspacePaths(const std::string& workspace_root) {
  // An empty root leaves root_ unset, so display falls back to absolute paths.
  if (!workspace_root.empty()) root_ = resolved_path(expand_user(workspace_root));
}

std::optional<fs::path> WorkspacePaths::resolve(std::string_view raw) const {
  if (raw.empty() || raw.find_first_of("*?{}") != std::string_view::npos) return std::nullopt;
  std::string key(raw);
  if (const auto known = resolved_.find(key); known != resolved_.end()) return known->second.path;
  fs::path path = expand_user(key);
  if (path.is_relative() && root_) path = *root_ / path;
  // At the bound the whole map is dropped rather than one entry; the cost is only resolving again.
  if (resolved_.size() >= kRemembered) resolved_.clear();
  return resolved_.emplace(std::move(key), Resolved{resolved_path(path), std::nullopt}).first->second.path;
}

std::string WorkspacePaths::display(const fs::path& resolved) const {
  if (root_) {
    const fs::path relative = resolved.lexically_relative(*root_);
    // An empty result means no relative form exists, and a leading ".." means outside: with root
    // /w, /w/a/b.py shows as "a/b.py" and /x/c stays absolute.
    if (!relative.empty() && *relative.begin() != "..") return display_path(relative);
  }
  return display_path(resolved);
}

std::string WorkspacePaths::display_or_raw(std::string_view raw) const {
  const auto resolved = resolve(raw);
  if (!resolved) return std::string(raw);
  // The entry exists because resolve just found it or inserted it after any clearing.
  std::optional<std::string>& shown = resolved_.at(std::string(raw)).display;
  if (!shown) shown = display(*resolved);
  return *shown;
}

ReadPathClass classify_read_path(std::string_view display_path) {
  const std::string path = forward_slashes(display_path);
  const std::vector<std::string> parts = split_slashes(path);
  // Example: ".codex/skills/fft/SKILL.md" has four parts and gives skill_md for skill "fft";
  // ".codex/skills/fft/scripts/run.py" gives skill_script. Skill paths are tested before the round
  // check.
  if (parts.size() >= 4 && (parts[0] == ".codex" || parts[0] == ".opencode") && parts[1] == "skills") {
    std::string path_class = "skill_other";
    // Only a SKILL.md directly in the skill directory counts; ".codex/skills/fft/docs/SKILL.md" is
    // skill_other.
    if (parts.size() == 4 && parts[3] == "SKILL.md") {
      path_class = "skill_md";
    } else if (parts[3] == "references") {
      path_class = "skill_reference";
    } else if (parts[3] == "scripts") {
      path_class = "skill_script";
    }
    return {path_class, parts[2]};
  }
  if (in_round_directory(path)) return {"round_artifact", std::nullopt};
  if (path.starts_with("baseline/")) return {"baseline_artifact", std::nullopt};
  if (path.starts_with("opforge-logs/")) return {"log_output", std::nullopt};
  return {"workspace_source", std::nullopt};
}

std::string classify_edit_path(std::string_view display_path) {
  std::string path = forward_slashes(display_path);
  // Unlike read classification, matching here ignores case, so "Test_X.PY" is test_harness.
  std::transform(path.begin(), path.end(), path.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (in_round_directory(path)) return "round_artifact";
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Prefixes win over suffixes: "test_cases.json" is test_harness, not metadata.
  if (name.starts_with("test_") || name.starts_with("differential_test_")) return "test_harness";
  if (name.starts_with("bench_")) return "bench_harness";
  if (name.ends_with(".md") || name.ends_with(".txt")) return "documentation";
  for (const char* suffix : {".json", ".yaml", ".yml", ".toml"}) {
    if (name.ends_with(suffix)) return "metadata";
  }
  if (name.ends_with(".py")) return "operator";
  return "unknown";
}

}  // namespace opforge
