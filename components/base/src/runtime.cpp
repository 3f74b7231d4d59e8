#include "base/runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <list>
#include <sstream>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace base::rt {
namespace {

thread_local Runtime* t_current = nullptr;

constexpr std::size_t kMaxBlockingThreadsPerProcessor = 4;

// The runtimes alive in this module, for the exit stop. Never destroyed: it
// is read during exit.
struct LiveRuntimes {
  std::mutex m;
  std::vector<Runtime*> list;
  bool exiting = false;
};
LiveRuntimes& live_runtimes() {
  static auto* live = new LiveRuntimes();
  return *live;
}

// asio keeps the hooks that destroy pending handlers protected; shut-down needs
// them so that unfinished tasks are destroyed (and reported Cancelled) while
// the context itself stays valid for late posts.
struct Context final : asio::io_context {
  using asio::io_context::io_context;
  void destroy_pending() { asio::execution_context::shutdown(); }
};

std::optional<double> read_cgroup_v2_quota(const std::string& dir) {
  std::ifstream in(dir + "/cpu.max");
  std::string quota, period;
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  try {
    double q = std::stod(quota), p = std::stod(period);
    if (q > 0 && p > 0) return q / p;
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<double> read_cgroup_v1_quota(const std::string& dir) {
  std::ifstream qin(dir + "/cpu.cfs_quota_us"), pin(dir + "/cpu.cfs_period_us");
  long long q = 0, p = 0;
  if (!(qin >> q) || !(pin >> p) || q <= 0 || p <= 0) return std::nullopt;
  return static_cast<double>(q) / static_cast<double>(p);
}

// The smallest CPU quota of this process's cgroup and its ancestors.
std::optional<double> cgroup_quota() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  std::optional<double> best;
  auto consider = [&](std::optional<double> q) {
    if (q && (!best || *q < *best)) best = q;
  };
  while (std::getline(in, line)) {
    // "hierarchy-id:controllers:path"
    auto first = line.find(':');
    auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    bool v2 = line.substr(0, first) == "0" && controllers.empty();
    bool v1_cpu = !v2 && (controllers == "cpu" || controllers.find("cpu,") != std::string::npos ||
                          controllers.find(",cpu") != std::string::npos);
    if (!v2 && !v1_cpu) continue;
    std::string root = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/cpu";
    if (v1_cpu && !std::ifstream(root + "/cpu.cfs_period_us")) root = "/sys/fs/cgroup/cpu,cpuacct";
    while (true) {
      consider(v2 ? read_cgroup_v2_quota(root + path) : read_cgroup_v1_quota(root + path));
      if (path.empty() || path == "/") break;
      auto slash = path.rfind('/');
      path = slash == 0 || slash == std::string::npos ? std::string() : path.substr(0, slash);
    }
  }
  return best;
}

}  // namespace

std::size_t available_parallelism() {
  std::size_t count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) count = static_cast<std::size_t>(CPU_COUNT(&set));
  if (count == 0) {
    unsigned hw = std::thread::hardware_concurrency();
    count = hw;
  }
  if (count == 0) return 0;
  if (auto quota = cgroup_quota()) {
    auto limit = static_cast<std::size_t>(std::max(1.0, std::ceil(*quota)));
    count = std::min(count, limit);
  }
  return count;
}

std::size_t max_blocking_threads_allowed() {
  return kMaxBlockingThreadsPerProcessor * std::max<std::size_t>(available_parallelism(), 1);
}

