// The shared batch runner: how many items run at once, where results arrive,
// what an item's failure becomes, and how an interrupt ends the batch.
#include "opforge/generation/batch_runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "opforge/process/interrupt.hpp"

namespace opforge {
namespace {

using namespace std::chrono_literals;

// Pairs an item with "ok" or its error text, so the collector can tell which item each result
// belongs to.
struct Outcome {
  int item = 0;
  std::string text;
};

TEST(BatchRunner, RunsAtMostTheWorkerCountAndCollectsOnTheCallingThreadAsItemsFinish) {
  std::vector<int> items;
  for (int i = 0; i < 12; ++i) items.push_back(i);
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<int> collected;
  bool collected_elsewhere = false;
  // Twelve items on three workers.
  run_batch<int, Outcome>(
      items, 3,
      [&](const int& item) {
        const int now = ++running;
        // Raises most_running to `now` only if it is larger; a failed compare_exchange_weak
        // reloads `seen`, so the loop ends once `seen` is at least `now`.
        int seen = most_running.load();
        while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
        }
        // Item 0 is the slowest, so it cannot be collected first.
        std::this_thread::sleep_for(item == 0 ? 200ms : 20ms);
        --running;
        return Outcome{item, "ok"};
      },
      [](const int& item, const std::string& error) { return Outcome{item, error}; },
      [&](Outcome outcome) {
        // Records whether any collect call came from a thread other than the test's own.
        collected_elsewhere |= std::this_thread::get_id() != caller;
        collected.push_back(outcome.item);
      });
  // Exactly 3: a higher peak means the worker cap was broken, a lower one means items did not
  // overlap.
  EXPECT_EQ(most_running.load(), 3);
  EXPECT_FALSE(collected_elsewhere);
  ASSERT_EQ(collected.size(), 12u);
  // Item 0 sleeps 200ms against 20ms for the rest, so collecting as items finish puts another item
  // first; collecting in input order would put 0 first.
  EXPECT_NE(collected.front(), 0);
  std::vector<int> sorted = collected;
  std::sort(sorted.begin(), sorted.end());
  // The sorted copy equals the input, so every item was delivered exactly once.
  EXPECT_EQ(sorted, items);
}

TEST(BatchRunner, AnItemsErrorBecomesItsResultAndOthersStillRun) {
  const std::vector<int> items{0, 1, 2, 3};
  std::vector<Outcome> collected;
  run_batch<int, Outcome>(
      items, 2,
      [](const int& item) -> Outcome {
        // Three error types, each handed to the error callback with its message, while item 3
        // succeeds.
        switch (item) {
          case 0: throw ValueError("bad option");
          case 1: throw RuntimeError("agent failed");
          case 2:
            throw std::filesystem::filesystem_error("cannot read", std::filesystem::path("/x"),
                                                    std::make_error_code(std::errc::permission_denied));
          default: return Outcome{item, "ok"};
        }
      },
      [](const int& item, const std::string& error) { return Outcome{item, "failed: " + error}; },
      [&](Outcome outcome) { collected.push_back(std::move(outcome)); });
  ASSERT_EQ(collected.size(), 4u);
  // Results arrive in finish order, so they are sorted by item before indexing.
  std::sort(collected.begin(), collected.end(), [](const auto& a, const auto& b) { return a.item < b.item; });
  EXPECT_EQ(collected[0].text, "failed: bad option");
  EXPECT_EQ(collected[1].text, "failed: agent failed");
  // A filesystem_error's message carries more than the given text, so only a substring is checked.
  EXPECT_NE(collected[2].text.find("cannot read"), std::string::npos);
  EXPECT_EQ(collected[3].text, "ok");
}

// Unlike the three errors above, a logic_error is not turned into a result but leaves run_batch.
TEST(BatchRunner, AProgrammingErrorReachesTheCallerAfterTheWorkersStop) {
  const std::vector<int> items{0, 1, 2};
  std::atomic<int> started{0};
  const auto run = [&] {
    run_batch<int, Outcome>(
        items, 1,
        [&](const int& item) -> Outcome {
          ++started;
          if (item == 0) throw std::logic_error("bug");
          return Outcome{item, "ok"};
        },
        [](const int& item, const std::string& error) { return Outcome{item, error}; }, [](Outcome) {});
  };
  // With one worker the items start in order, so item 0 throws before item 1 can begin.
  EXPECT_THROW(run(), std::logic_error);
  EXPECT_EQ(started.load(), 1);  // nothing queued started after it
}

class BatchRunnerInterrupt : public ::testing::Test {
 protected:
  // The handlers make raise(SIGTERM) set a pending interrupt the code can read instead of ending
  // the process; clearing drops any signal left from before.
  void SetUp() override {
    install_interrupt_handlers();
    clear_interrupt();
  }
  // Clearing again keeps a pending signal from reaching later tests.
  void TearDown() override { clear_interrupt(); }
};

TEST_F(BatchRunnerInterrupt, AnInterruptStartsNoQueuedItemAndEndsTheBatchWithTheSignal) {
  // One case where the running item finishes normally after the signal, one
  // where it unwinds with InterruptedError as waiting code does.
  for (const bool item_unwinds : {false, true}) {
    SCOPED_TRACE(item_unwinds);
    // Resets between the two passes, so the first pass's signal does not end the second at once.
    clear_interrupt();
    const std::vector<int> items{0, 1, 2, 3, 4, 5};
    std::atomic<int> started{0};
    std::vector<int> collected;
    try {
      // Six items on two workers: items 0 and 1 start together, item 1 raises SIGTERM while item 0
      // waits for it.
      run_batch<int, Outcome>(
          items, 2,
          [&](const int& item) -> Outcome {
            ++started;
            if (item == 1) {
              std::raise(SIGTERM);
              // In the unwinding pass item 1 throws InterruptedError instead of returning, so it
              // has no result to collect.
              if (item_unwinds) throw_if_interrupted();
            } else {
              // Still running when the signal comes.
              const auto deadline = std::chrono::steady_clock::now() + 5s;
              // Waits until the signal is pending, bounded at five seconds so a lost signal cannot
              // hang the test.
              while (pending_interrupt() == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
              }
            }
            return Outcome{item, "ok"};
          },
          [](const int& item, const std::string& error) { return Outcome{item, error}; },
          [&](Outcome outcome) { collected.push_back(outcome.item); });
      // Reached only if run_batch returned normally.
      ADD_FAILURE() << "the batch did not report the interrupt";
    } catch (const InterruptedError& interrupt) {
      EXPECT_EQ(interrupt.signal_number(), SIGTERM);
    }
    EXPECT_EQ(started.load(), 2);  // items 0 and 1 were running; none after them
    // The item that was running alongside still delivered its result.
    EXPECT_NE(std::find(collected.begin(), collected.end(), 0), collected.end());
    // Item 1 shows up only when it returned; when it unwinds, the interrupt is not turned into an
    // error result through the error callback.
    EXPECT_EQ(std::find(collected.begin(), collected.end(), 1) != collected.end(), !item_unwinds);
  }
}

}  // namespace
}  // namespace opforge
