/*
 * Keeps MCP sessions in a mutex-guarded map from random id to last-use time and in-flight call
 * cancellations. A separate sessionless bucket holds calls whose session id is not in the map.
 * open() prunes before inserting, start_call() and finish_call() bracket each tool call, and
 * close(), cancel_call() and cancel_all() reach the registered CallCancellation objects. Nothing
 * resets closing_, so after cancel_all() start_call() returns null for good.
 */
#include "opforge/mcp/session_table.hpp"

#include <fmt/format.h>

#include <random>

#include "opforge/core/errors.hpp"

namespace opforge {
namespace {

std::string random_session_id() {
  // thread_local, so each thread opens its random device once.
  thread_local std::random_device device;
  std::string id;
  // Four draws, each written as zero-padded hex of at least eight digits.
  for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", device());
  return id;
}

}  // namespace

std::string SessionTable::open() {
  const std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  drop_expired(now);
  // Each pass erases the least recently used session that has no calls, until the table is under
  // the ceiling. For example, with a ceiling of 2 and idle sessions A (older) and B, one pass
  // erases A and the loop stops at size 1.
  while (sessions_.size() >= max_sessions_) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.calls.empty() &&
          (oldest == sessions_.end() || it->second.last_used < oldest->second.last_used)) {
        oldest = it;
      }
    }
    // Every session has a call in flight: the ceiling gives way rather than
    // cutting off a running call.
    if (oldest == sessions_.end()) break;
    sessions_.erase(oldest);
  }
  std::string id = random_session_id();
  sessions_[id].last_used = now;
  return id;
}

bool SessionTable::touch(const std::string& id) {
  const std::lock_guard lock(mutex_);
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return false;
  found->second.last_used = Clock::now();
  return true;
}

bool SessionTable::close(const std::string& id) {
  // The session is moved out under the lock and its calls are cancelled after unlocking, so here
  // cancel() never runs while the table's mutex is held.
  Session ended;
  {
    const std::lock_guard lock(mutex_);
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) return false;
    ended = std::move(found->second);
    sessions_.erase(found);
  }
  for (auto& [request_id, cancellation] : ended.calls) cancellation->cancel();
  return true;
}

std::shared_ptr<CallCancellation> SessionTable::start_call(const std::string& session,
                                                           const std::string& request_id) {
  // Allocated before taking the lock to keep the locked section short.
  auto cancellation = std::make_shared<CallCancellation>();
  const std::lock_guard lock(mutex_);
  if (closing_) return nullptr;
  Session* owner = &sessionless_;
  // An unknown session id, including "", files the call under sessionless_.
  if (const auto found = sessions_.find(session); found != sessions_.end()) owner = &found->second;
  owner->last_used = Clock::now();
  // A multimap, so two calls with the same request id under one owner are both kept.
  owner->calls.emplace(request_id, cancellation);
  return cancellation;
}

void SessionTable::finish_call(const std::string& session, const std::string& request_id,
                               const std::shared_ptr<CallCancellation>& call) {
  const std::lock_guard lock(mutex_);
  Session* owner = &sessionless_;
  if (const auto found = sessions_.find(session); found != sessions_.end()) owner = &found->second;
  // A session closed meanwhile took its calls along.
  const auto [first, last] = owner->calls.equal_range(request_id);
  for (auto it = first; it != last; ++it) {
    if (it->second == call) {
      owner->calls.erase(it);
      break;
    }
  }
  // Refreshed at the end as well, so the idle timer counts from when the last call finished.
  owner->last_used = Clock::now();
}

void SessionTable::cancel_call(const std::string& session, const std::string& request_id) {
  const std::lock_guard lock(mutex_);
  const auto found = sessions_.find(session);
  // Sessionless calls are never reached here; only cancel_all() cancels them.
  if (found == sessions_.end()) return;
  const auto [first, last] = found->second.calls.equal_range(request_id);
  for (auto it = first; it != last; ++it) it->second->cancel();
}

void SessionTable::cancel_all(CancelReason reason) {
  const std::lock_guard lock(mutex_);
  // Set under the same lock that start_call() takes. A racing start_call() either registers first
  // and is cancelled below, or sees closing_ and gets null.
  closing_ = true;
  for (auto& [id, session] : sessions_) {
    for (auto& [request_id, cancellation] : session.calls) cancellation->cancel(reason);
  }
  for (auto& [request_id, cancellation] : sessionless_.calls) cancellation->cancel(reason);
}

std::size_t SessionTable::size() {
  const std::lock_guard lock(mutex_);
  return sessions_.size();
}

void SessionTable::drop_expired(Clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // A session with calls in flight never expires, however long it has been idle.
    if (it->second.calls.empty() && now - it->second.last_used > idle_limit_) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace opforge