// Threads started on demand up to a cap; idle ones end after the keep-alive.
// The pool owns every thread's handle: one that ended idle is joined by the
// next submit, and stop joins or detaches the rest.
class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
 public:
  BlockingPool(std::size_t cap, std::chrono::milliseconds keep_alive, std::string name,
               std::weak_ptr<Runtime> runtime)
      : cap_(cap), keep_alive_(keep_alive), name_(std::move(name)), runtime_(std::move(runtime)) {}

  std::size_t cap() const { return cap_; }
  const std::size_t* cancellation_flag() const { return &cancelled_; }
  void raise_cancellation() { std::atomic_ref<std::size_t>(cancelled_).store(1); }

  // False when refused (stopped, or no thread could be started); the job is
  // then left with the caller.
  bool submit(std::unique_ptr<Runtime::JobBase>& job) {
    std::list<std::thread> ended;
    bool accepted = enqueue(job, ended);
    for (auto& t : ended) t.join();
    return accepted;
  }

  void stop(bool join_threads) {
    std::deque<std::unique_ptr<Runtime::JobBase>> dropped;
    std::list<std::thread> threads;
    {
      std::lock_guard lock(m_);
      stopping_ = true;
      dropped.swap(queue_);
      threads.splice(threads.end(), running_);
      threads.splice(threads.end(), ended_);
    }
    cv_.notify_all();
    // Destroying the queued jobs reports them Cancelled.
    dropped.clear();
    for (auto& t : threads) {
      // Never wait for ourselves (shut-down from inside a blocking function).
      if (join_threads && t.get_id() != std::this_thread::get_id()) t.join();
      else t.detach();
    }
  }

 private:
  // Queues `job`, starting a thread for it when none is idle; hands over the
  // threads that ended idle, to be joined outside the lock.
  bool enqueue(std::unique_ptr<Runtime::JobBase>& job, std::list<std::thread>& ended) {
    std::lock_guard lock(m_);
    if (stopping_) return false;
    ended.swap(ended_);
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && threads_ < cap_) {
      ++threads_;
      try {
        // The handle's place exists before the thread, so keeping it cannot fail.
        running_.emplace_back();
        try {
          running_.back() = std::thread([self = shared_from_this()] { self->loop(); });
        } catch (...) {
          running_.pop_back();
          throw;
        }
      } catch (...) {
        // Could not start a thread: a running one picks the job up. With none
        // running nothing ever would, so the job is refused (and reported
        // Cancelled) instead of waiting forever.
        --threads_;
        if (threads_ == 0) {
          // Handed back rather than destroyed here: its destruction may
          // submit again (a lane giving its place on), which takes this lock.
          job = std::move(queue_.back());
          queue_.pop_back();
          return false;
        }
      }
    } else {
      cv_.notify_one();
    }
    return true;
  }

  void loop() {
    name_current_thread(name_);
    std::unique_lock lock(m_);
    while (true) {
      ++idle_;
      bool ready = cv_.wait_for(lock, keep_alive_, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_ || !ready) {
        --threads_;
        // After stop, stop owns every handle.
        if (!stopping_) hand_over_own_handle();
        return;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      {
        auto rt = runtime_.lock();  // keeps the runtime alive while the job may use it
        t_current = rt.get();
        try {
          job->run();
        } catch (...) {
        }
        job.reset();
        t_current = nullptr;
      }
      lock.lock();
    }
  }

  // Called with the lock held by a thread ending idle.
  void hand_over_own_handle() {
    auto self = std::this_thread::get_id();
    for (auto it = running_.begin(); it != running_.end(); ++it) {
      if (it->get_id() == self) {
        ended_.splice(ended_.end(), running_, it);
        return;
      }
    }
  }

  const std::size_t cap_;
  const std::chrono::milliseconds keep_alive_;
  const std::string name_;
  const std::weak_ptr<Runtime> runtime_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Runtime::JobBase>> queue_;
  std::list<std::thread> running_;  // handles of the threads started and not yet ended idle
  std::list<std::thread> ended_;    // handles of threads that ended idle, to be joined
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  // Read by running jobs through atomic loads; raised when shut-down begins.
  alignas(std::atomic_ref<std::size_t>::required_alignment) std::size_t cancelled_ = 0;
};

// How many of a runtime's workers are still running; shared with them, since
// a worker may outlive the runtime it was detached from.
struct Runtime::WorkerCount {
  std::mutex m;
  std::condition_variable ended;
  std::size_t running = 0;
};

Runtime::Runtime(Options options) : options_(std::move(options)), running_workers_(std::make_shared<WorkerCount>()) {}

