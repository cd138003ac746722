// NPU device settings (device list, workers per device, slots, concurrency)
// and the slot pool that leases devices to concurrent agents.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <unistd.h>
#include <variant>

#include "opforge/core/errors.hpp"
#include "opforge/eval/batch_concurrency.hpp"
#include "opforge/eval/npu_device_pool.hpp"
#include "opforge/eval/npu_devices.hpp"
#include "opforge/process/interrupt.hpp"
#include "support/sshd_fixture.hpp"

namespace opforge {
namespace {

using testing::ScopedEnv;
using Devices = std::vector<std::string>;

// The message of the ValueError `action` raises, or "" when it returns.
template <typename Action>
std::string value_error_of(Action&& action) {
  // Only ValueError is caught; any other exception escapes into gtest and fails the test.
  try {
    action();
  } catch (const ValueError& error) {
    return error.what();
  }
  return "";
}

// Numeric tokens lose their leading zeros ("06-07" gives 6 and 7) and ranges expand inclusively in
// place. Duplicates are judged after that, so "0-3,03" fails: 03 becomes 3, which the range
// already produced. Any empty token, blank input included, gets the shared message below.
TEST(NpuDeviceSettings, DeviceListsExpandOrFailWithTheirMessage) {
  struct Case {
    std::string raw;
    Devices devices;
    std::string error;
  };
  const std::string empty = "OPFORGE_BATCH_NPU_DEVICES must be a comma-separated non-empty device list.";
  const std::vector<Case> cases{
      {"0-3,6", {"0", "1", "2", "3", "6"}, ""},
      {"06-07", {"6", "7"}, ""},
      {" 0 , 1 ", {"0", "1"}, ""},
      {"npu3", {"npu3"}, ""},
      {"03,007", {"3", "7"}, ""},
      {"0,0", {}, "OPFORGE_BATCH_NPU_DEVICES must not contain duplicate devices: '0,0'"},
      {"0-3,03", {}, "OPFORGE_BATCH_NPU_DEVICES must not contain duplicate devices: '0-3,03'"},
      {"3-1", {}, "OPFORGE_BATCH_NPU_DEVICES range token must be ascending: '3-1'"},
      {"1-2-3", {}, "OPFORGE_BATCH_NPU_DEVICES range token is invalid: '1-2-3'"},
      {"a-b", {}, "OPFORGE_BATCH_NPU_DEVICES range token is invalid: 'a-b'"},
      {"0- 2", {}, "OPFORGE_BATCH_NPU_DEVICES range token is invalid: '0- 2'"},
      {"0-4096", {}, "OPFORGE_BATCH_NPU_DEVICES range token is invalid: '0-4096'"},
      {"0-5000", {}, "OPFORGE_BATCH_NPU_DEVICES range token is invalid: '0-5000'"},
      {"0-99999999999999999999", {}, "OPFORGE_BATCH_NPU_DEVICES range token is invalid: '0-99999999999999999999'"},
      {"0,,1", {}, empty},
      {"0,", {}, empty},
      {"", {}, empty},
      {"  ", {}, empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    if (!c.error.empty()) {
      // The call is made only for its exception; if it returned, the empty string would not match
      // the expected message.
      EXPECT_EQ(value_error_of([&] { parse_batch_npu_devices(c.raw); }), c.error);
      continue;
    }
    EXPECT_EQ(parse_batch_npu_devices(c.raw), c.devices);
  }
  // The widest range allowed, one short of the 0-4096 above.
  const auto widest = parse_batch_npu_devices("0-4095");
  // Fatal, so the dereferences below never touch an empty optional.
  ASSERT_TRUE(widest);
  // Inclusive at both ends: 4095 - 0 + 1 = 4096 entries.
  EXPECT_EQ(widest->size(), 4096U);
  EXPECT_EQ(widest->back(), "4095");
  // An unset variable gives no list and no error.
  EXPECT_FALSE(parse_batch_npu_devices(std::nullopt));
}

// Input is trimmed and a leading plus is accepted. Text that is not an integer is quoted back as
// given ('x', '2.5'), while a parsed integer below 1 appears unquoted. A value that is set but
// blank has its own message.
TEST(NpuDeviceSettings, WorkersPerDeviceArePositiveIntegers) {
  struct Case {
    std::string raw;
    long long workers;
    std::string error;
  };
  const std::vector<Case> cases{
      {" 2 ", 2, ""},
      {"+3", 3, ""},
      {"", 0,
       "OPFORGE_BATCH_WORKERS_PER_NPU is set but empty; must be a positive integer when "
       "OPFORGE_BATCH_NPU_DEVICES is configured."},
      {" ", 0,
       "OPFORGE_BATCH_WORKERS_PER_NPU is set but empty; must be a positive integer when "
       "OPFORGE_BATCH_NPU_DEVICES is configured."},
      {"x", 0, "OPFORGE_BATCH_WORKERS_PER_NPU must be a positive integer, got 'x'"},
      {"2.5", 0, "OPFORGE_BATCH_WORKERS_PER_NPU must be a positive integer, got '2.5'"},
      {"0", 0, "OPFORGE_BATCH_WORKERS_PER_NPU must be a positive integer, got 0"},
      {"-2", 0, "OPFORGE_BATCH_WORKERS_PER_NPU must be a positive integer, got -2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    if (c.error.empty()) {
      EXPECT_EQ(parse_batch_workers_per_npu(c.raw), c.workers);
    } else {
      EXPECT_EQ(value_error_of([&] { parse_batch_workers_per_npu(c.raw); }), c.error);
    }
  }
}

// Each device repeats once per worker, grouped in list order, and capacity is the slot count: 2
// devices × 2 workers = 4. Each ScopedEnv restores its variable when its block ends, so the blocks
// don't leak settings into each other.
TEST(NpuDeviceSettings, SlotsRepeatEachDevicePerWorkerAndPinThroughTheEnvironment) {
  {
    const ScopedEnv devices(kBatchNpuDevicesEnv, "0-1");
    const ScopedEnv workers(kBatchWorkersPerNpuEnv, "2");
    EXPECT_EQ(configured_batch_npu_slots(), (Devices{"0", "0", "1", "1"}));
    EXPECT_EQ(effective_batch_affinity_capacity(), 4);
  }
  {
    const ScopedEnv devices(kBatchNpuDevicesEnv, "5,npu3");
    // With the worker count unset each device gets one slot, so capacity is 2.
    const ScopedEnv workers(kBatchWorkersPerNpuEnv, std::nullopt);
    EXPECT_EQ(configured_batch_npu_slots(), (Devices{"5", "npu3"}));
    EXPECT_EQ(effective_batch_affinity_capacity(), 2);
  }
  {
    // Without a device list the worker count is not even read.
    const ScopedEnv devices(kBatchNpuDevicesEnv, std::nullopt);
    const ScopedEnv workers(kBatchWorkersPerNpuEnv, "x");
    // Both give no value, not an error, when no device list is set.
    EXPECT_FALSE(configured_batch_npu_slots());
    EXPECT_FALSE(effective_batch_affinity_capacity());
  }
  EXPECT_EQ(affinity_env_for_device("3"), (EnvironmentMap{{"ASCEND_RT_VISIBLE_DEVICES", "3"}}));
}

// A number passes through when it is at least 1 and no devices are set. MaxConcurrency means the
// device capacity and so needs the device list.
TEST(BatchConcurrency, ResolvesCountsAndMaxAgainstTheDeviceCapacity) {
  // Unset for the whole test, so capacity equals the device count: "0-3" gives 4.
  const ScopedEnv workers(kBatchWorkersPerNpuEnv, std::nullopt);
  {
    const ScopedEnv devices(kBatchNpuDevicesEnv, std::nullopt);
    EXPECT_EQ(value_error_of([] { resolve_batch_concurrency(MaxConcurrency{}); }),
              "--concurrency max requires OPFORGE_BATCH_NPU_DEVICES to be set.");
    EXPECT_EQ(value_error_of([] { resolve_batch_concurrency(0LL); }), "--concurrency must be at least 1");
    EXPECT_EQ(resolve_batch_concurrency(3LL), 3);
  }
  {
    const ScopedEnv devices(kBatchNpuDevicesEnv, "0-3");
    EXPECT_EQ(resolve_batch_concurrency(MaxConcurrency{}), 4);
  }
  {
    // A broken setting reports itself rather than "requires ... to be set".
    const ScopedEnv devices(kBatchNpuDevicesEnv, "3-1");
    EXPECT_EQ(value_error_of([] { resolve_batch_concurrency(MaxConcurrency{}); }),
              "OPFORGE_BATCH_NPU_DEVICES range token must be ascending: '3-1'");
  }
}

// The count is checked against the size of the slot list; with no list, as when no devices are
// configured, any count passes.
TEST(BatchConcurrency, MoreWorkersThanSlotsIsRefused) {
  // Unset so the message reports one worker per device.
  const ScopedEnv workers(kBatchWorkersPerNpuEnv, std::nullopt);
  const Devices two{"0", "1"};
  EXPECT_EQ(value_error_of([&] { validate_batch_affinity_capacity(two, 3); }),
            "--concurrency (3) must not exceed the effective capacity (2) derived from "
            "OPFORGE_BATCH_NPU_DEVICES (2 device(s)) and OPFORGE_BATCH_WORKERS_PER_NPU (1).");
  EXPECT_EQ(value_error_of([&] { validate_batch_affinity_capacity(two, 2); }), "");
  EXPECT_EQ(value_error_of([] { validate_batch_affinity_capacity(std::nullopt, 1000); }), "");
}

// --- the slot pool ---------------------------------------------------------

constexpr auto kPatience = std::chrono::seconds(20);

// Closes the pool if a test is still blocked after kPatience, so a broken
// pool fails the test with "device pool closed" instead of hanging it.
std::jthread close_when_stuck(BatchNpuAffinityPool& pool) {
  // The wait has a predicate that is never true and a condition variable nobody notifies. It ends
  // only when kPatience runs out or a stop is requested. The jthread's destructor requests stop
  // and joins, so a test that ends in time leaves the pool open.
  return std::jthread([&pool](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never_notified;
    std::unique_lock lock(mutex);
    never_notified.wait_for(lock, stop, kPatience, [] { return false; });
    // Only a timeout closes the pool, which makes every blocked acquire() throw.
    if (!stop.stop_requested()) pool.close();
  });
}

// Waits until `count` callers are queued in acquire().
void wait_for_waiters(BatchNpuAffinityPool& pool, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (pool.waiting_count() < count) {
    // A fatal failure here only returns from this helper; the caller goes on, and a stuck test
    // still relies on the watchdog.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiters never queued";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// What the threads of one test saw, in the order they saw it.
class Journal {
 public:
  void add(std::string entry) {
    const std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  Devices entries() {
    const std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  Devices entries_;
};

// Slots start queued in list order and a released slot goes to the back. After 0 and 1 are taken
// the queue is [2]; releasing 1 then 0 makes it [2,1,0].
TEST(NpuDevicePool, SlotsRotateFirstInFirstOutAndComeBackWhenWorkThrows) {
  BatchNpuAffinityPool pool({"0", "1", "2"});
  // Declared after the pool, so it is stopped and joined before the pool it refers to is
  // destroyed.
  const auto watchdog = close_when_stuck(pool);
  std::optional<BatchNpuAffinityPool::Lease> first = pool.acquire();
  std::optional<BatchNpuAffinityPool::Lease> second = pool.acquire();
  EXPECT_EQ(first->device(), "0");
  EXPECT_EQ(second->device(), "1");
  second.reset();
  first.reset();
  // Returned slots queue behind the one never taken: 2, 1, 0, and round again.
  Devices order;
  // Each lease is a temporary released at the end of the statement. [2,1,0] yields 2 and becomes
  // [1,0,2], then 1, 0 and 2 again, leaving [1,0,2].
  for (int i = 0; i < 4; ++i) order.push_back(pool.acquire().device());
  EXPECT_EQ(order, (Devices{"2", "1", "0", "2"}));

  // The lease on 1 is destroyed during unwinding, so the slot comes back even though the work
  // threw, making the queue [0,2,1].
  EXPECT_THROW(
      {
        const auto lease = pool.acquire();
        EXPECT_EQ(lease.device(), "1");
        throw std::runtime_error("harness failed");
      },
      std::runtime_error);
  // All three at once: the slot of the failed work is back (else this blocks).
  const auto a = pool.acquire();
  const auto b = pool.acquire();
  const auto c = pool.acquire();
  EXPECT_EQ(Devices({a.device(), b.device(), c.device()}), (Devices{"0", "2", "1"}));
}

TEST(NpuDevicePool, AssigningOverALeaseGivesItsSlotBack) {
  BatchNpuAffinityPool pool({"a", "b"});
  const auto watchdog = close_when_stuck(pool);
  auto kept = pool.acquire();
  auto other = pool.acquire();
  // Move-assigning gives up kept's own slot a and takes over b.
  kept = std::move(other);
  EXPECT_EQ(kept.device(), "b");
  // a is the only free slot. If the assignment had not returned it, this would block until the
  // watchdog closes the pool.
  EXPECT_EQ(pool.acquire().device(), "a");
}

TEST(NpuDevicePool, WaitersAreServedInArrivalOrderAndLateComersQueueBehind) {
  BatchNpuAffinityPool pool({"7"});
  const auto watchdog = close_when_stuck(pool);
  Journal served;
  std::optional<BatchNpuAffinityPool::Lease> held = pool.acquire();

  std::vector<std::jthread> waiters;
  // Each waiter starts only after the previous one is counted as queued, which fixes the arrival
  // order 1 to 4.
  for (int id = 1; id <= 4; ++id) {
    waiters.emplace_back([&pool, &served, id] {
      try {
        // The lease lives to the end of the try block, so the next waiter is served only after
        // this one's entry is recorded.
        const auto lease = pool.acquire();
        served.add(std::to_string(id) + "@" + lease.device());
      } catch (const Error& error) {
        served.add(error.what());
      }
    });
    wait_for_waiters(pool, static_cast<std::size_t>(id));
  }
  // The releasing thread asks again at once; it must not jump the queue.
  held.reset();
  // The test thread queues behind all four waiters, so the single slot reaches it last.
  const auto again = pool.acquire();
  served.add("again@" + again.device());
  for (auto& waiter : waiters) waiter.join();

  EXPECT_EQ(served.entries(), (Devices{"1@7", "2@7", "3@7", "4@7", "again@7"}));
}

class NpuDevicePoolInterrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets a signal to the process become an InterruptedError instead of ending it; any interrupt
    // left from an earlier test is then cleared.
    install_interrupt_handlers();
    clear_interrupt();
  }
  void TearDown() override {
    clear_interrupt();
    // Restores default handling so later tests in the process see the usual behaviour.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal_number, SIG_DFL);
  }
};

TEST_F(NpuDevicePoolInterrupt, SignalWakesAWaiterAndLeavesTheQueueUsable) {
  BatchNpuAffinityPool pool({"0"});
  const auto watchdog = close_when_stuck(pool);
  std::optional<BatchNpuAffinityPool::Lease> held = pool.acquire();

  int interrupted_by = 0;
  std::jthread waiter([&] {
    try {
      const auto lease = pool.acquire();
    } catch (const InterruptedError& error) {
      interrupted_by = error.signal_number();
    }
  });
  // The signal goes out only once the waiter is queued, so it interrupts a blocked acquire.
  wait_for_waiters(pool, 1);
  ::kill(::getpid(), SIGTERM);
  waiter.join();
  EXPECT_EQ(interrupted_by, SIGTERM);
  // Zero shows the interrupted caller removed itself from the queue.
  EXPECT_EQ(pool.waiting_count(), 0U);

  // The interrupted waiter left no ticket behind that would block the next one.
  clear_interrupt();
  std::string next_device;
  // Written by the thread and read only after join, which orders the two accesses.
  std::jthread next([&] { next_device = pool.acquire().device(); });
  // Queued while the slot is still held, so only the release below can serve it.
  wait_for_waiters(pool, 1);
  held.reset();
  next.join();
  EXPECT_EQ(next_device, "0");
}

// No watchdog here, since close() is the action under test.
TEST(NpuDevicePool, CloseWakesEveryWaiterAndRefusesLaterAcquires) {
  BatchNpuAffinityPool pool({"0"});
  const auto held = pool.acquire();
  Journal failures;
  std::vector<std::jthread> waiters;
  for (int id = 1; id <= 3; ++id) {
    waiters.emplace_back([&pool, &failures] {
      try {
        const auto lease = pool.acquire();
        failures.add("got " + lease.device());
      } catch (const RuntimeError& error) {
        failures.add(error.what());
      }
    });
  }
  wait_for_waiters(pool, 3);
  // Wakes all three waiters; each acquire throws RuntimeError rather than returning a lease.
  pool.close();
  for (auto& waiter : waiters) waiter.join();

  EXPECT_EQ(failures.entries(), Devices(3, "device pool closed"));
  EXPECT_EQ(pool.waiting_count(), 0U);
  // With the only slot still held, an acquire that did not throw would block with nothing to close
  // the pool.
  EXPECT_THROW(static_cast<void>(pool.acquire()), RuntimeError);
}

}  // namespace
}  // namespace opforge
