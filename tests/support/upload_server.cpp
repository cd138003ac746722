#include "support/upload_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "opforge/mcp/http_library.hpp"
#include "support/test_support.hpp"

namespace opforge::testing {
namespace {

// Header names are stored lower-cased so that ReceivedRequest::header can be queried with a
// lower-case name regardless of how the client spelled it.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

void answer(UploadServerMode mode, const httplib::Request& request, httplib::Response& response) {
  const std::string name = request.get_header_value("X-Opforge-Workspace-Name");
  const std::string identity =
      R"("upload_uid": "srv-uid", "upload_timestamp": "20260101T000000Z", "workspace_name": ")" + name +
      R"(", "workspace_slug": "srv-slug")";
  switch (mode) {
    // Echoes the X-Opforge-Workspace-Name header as workspace_name and inside stored_path, so the
    // name demo gives /store/demo.tar.gz.
    case UploadServerMode::GOOD:
      response.set_content("{\"ok\": true, " + identity + ", \"stored_path\": \"/store/" + name + ".tar.gz\"}",
                           "application/json");
      return;
    case UploadServerMode::OK_FALSE:
      response.set_content("{\"ok\": false, \"stored_path\": \"/store/x\"}", "application/json");
      return;
    case UploadServerMode::OK_AS_TEXT:
      // Here ok holds the string "true" rather than a boolean.
      response.set_content("{\"ok\": \"true\", \"stored_path\": \"/store/x\"}", "application/json");
      return;
    case UploadServerMode::NO_STORED_PATH:
      response.set_content("{\"ok\": true, " + identity + "}", "application/json");
      return;
    case UploadServerMode::SERVER_ERROR:
      response.status = 500;
      response.set_content("disk full", "text/plain");
      return;
    case UploadServerMode::NOT_JSON:
      response.set_content("<html>stored</html>", "text/html");
      return;
    case UploadServerMode::REDIRECT:
      response.status = 302;
      response.set_header("Location", "/elsewhere");
      response.set_content("moved", "text/plain");
      return;
    case UploadServerMode::HUGE_ANSWER:
      response.status = 500;
      // A 500 status with a 2 MiB body of 'x'.
      response.set_content(std::string(2 * 1024 * 1024, 'x'), "text/plain");
      return;
    case UploadServerMode::CLOSE_AT_ONCE:
    // The handler never sees these modes, because the constructor sends them to serve_raw; the
    // cases keep the switch complete.
    case UploadServerMode::NEVER_ANSWER:
      return;
  }
}

int listen_on_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address carries port 0, so the kernel picks the port, which port_of reads back. The
  // backlog of 16 bounds pending connections.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    throw std::runtime_error("upload server: cannot listen on 127.0.0.1");
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

}  // namespace

std::string ReceivedRequest::header(const std::string& lower_name) const {
  // A missing header gives an empty string.
  const auto found = headers.find(lower_name);
  return found == headers.end() ? std::string() : found->second;
}

TlsFiles make_throwaway_certificate(const fs::path& directory) {
  TlsFiles files{directory / "cert.pem", directory / "key.pem"};
  const auto result = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                                   "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", files.key.string(), "-out",
                                   files.certificate.string()});
  if (result.exit_code != 0) throw std::runtime_error("openssl could not make a certificate: " + result.err);
  return files;
}

struct UploadServer::Http {
  std::unique_ptr<httplib::Server> server;
};

UploadServer::UploadServer(UploadServerMode mode, std::optional<TlsFiles> tls) : mode_(mode), tls_(tls.has_value()) {
  if (mode == UploadServerMode::CLOSE_AT_ONCE || mode == UploadServerMode::NEVER_ANSWER) {
    listen_fd_ = listen_on_loopback();
    port_ = port_of(listen_fd_);
    // The destructor writes to this pipe to wake the poll loop.
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("upload server: no pipe");
    // The thread starts only after the socket and the pipe exist, because serve_raw polls both.
    thread_ = std::thread([this] { serve_raw(); });
    return;
  }
  http_ = std::make_unique<Http>();
  if (tls) {
    http_->server = std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->key.c_str());
  } else {
    http_->server = std::make_unique<httplib::Server>();
  }
  http_->server->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
    // The request is recorded before the reply is built, so a test sees it even when the client
    // then fails on the answer.
    ReceivedRequest seen{request.method, request.path, {}, request.body};
    for (const auto& [name, value] : request.headers) seen.headers.emplace(lowered(name), value);
    {
      const std::lock_guard lock(mutex_);
      received_.push_back(std::move(seen));
    }
    answer(mode_, request, response);
  });
  // bind_to_any_port picks a free port and returns it, with a non-positive value meaning failure;
  // listen_after_bind then serves on the thread.
  port_ = http_->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("upload server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { http_->server->listen_after_bind(); });
}

UploadServer::~UploadServer() {
  if (http_) {
    // stop() makes listen_after_bind return, so the join below can finish.
    http_->server->stop();
  } else if (stop_pipe_[1] >= 0) {
    // One byte on the pipe wakes poll in serve_raw and ends its loop.
    [[maybe_unused]] const auto ignored = ::write(stop_pipe_[1], "x", 1);
  }
  if (thread_.joinable()) thread_.join();
  // Descriptors are closed only after the join, so serve_raw never polls a closed one.
  for (const int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string UploadServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<ReceivedRequest> UploadServer::received() const {
  const std::lock_guard lock(mutex_);
  return received_;
}

// Accepts connections; closes each at once, or reads whatever comes and
// never answers, until the stop pipe is written.
void UploadServer::serve_raw() {
  // Connections kept open in NEVER_ANSWER mode; they occupy poll slots from index 2 on.
  std::vector<int> held;
  for (;;) {
    std::vector<pollfd> fds = {{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const int fd : held) fds.push_back({fd, POLLIN, 0});
    // A failed poll, such as one interrupted by a signal, just starts the next round. The 1000 ms
    // timeout also rebuilds the list.
    if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
    // Any event on the stop pipe ends the loop, even when connections are pending.
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        // Counts every accepted connection in both modes.
        ++connections_;
        if (mode_ == UploadServerMode::CLOSE_AT_ONCE) {
          ::close(client);
        } else {
          held.push_back(client);
        }
      }
    }
    char sink[65536];
    for (std::size_t i = 2; i < fds.size(); ++i) {
      // Incoming bytes are read and thrown away. A read of 0 or an error means the client closed,
      // and erasing from held is safe because fds is a separate copy.
      if (fds[i].revents != 0 && ::read(fds[i].fd, sink, sizeof sink) <= 0) {
        // The client gave up: forget the connection.
        held.erase(std::find(held.begin(), held.end(), fds[i].fd));
        ::close(fds[i].fd);
      }
    }
  }
  // Connections still held when the stop comes are closed here.
  for (const int fd : held) ::close(fd);
}

}  // namespace opforge::testing
