#include "base/job_lane.hpp"

#include <algorithm>

#include "base/runtime.hpp"

namespace base::rt {
namespace {

thread_local JobLane* t_current_lane = nullptr;

}  // namespace

// Runs the lane's job; however it ends (run, or dropped by a pool that shut
// down), its place goes to the next waiting job.
struct JobLane::Placed final : detail::BlockingJob {
  Placed(std::shared_ptr<JobLane> l, std::unique_ptr<detail::BlockingJob> j) : lane(std::move(l)), job(std::move(j)) {}
  ~Placed() override {
    job.reset();
    if (lane) lane->release_place();
  }
  void run() override { job->run(); }

  std::shared_ptr<JobLane> lane;  // null once the place was given back otherwise
  std::unique_ptr<detail::BlockingJob> job;
};

std::shared_ptr<JobLane> JobLane::make(std::size_t width) {
  if (width == 0) width = std::max<std::size_t>(available_parallelism(), 1);
  return std::shared_ptr<JobLane>(new JobLane(width));
}

JobLane::JobLane(std::size_t width) : width_(width) {}

std::size_t JobLane::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t JobLane::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

JobLane* JobLane::current() { return t_current_lane; }

JobLane::Enter::Enter(JobLane* lane) : previous_(t_current_lane) { t_current_lane = lane; }
JobLane::Enter::~Enter() { t_current_lane = previous_; }

bool JobLane::submit(Runtime& runtime, std::unique_ptr<detail::BlockingJob>& job) {
  // Wrapped before anything is decided, so that giving a place on (from a
  // job's destructor) never allocates. A waiting job holds no reference to
  // its lane: the lane owns it.
  auto wrapped = std::make_unique<Placed>(nullptr, std::move(job));
  {
    std::lock_guard lock(mutex_);
    if (running_ >= width_) {
      waiting_.push_back(Waiting{runtime.weak_from_this(), std::move(wrapped)});
      return true;
    }
    ++running_;
  }
  wrapped->lane = shared_from_this();
  std::unique_ptr<detail::BlockingJob> placed = std::move(wrapped);
  if (runtime.submit_to_pool(placed)) return true;
  auto& refused = static_cast<Placed&>(*placed);
  job = std::move(refused.job);
  refused.lane.reset();
  release_place();
  return false;
}

void JobLane::release_place() {
  // A loop, not a recursion: jobs refused by a pool that shut down are
  // dropped here, each without giving a place back again.
  for (;;) {
    Waiting next;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        --running_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    auto runtime = next.runtime.lock();
    if (!runtime) continue;
    static_cast<Placed&>(*next.job).lane = shared_from_this();
    if (runtime->submit_to_pool(next.job)) return;
    static_cast<Placed&>(*next.job).lane.reset();
  }
}

}  // namespace base::rt
