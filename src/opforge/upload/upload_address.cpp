/*
 * Resolves and checks the upload endpoint. An explicit base wins, then the environment variable,
 * then the compile-time default. upload_address checks the scheme and normalizes the path.
 * masked_address removes a password from any address quoted in an error.
 */
#include "opforge/upload/upload_address.hpp"

#include <fmt/format.h>

#include "opforge/core/ascii_text.hpp"
#include "opforge/core/environment.hpp"

#ifndef OPFORGE_DEFAULT_UPLOAD_URL
// Builds that leave the macro undefined get an empty default, which load_upload_url treats as no
// address at all.
#define OPFORGE_DEFAULT_UPLOAD_URL ""
#endif

namespace opforge {

UploadUrlMissingError::UploadUrlMissingError()
    : ValueError(
          "OPFORGE_OPTIMIZE_UPLOAD_URL is not set. Set this environment variable to the upload server endpoint.") {}

std::string builtin_upload_url() { return OPFORGE_DEFAULT_UPLOAD_URL; }

std::string load_upload_url() {
  if (auto configured = get_nonempty_env("OPFORGE_OPTIMIZE_UPLOAD_URL")) return *configured;
  std::string builtin = builtin_upload_url();
  if (builtin.empty()) throw UploadUrlMissingError();
  return builtin;
}

std::string upload_address(const std::optional<std::string>& base) {
  std::string address = base && !base->empty() ? *base : load_upload_url();
  const std::string scheme = ascii_lowered(address.substr(0, address.find("://")));
  if (address.find("://") == std::string::npos || (scheme != "http" && scheme != "https")) {
    throw ValueError(fmt::format("Upload URL must use http or https: {}", masked_address(address)));
  }
  while (address.ends_with('/')) address.pop_back();
  if (!address.ends_with("/uploads")) address += "/uploads";
  return address;
}

std::string masked_address(const std::string& address) {
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string::npos) return address;
  const auto authority = scheme_end + 3;
  const auto authority_end = std::min(address.find_first_of("/?#", authority), address.size());
  const auto at = address.rfind('@', authority_end - 1);
  if (at == std::string::npos || at < authority) return address;
  const auto colon = address.find(':', authority);
  if (colon == std::string::npos || colon > at) return address;
  return address.substr(0, colon + 1) + "***" + address.substr(at);
}

}  // namespace opforge
