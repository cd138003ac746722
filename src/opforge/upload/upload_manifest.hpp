#pragma once
// The manifest stored last in the upload archive, describing what it holds.
#include <string>

#include "opforge/core/json_text.hpp"
#include "opforge/upload/upload_collection.hpp"
#include "opforge/upload/upload_identity.hpp"

namespace opforge {

inline constexpr int kManifestVersion = 1;

Json build_manifest(const UploadIdentity& identity, const CollectedUpload& collected);

// Two-space indentation, non-ASCII kept, UTF-8.
std::string manifest_text(const Json& manifest);

}  // namespace opforge
