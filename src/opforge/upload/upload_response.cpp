/*
 * Sends the archive as a POST with the identity in headers, then decides from the status and body
 * whether the upload succeeded. Any body quoted in an error is first repaired to valid UTF-8 and
 * has its control characters made visible, while raw_body keeps the body unchanged. A result is
 * returned only for a 2xx or zero status with a transferred body. That body must be a JSON object
 * whose "ok" is true and whose stored_path is not empty.
 */
#include "opforge/upload/upload_response.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "opforge/core/errors.hpp"
#include "opforge/core/json_text.hpp"
#include "opforge/core/utf8_repair.hpp"
#include "opforge/core/visible_controls.hpp"
#include "opforge/upload/upload_manifest.hpp"

namespace opforge {
namespace {

// The answer as it may reach the terminal: valid UTF-8, control characters
// shown rather than obeyed.
std::string shown_body(const std::string& body) { return with_visible_controls(repair_utf8(body)); }

// An absent or non-string member gives an empty string instead of an error.
std::string text_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool has_control_characters(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // C0 controls and DEL only. Bytes of 0x80 and above, as in UTF-8 names, pass.
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace

UploadResponse judge_upload_answer(const PostAnswer& answer) {
  // Status 0 is not treated as an HTTP error, so it falls through to the transferred check below.
  const bool error_status = answer.status != 0 && (answer.status < 200 || answer.status >= 300);
  if (error_status) {
    // An error status is reported even when its body could not be read.
    const std::string body = answer.transferred ? shown_body(answer.body) : "(unable to read response body)";
    throw RuntimeError(fmt::format("Upload failed (HTTP {}): {}", answer.status, body));
  }
  if (!answer.transferred) throw RuntimeError(fmt::format("Upload failed: {}", answer.failure));
  const std::string body = shown_body(answer.body);
  Json reply;
  try {
    // The raw body is parsed, and only the copy quoted in messages is altered.
    reply = parse_json(answer.body);
  } catch (const ValueError&) {
    reply = nullptr;
  }
  if (!reply.is_object()) throw ValueError(fmt::format("Upload response is not a JSON object: {}", body));
  const auto ok = reply.find("ok");
  // "ok" must be the boolean true. A missing key, false, or a string such as "true" counts as a
  // rejection.
  if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) {
    throw RuntimeError(fmt::format("Upload rejected by server: ok=false. Response: {}", body));
  }
  UploadResponse response{.ok = true,
                          .upload_uid = text_member(reply, "upload_uid"),
                          .upload_timestamp = text_member(reply, "upload_timestamp"),
                          .workspace_name = text_member(reply, "workspace_name"),
                          .workspace_slug = text_member(reply, "workspace_slug"),
                          .stored_path = text_member(reply, "stored_path"),
                          .raw_body = answer.body};
  if (response.stored_path.empty()) {
    throw RuntimeError(fmt::format("Upload response missing stored_path. Response: {}", body));
  }
  return response;
}

UploadResponse upload_tarball(const UploadIdentity& identity, const fs::path& archive, const std::string& address,
                              const TransferLimits& limits) {
  // The workspace name is sent as a header value, so a name with control characters is refused
  // before anything is sent.
  if (has_control_characters(identity.workspace_name)) {
    throw ValueError(fmt::format("Workspace name contains control characters: {}",
                                 with_visible_controls(identity.workspace_name)));
  }
  // Content-Length comes from the transfer itself, which knows the file's size.
  PostRequest request{.url = address,
                      .body_file = archive,
                      .headers = {{"Content-Type", "application/gzip"},
                                  {"X-Opforge-Upload-Uid", identity.upload_uid},
                                  {"X-Opforge-Upload-Timestamp", identity.upload_timestamp},
                                  {"X-Opforge-Workspace-Name", identity.workspace_name},
                                  {"X-Opforge-Workspace-Slug", identity.workspace_slug},
                                  {"X-Opforge-Manifest-Version", std::to_string(kManifestVersion)}}};
  return judge_upload_answer(post_file(request, limits));
}

}  // namespace opforge
