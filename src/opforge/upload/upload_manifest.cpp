/*
 * Turns an identity and a collection into the manifest JSON object and its text. Included members
 * are listed sorted, while the archive holds them in collection order. Excluded entries keep
 * collection order. file_count and total_bytes come from what was recorded at collection, not from
 * the bytes later packed.
 */
#include "opforge/upload/upload_manifest.hpp"

#include <algorithm>

#include "opforge/core/paths.hpp"

namespace opforge {

Json build_manifest(const UploadIdentity& identity, const CollectedUpload& collected) {
  std::vector<std::string> included;
  included.reserve(collected.included_files.size());
  for (const auto& file : collected.included_files) included.push_back(file.member);
  std::sort(included.begin(), included.end());
  Json excluded = Json::array();
  for (const auto& entry : collected.excluded_entries) {
    excluded.push_back(Json::object({{"path", entry.path}, {"reason", entry.reason}}));
  }
  // null when no operator file was found; otherwise the path relative to the workspace.
  Json operator_file = nullptr;
  if (collected.operator_file) {
    operator_file = display_path(collected.operator_file->lexically_relative(collected.workspace));
  }
  return Json::object({{"manifest_version", kManifestVersion},
                       {"upload_uid", identity.upload_uid},
                       {"upload_timestamp", identity.upload_timestamp},
                       {"workspace_name", identity.workspace_name},
                       {"workspace_slug", identity.workspace_slug},
                       {"operator_file", operator_file},
                       {"included_files", included},
                       {"excluded_entries", excluded},
                       {"file_count", collected.included_files.size()},
                       {"total_bytes", collected.total_bytes()}});
}

std::string manifest_text(const Json& manifest) {
  return dumps(manifest, DumpOptions{.indent = 2, .ensure_ascii = false});
}

}  // namespace opforge
