#include "child_spawner.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <semaphore>
#include <string_view>
#include <thread>

#include "base/thread.hpp"

namespace base::detail {
namespace {

// The child shares the host's memory until its program is loaded: no
// sanitizer may instrument what it runs, since their bookkeeping is the
// host's.
#define DORVIL_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

// What the child reads, as plain arrays: it calls no library code but
// `syscall`.
struct ChildArgs {
  const char* const* candidates;  // null-terminated
  char* const* argv;
  char* const* envp;
  int stdio[3];
  const char* cwd;
  pid_t host;
  int error;  // set by a child that could not start its program
};

// The kernel's sigaction layout (x86-64 and arm64); the C library's differs.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};
constexpr long kKernelSigsetBytes = sizeof(unsigned long);
// The C library's own signals (thread cancellation, set*id broadcast): their
// handlers must not run in the child, nor their default end it.
constexpr int kLibraryCancelSignal = 32;
constexpr int kLibrarySetxidSignal = 33;

[[noreturn]] DORVIL_CHILD_CODE void child_fail(ChildArgs* args, int error) {
  args->error = error != 0 ? error : EINVAL;
  for (;;) syscall(SYS_exit_group, 127);
}

DORVIL_CHILD_CODE int child_main(void* opaque) {
  auto* args = static_cast<ChildArgs*>(opaque);
  // All signals are blocked here (the spawning thread blocks them). A handler
  // of the host's would run on the host's memory, so each caught signal goes
  // back to its default, as does SIGPIPE (node ignores it; programs expect
  // it); then the program starts with none blocked.
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old{};
    if (syscall(SYS_rt_sigaction, sig, nullptr, &old, kKernelSigsetBytes) != 0) continue;
    KernelSigaction next{};
    if (sig == kLibraryCancelSignal || sig == kLibrarySetxidSignal) {
      next.handler = SIG_IGN;
    } else if (sig == SIGPIPE || (old.handler != SIG_IGN && old.handler != SIG_DFL)) {
      next.handler = SIG_DFL;
    } else {
      continue;
    }
    syscall(SYS_rt_sigaction, sig, &next, nullptr, kKernelSigsetBytes);
  }
  unsigned long none = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSigsetBytes);

  // Dies with the thread that started it, which lives as long as the host.
  // A host already gone before this took effect left the child to init.
  if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fail(args, errno);
  if (syscall(SYS_getppid) != args->host) child_fail(args, ESRCH);

  for (int target = 0; target < 3; ++target) {
    if (args->stdio[target] < 0) continue;
    if (syscall(SYS_dup3, args->stdio[target], target, 0) < 0) child_fail(args, errno);
  }
  if (args->cwd != nullptr && syscall(SYS_chdir, args->cwd) != 0) child_fail(args, errno);

  // As posix_spawnp: a candidate that is missing or not searchable gives way
  // to the next; any other failure ends the search.
  bool denied = false;
  int last = ENOENT;
  for (const char* const* path = args->candidates; *path != nullptr; ++path) {
    syscall(SYS_execve, *path, args->argv, args->envp);
    last = errno;
    if (last == EACCES) denied = true;
    else if (last != ENOENT && last != ESTALE && last != ENOTDIR && last != ENODEV && last != ETIMEDOUT)
      child_fail(args, last);
  }
  child_fail(args, denied ? EACCES : last);
}

std::error_code os_error(int code) { return std::error_code(code, std::system_category()); }

std::atomic<StartHook> g_start_hook{nullptr};

using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

// The C library's own clone. A thread sanitizer's stand-in treats a clone
// that shares memory as a fork and runs its fork hooks in the child, on the
// host's memory; the child here runs no instrumented code, so it needs none.
CloneFunction library_clone() {
  static const CloneFunction found = [] {
    if (void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD))
      if (void* symbol = ::dlsym(libc, "clone")) return reinterpret_cast<CloneFunction>(symbol);
    return static_cast<CloneFunction>(&::clone);
  }();
  return found;
}

