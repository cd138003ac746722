/*
 * Stages skill folders from the bundle into a workspace and removes them again.
 * SkillCopier::prepare_skills first gives the workspace its own git repository when it has none.
 * It then either copies the whole bundle as the skills folder or copies selected skills into it,
 * recording each path it creates in a SkillCopySet. cleanup removes those paths in reverse order
 * and the temporary .git last, returning warnings instead of throwing. ScopedSkillCopies ties the
 * two together: its constructor prepares, and finish or the destructor cleans up once.
 */
#include "opforge/skills/skill_copies.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <unistd.h>

#include "opforge/core/ascii_text.hpp"
#include "opforge/core/environment.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/verbose.hpp"
#include "opforge/process/child_process.hpp"
#include "opforge/skills/bundle.hpp"

namespace opforge {
namespace {

// `git init` in a fresh workspace is quick; this only bounds a wedged child.
constexpr Seconds kGitInitLimit{60};
// Deeper than any real skill; stops a symbolic-link loop in the bundle.
constexpr int kMaxCopyDepth = 64;

// A dangling link counts as existing, and a stat error counts as absent.
bool exists_no_follow(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

bool is_symlink_entry(const fs::path& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
}

std::optional<fs::path> find_on_path(const std::string& program) {
  const std::string search = get_env("PATH").value_or("");
  std::size_t start = 0;
  // start <= size keeps the loop going for a trailing empty entry, and an empty entry means the
  // current directory: /usr/bin::/bin searches /usr/bin, . and /bin.
  while (start <= search.size()) {
    const std::size_t end = std::min(search.find(':', start), search.size());
    const fs::path directory = end == start ? fs::path(".") : fs::path(search.substr(start, end - start));
    const fs::path candidate = directory / program;
    std::error_code error;
    // Only a regular file this process may execute is accepted; otherwise the search moves on to
    // the next entry.
    if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}


std::string describe_failure(const ChildOutcome& outcome) {
  if (const auto* exited = std::get_if<Exited>(&outcome)) {
    return fmt::format("git init -q exited with status {}", exited->code);
  }
  if (const auto* signaled = std::get_if<Signaled>(&outcome)) {
    return fmt::format("git init -q was ended by signal {}", signaled->signal_number);
  }
  if (const auto* failed = std::get_if<SpawnFailed>(&outcome)) {
    return fmt::format("unable to start git: {}", std::strerror(failed->error_number));
  }
  // Every outcome not matched above is reported as the time limit being reached.
  return fmt::format("git init -q did not finish within {:.0f} seconds", kGitInitLimit.count());
}

// Creates the workspace's repository boundary; returns the new `.git`, or
// absent when the workspace has one already or there is no git program.
std::optional<fs::path> make_temporary_git_repo(const fs::path& workspace) {
  const fs::path git_dir = workspace / ".git";
  // Any existing .git, even a plain file or a dangling link, means nothing is created and nothing
  // will be removed later.
  if (exists_no_follow(git_dir)) return std::nullopt;
  const std::optional<fs::path> git = find_on_path("git");
  if (!git) return std::nullopt;

  SpawnOptions options;
  options.argv = {git->string(), "init", "-q"};
  options.cwd = workspace;
  // Whatever stops the init half-way, a `.git` that appears is ours to remove.
  auto remove_partial = [&] {
    std::error_code ignored;
    fs::remove_all(git_dir, ignored);
  };
  std::optional<CapturedRun> run;
  try {
    run = run_captured(options, kGitInitLimit);
  } catch (...) {
    // A throwing run_captured may leave a half-made .git behind, so it is removed before the
    // exception propagates.
    remove_partial();
    throw;
  }
  std::string detail;
  // A non-zero exit, a signal, a spawn failure or a timeout all fail. The trimmed stderr is
  // preferred, and the outcome description is used when stderr is empty.
  if (const auto* exited = std::get_if<Exited>(&run->outcome); exited == nullptr || exited->code != 0) {
    // Form feeds and vertical tabs stay, as they always have.
    detail = trim_blanks(run->stderr_text, " \t\r\n");
    if (detail.empty()) detail = describe_failure(run->outcome);
  } else if (!exists_no_follow(git_dir)) {
    detail = ".git not created";
  }
  if (!detail.empty()) {
    remove_partial();
    throw RuntimeError(fmt::format("Failed to initialize temporary git repo in {}: {}",
                                   display_path(workspace), detail));
  }
  return git_dir;
}

// Real copies only: links inside the bundle are followed. Directories get
// default permissions and files stay writable by us, so a read-only
// installation still yields copies we can remove again.
void copy_tree(const fs::path& source, const fs::path& target, int depth = 0) {
  if (depth > kMaxCopyDepth) {
    throw RuntimeError(fmt::format("Skill folder nests too deeply (a symbolic link loop?): {}",
                                   display_path(source)));
  }
  // create_directory needs the parent to exist, which the caller or the previous level provides;
  // an already existing target is not an error.
  fs::create_directory(target);
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(source)) entries.push_back(entry.path());
  // Sorting makes the copy order, and so the point where a failure stops, independent of directory
  // listing order.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    const fs::path destination = target / entry.filename();
    const fs::file_status status = fs::status(entry);  // follows links; a dangling one throws
    if (fs::is_directory(status)) {
      copy_tree(entry, destination, depth + 1);
    } else {
      // Existing files are overwritten, and owner write is added so that cleanup can delete copies
      // of read-only installed files.
      fs::copy_file(entry, destination, fs::copy_options::overwrite_existing);
      fs::permissions(destination, fs::perms::owner_write, fs::perm_options::add);
    }
  }
}

// Copies and wraps file-system errors so the message names the skill.
void copy_skill_tree(const fs::path& source, const fs::path& target) {
  try {
    copy_tree(source, target);
  } catch (const fs::filesystem_error& error) {
    throw RuntimeError(fmt::format("Failed to copy skill {} to {}: {}", display_path(source),
                                   display_path(target), error.code().message()));
  }
}

// Removes one created path; a path that is gone already is fine.
std::optional<std::string> remove_path(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  // A stat failure reporting no such file or not a directory means the path is already gone; any
  // other stat error is returned as a warning.
  if (error || status.type() == fs::file_type::not_found) {
    const bool gone = !error || error == std::errc::no_such_file_or_directory ||
                      error == std::errc::not_a_directory;
    return gone ? std::nullopt : std::optional(error.message());
  }
  // Because symlink_status is used, a link is removed itself and never the tree it points to.
  if (fs::is_directory(status)) {
    fs::remove_all(path, error);
  } else {
    fs::remove(path, error);
  }
  if (error) return error.message();
  return std::nullopt;
}

}  // namespace

SkillCopier::SkillCopier() : SkillCopier(opforge::skills_root()) {}

SkillCopier::SkillCopier(const fs::path& skills_root) : skills_root_(absolute_path(skills_root)) {}

SkillCopySet SkillCopier::prepare_skills(
    const AgentSkillFolder& folder, const fs::path& workspace,
    const std::optional<std::vector<std::string>>& staged_names,
    const std::optional<std::map<std::string, std::string>>& sources) const {
  SkillCopySet copies;
  // This is created before the try block. A failure inside it leaves nothing to undo, while a
  // later failure removes this repository through cleanup.
  copies.temporary_git_dir = make_temporary_git_repo(workspace);
  const fs::path target = workspace / folder.skills_dir;
  try {
    const fs::path root = target.parent_path();
    const bool root_is_new = !exists_no_follow(root);
    const bool target_is_new = !exists_no_follow(target);

    // Paths are recorded before copying, so a failed copy is removed too.
    if (folder.copy_bundle_when_missing && target_is_new && !staged_names) {
      if (root_is_new) copies.created_paths.push_back(root);
      copies.created_paths.push_back(target);
      fs::create_directories(target.parent_path());
      copy_skill_tree(skills_root_, target);
      return copies;
    }

    if (!target_is_new) {
      // An existing skills path is accepted only as a real directory; a link is refused even when
      // it points at one.
      if (is_symlink_entry(target)) {
        throw ValueError(fmt::format("Existing skills path must not be a symlink: {}", display_path(target)));
      }
      std::error_code error;
      if (!fs::is_directory(target, error)) {
        throw ValueError(fmt::format("Existing skills path is not a directory: {}", display_path(target)));
      }
    }
    const std::vector<std::pair<std::string, fs::path>> selected = select_skills(staged_names, sources);

    // A skills folder we create for the copies is ours as a whole; copies
    // into a folder the workspace had already are recorded one by one. A
    // folder that was there before, even an empty one, is never removed.
    const bool owned_folder = folder.copy_bundle_when_missing && target_is_new && staged_names.has_value();
    // Example: with skills_dir .agent/skills, no .agent yet and copy_bundle_when_missing false,
    // .agent is recorded here and each staged skill below it. cleanup then removes the skills
    // first and .agent last.
    if (owned_folder) {
      if (root_is_new) copies.created_paths.push_back(root);
      copies.created_paths.push_back(target);
    } else if (root_is_new) {
      copies.created_paths.push_back(root);
    } else if (target_is_new) {
      copies.created_paths.push_back(target);
    }
    // create_directories also builds the root when it is new, matching what was recorded above.
    if (target_is_new) fs::create_directories(target);

    for (const auto& [name, source] : selected) {
      const fs::path staged_path = target / name;
      if (is_symlink_entry(staged_path)) {
        throw ValueError(fmt::format("Skill path already exists as a symlink: {}", display_path(staged_path)));
      }
      // This check comes after the link test, so a link named like the skill is refused rather
      // than skipped.
      if (exists_no_follow(staged_path)) continue;  // the workspace's own skill wins
      // In an owned folder the recorded target already covers each skill, so only the other cases
      // record skills one by one.
      if (!owned_folder) copies.created_paths.push_back(staged_path);
      copy_skill_tree(source, staged_path);
    }
    return copies;
  } catch (const fs::filesystem_error& error) {
    // Leave the workspace as it was: the copies made so far, then the repository.
    (void)cleanup(copies);
    // Cleanup warnings are dropped; the message names the failing path taken from the filesystem
    // error.
    throw RuntimeError(fmt::format("Failed to stage skills into {}: {}: {}", display_path(target),
                                   display_path(error.path1()), error.code().message()));
  } catch (...) {
    (void)cleanup(copies);
    throw;
  }
}

std::vector<std::pair<std::string, fs::path>> SkillCopier::select_skills(
    const std::optional<std::vector<std::string>>& staged_names,
    const std::optional<std::map<std::string, std::string>>& sources) const {
  std::vector<std::pair<std::string, fs::path>> selected;
  // Without names, every directory in the bundle, links to directories included, is selected in
  // sorted order under its own folder name.
  if (!staged_names) {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(skills_root_)) {
      if (entry.is_directory()) folders.push_back(entry.path());
    }
    std::sort(folders.begin(), folders.end());
    for (const fs::path& folder : folders) selected.emplace_back(folder.filename().string(), folder);
    return selected;
  }
  for (const std::string& name : *staged_names) {
    // A repeated name keeps only its first entry. sources can map a name to another bundle folder:
    // with sources {a: alpha}, name a copies skills/alpha to target/a.
    if (std::any_of(selected.begin(), selected.end(), [&](const auto& item) { return item.first == name; })) {
      continue;
    }
    std::string folder = name;
    if (sources) {
      if (const auto found = sources->find(name); found != sources->end()) folder = found->second;
    }
    const fs::path skill_dir = skills_root_ / folder;
    std::error_code error;
    if (!fs::is_directory(skill_dir, error)) {
      throw FileNotFoundError(fmt::format("Requested skill does not exist: {}", display_path(skill_dir)));
    }
    selected.emplace_back(name, skill_dir);
  }
  return selected;
}

