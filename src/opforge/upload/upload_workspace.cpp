/*
 * Drives one upload of an optimize workspace, and its dry-run preview. upload_optimize_workspace
 * works in a fixed order: it resolves and checks the workspace directory, builds the identity,
 * collects the files, renders the manifest and resolves the address. Only then does it write an
 * archive into a TemporaryArchive and hand it to upload_tarball, so failures from those earlier
 * steps happen before any archive exists. preview_upload runs the same collection and secret scan
 * but only formats a report for the given sink. The helpers in the anonymous namespace are shared
 * by both.
 */
#include "opforge/upload/upload_workspace.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/visible_controls.hpp"
#include "opforge/upload/temporary_archive.hpp"
#include "opforge/upload/upload_address.hpp"
#include "opforge/upload/upload_archive.hpp"
#include "opforge/upload/upload_collection.hpp"
#include "opforge/upload/upload_manifest.hpp"

namespace opforge {
namespace {

// Throws ValueError for a path that is missing or is not a directory. The error_code overload
// stops is_directory from throwing filesystem_error, so a path that cannot be inspected also
// counts as false and gets the same message.
void require_directory(const fs::path& workspace) {
  std::error_code error;
  if (!fs::is_directory(workspace, error)) {
    throw ValueError(
        fmt::format("Workspace path does not exist or is not a directory: {}", display_path(workspace)));
  }
}

// Used only for the verbose upload line. A failed stat gives 0 instead of raising an error, so a
// missing archive prints as 0 bytes.
long long file_size_of(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : 0;
}

// Relative names as they may reach the terminal.
std::string shown(const std::string& text) { return with_visible_controls(text); }

}  // namespace

UploadResponse upload_optimize_workspace(const fs::path& workspace, const std::optional<std::string>& base_url,
                                         bool verbose, const UploadChannel& channel) {
  // A default UploadChannel has a null diagnostics pointer, so verbose lines then go to standard
  // error.
  OutputSink& diagnostics = channel.diagnostics != nullptr ? *channel.diagnostics : standard_error();
  const fs::path root = workspace_directory(workspace);
  require_directory(root);
  const UploadIdentity identity = build_upload_identity(root);
  const CollectedUpload collected = collect_workspace_upload_files(root);
  const std::string manifest = manifest_text(build_manifest(identity, collected));
  // Resolved before packing, so a missing or bad address throws here and no archive is written.
  const std::string address = upload_address(base_url);
  if (verbose) {
    diagnostics.write(fmt::format("Packaging {} files ({} bytes)...\n", collected.included_files.size(),
                                  collected.total_bytes()));
  }
  // A local object, so its destructor runs on every exit from this function, including when
  // writing or uploading throws.
  const TemporaryArchive archive;
  // The values of secret-bearing environment variables are passed in for masking; preview_upload
  // scans with the same set to report what would be masked.
  write_upload_archive(archive.path(), collected, manifest, secrets_in_environment(current_environment()));
  if (verbose) {
    diagnostics.write(fmt::format("Uploading {} bytes to {}...\n", file_size_of(archive.path()),
                                  masked_address(address)));
  }
  // The archive is still alive during this call because it is destroyed only after upload_tarball
  // returns.
  return upload_tarball(identity, archive.path(), address, channel.limits);
}

// Builds the whole report in one string and writes it once at the end, so an exception while
// collecting leaves the sink untouched.
void preview_upload(const fs::path& workspace, const std::optional<std::string>& base_url, OutputSink& out) {
  const fs::path root = workspace_directory(workspace);
  require_directory(root);
  const CollectedUpload collected = collect_workspace_upload_files(root);
  std::string text = fmt::format("Dry run: nothing is sent from {}\n", display_path(root));
  text += fmt::format("Included files ({}):\n", collected.included_files.size());
  for (const auto& file : collected.included_files) {
    text += fmt::format("  {} ({} bytes)\n", shown(file.member), file.size);
  }
  text += fmt::format("Excluded entries ({}):\n", collected.excluded_entries.size());
  for (const auto& entry : collected.excluded_entries) {
    text += fmt::format("  {}: {}\n", shown(entry.path), entry.reason);
  }
  text += fmt::format("Total: {} files, {} bytes\n", collected.included_files.size(), collected.total_bytes());
  // Uses the same environment secrets as a real upload; an empty result means no logged value
  // matched any of them.
  const auto masked = scan_logs_for_secrets(collected, secrets_in_environment(current_environment()));
  if (masked.empty()) {
    text += "Secret scan: nothing to mask\n";
  } else {
    text += "Secret scan: these values would be masked:\n";
    for (const auto& hit : masked) {
      text += fmt::format("  {}: {} occurrence(s) of ${}\n", shown(hit.member), hit.count, hit.variable);
    }
  }
  // A dry run treats a missing address as a reportable state. Only UploadUrlMissingError is
  // caught; any other error from upload_address still propagates.
  try {
    text += fmt::format("Upload address: {}\n", masked_address(upload_address(base_url)));
  } catch (const UploadUrlMissingError&) {
    text += "Upload address: not configured\n";
  }
  out.write(text);
}

}  // namespace opforge