// The threads that start the children, and the requests waiting for them.
// A start can hang (a working directory or program on a stalled mount holds
// the child's chdir or execve, and the clone holds its starter until then),
// so a request that finds no starter idle gets a new one, up to a bound.
// Starters never end: each child's death signal follows the thread that
// started it.
class Spawner {
 public:
  std::expected<pid_t, std::error_code> spawn(const SpawnPlan& plan) {
    Request request{&plan};
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() + 1 > idle_ && starters_ < kMaxStarters) {
        // Another starter is only wanted: with one running already, the
        // request waits for it when no other can be made.
        if (auto started = start_thread_locked(); !started && starters_ == 0) return std::unexpected(started.error());
      }
      queue_.push_back(&request);
    }
    ready_.notify_one();
    request.done.acquire();
    return request.result;
  }

 private:
  struct Request {
    const SpawnPlan* plan;
    std::expected<pid_t, std::error_code> result = std::unexpected(os_error(EINVAL));
    std::binary_semaphore done{0};
  };

  static constexpr std::size_t kChildStackBytes = 64 * 1024;
  // Starters stuck beyond this many (every start hanging) leave later
  // requests waiting for one of them.
  static constexpr std::size_t kMaxStarters = 64;

  std::expected<void, std::error_code> start_thread_locked() {
    // Each starter has a stack of its own for the children it starts.
    void* stack =
        ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return std::unexpected(os_error(errno));
    auto thread = spawn_thread("child-spawner", [this, stack = static_cast<char*>(stack)] { loop(stack); });
    if (!thread) {
      ::munmap(stack, kChildStackBytes);
      return std::unexpected(os_error(EAGAIN));
    }
    thread->detach();  // lives as long as the process
    ++starters_;
    ++idle_;  // until it takes a request
    return {};
  }

  void loop(char* stack) {
    // The children start with this mask: no signal reaches them before
    // they have dropped the host's handlers.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      Request* request = nullptr;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        request = queue_.front();
        queue_.pop_front();
        --idle_;
      }
      request->result = start(*request->plan, stack);
      {
        std::lock_guard lock(mutex_);
        ++idle_;
      }
      request->done.release();
    }
  }

  std::expected<pid_t, std::error_code> start(const SpawnPlan& plan, char* stack) {
    if (StartHook hook = g_start_hook.load()) hook(plan);
    std::vector<const char*> candidates;
    try {
      candidates.reserve(plan.candidates.size() + 1);
      for (const auto& c : plan.candidates) candidates.push_back(c.c_str());
      candidates.push_back(nullptr);
    } catch (const std::bad_alloc&) {
      return std::unexpected(os_error(ENOMEM));
    }
    ChildArgs args{candidates.data(), plan.argv, plan.envp, {plan.stdio[0], plan.stdio[1], plan.stdio[2]},
                   plan.cwd, ::getpid(), 0};
    // The clone shares memory and suspends this thread until the child has
    // loaded its program or ended, so the one stack serves every child this
    // thread starts.
    const pid_t pid = library_clone()(&child_main, stack + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    if (pid < 0) return std::unexpected(os_error(errno));
    if (args.error != 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(os_error(args.error));
    }
    return pid;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Request*> queue_;
  std::size_t starters_ = 0;
  std::size_t idle_ = 0;  // starters waiting for a request
};

std::atomic<Spawner*> g_spawner{nullptr};

// A forked copy of the process has no spawning thread (and maybe a lock
// held by a thread it lost): it starts afresh, leaving the old one.
void forget_spawner_in_fork_child() { g_spawner.store(nullptr); }

Spawner& spawner() {
  [[maybe_unused]] static const bool registered = pthread_atfork(nullptr, nullptr, &forget_spawner_in_fork_child) == 0;
  Spawner* current = g_spawner.load();
  if (current != nullptr) return *current;
  auto* made = new Spawner();  // never destroyed: children start during exit too
  if (g_spawner.compare_exchange_strong(current, made)) return *made;
  delete made;
  return *current;
}

}  // namespace

std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

std::expected<pid_t, std::error_code> spawn_with_parent_death(const SpawnPlan& plan) {
  return spawner().spawn(plan);
}

void set_start_hook(StartHook hook) { g_start_hook.store(hook); }

}  // namespace base::detail
