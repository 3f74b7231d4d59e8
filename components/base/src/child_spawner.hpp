// Starts the process's children so that each dies with the process.
//
// Every child is given SIGKILL as its parent-death signal. The kernel sends
// that signal when the *thread* that started the child ends, not the process,
// so children are started by threads of their own that live as long as the
// process: callers on any thread hand their plan over and wait for the pid.
// A host that exits, crashes or is killed takes its children with it. A
// start that hangs (a working directory or program on a stalled mount) holds
// its starter; the next request that finds none idle gets another (up to a
// bound), so one stuck start does not hold the others.
//
// The child is started the way posix_spawn starts one (a clone that shares
// the host's memory and suspends the starting thread until the program is
// loaded); between the clone and the program, the child makes only system
// calls. It resets every signal the host catches, and SIGPIPE, to its
// default, unblocks every signal, sets the parent-death signal (and ends at
// once should the host already be gone), connects the standard streams,
// changes directory and runs the first program of the plan's candidates that
// the kernel accepts, as posix_spawnp searches PATH.
//
// Thread safety: `spawn_with_parent_death` may be called from any thread; it
// blocks its caller for the start of its child (and, once every starter is
// taken, for one of theirs to end). Never call it on a runtime worker.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace base::detail {

struct SpawnPlan {
  // Paths to run, in order: the program itself when it names a directory,
  // else the program joined to each PATH entry.
  std::vector<std::string> candidates;
  char* const* argv = nullptr;  // null-terminated
  char* const* envp = nullptr;  // null-terminated
  // Descriptors (each above 2) to connect as standard input, output and
  // error; -1 leaves the host's.
  int stdio[3] = {-1, -1, -1};
  const char* cwd = nullptr;  // null: the host's
};

// The candidates posix_spawnp would try for `program` with the host's PATH.
std::vector<std::string> program_candidates(const std::string& program);

// Starts the plan's child; its pid, or why it could not start (the errno of
// the failed step: chdir, dup3, or the last execve tried).
std::expected<pid_t, std::error_code> spawn_with_parent_death(const SpawnPlan& plan);

// For tests: called with each plan on the thread that starts it, just before
// the start, where a stalled mount would hold it (a change of directory that
// does not return). Null: none.
using StartHook = void (*)(const SpawnPlan&);
void set_start_hook(StartHook hook);

}  // namespace base::detail
