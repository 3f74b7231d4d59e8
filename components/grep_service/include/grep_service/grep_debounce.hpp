// Keeps a grep client's index close to the files on disk without refreshing
// on every keystroke: the index manager signals pending documents on a
// capacity-1 channel, and one refresh task per workspace starts a refresh
// once no signal has arrived for a quiet period. Also the registry of the
// host's tracked-state listeners.
//
// Thread safety: the channel's sending side may be used from any thread and
// never blocks; the task runs on a thread of its own. The listener registry
// is mutex-guarded and holds its lock while calling the (non-blocking)
// listeners.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/event_sink.hpp"

namespace varno {

inline constexpr std::chrono::seconds kRefreshDebounce{5};

class DebounceChannel {
 public:
  enum class Received : std::uint8_t { Signal, Closed, TimedOut, Stopped };

  // Queues the count unless one is queued already or the channel is closed.
  bool try_send(std::uint64_t pending);
  // The sending side is gone: the receiver sees Closed once the queue is empty.
  void close();

  // Waits for a signal until `until` (forever when absent) or a stop request.
  Received receive(std::stop_token stop, std::optional<std::chrono::steady_clock::time_point> until,
                   std::uint64_t& pending);

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::optional<std::uint64_t> queued_;
  bool closed_ = false;
};

// One workspace's refresh task: after a signal, waits until `quiet` has
// passed without another, then calls `refresh` (which must not wait for the
// refresh). Ends when the channel closes or when cancelled; a cancelled
// task never refreshes.
class RefreshDebounceTask {
 public:
  RefreshDebounceTask(std::shared_ptr<DebounceChannel> channel, std::shared_ptr<base::EventSink> events,
                      std::function<void()> refresh, std::chrono::steady_clock::duration quiet = kRefreshDebounce);
  ~RefreshDebounceTask();  // cancels
  RefreshDebounceTask(const RefreshDebounceTask&) = delete;
  RefreshDebounceTask& operator=(const RefreshDebounceTask&) = delete;

  void cancel();

 private:
  std::jthread thread_;
};

// Listener id to listener. A listener queues its call to the host and
// returns false when the call was refused (its function is gone).
class ListenerRegistry {
 public:
  using Listener = std::function<bool(const std::string& root)>;

  // Ids count up from 1 and wrap; an id reused after wrapping replaces its
  // old listener.
  std::uint32_t add(Listener listener);
  void remove(std::uint32_t id);
  void clear();
  std::size_t size() const;
  // Calls every listener with `root`; drops those that refuse.
  void notify(const std::string& root);

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Listener> listeners_;
  std::uint32_t next_id_ = 1;
};

}  // namespace varno
