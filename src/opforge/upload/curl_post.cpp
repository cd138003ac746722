/*
 * Sends one file as the body of an HTTP(S) POST through a libcurl multi handle. post_file opens
 * and sizes the file, configures an easy handle and hands it to perform. perform alternates
 * transferring and polling until the transfer ends or an interrupt arrives. read_body streams the
 * file to libcurl, keep_answer collects the reply up to the limit, and the unique_ptr deleters
 * free the handles and the header list on any return or throw.
 */
#include "opforge/upload/curl_post.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "opforge/core/environment.hpp"
#include "opforge/core/errors.hpp"
#include "opforge/core/paths.hpp"
#include "opforge/core/unique_fd.hpp"
#include "opforge/process/interrupt.hpp"

namespace opforge {
namespace {

struct EasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiFree {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Multi = std::unique_ptr<CURLM, MultiFree>;
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

// The easy handle joined to the multi handle for as long as this lives.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    // When adding throws, no destructor runs, so nothing is removed that was never added.
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) throw RuntimeError("Upload failed: cannot start the transfer");
  }
  ~Attached() { curl_multi_remove_handle(multi_, easy_); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

void init_curl_once() {
  static std::once_flag once;
  // If the initialisation throws, std::call_once leaves the flag unset, so the next post tries
  // again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw RuntimeError("Failed to initialise libcurl");
  });
}

struct Body {
  int fd;
};

std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  const int fd = static_cast<Body*>(user)->fd;
  for (;;) {
    // Returning 0 at end of file ends the body; an interrupted read is retried, and any other
    // error aborts the transfer.
    const ssize_t got = ::read(fd, buffer, size * count);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

struct Answer {
  std::string body;
  std::size_t limit;
};

// Keeps the first bytes up to the limit and lets the rest pass, so the
// transfer still ends normally.
std::size_t keep_answer(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<Answer*>(user);
  const std::size_t bytes = size * count;
  if (answer->body.size() < answer->limit) {
    // With a 1 MiB limit and a 1.5 MiB reply, the first chunks fill the body to exactly 1 MiB, and
    // later chunks append nothing.
    answer->body.append(data, std::min(bytes, answer->limit - answer->body.size()));
  }
  return bytes;
}

template <typename Value>
void set(CURL* easy, CURLoption option, Value value) {
  if (curl_easy_setopt(easy, option, value) != CURLE_OK) {
    throw RuntimeError(fmt::format("Upload failed: libcurl refused option {}", static_cast<int>(option)));
  }
}

// Runs the transfer, waking for the interrupt pipe as well as the socket.
CURLcode perform(CURLM* multi, CURL* easy) {
  // Attached detaches the easy handle on every exit, including an InterruptedError thrown at the
  // top of the loop.
  Attached attached(multi, easy);
  curl_waitfd wake{};
  wake.fd = interrupt_wake_fd();
  wake.events = CURL_WAIT_POLLIN;
  for (;;) {
    throw_if_interrupted();
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    if (running == 0) break;
    // Waits at most 1000 ms and returns early when the socket or the interrupt pipe is readable,
    // so an interrupt is seen on the next pass.
    if (curl_multi_poll(multi, &wake, 1, 1000, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
  }
  int queued = 0;
  // Only this handle's completion message gives the result; when none is found, the transfer is
  // reported as CURLE_FAILED_INIT.
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
  }
  return CURLE_FAILED_INIT;
}

}  // namespace

PostAnswer post_file(const PostRequest& request, const TransferLimits& limits) {
  init_curl_once();
  UniqueFd fd(::open(request.body_file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  // The size from fstat is declared as the body length before any byte is read.
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
    throw RuntimeError(fmt::format("Failed to read {}: {}", display_path(request.body_file), std::strerror(errno)));
  }
  Easy easy(curl_easy_init());
  Multi multi(curl_multi_init());
  if (!easy || !multi) throw RuntimeError("Failed to initialise libcurl");
  CURL* handle = easy.get();

  HeaderList headers;
  const auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) throw RuntimeError("Failed to build the upload headers");
    (void)headers.release();
    headers.reset(grown);
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
  // No "100 Continue" round trip: simple servers never send one.
  add_header("Expect:");

  Body body{fd.get()};
  Answer answer{.body = {}, .limit = limits.max_answer_bytes};
  // Zeroed so that an empty buffer after the transfer means libcurl wrote no detail.
  char error_text[CURL_ERROR_SIZE] = {};
  set(handle, CURLOPT_URL, request.url.c_str());
  set(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  set(handle, CURLOPT_POST, 1L);
  set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(status.st_size));
  set(handle, CURLOPT_READFUNCTION, read_body);
  set(handle, CURLOPT_READDATA, &body);
  set(handle, CURLOPT_WRITEFUNCTION, keep_answer);
  set(handle, CURLOPT_WRITEDATA, &answer);
  set(handle, CURLOPT_HTTPHEADER, headers.get());
  set(handle, CURLOPT_FOLLOWLOCATION, 0L);
  set(handle, CURLOPT_ERRORBUFFER, error_text);
  set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_seconds * 1000));
  set(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(handle, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds);
  set(handle, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
  set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // Private certificate authorities, the way OpenSSL tools take them.
  if (const auto file = get_nonempty_env("SSL_CERT_FILE")) set(handle, CURLOPT_CAINFO, file->c_str());
  if (const auto directory = get_nonempty_env("SSL_CERT_DIR")) set(handle, CURLOPT_CAPATH, directory->c_str());

  const CURLcode result = perform(multi.get(), handle);
  PostAnswer outcome;
  // Left at 0 when no status line arrived; the getinfo result is not checked.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &outcome.status);
  outcome.transferred = result == CURLE_OK;
  if (!outcome.transferred) outcome.failure = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
  outcome.body = std::move(answer.body);
  return outcome;
}

}  // namespace opforge
