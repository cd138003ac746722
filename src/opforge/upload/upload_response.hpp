#pragma once
// Sending the archive and judging the server's answer.
#include <filesystem>
#include <string>

#include "opforge/upload/curl_post.hpp"
#include "opforge/upload/upload_identity.hpp"

namespace opforge {

namespace fs = std::filesystem;

struct UploadResponse {
  bool ok = false;
  std::string upload_uid;
  std::string upload_timestamp;
  std::string workspace_name;
  std::string workspace_slug;
  std::string stored_path;
  std::string raw_body;
};

// Judges a completed exchange: RuntimeError for a transfer failure, an HTTP
// status outside 2xx (redirects included), ok not exactly true or no
// stored_path; ValueError for an answer that is not a JSON object.
UploadResponse judge_upload_answer(const PostAnswer& answer);

// Posts the archive with the identity headers and judges the answer.
// ValueError, before any traffic, for a workspace name with control
// characters.
UploadResponse upload_tarball(const UploadIdentity& identity, const fs::path& archive, const std::string& address,
                              const TransferLimits& limits = {});

}  // namespace opforge
