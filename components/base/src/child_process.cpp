#include "base/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36's <sys/pidfd.h> lacks C linkage markers.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/child_scope.hpp"
#include "child_spawner.hpp"

extern char** environ;

namespace base {

namespace {

std::error_code last_errno() { return std::error_code(errno, std::system_category()); }

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// The child's ends are connected onto descriptors 0-2, so none may be one
// of those itself (a host that closed its standard input would get it back).
std::expected<UniqueFd, std::error_code> above_stdio(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(last_errno());
  return UniqueFd(moved);
}

std::expected<UniqueFd, std::error_code> open_above_stdio(const char* path) {
  const int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_errno());
  return above_stdio(UniqueFd(fd));
}

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_errno());
  auto read = above_stdio(UniqueFd(fds[0]));
  auto write = above_stdio(UniqueFd(fds[1]));
  if (!read) return std::unexpected(read.error());
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

// The host's environment with `additions` replacing same-named entries.
std::vector<std::string> child_environment(const std::vector<std::string>& additions) {
  std::map<std::string, std::size_t> position;
  std::vector<std::string> out;
  const auto add = [&](std::string entry) {
    std::string name = entry.substr(0, entry.find('='));
    if (auto it = position.find(name); it != position.end()) {
      out[it->second] = std::move(entry);
    } else {
      position.emplace(std::move(name), out.size());
      out.push_back(std::move(entry));
    }
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) add(*e);
  for (const auto& entry : additions) add(entry);
  return out;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

ExitStatus status_of(const siginfo_t& info) {
  ExitStatus s;
  s.exited = info.si_code == CLD_EXITED;
  s.code = info.si_status;
  s.core_dumped = info.si_code == CLD_DUMPED;
  return s;
}

// pidfds of children that were dropped while still running. Swept (without
// blocking) on every spawn, so their processes are reaped even when no
// runtime task was there to wait for them.
std::mutex g_orphans_mutex;
std::vector<int>& orphans() {
  static auto* list = new std::vector<int>();  // never destroyed: used until exit
  return *list;
}

bool reap_if_ended(int pidfd) {
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0)
    return errno != EINTR;  // ECHILD: someone else reaped it; nothing left to do
  return info.si_pid != 0;
}

void sweep_orphans() {
  std::lock_guard lock(g_orphans_mutex);
  auto& list = orphans();
  std::erase_if(list, [](int fd) {
    if (!reap_if_ended(fd)) return false;
    ::close(fd);
    return true;
  });
}

void adopt_orphan(UniqueFd pidfd) {
  std::lock_guard lock(g_orphans_mutex);
  orphans().push_back(pidfd.release());
}

// Holds a dropped child's pidfd until the child is reaped; handed to the
// orphan list if nobody reaped it first.
struct OrphanHolder {
  UniqueFd pidfd;
  ~OrphanHolder() {
    if (pidfd) adopt_orphan(std::move(pidfd));
  }
};

// Waits until a pidfd reports its process's end (without reaping it).
rt::Task<std::error_code> await_exit(int pidfd) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor sd(ex, pidfd);
  struct Release {
    asio::posix::stream_descriptor& s;
    ~Release() { s.release(); }
  } release{sd};
  auto op = sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(op);
  co_return ec;
}

rt::Task<void> reap_when_ended(std::shared_ptr<OrphanHolder> holder) {
  while (holder->pidfd) {
    if (reap_if_ended(holder->pidfd.get())) {
      holder->pidfd.reset();
      co_return;
    }
    auto wait = await_exit(holder->pidfd.get());
    if (co_await std::move(wait)) co_return;  // left to the orphan list
  }
}

class ChildErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "child_process"; }
  std::string message(int) const override { return "unexpected end of file"; }
};

}  // namespace

