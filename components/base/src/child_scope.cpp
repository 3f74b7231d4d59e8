#include "base/child_scope.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

// glibc 2.36's <sys/pidfd.h> lacks C linkage markers.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>

namespace base {

namespace {

thread_local ChildScope* t_current = nullptr;

// A pidfd turns readable once its process has ended; polling it reaps nothing,
// so the owner of the child still gets its exit status.
bool has_ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;  // an error counts as ended: the record is useless
}

void kill_process(int pidfd) { (void)::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0); }

}  // namespace

std::shared_ptr<ChildScope> ChildScope::make() { return std::shared_ptr<ChildScope>(new ChildScope()); }

ChildScope::~ChildScope() {
  for (int fd : pidfds_) ::close(fd);
}

void ChildScope::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (int fd : pidfds_) kill_process(fd);
  drop_ended_locked();
}

bool ChildScope::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void ChildScope::record(int pidfd) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    kill_process(pidfd);
    return;
  }
  drop_ended_locked();
  const int copy = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  if (copy >= 0) pidfds_.push_back(copy);
}

std::size_t ChildScope::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::ranges::count_if(pidfds_, [](int fd) { return !has_ended(fd); }));
}

void ChildScope::drop_ended_locked() {
  std::erase_if(pidfds_, [](int fd) {
    if (!has_ended(fd)) return false;
    ::close(fd);
    return true;
  });
}

ChildScope* ChildScope::current() { return t_current; }

ChildScope::Enter::Enter(ChildScope* scope) : previous_(t_current) { t_current = scope; }
ChildScope::Enter::~Enter() { t_current = previous_; }

}  // namespace base