std::vector<std::string> SkillCopier::cleanup(const SkillCopySet& copies) const noexcept {
  std::vector<std::string> warnings;
  try {
    // Reverse order removes each skill before the folder that holds it, and the repository comes
    // after all copies.
    for (auto it = copies.created_paths.rbegin(); it != copies.created_paths.rend(); ++it) {
      if (auto error = remove_path(*it)) {
        warnings.push_back(fmt::format("Failed to remove skill copy {}: {}", display_path(*it), *error));
      }
    }
    if (copies.temporary_git_dir) {
      if (auto error = remove_path(*copies.temporary_git_dir)) {
        warnings.push_back(fmt::format("Failed to remove temporary git repo {}: {}",
                                       display_path(*copies.temporary_git_dir), *error));
      }
    }
  } catch (const std::exception& error) {
    // Anything thrown while formatting or removing ends the loop and becomes a warning, keeping
    // the noexcept promise.
    warnings.emplace_back(error.what());
  }
  return warnings;
}

std::vector<std::string> SkillCopier::describe_prepare(const SkillCopySet& copies) {
  std::vector<std::string> lines;
  if (copies.temporary_git_dir) {
    lines.push_back(fmt::format("created temporary git repo {}", display_path(*copies.temporary_git_dir)));
  }
  for (const fs::path& path : copies.created_paths) {
    lines.push_back(fmt::format("created skill copy {}", display_path(path)));
  }
  if (lines.empty()) lines.emplace_back("No new skill copies were created.");
  return lines;
}

