// The child processes started on behalf of one owner (a JavaScript
// environment, say), so that the owner's end stops those still running.
//
// A scope is made current on a thread with `ChildScope::Enter`. While one is
// current, `Child::spawn` records the new child in it (through a duplicate of
// the child's pidfd, so a recorded process is never confused with a later one
// of the same id). The runtime carries the current scope into the tasks and
// blocking jobs spawned under it and into every resumption of those tasks, so
// the whole call tree of an owner shares its scope whichever thread runs it.
//
// `close` sends SIGKILL to every recorded child still running, and to every
// child recorded after it, as soon as it is recorded. It never waits: a killed
// child is reaped by whoever waits for it, or by the child-process layer once
// its `Child` is dropped. Records of children that have ended are dropped as
// new ones are recorded, so a scope holds about as many as are running.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

class ChildScope : public std::enable_shared_from_this<ChildScope> {
 public:
  static std::shared_ptr<ChildScope> make();
  ~ChildScope();
  ChildScope(const ChildScope&) = delete;
  ChildScope& operator=(const ChildScope&) = delete;

  // Kills what is recorded and what will be. Idempotent.
  void close();
  bool is_closed() const;

  // Records the process behind `pidfd` (duplicated; the caller keeps its own).
  // In a closed scope the process is killed at once.
  void record(int pidfd);

  // How many recorded processes have not ended yet.
  std::size_t running() const;

  // The scope current on this thread, or null.
  static ChildScope* current();

  // Makes `scope` (null: none) current until the guard ends.
  class Enter {
   public:
    explicit Enter(ChildScope* scope);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    ChildScope* previous_;
  };

 private:
  ChildScope() = default;
  // Closes the records of processes that have ended; the lock is held.
  void drop_ended_locked();

  mutable std::mutex mutex_;
  std::vector<int> pidfds_;
  bool closed_ = false;
};

}  // namespace base
