#pragma once
// Runs the items of a batch command on a fixed pool of worker threads and
// hands each item's result back on the calling thread as it completes. It
// knows nothing of what an item does: convert-batch, gen-eval-batch and the
// other batch commands supply the work and the result of a failed item.
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "opforge/core/errors.hpp"

namespace opforge {

// The scheduling core. `run(index)` runs on a worker thread; `completed(index)`
// runs on the calling thread, in completion order, for every run that
// returned normally. At most `workers` runs are in flight at once.
//
// After SIGINT, SIGTERM or SIGHUP no further item starts; running items
// unwind on their own (their waits raise InterruptedError), and once every
// worker has stopped this raises InterruptedError, so the command ends with
// 128 + signal. Any other exception a run lets through stops the batch the
// same way and is raised here, never on the worker thread.
void run_indexed_batch(std::size_t count, std::size_t workers, const std::function<void(std::size_t)>& run,
                       const std::function<void(std::size_t)>& completed);

// The typed form. An item's own failure (one of our error classes, or a
// system error such as a file-system failure) becomes its result through
// `failed_result`; an interrupt is never turned into a result.
template <typename Item, typename Result>
void run_batch(const std::vector<Item>& items, std::size_t workers,
               const std::function<Result(const Item&)>& run_item,
               const std::function<Result(const Item&, const std::string& error)>& failed_result,
               const std::function<void(Result)>& collect) {
  std::vector<std::optional<Result>> results(items.size());
  run_indexed_batch(
      items.size(), workers,
      [&](std::size_t index) {
        const Item& item = items[index];
        try {
          results[index] = run_item(item);
        } catch (const InterruptedError&) {
          throw;
        } catch (const Error& failure) {
          results[index] = failed_result(item, failure.what());
        } catch (const std::system_error& failure) {
          results[index] = failed_result(item, failure.what());
        }
      },
      [&](std::size_t index) { collect(std::move(*results[index])); });
}

}  // namespace opforge