std::string ExitStatus::display() const {
  if (exited) return fmt::format("exit {}", code);
  std::string text = fmt::format("signal: {}", code);
  if (const char* name = ::sigabbrev_np(code)) text += fmt::format(" (SIG{})", name);
  if (core_dumped) text += " (core dumped)";
  return text;
}

std::expected<Child, std::error_code> Child::spawn(const Command& command) {
  if (has_nul(command.program) || has_nul(command.cwd.native()) ||
      std::ranges::any_of(command.args, has_nul) || std::ranges::any_of(command.env_additions, has_nul))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  sweep_orphans();

  if (command.program.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));

  Pipe in, out, err;
  UniqueFd null;
  for (auto [mode, pipe] : {std::pair{command.stdin_mode, &in}, std::pair{command.stdout_mode, &out},
                            std::pair{command.stderr_mode, &err}}) {
    if (mode == Stdio::Null && !null) {
      auto opened = open_above_stdio("/dev/null");
      if (!opened) return std::unexpected(opened.error());
      null = std::move(*opened);
    }
    if (mode != Stdio::Pipe) continue;
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    *pipe = std::move(*p);
  }
  const auto child_end = [&](Stdio mode, const UniqueFd& pipe_end) {
    return mode == Stdio::Null ? null.get() : mode == Stdio::Pipe ? pipe_end.get() : -1;
  };

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env;
  std::vector<char*> envp;
  if (!command.env_additions.empty()) {
    env = child_environment(command.env_additions);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  detail::SpawnPlan plan;
  plan.candidates = detail::program_candidates(command.program);
  plan.argv = argv.data();
  plan.envp = envp.empty() ? environ : envp.data();
  plan.stdio[STDIN_FILENO] = child_end(command.stdin_mode, in.read);
  plan.stdio[STDOUT_FILENO] = child_end(command.stdout_mode, out.write);
  plan.stdio[STDERR_FILENO] = child_end(command.stderr_mode, err.write);
  plan.cwd = command.cwd.empty() ? nullptr : command.cwd.c_str();
  auto started = detail::spawn_with_parent_death(plan);
  if (!started) return std::unexpected(started.error());
  const pid_t pid = *started;

  Child child;
  child.pid_ = pid;
  const int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) {
    // Without a pidfd the child cannot be waited for the way this module
    // waits; stop it rather than leave it unreaped.
    const std::error_code ec = last_errno();
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    child.pid_ = -1;
    return std::unexpected(ec);
  }
  child.pidfd_ = UniqueFd(pidfd);
  if (ChildScope* scope = ChildScope::current()) scope->record(pidfd);
  child.stdin_ = std::move(in.write);
  child.stdout_ = std::move(out.read);
  child.stderr_ = std::move(err.read);
  return child;
}

rt::Task<std::expected<Child, std::error_code>> Child::async_spawn(Command command) {
  rt::Runtime* runtime = rt::Runtime::current();
  if (runtime == nullptr) co_return spawn(command);
  auto start = runtime->spawn_blocking([command = std::move(command)] { return spawn(command); });
  auto join = start.join();
  auto started = co_await std::move(join);
  if (!started) co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  co_return std::move(*started);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    status_ = other.status_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { abandon(); }

void Child::abandon() noexcept {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (!pidfd_ || status_) {
    pidfd_.reset();
    return;
  }
  if (reap_if_ended(pidfd_.get())) {
    pidfd_.reset();
    return;
  }
  auto holder = std::make_shared<OrphanHolder>();
  holder->pidfd = std::move(pidfd_);
  try {
    if (rt::Runtime* runtime = rt::Runtime::current(); runtime != nullptr && !runtime->is_shut_down())
      runtime->spawn([holder] { return reap_when_ended(holder); });
  } catch (...) {
  }
  // Whatever did not reap it (no runtime, shut-down) hands it to the orphan
  // list when the last holder reference goes.
}

std::error_code Child::kill() {
  if (status_ || !pidfd_) return std::make_error_code(std::errc::no_such_process);
  if (::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0) != 0) return last_errno();
  return {};
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  if (status_) return status_;
  if (!pidfd_) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0)
    return std::unexpected(last_errno());
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  status_ = status_of(info);
  pidfd_.reset();
  return status_;
}

