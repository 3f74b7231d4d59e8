#include "grep_service/grep_debounce.hpp"

#include <utility>

#include "base/log.hpp"

namespace varno {

bool DebounceChannel::try_send(std::uint64_t pending) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || queued_) return false;
    queued_ = pending;
  }
  ready_.notify_all();
  return true;
}

void DebounceChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

DebounceChannel::Received DebounceChannel::receive(std::stop_token stop,
                                                   std::optional<std::chrono::steady_clock::time_point> until,
                                                   std::uint64_t& pending) {
  std::unique_lock lock(mutex_);
  const auto ready = [&] { return queued_.has_value() || closed_; };
  bool woke;
  if (until) {
    woke = ready_.wait_until(lock, stop, *until, ready);
  } else {
    woke = ready_.wait(lock, stop, ready);
  }
  if (stop.stop_requested()) return Received::Stopped;
  if (!woke) return Received::TimedOut;
  if (queued_) {
    pending = *std::exchange(queued_, std::nullopt);
    return Received::Signal;
  }
  return Received::Closed;
}

namespace {

void run_debounce(std::stop_token stop, DebounceChannel& channel, base::EventSink& events,
                  const std::function<void()>& refresh, std::chrono::steady_clock::duration quiet) {
  std::uint64_t pending = 0;
  while (channel.receive(stop, std::nullopt, pending) == DebounceChannel::Received::Signal) {
    events.trace("pending documents detected; starting to debounce");
    LOG_TRACE("workspace_native::grep", "pending documents detected; starting to debounce", {"pending", pending});
    bool waiting = true;
    while (waiting) {
      switch (channel.receive(stop, std::chrono::steady_clock::now() + quiet, pending)) {
        case DebounceChannel::Received::Signal:
          LOG_TRACE("workspace_native::grep", "cancelled index refresh (debounce)", {"pending", pending});
          break;
        case DebounceChannel::Received::TimedOut:
          events.trace("performing index refresh");
          LOG_TRACE("workspace_native::grep", "performing index refresh (debounce)");
          // A failed refresh is logged and the task waits for the next
          // signal: ending here would leave every later change unindexed.
          try {
            refresh();
          } catch (const std::exception& error) {
            LOG_ERROR("workspace_native::grep", "index refresh failed", {"error", error.what()});
          } catch (...) {
            LOG_ERROR("workspace_native::grep", "index refresh failed");
          }
          waiting = false;
          break;
        case DebounceChannel::Received::Closed:
        case DebounceChannel::Received::Stopped: return;
      }
    }
  }
}

}  // namespace

RefreshDebounceTask::RefreshDebounceTask(std::shared_ptr<DebounceChannel> channel,
                                         std::shared_ptr<base::EventSink> events, std::function<void()> refresh,
                                         std::chrono::steady_clock::duration quiet)
    : thread_([channel = std::move(channel), events = std::move(events), refresh = std::move(refresh),
               quiet](std::stop_token stop) {
        try {
          run_debounce(stop, *channel, *events, refresh, quiet);
        } catch (const std::exception& error) {
          LOG_ERROR("workspace_native::grep", "refresh debounce task failed", {"error", error.what()});
        } catch (...) {
          LOG_ERROR("workspace_native::grep", "refresh debounce task failed");
        }
      }) {}

RefreshDebounceTask::~RefreshDebounceTask() { cancel(); }

void RefreshDebounceTask::cancel() {
  thread_.request_stop();
  if (!thread_.joinable()) return;
  // Cancelled from its own refresh: joining itself would end the host, so
  // the thread is let go and ends on the stop request.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

std::uint32_t ListenerRegistry::add(Listener listener) {
  std::lock_guard lock(mutex_);
  const std::uint32_t id = next_id_++;
  listeners_.insert_or_assign(id, std::move(listener));
  return id;
}

void ListenerRegistry::remove(std::uint32_t id) {
  Listener removed;
  std::lock_guard lock(mutex_);
  if (auto it = listeners_.find(id); it != listeners_.end()) {
    removed = std::move(it->second);
    listeners_.erase(it);
  }
}

void ListenerRegistry::clear() {
  std::map<std::uint32_t, Listener> removed;
  std::lock_guard lock(mutex_);
  removed.swap(listeners_);
}

std::size_t ListenerRegistry::size() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

void ListenerRegistry::notify(const std::string& root) {
  std::lock_guard lock(mutex_);
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (it->second(root)) {
      ++it;
    } else {
      it = listeners_.erase(it);
    }
  }
}

}  // namespace varno
