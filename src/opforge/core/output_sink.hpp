#pragma once
// Where console text goes. Thread safety lives here, not in callers: batch
// workers write to one sink from several threads.
#include <mutex>
#include <string>
#include <string_view>

namespace opforge {

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void write(std::string_view text) = 0;
  virtual void flush() {}
  // Colour is used exactly when the sink reports a terminal.
  [[nodiscard]] virtual bool is_terminal() const { return false; }
};

// Unbuffered writes to a file descriptor, so our text and the text of child
// processes that share the descriptor appear in the order they were written.
class FdSink final : public OutputSink {
 public:
  explicit FdSink(int fd);
  void write(std::string_view text) override;
  [[nodiscard]] bool is_terminal() const override { return terminal_; }

 private:
  int fd_;
  bool terminal_;
  std::mutex mutex_;
};

// Collects text in memory; tests and captured runs read it back.
class StringSink final : public OutputSink {
 public:
  explicit StringSink(bool terminal = false) : terminal_(terminal) {}
  void write(std::string_view text) override;
  [[nodiscard]] bool is_terminal() const override { return terminal_; }
  [[nodiscard]] std::string text() const;

 private:
  bool terminal_;
  mutable std::mutex mutex_;
  std::string text_;
};

OutputSink& standard_output();
OutputSink& standard_error();

}  // namespace opforge
