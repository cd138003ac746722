#include "opforge/process/render_worker.hpp"

namespace opforge {
namespace {

constexpr std::size_t kMostQueuedBytes = 256 * 1024;

}  // namespace

RenderWorker::RenderWorker(Render render) : render_(std::move(render)) {
  thread_ = std::thread([this] { run(); });
}

RenderWorker::~RenderWorker() {
  try {
    finish();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the run already failed or is ending
  }
}

void RenderWorker::submit(std::string text) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queued_bytes_ < kMostQueuedBytes || failure_; });
  if (failure_) std::rethrow_exception(failure_);
  queued_bytes_ += text.size();
  queued_.push_back(std::move(text));
  if (queued_.size() == 1) changed_.notify_all();  // the worker may be waiting for work
}

void RenderWorker::finish() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
}

void RenderWorker::run() noexcept {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return !queued_.empty() || finishing_; });
    if (queued_.empty()) return;  // finishing with nothing left
    // Take everything queued at once: one wake-up for a burst of chunks.
    std::deque<std::string> batch;
    batch.swap(queued_);
    queued_bytes_ = 0;
    changed_.notify_all();  // room for the reader again
    lock.unlock();
    try {
      for (const std::string& text : batch) render_(text);
    } catch (...) {
      lock.lock();
      failure_ = std::current_exception();
      queued_.clear();
      changed_.notify_all();
      return;
    }
    lock.lock();
  }
}

}  // namespace opforge
