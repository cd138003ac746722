#pragma once
// Calls functions of the skill bundle's Python scripts through long-lived
// Python hosts. Scripts load once per host; hosts are pooled so that a long
// call in one thread never holds up a call in another.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "opforge/core/json_text.hpp"
#include "opforge/process/child_process.hpp"

namespace opforge {

namespace fs = std::filesystem;

struct SkillCall {
  fs::path script;
  std::string function;
  Json args = Json::array();
  Json kwargs = Json::object();
  // Collect what the function prints instead of letting it reach the console.
  bool capture_output = false;
};

struct SkillReply {
  Json value;
  std::string stdout_text;  // with capture_output
  std::string stderr_text;
};

// Default bound for one call: long enough for harness runs, which carry their
// own, shorter timeouts inside the scripts.
inline constexpr Seconds kDefaultSkillCallLimit{3600};

// Runs one function and returns its value. Python exceptions come back as our
// classes: ValueError, FileNotFoundError, TypeError, KeyError; everything else
// as RuntimeError. A host that dies or exceeds `limit` gives RuntimeError.
SkillReply call_skill(const SkillCall& call, Seconds limit = kDefaultSkillCallLimit);

// Shorthand: the value of script.function(*args).
Json call_skill_function(const fs::path& script, const std::string& function,
                         Json args = Json::array(), Seconds limit = kDefaultSkillCallLimit);

// Whether the script defines a callable of that name (loads the script).
bool skill_has_function(const fs::path& script, const std::string& function);

// Several calls in one round trip; each element is the value or the error of
// one call, in order: {"ok": true, "value": ...} or {"ok": false, "kind", "message"}.
std::vector<Json> call_skill_batch(const std::vector<SkillCall>& calls,
                                   Seconds limit = kDefaultSkillCallLimit);

// Raises the exception that a failed reply of call_skill_batch stands for.
[[noreturn]] void raise_skill_error(const Json& reply);

// Ends every idle host (program exit); running calls keep theirs.
void shut_down_skill_hosts();

}  // namespace opforge