std::expected<std::shared_ptr<Runtime>, RuntimeError> Runtime::build(Options options) {
  std::size_t cpus = available_parallelism();
  if (options.worker_threads == 0) options.worker_threads = std::max<std::size_t>(cpus, 1);
  if (options.max_blocking_threads == 0) options.max_blocking_threads = std::max<std::size_t>(cpus, 1);
  options.max_blocking_threads = std::min(options.max_blocking_threads, max_blocking_threads_allowed());
  std::shared_ptr<Runtime> rt;
  try {
    rt.reset(new Runtime(options));
    rt->io_ = decltype(rt->io_)(new Context(static_cast<int>(options.worker_threads)),
                                [](asio::io_context* c) { delete static_cast<Context*>(c); });
    rt->work_.emplace(rt->io_->get_executor());
    rt->blocking_ = std::make_shared<BlockingPool>(options.max_blocking_threads, options.blocking_keep_alive,
                                                   options.thread_name, std::weak_ptr<Runtime>(rt));
    for (std::size_t i = 0; i < options.worker_threads; ++i) {
      Runtime* self = rt.get();
      asio::io_context* io = rt->io_.get();
      rt->workers_.emplace_back([self, io, name = options.thread_name, count = rt->running_workers_] {
        name_current_thread(name);
        t_current = self;
        while (true) {
          try {
            io->run();
            break;
          } catch (...) {
            // Handlers catch their own failures; this is a last resort that
            // keeps the worker alive.
            LOG_ERROR("base::runtime", "unexpected exception escaped a runtime handler");
          }
        }
        t_current = nullptr;
        std::lock_guard lock(count->m);
        --count->running;
        count->ended.notify_all();
      });
      // Counted once started: the worker cannot end before a stop, which
      // comes later.
      std::lock_guard lock(rt->running_workers_->m);
      ++rt->running_workers_->running;
    }
  } catch (const std::exception& e) {
    if (rt) rt->shutdown();
    return std::unexpected(RuntimeError{e.what()});
  }
  std::lock_guard lock(live_runtimes().m);
  live_runtimes().list.push_back(rt.get());
  return rt;
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(live_runtimes().m);
    std::erase(live_runtimes().list, this);
  }
  shutdown();
  // Workers the exit stop had to leave running still run the scheduler
  // until the process ends.
  if (workers_left_running_) (void)io_.release();
}

asio::any_io_executor Runtime::executor() const { return io_->get_executor(); }

std::size_t Runtime::max_blocking_threads() const { return blocking_ ? blocking_->cap() : 0; }

bool Runtime::submit_blocking(std::unique_ptr<JobBase>& job, JobLane* lane) {
  if (lane != nullptr) return lane->submit(*this, job);
  return submit_to_pool(job);
}

bool Runtime::submit_to_pool(std::unique_ptr<JobBase>& job) {
  std::shared_ptr<BlockingPool> pool;
  {
    std::shared_lock lock(stop_mutex_);
    if (stopped_ || !blocking_) return false;
    pool = blocking_;
  }
  return pool->submit(job);
}

