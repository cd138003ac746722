#pragma once
// The console stream of one workspace in a batch run: every line it writes
// starts with the workspace's label, so that the interleaved output of several
// agents stays attributable.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "opforge/core/output_sink.hpp"

namespace opforge {

class PrefixedSink final : public OutputSink {
 public:
  // All sinks of one batch share `lock`, held for each whole write and flush,
  // so one workspace's piece of text is never split by another's.
  PrefixedSink(OutputSink& inner, std::string prefix, std::shared_ptr<std::mutex> lock);

  void write(std::string_view text) override;
  void flush() override;
  [[nodiscard]] bool is_terminal() const override { return inner_.is_terminal(); }

 private:
  OutputSink& inner_;
  std::string prefix_;
  std::shared_ptr<std::mutex> lock_;
  bool at_line_start_ = true;  // guarded by *lock_
};

// "[label] ", the prefix batch runs use for a workspace.
std::string batch_line_prefix(std::string_view label);

}  // namespace opforge
