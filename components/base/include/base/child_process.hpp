// Child processes: the one way this module starts programs.
//
// A `Command` names a program (searched on the host's PATH when it has no
// "/"), its argument vector (never a shell: each string is one argument), a
// working directory, environment entries to add, and what each standard
// stream is connected to. `Child::spawn` starts it; pipes are created
// close-on-exec, so children started meanwhile by other threads never hold
// them open.
//
// Every child dies with the host: it gets SIGKILL when the host process ends,
// however it ends (exit, crash, kill), from the thread that started it; the
// threads that start children live as long as the process. A start that
// hangs (a working directory on a stalled mount) holds no other start.
//
// Waiting goes through a pidfd of the child: this module installs no SIGCHLD
// handler and waits on no process but its own (in node, libuv owns SIGCHLD).
// A `Child` that is dropped while its process still runs does not kill it; the
// process is reaped once it ends (by a runtime task when a runtime is
// current, otherwise by the next spawn on any thread), so no zombie is left.
// A child started while a child scope is current belongs to that scope, whose
// end kills it (child_scope.hpp).
//
// Two ways to use it:
//   - blocking: `run_blocking(command, limits)` starts the program, reads
//     standard output and standard error together (each kept up to its cap,
//     the rest read and counted, so a flooding child never stalls) and waits;
//   - asynchronous, on the shared runtime: `run_collect(...)` does the same
//     inside a task; for long-lived children, `AsyncReader` (line, NUL
//     segment, exact-N, skip-N, to end) and `AsyncWriter` work on the pipes
//     of a `Child` spawned by the task, and `Child::async_wait` awaits its
//     end.
//
// Thread safety: a `Child`, `AsyncReader` and `AsyncWriter` are used by one
// task or thread at a time. Spawning is safe from any thread; tasks use
// `Child::async_spawn`.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "base/file.hpp"
#include "base/runtime.hpp"

namespace base {

enum class Stdio { Null, Inherit, Pipe };

struct Command {
  std::string program{};
  std::vector<std::string> args{};           // after the program name
  std::filesystem::path cwd{};               // empty: the host's
  std::vector<std::string> env_additions{};  // "NAME=value", replacing same-named entries
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // exit code, or signal number
  bool core_dumped = false;

  bool success() const { return exited && code == 0; }
  // The exit code, -1 when a signal ended the child.
  int exit_code_or_minus_one() const { return exited ? code : -1; }
  // "exit 1", or "signal: 11 (SIGSEGV) (core dumped)".
  std::string display() const;
};

class Child {
 public:
  // Starts the command, blocking the calling thread until the child runs
  // its program (not on a runtime worker: the start may hang on a stalled
  // mount).
  static std::expected<Child, std::error_code> spawn(const Command& command);
  // The same inside a task of the runtime: the start waits on the blocking
  // pool (through the task's job lane), never on a worker. An await cancelled
  // meanwhile leaves the child to be reaped when it ends.
  static rt::Task<std::expected<Child, std::error_code>> async_spawn(Command command);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t id() const { return pid_; }

  // The parent's ends of the pipes asked for (invalid otherwise).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // SIGKILL. Fails once the child has been reaped.
  std::error_code kill();
  // Checks once, without blocking, whether the child has ended.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Blocks until the child ends (not on a runtime worker).
  std::expected<ExitStatus, std::error_code> wait();
  // Awaits the child's end inside a task of the runtime.
  rt::Task<std::expected<ExitStatus, std::error_code>> async_wait();

 private:
  Child() = default;
  void abandon() noexcept;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_, stdout_, stderr_;
};

// Output of a child run to its end. `*_total` counts every byte the stream
// gave, including those beyond the cap.
struct CollectedOutput {
  std::string out;
  std::string err;
  std::uint64_t out_total = 0;
  std::uint64_t err_total = 0;
  ExitStatus status;
};

struct CaptureLimits {
  std::size_t out = std::numeric_limits<std::size_t>::max();
  std::size_t err = std::numeric_limits<std::size_t>::max();
};

// Starts `command` (its piped streams are read; standard input as the command
// says) and waits for it on the calling thread.
std::expected<CollectedOutput, std::error_code> run_blocking(const Command& command, CaptureLimits limits = {});

// The same inside a task of the runtime: both streams are read concurrently
// with the wait. Dropping the task leaves the child running (it is reaped
// when it ends).
rt::Task<std::expected<CollectedOutput, std::error_code>> run_collect(Command command, CaptureLimits limits = {});

// A buffered reader over a pipe, for tasks of the runtime. Every read appends
// to or fills the caller's buffer; end of output is reported as 0 bytes.
class AsyncReader {
 public:
  AsyncReader(const asio::any_io_executor& executor, UniqueFd fd, std::size_t capacity = 8192);

  // Appends bytes through `delimiter` (included) or to end of output; returns
  // the number appended (0 at end of output). Lines use '\n', NUL-separated
  // records '\0'.
  rt::Task<std::expected<std::size_t, std::error_code>> read_until(char delimiter, std::string& out);
  // Fills `out` completely; end of output first is `std::errc::io_error`
  // ("unexpected end of file" in `unexpected_eof()`).
  rt::Task<std::expected<void, std::error_code>> read_exact(std::span<char> out);
  // Reads and drops up to `count` bytes; returns how many (fewer at end of output).
  rt::Task<std::expected<std::uint64_t, std::error_code>> skip(std::uint64_t count);
  // Reads to end of output, keeping at most `cap` bytes in `out`; returns the
  // total number of bytes read.
  rt::Task<std::expected<std::uint64_t, std::error_code>> read_to_end(std::string& out, std::size_t cap);

  // The error of a read that met end of output before it was done.
  static std::error_code unexpected_eof();

 private:
  // Refills the buffer when it is empty; false at end of output.
  rt::Task<std::expected<bool, std::error_code>> fill();

  asio::posix::stream_descriptor stream_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
};

class AsyncWriter {
 public:
  AsyncWriter(const asio::any_io_executor& executor, UniqueFd fd);
  // Writes every byte. A write that takes nothing is an error.
  rt::Task<std::expected<void, std::error_code>> write_all(std::string_view bytes);
  // Closes the pipe: the child sees end of input.
  void close();

 private:
  asio::posix::stream_descriptor stream_;
};

}  // namespace base
