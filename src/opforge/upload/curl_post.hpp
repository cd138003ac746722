#pragma once
// One HTTP(S) POST of a file through libcurl, owning every curl handle it
// makes. The body is streamed from the file; the answer is kept up to a
// bound. The wait polls the interrupt pipe, so a signal ends the transfer at
// once with InterruptedError.
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace opforge {

namespace fs = std::filesystem;

struct TransferLimits {
  double connect_seconds = 30;
  // Abort when nothing moves for this long; there is no limit on the whole
  // transfer, as a large upload on a slow link is legitimate.
  long stall_seconds = 300;
  std::size_t max_answer_bytes = 1024 * 1024;
};

struct PostRequest {
  std::string url;
  fs::path body_file;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct PostAnswer {
  bool transferred = false;  // a complete answer arrived
  std::string failure;       // the transfer's error when not
  long status = 0;           // 0 when no status line arrived
  std::string body;          // at most max_answer_bytes
};

PostAnswer post_file(const PostRequest& request, const TransferLimits& limits);

}  // namespace opforge
