/*
 * Builds the identity an upload carries: a random hex id from libuuid, a UTC timestamp, and the
 * workspace name together with a slug made from it. workspace_directory also gives the normalized
 * workspace path used when files are collected.
 */
#include "opforge/upload/upload_identity.hpp"

#include <uuid/uuid.h>

#include <ctime>

#include "opforge/core/paths.hpp"

namespace opforge {
namespace {

bool slug_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::string random_uid() {
  uuid_t value;
  uuid_generate_random(value);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (const unsigned char byte : value) {
    // High nibble, then low nibble, for each of the 16 bytes, giving 32 hex digits.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

}  // namespace

fs::path workspace_directory(const fs::path& workspace) {
  fs::path path = absolute_path(workspace);
  // A trailing separator leaves an empty filename, so "/a/ws/" is cut back to its parent "/a/ws".
  return path.has_filename() || !path.has_parent_path() ? path : path.parent_path();
}

std::string slugify_workspace_name(const std::string& name) {
  std::string slug;
  for (const char c : name) {
    const char kept = slug_character(c) ? c : '_';
    // A "_" is skipped when the slug already ends in one. For example, "my  ws!" builds "my_ws_",
    // which trimming turns into "my_ws".
    if (kept == '_' && !slug.empty() && slug.back() == '_') continue;
    slug += kept;
  }
  const auto first = slug.find_first_not_of('_');
  // An empty name, or one that is nothing but underscores, falls back to "workspace".
  if (first == std::string::npos) return "workspace";
  const auto last = slug.find_last_not_of('_');
  return slug.substr(first, last - first + 1);
}

std::string upload_timestamp_text(SystemTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  // The format always gives 16 characters, which fit the 32-byte buffer with its terminator.
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

UploadIdentity build_upload_identity(const fs::path& workspace) {
  const std::string name = workspace_directory(workspace).filename().string();
  return UploadIdentity{.upload_uid = random_uid(),
                        .upload_timestamp = upload_timestamp_text(std::chrono::system_clock::now()),
                        .workspace_name = name,
                        .workspace_slug = slugify_workspace_name(name)};
}

}  // namespace opforge
