#include "index_manager/external_builder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>

#include "base/utf8.hpp"
#include "base/utf8.hpp"
#include "index_build/build_reply.hpp"

extern char** environ;

namespace varno {

namespace {

constexpr std::size_t kMaxLogLines = 32;
// What is kept of each output stream. The reply is one short line and only
// the first log lines are shown, so a child that floods its output cannot
// exhaust the host's memory; the rest is read and dropped so that it never
// stalls on a full pipe.
constexpr std::size_t kMaxCapturedBytes = std::size_t{1} << 20;

std::error_code last_errno() { return std::error_code(errno, std::system_category()); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  // Close-on-exec: children that other threads start meanwhile must not
  // inherit our ends (they would hold the pipe open).
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_errno());
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The host's environment with `extra` entries replacing same-named ones.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::map<std::string, std::size_t> position;
  std::vector<std::string> out;
  const auto add = [&](std::string entry) {
    const std::string name = entry.substr(0, entry.find('='));
    if (auto it = position.find(name); it != position.end()) {
      out[it->second] = std::move(entry);
    } else {
      position.emplace(name, out.size());
      out.push_back(std::move(entry));
    }
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) add(*e);
  for (const auto& entry : extra) add(entry);
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Removes trailing white space from valid UTF-8.
std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data() + start);
    const std::size_t len = text.size() - start;
    char32_t cp = p[0];
    if (len == 2) cp = (p[0] & 0x1F) << 6 | (p[1] & 0x3F);
    else if (len == 3) cp = (p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    else if (len == 4) cp = (p[0] & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    if (!is_unicode_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

ChildTermination termination_of(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {false, WTERMSIG(status)};
  return {false, 0};
}

}  // namespace

std::string ChildTermination::display() const {
  if (exited) return std::to_string(code);
  const char* name = ::sigabbrev_np(code);
  if (name != nullptr) return fmt::format("signal {} (SIG{})", code, name);
  return fmt::format("signal {}", code);
}

std::expected<ChildOutput, std::error_code> run_child(const std::string& program, const std::vector<std::string>& args,
                                                      const std::vector<std::string>& extra_env) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe->write.get(), STDERR_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env = child_environment(extra_env);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  out_pipe->write.reset();
  err_pipe->write.reset();

  // Both streams at once, so that a child filling one pipe never stalls.
  ChildOutput output;
  std::array<pollfd, 2> fds{pollfd{out_pipe->read.get(), POLLIN, 0}, pollfd{err_pipe->read.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&output.out, &output.err};
  char buffer[65536];
  int open_streams = 2;
  while (open_streams > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        const std::size_t room = kMaxCapturedBytes - std::min(kMaxCapturedBytes, sinks[i]->size());
        sinks[i]->append(buffer, std::min(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  // Should reading stop early, a child still writing gets a broken pipe
  // rather than blocking forever on a pipe nobody drains.
  out_pipe->read.reset();
  err_pipe->read.reset();
  int status = 0;
  bool waited = true;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      waited = false;
      break;
    }
  }
  // A child we could not wait for never counts as a clean exit.
  output.termination = waited ? termination_of(status) : ChildTermination{false, 0};
  return output;
}

std::vector<std::string> varnoctl_log_lines(std::string_view err) {
  const std::string text = base::decode_lossy(err);
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty() && lines.size() < kMaxLogLines) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    line = trim_end(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

ExternalIndexBuilder::ExternalIndexBuilder(std::string program, ignore::FileFilter filter_mode,
                                           std::shared_ptr<base::EventSink> events)
    : program_(std::move(program)),
      filter_mode_(filter_mode),
      filter_(ignore::build_file_filter(filter_mode)),
      events_(std::move(events)) {}

bool ExternalIndexBuilder::accepts_path(std::string_view path) const { return filter_->accepts(path); }

std::expected<ExternalBuild, IndexError> ExternalIndexBuilder::run(const std::filesystem::path& cache_dir,
                                                                   const std::filesystem::path& root,
                                                                   const git::Oid& commit) const {
  using Outcome = base::VarnoctlInvocationOutcome;
  const std::vector<std::string> args = {"build",           "--worktree", root.string(),
                                         "--commit",        commit.hex(), "--cache-path",
                                         cache_dir.string(), "--filter",  std::string(ignore::file_filter_name(filter_mode_))};
  auto child = run_child(program_, args, {fmt::format("VARNOCTL_PARENT_PID={}", ::getpid())});
  if (!child) {
    events_->varnoctl_invocation(Outcome::SpawnFailed);
    return std::unexpected(IndexError::io(child.error()).context("failed to spawn varnoctl"));
  }

  for (auto& line : varnoctl_log_lines(child->err)) events_->info(fmt::format("varnoctl: {}", line));

  std::optional<BuildReply> reply;
  if (base::is_valid_utf8(child->out)) {
    if (auto parsed = BuildReply::parse(child->out)) reply = std::move(*parsed);
  }
  if (!reply) {
    events_->varnoctl_invocation(child->termination.success() ? Outcome::BadOutput : Outcome::Crashed);
    return std::unexpected(IndexError::other(fmt::format("varnoctl produced no parseable output (exit status: {})",
                                                         child->termination.display())));
  }
  if (reply->success) {
    events_->varnoctl_invocation(Outcome::Success);
    auto index = DiskIndexPath::from_index_dir(reply->success->second);
    if (!index.stat_complete_index()) return std::unexpected(IndexError::other("the new index is missing from disk"));
    return ExternalBuild{reply->success->first, std::move(index)};
  }
  if (reply->error) {
    events_->varnoctl_invocation(Outcome::BuildError);
    return std::unexpected(IndexError::other(fmt::format("failed to execute 'varnoctl build': {}", *reply->error)));
  }
  events_->varnoctl_invocation(Outcome::BadOutput);
  return std::unexpected(IndexError::other("failed to execute 'varnoctl build'"));
}

}  // namespace varno
