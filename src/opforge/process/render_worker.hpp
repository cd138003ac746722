#pragma once
// Renders an agent's output on a thread of its own, so the thread reading the
// agent's terminal goes straight back to reading while the last chunk is
// parsed and shown. Parsing a JSON event stream costs more than reading it;
// on one thread a fast agent would wait for us.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace opforge {

class RenderWorker {
 public:
  using Render = std::function<void(std::string_view text)>;

  explicit RenderWorker(Render render);
  RenderWorker(const RenderWorker&) = delete;
  RenderWorker& operator=(const RenderWorker&) = delete;
  // Renders what is queued and joins; a failure then is dropped.
  ~RenderWorker();

  // Queues one chunk, in order. Waits while a quarter megabyte is queued, so
  // a stuck display holds the agent back instead of filling memory. Throws
  // what rendering threw, and queues nothing after that.
  void submit(std::string text);

  // Renders everything queued and joins the thread; throws what rendering
  // threw. Later calls do nothing.
  void finish();

 private:
  void run() noexcept;

  Render render_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queued_;
  std::size_t queued_bytes_ = 0;
  bool finishing_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace opforge
