#pragma once
// Where uploads go: the base address from --url, OPFORGE_OPTIMIZE_UPLOAD_URL
// or the address built in at configure time (empty unless a deployment sets
// one, so nothing leaves the machine unasked).
#include <optional>
#include <string>

#include "opforge/core/errors.hpp"

namespace opforge {

class UploadUrlMissingError : public ValueError {
 public:
  UploadUrlMissingError();
};

// The built-in base address; empty when none was configured.
std::string builtin_upload_url();

// OPFORGE_OPTIMIZE_UPLOAD_URL when set and not empty, else the built-in
// address; UploadUrlMissingError when neither gives one.
std::string load_upload_url();

// The base address (or, when `base` is absent or empty, load_upload_url())
// without trailing "/" and ending in "/uploads". ValueError for any scheme
// but http and https.
std::string upload_address(const std::optional<std::string>& base);

// The address fit to print: the password of "user:password@" becomes "***".
std::string masked_address(const std::string& address);

}  // namespace opforge
