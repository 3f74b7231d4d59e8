// How the review context ends its long-lived git children.
#pragma once

#include "base/child_process.hpp"

namespace tolmek_util {

// SIGKILL, close standard input, wait; every error is ignored. A kill that
// fails (the child was already reaped) skips the wait.
inline base::rt::Task<void> stop_child(base::Child& child, base::AsyncWriter& stdin_pipe) {
  const bool killed = !child.kill();
  stdin_pipe.close();
  if (killed) {
    auto wait = child.async_wait();
    (void)co_await std::move(wait);
  }
}

}  // namespace tolmek_util
