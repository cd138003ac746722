#pragma once
// Who an upload is: a random id, the time it was made and the workspace's
// name in a form safe for headers and server paths.
#include <filesystem>
#include <string>

#include "opforge/core/time_text.hpp"

namespace opforge {

namespace fs = std::filesystem;

struct UploadIdentity {
  std::string upload_uid;        // 32 lower-case hex digits of a random UUID
  std::string upload_timestamp;  // UTC, YYYYMMDDTHHMMSSZ
  std::string workspace_name;
  std::string workspace_slug;
};

// The workspace as an absolute path without a trailing separator, so that
// "ws/" and "ws" have the same name and the same relative paths below them.
fs::path workspace_directory(const fs::path& workspace);

// Characters outside [A-Za-z0-9._-] become "_", runs of "_" collapse, "_" is
// trimmed from both ends; nothing left gives "workspace".
std::string slugify_workspace_name(const std::string& name);

// "20260314T091502Z".
std::string upload_timestamp_text(SystemTime time);

UploadIdentity build_upload_identity(const fs::path& workspace);

}  // namespace opforge