void Runtime::shutdown() {
  // After the exit stop this waits for it to end (within its bound).
  std::lock_guard serial(stopping_);
  bool workers_left_running = false;
  {
    std::unique_lock lock(stop_mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    stopped_ = true;
    workers_left_running = workers_left_running_;
  }
  if (blocking_) blocking_->raise_cancellation();
  work_.reset();
  if (io_) io_->stop();
  for (auto& t : workers_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
  if (blocking_) blocking_->stop(options_.join_blocking_on_shutdown);
  // No worker runs a task now, so no task starts another wait: the joins
  // and permits still awaited are withdrawn into the queue, which is
  // destroyed below.
  for (auto& withdraw : life_->take_watched()) withdraw();
  {
    // From here on, a blocking job that ends late keeps its waiters' handlers
    // instead of posting them to the scheduler about to be destroyed.
    std::unique_lock lock(life_->m);
    life_->alive = false;
  }
  // A worker the exit stop left running may still be inside a handler: what
  // is queued then stays, for the process's end.
  if (io_ && !workers_left_running) static_cast<Context*>(io_.get())->destroy_pending();
}

void Runtime::stop_workers_for_exit(std::chrono::steady_clock::time_point deadline) {
  // A shut-down in progress elsewhere stops the workers itself.
  std::unique_lock serial(stopping_, std::try_to_lock);
  if (!serial) return;
  {
    std::unique_lock lock(stop_mutex_);
    if (stopped_) return;  // shut down already
    stopped_ = true;
  }
  if (blocking_) blocking_->raise_cancellation();
  work_.reset();
  if (io_) io_->stop();
  // A worker ends once the handler it runs returns. The calling thread may
  // be one of them (it is then not waited for).
  std::size_t own = 0;
  for (auto& t : workers_)
    if (t.get_id() == std::this_thread::get_id()) ++own;
  bool all_ended = false;
  {
    std::unique_lock lock(running_workers_->m);
    all_ended = running_workers_->ended.wait_until(lock, deadline, [&] { return running_workers_->running <= own; });
  }
  {
    std::unique_lock lock(stop_mutex_);
    workers_left_running_ = !all_ended || own > 0;  // the calling worker is inside a handler
  }
  for (auto& t : workers_) {
    if (!t.joinable()) continue;
    if (all_ended && t.get_id() != std::this_thread::get_id()) t.join();
    else t.detach();  // the process ends it
  }
  // Queued jobs are dropped (Cancelled) rather than started while exit
  // destroys what they use; those running are left to end with the process.
  // The rest (withdrawing the joins still awaited, marking the scheduler
  // gone) is left to the shut-down, which still comes when the runtime's
  // owner ends.
  if (blocking_) blocking_->stop(false);
}

void stop_live_runtimes_for_exit() {
  auto& live = live_runtimes();
  // Stopped outside the lock: the queued jobs the stops drop may hold the
  // last reference to a runtime, whose end takes the lock.
  std::vector<std::shared_ptr<Runtime>> runtimes;
  {
    std::lock_guard lock(live.m);
    if (live.exiting) return;
    live.exiting = true;
    for (Runtime* rt : live.list)
      if (auto held = rt->weak_from_this().lock()) runtimes.push_back(std::move(held));  // else already ending
  }
  const auto deadline = std::chrono::steady_clock::now() + kExitStopBound;
  for (auto& rt : runtimes) rt->stop_workers_for_exit(deadline);
}

namespace {

// Destroyed first when its thread (the main thread) calls exit.
struct ExitStopOnThisThread {
  ~ExitStopOnThisThread() { stop_live_runtimes_for_exit(); }
};

void stop_runtimes_exit_handler() { stop_live_runtimes_for_exit(); }

}  // namespace

void stop_runtimes_at_exit() {
  [[maybe_unused]] static const bool handler = std::atexit(&stop_runtimes_exit_handler) == 0;
  // Only the main thread's end is the process's: another thread's
  // thread-local destructors run whenever that thread ends.
  if (::syscall(SYS_gettid) == ::getpid()) {
    static thread_local ExitStopOnThisThread stop_first;
    (void)&stop_first;
  }
}

bool Runtime::is_shut_down() const {
  std::shared_lock lock(stop_mutex_);
  return stopped_;
}

const std::size_t* Runtime::cancellation_flag() const { return blocking_ ? blocking_->cancellation_flag() : nullptr; }

Runtime* Runtime::current() { return t_current; }

namespace detail {

std::shared_ptr<SchedulerLife> current_scheduler_life() { return t_current ? t_current->life_ : nullptr; }

void keep_orphaned_handler(std::shared_ptr<void> handler) {
  struct Kept {
    std::mutex m;
    std::vector<std::shared_ptr<void>> handlers;
  };
  static auto* kept = new Kept();  // never destroyed: its handlers must not be
  std::lock_guard lock(kept->m);
  kept->handlers.push_back(std::move(handler));
}

}  // namespace detail

Runtime::EnterGuard::EnterGuard(Runtime& rt) : previous_(t_current) { t_current = &rt; }
Runtime::EnterGuard::~EnterGuard() { t_current = previous_; }

Task<void> sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto wait = timer.async_wait(asio::use_awaitable);
  co_await std::move(wait);
}

}  // namespace base::rt
