// The blocking jobs of one client (an object of the module, with every call
// made on it): at most `width` of them are handed to the runtime's blocking
// pool at once; the others wait in the lane, in the order they came, and go
// to the pool as earlier ones end. A client whose calls are stuck (on a file
// that never answers, say) so holds at most `width` pool threads, and the
// jobs of other clients still find threads; however many calls one caller
// makes, they never ask the pool for more.
//
//   auto lane = base::rt::JobLane::make();          // width: the processor count
//   { base::rt::JobLane::Enter in(lane.get()); runtime->spawn(...); }
//
// A lane is made current on a thread with `JobLane::Enter`. The runtime
// carries the current lane into the tasks spawned under it and into every
// resumption of those tasks, as it carries the child scope
// (child_scope.hpp), and the blocking jobs those tasks spawn go through it.
// Inside a blocking job no lane is current: a job that waited for another
// job of its own lane could wait for ever behind itself.
//
// A job that never runs (its runtime shut down) still gives its place back.
// Jobs still waiting when the lane goes are dropped, and their handles
// report Cancelled.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace base::rt {

class Runtime;

namespace detail {
// A type-erased blocking job (move-only callables).
struct BlockingJob {
  virtual ~BlockingJob() = default;
  virtual void run() = 0;
};
}  // namespace detail

class JobLane : public std::enable_shared_from_this<JobLane> {
 public:
  // `width` 0: one per available processor (1 when that is unknown).
  static std::shared_ptr<JobLane> make(std::size_t width = 0);
  JobLane(const JobLane&) = delete;
  JobLane& operator=(const JobLane&) = delete;

  std::size_t width() const { return width_; }
  // Jobs handed to a pool and not yet ended.
  std::size_t running() const;
  // Jobs waiting in the lane for a place.
  std::size_t waiting() const;

  // The lane current on this thread, or null.
  static JobLane* current();

  // Makes `lane` (null: none) current until the guard ends.
  class Enter {
   public:
    explicit Enter(JobLane* lane);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;

   private:
    JobLane* previous_;
  };

 private:
  friend class Runtime;
  struct Placed;  // a job handed to a pool, holding its place
  struct Waiting {
    std::weak_ptr<Runtime> runtime;
    std::unique_ptr<detail::BlockingJob> job;
  };

  explicit JobLane(std::size_t width);
  // Hands `job` to `runtime`'s pool, or queues it when the lane is full.
  // False when the pool refused it (it is then left with the caller).
  bool submit(Runtime& runtime, std::unique_ptr<detail::BlockingJob>& job);
  // A placed job ended (or was dropped): the next waiting one takes its place.
  void release_place();

  const std::size_t width_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  std::deque<Waiting> waiting_;
};

}  // namespace base::rt