std::expected<ExitStatus, std::error_code> Child::wait() {
  if (status_) return *status_;
  if (!pidfd_) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0) {
    if (errno != EINTR) return std::unexpected(last_errno());
  }
  status_ = status_of(info);
  pidfd_.reset();
  return *status_;
}

rt::Task<std::expected<ExitStatus, std::error_code>> Child::async_wait() {
  for (;;) {
    auto polled = try_wait();
    if (!polled) co_return std::unexpected(polled.error());
    if (*polled) co_return **polled;
    auto wait = await_exit(pidfd_.get());
    if (auto ec = co_await std::move(wait)) co_return std::unexpected(ec);
  }
}

std::expected<CollectedOutput, std::error_code> run_blocking(const Command& command, CaptureLimits limits) {
  auto spawned = Child::spawn(command);
  if (!spawned) return std::unexpected(spawned.error());
  Child& child = *spawned;
  child.take_stdin().reset();
  UniqueFd out = child.take_stdout();
  UniqueFd err = child.take_stderr();

  CollectedOutput output;
  std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&output.out, &output.err};
  std::array<std::uint64_t*, 2> totals{&output.out_total, &output.err_total};
  std::array<std::size_t, 2> caps{limits.out, limits.err};
  std::vector<char> buffer(65536);
  std::error_code read_error;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      read_error = last_errno();
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        const std::size_t room = caps[i] - std::min(caps[i], sinks[i]->size());
        sinks[i]->append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
        *totals[i] += static_cast<std::uint64_t>(n);
      } else if (n == 0) {
        fds[i].fd = -1;
      } else if (errno != EINTR && errno != EAGAIN) {
        read_error = last_errno();
        fds[i].fd = -1;
      }
    }
  }
  // Should reading stop early, a child still writing gets a broken pipe
  // rather than blocking on a pipe nobody drains.
  out.reset();
  err.reset();
  auto status = child.wait();
  if (!status) return std::unexpected(status.error());
  if (read_error) return std::unexpected(read_error);
  output.status = *status;
  return output;
}

namespace {

rt::Task<std::expected<std::uint64_t, std::error_code>> drain(const asio::any_io_executor& ex, UniqueFd fd,
                                                              std::string& out, std::size_t cap) {
  if (!fd) co_return 0;
  AsyncReader reader(ex, std::move(fd), 65536);
  auto op = reader.read_to_end(out, cap);
  co_return co_await std::move(op);
}

}  // namespace

rt::Task<std::expected<CollectedOutput, std::error_code>> run_collect(Command command, CaptureLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  auto spawn = Child::async_spawn(std::move(command));
  auto spawned = co_await std::move(spawn);
  if (!spawned) co_return std::unexpected(spawned.error());
  Child child = std::move(*spawned);
  child.take_stdin().reset();
  auto ex = co_await asio::this_coro::executor;
  CollectedOutput output;
  auto read_out = drain(ex, child.take_stdout(), output.out, limits.out);
  auto read_err = drain(ex, child.take_stderr(), output.err, limits.err);
  auto wait = child.async_wait();
  auto all = std::move(read_out) && std::move(read_err) && std::move(wait);
  auto [out_total, err_total, status] = co_await std::move(all);
  if (!out_total) co_return std::unexpected(out_total.error());
  if (!err_total) co_return std::unexpected(err_total.error());
  if (!status) co_return std::unexpected(status.error());
  output.out_total = *out_total;
  output.err_total = *err_total;
  output.status = *status;
  co_return output;
}

AsyncReader::AsyncReader(const asio::any_io_executor& executor, UniqueFd fd, std::size_t capacity)
    : stream_(executor, fd.release()), buffer_(std::max<std::size_t>(capacity, 1)) {}