std::vector<std::string> SkillCopier::describe_cleanup(const SkillCopySet& copies) {
  std::vector<std::string> lines;
  // The lines follow the same order as cleanup's removals.
  for (auto it = copies.created_paths.rbegin(); it != copies.created_paths.rend(); ++it) {
    lines.push_back(fmt::format("removed skill copy {}", display_path(*it)));
  }
  if (copies.temporary_git_dir) {
    lines.push_back(fmt::format("removed temporary git repo {}", display_path(*copies.temporary_git_dir)));
  }
  if (lines.empty()) lines.emplace_back("No skill copies needed cleanup.");
  return lines;
}

ScopedSkillCopies::ScopedSkillCopies(const SkillCopier& copier, const AgentSkillFolder& folder,
                                     const fs::path& workspace,
                                     const std::optional<std::vector<std::string>>& staged_names,
                                     const std::optional<std::map<std::string, std::string>>& sources,
                                     bool verbose, OutputSink& diagnostics)
    : copier_(copier),
      copies_(copier.prepare_skills(folder, workspace, staged_names, sources)),
      verbose_(verbose),
      diagnostics_(diagnostics) {
  // A throwing prepare_skills has already undone its own work. A failure while reporting must
  // clean up here, because the destructor does not run for a constructor that throws.
  if (verbose_) {
    try {
      emit_verbose_lines(diagnostics_, "skills", SkillCopier::describe_prepare(copies_));
    } catch (...) {
      (void)finish();
      throw;
    }
  }
}

ScopedSkillCopies::~ScopedSkillCopies() { (void)finish(); }

std::vector<std::string> ScopedSkillCopies::finish() noexcept {
  // finished_ makes the removal happen once, whether finish is called directly, by the destructor,
  // or both.
  if (finished_) return {};
  finished_ = true;
  // Diagnostics are best effort: the removal itself must happen regardless.
  try {
    if (verbose_) emit_verbose_lines(diagnostics_, "skills", SkillCopier::describe_cleanup(copies_));
  } catch (...) {
  }
  // The warnings go to the diagnostics sink even when verbose is off, and they are also returned
  // to an explicit caller.
  std::vector<std::string> warnings = copier_.cleanup(copies_);
  try {
    emit_verbose_lines(diagnostics_, "skills", warnings);
  } catch (...) {
  }
  return warnings;
}

}  // namespace opforge
