#pragma once
// Undoes one staging step when it goes out of scope, on every path out of a
// run (return, exception, interruption unwinding): `Undo` runs once on the
// staged state and each warning it returns goes to the sink.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace opforge {

template <typename State, std::vector<std::string> (*Undo)(const State&)>
class UndoGuard {
 public:
  using WarningSink = std::function<void(const std::string&)>;

  UndoGuard() = default;
  UndoGuard(State state, WarningSink on_warning)
      : state_(std::move(state)), on_warning_(std::move(on_warning)), pending_(true) {}
  UndoGuard(UndoGuard&& other) noexcept
      : state_(std::move(other.state_)),
        on_warning_(std::move(other.on_warning_)),
        pending_(std::exchange(other.pending_, false)) {}
  UndoGuard& operator=(UndoGuard&& other) noexcept {
    if (this != &other) {
      try {
        cleanup();
      } catch (...) {
      }
      state_ = std::move(other.state_);
      on_warning_ = std::move(other.on_warning_);
      pending_ = std::exchange(other.pending_, false);
    }
    return *this;
  }
  UndoGuard(const UndoGuard&) = delete;
  UndoGuard& operator=(const UndoGuard&) = delete;
  ~UndoGuard() {
    try {
      cleanup();
    } catch (...) {
      // A destructor may run during unwinding; the warnings are all we could add.
    }
  }

  [[nodiscard]] const State& state() const { return state_; }

  // Undoes now (once); later calls and the destructor do nothing.
  std::vector<std::string> cleanup() {
    if (!pending_) return {};
    pending_ = false;
    std::vector<std::string> warnings = Undo(state_);
    if (on_warning_) {
      for (const auto& warning : warnings) on_warning_(warning);
    }
    return warnings;
  }

 private:
  State state_;
  WarningSink on_warning_;
  bool pending_ = false;
};

}  // namespace opforge
