#include "opforge/process/transient_failures.hpp"

#include <algorithm>
#include <functional>
#include <vector>

namespace opforge {

bool contains_transient_agent_failure_text(std::string_view lowered_text) {
  // Skip searches: the patterns start with letters that agent output is full
  // of, and this runs over every chunk an agent prints.
  using Searcher = std::boyer_moore_horspool_searcher<std::string_view::const_iterator>;
  static const std::vector<Searcher> searchers = [] {
    std::vector<Searcher> made;
    for (std::string_view pattern : TRANSIENT_AGENT_FAILURE_PATTERNS) made.emplace_back(pattern.begin(), pattern.end());
    return made;
  }();
  return std::any_of(searchers.begin(), searchers.end(), [&](const Searcher& searcher) {
    return std::search(lowered_text.begin(), lowered_text.end(), searcher) != lowered_text.end();
  });
}

TransientFailureWindow::TransientFailureWindow(std::size_t capacity) : capacity_(capacity) {
  window_.reserve(2 * capacity_);
}

bool TransientFailureWindow::feed(std::string_view chunk) {
  if (seen_ || chunk.empty()) return seen_;
  // Text already searched cannot hold a whole pattern: only a match that
  // ends in the new chunk is possible, so the search starts just far enough
  // back for the longest pattern.
  std::size_t longest = 0;
  for (std::string_view pattern : TRANSIENT_AGENT_FAILURE_PATTERNS) longest = std::max(longest, pattern.size());
  const std::size_t search_from = window_.size() - std::min(window_.size(), longest - 1);
  const std::size_t old_size = window_.size();
  window_ += chunk;
  lower_ascii_in_place(window_, old_size);
  seen_ = contains_transient_agent_failure_text(std::string_view(window_).substr(search_from));
  if (window_.size() > capacity_) window_.erase(0, window_.size() - capacity_);
  return seen_;
}

}  // namespace opforge
