#include "base/channel.hpp"

namespace base::chan {

std::string recv_error_message(RecvError e) {
  switch (e) {
    case RecvError::Empty: return "receiving on an empty channel";
    case RecvError::Timeout: return "timed out waiting on receive operation";
    case RecvError::Disconnected: return "receiving on an empty and disconnected channel";
  }
  return "receive failed";
}

std::optional<std::size_t> Select::attempt_all() {
  for (std::size_t k = 0; k < ops_.size(); ++k) {
    std::size_t i = (start_ + k) % ops_.size();
    if (ops_[i].attempt()) {
      start_ = (i + 1) % ops_.size();
      return i;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> Select::run(std::optional<Clock::time_point> deadline) {
  if (ops_.empty()) return std::nullopt;
  if (auto done = attempt_all()) return done;
  auto waker = std::make_shared<detail::Waker>();
  for (auto& op : ops_) op.watch(waker, true);
  std::optional<std::size_t> result;
  while (true) {
    {
      std::lock_guard lock(waker->m);
      waker->woken = false;
    }
    if ((result = attempt_all())) break;
    std::unique_lock lock(waker->m);
    if (deadline) {
      if (!waker->cv.wait_until(lock, *deadline, [&] { return waker->woken; })) {
        lock.unlock();
        result = attempt_all();
        break;
      }
    } else {
      waker->cv.wait(lock, [&] { return waker->woken; });
    }
  }
  for (auto& op : ops_) op.watch(waker, false);
  return result;
}

}  // namespace base::chan
