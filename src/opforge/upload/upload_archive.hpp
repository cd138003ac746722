#pragma once
// Writing the upload archive: the included files under their workspace
// names, show-output logs masked for secrets, then the manifest.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "opforge/upload/secret_masking.hpp"
#include "opforge/upload/upload_collection.hpp"

namespace opforge {

namespace fs = std::filesystem;

inline constexpr const char* kManifestMember = "_upload/manifest.json";

// Occurrences of one secret masked in one log.
struct MaskedSecret {
  std::string member;
  std::string variable;
  std::size_t count = 0;
};

// Writes the archive to `path`; returns what was masked. Checks for an
// interrupt between pieces of a file.
std::vector<MaskedSecret> write_upload_archive(const fs::path& path, const CollectedUpload& collected,
                                               const std::string& manifest_text,
                                               const std::vector<SecretValue>& secrets);

// Reads the logs as write_upload_archive would and reports what it would
// mask, writing nothing.
std::vector<MaskedSecret> scan_logs_for_secrets(const CollectedUpload& collected,
                                                const std::vector<SecretValue>& secrets);

}  // namespace opforge
