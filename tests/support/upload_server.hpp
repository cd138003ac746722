#pragma once
// A real HTTP(S) server on 127.0.0.1 for upload tests. It records each
// request (method, path, headers, body) and answers the way its mode says;
// two modes misbehave at the socket level: one closes every connection at
// once, one reads and never answers.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace opforge::testing {

namespace fs = std::filesystem;

enum class UploadServerMode {
  GOOD,
  OK_FALSE,
  OK_AS_TEXT,
  NO_STORED_PATH,
  SERVER_ERROR,
  NOT_JSON,
  REDIRECT,
  HUGE_ANSWER,  // a 2 MiB body
  CLOSE_AT_ONCE,
  NEVER_ANSWER,
};

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  [[nodiscard]] std::string header(const std::string& lower_name) const;
};

// A certificate and key made with openssl for 127.0.0.1.
struct TlsFiles {
  fs::path certificate;
  fs::path key;
};
TlsFiles make_throwaway_certificate(const fs::path& directory);

class UploadServer {
 public:
  explicit UploadServer(UploadServerMode mode, std::optional<TlsFiles> tls = std::nullopt);
  ~UploadServer();
  UploadServer(const UploadServer&) = delete;
  UploadServer& operator=(const UploadServer&) = delete;

  // "http://127.0.0.1:<port>" (https with TLS), without a path.
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] std::vector<ReceivedRequest> received() const;
  // Connections accepted so far (the socket-level modes count them).
  [[nodiscard]] int connections() const { return connections_.load(); }

 private:
  struct Http;
  void serve_raw();

  UploadServerMode mode_;
  bool tls_ = false;
  int port_ = 0;
  std::unique_ptr<Http> http_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> received_;
};

}  // namespace opforge::testing
