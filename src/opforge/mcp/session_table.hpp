#pragma once
// MCP sessions: the ids handed out at initialize, when each was last used, and
// the calls in flight under each, so that a cancellation, a DELETE or closing
// the server reaches the right calls. Idle sessions expire and the table has
// a ceiling, so clients that never say goodbye cannot grow it without bound.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "opforge/mcp/call_cancellation.hpp"

namespace opforge {

class SessionTable {
 public:
  using Clock = std::chrono::steady_clock;

  SessionTable(Clock::duration idle_limit, std::size_t max_sessions)
      : idle_limit_(idle_limit), max_sessions_(max_sessions) {}

  // A new random id; expired and, past the ceiling, the longest idle
  // sessions without calls in flight are dropped first.
  std::string open();
  // Whether the id is known; marks it used.
  bool touch(const std::string& id);
  // Ends the session and cancels its calls; false for an unknown id.
  bool close(const std::string& id);

  // Registers a call under its session ("" for clients that keep none) and
  // JSON-RPC id text, so cancel_call() finds it. Absent when the server is
  // closing: the call must not start.
  std::shared_ptr<CallCancellation> start_call(const std::string& session, const std::string& request_id);
  void finish_call(const std::string& session, const std::string& request_id,
                   const std::shared_ptr<CallCancellation>& call);
  // Only calls of a known session can be named: ids of clients without one
  // may clash.
  void cancel_call(const std::string& session, const std::string& request_id);

  // Cancels every call in flight and refuses new ones.
  void cancel_all(CancelReason reason);

  [[nodiscard]] std::size_t size();

 private:
  struct Session {
    Clock::time_point last_used;
    std::multimap<std::string, std::shared_ptr<CallCancellation>> calls;
  };

  void drop_expired(Clock::time_point now);

  std::mutex mutex_;
  std::map<std::string, Session> sessions_;
  // Calls of clients without a session.
  Session sessionless_;
  Clock::duration idle_limit_;
  std::size_t max_sessions_;
  bool closing_ = false;
};

}  // namespace opforge