std::error_code AsyncReader::unexpected_eof() {
  static const ChildErrorCategory category;
  return std::error_code(1, category);
}

rt::Task<std::expected<bool, std::error_code>> AsyncReader::fill() {
  if (begin_ != end_) co_return true;
  begin_ = end_ = 0;
  auto op = stream_.async_read_some(asio::buffer(buffer_), asio::experimental::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(op);
  if (ec == asio::error::eof) co_return false;
  if (ec) co_return std::unexpected(ec);
  end_ = n;
  co_return n > 0;
}

rt::Task<std::expected<std::size_t, std::error_code>> AsyncReader::read_until(char delimiter, std::string& out) {
  std::size_t appended = 0;
  for (;;) {
    auto op = fill();
    auto more = co_await std::move(op);
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return appended;
    const char* first = buffer_.data() + begin_;
    const char* last = buffer_.data() + end_;
    const char* hit = std::find(first, last, delimiter);
    const std::size_t n = static_cast<std::size_t>(hit - first) + (hit != last ? 1 : 0);
    out.append(first, n);
    begin_ += n;
    appended += n;
    if (hit != last) co_return appended;
  }
}

rt::Task<std::expected<void, std::error_code>> AsyncReader::read_exact(std::span<char> out) {
  std::size_t done = std::min(out.size(), end_ - begin_);
  std::copy_n(buffer_.data() + begin_, done, out.data());
  begin_ += done;
  while (done < out.size()) {
    const std::size_t left = out.size() - done;
    if (left >= buffer_.size()) {
      // Large reads go straight into the caller's buffer.
      auto op = stream_.async_read_some(asio::buffer(out.data() + done, left),
                                        asio::experimental::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(op);
      if (ec == asio::error::eof) co_return std::unexpected(unexpected_eof());
      if (ec) co_return std::unexpected(ec);
      done += n;
      continue;
    }
    auto op = fill();
    auto more = co_await std::move(op);
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return std::unexpected(unexpected_eof());
    const std::size_t n = std::min(left, end_ - begin_);
    std::copy_n(buffer_.data() + begin_, n, out.data() + done);
    begin_ += n;
    done += n;
  }
  co_return std::expected<void, std::error_code>{};
}

rt::Task<std::expected<std::uint64_t, std::error_code>> AsyncReader::skip(std::uint64_t count) {
  std::uint64_t done = 0;
  while (done < count) {
    auto op = fill();
    auto more = co_await std::move(op);
    if (!more) co_return std::unexpected(more.error());
    if (!*more) break;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, end_ - begin_));
    begin_ += n;
    done += n;
  }
  co_return done;
}

rt::Task<std::expected<std::uint64_t, std::error_code>> AsyncReader::read_to_end(std::string& out, std::size_t cap) {
  std::uint64_t total = 0;
  for (;;) {
    auto op = fill();
    auto more = co_await std::move(op);
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return total;
    const std::size_t n = end_ - begin_;
    const std::size_t room = cap - std::min(cap, out.size());
    out.append(buffer_.data() + begin_, std::min(room, n));
    begin_ = end_;
    total += n;
  }
}

AsyncWriter::AsyncWriter(const asio::any_io_executor& executor, UniqueFd fd) : stream_(executor, fd.release()) {}

rt::Task<std::expected<void, std::error_code>> AsyncWriter::write_all(std::string_view bytes) {
  if (!stream_.is_open()) co_return std::unexpected(std::make_error_code(std::errc::broken_pipe));
  auto op = asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), asio::experimental::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(op);
  if (ec) co_return std::unexpected(ec);
  if (n != bytes.size()) co_return std::unexpected(std::make_error_code(std::errc::io_error));
  co_return std::expected<void, std::error_code>{};
}

void AsyncWriter::close() {
  std::error_code ignored;
  stream_.close(ignored);
}

}  // namespace base
