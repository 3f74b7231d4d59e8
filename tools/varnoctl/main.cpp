// varnoctl: builds the search index of one commit in a process of its own,
// under a memory limit, and answers with one JSON line on standard output.
// It dies with the process that started it.
#include <mimalloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_access/git_repository.hpp"
#include "varnoctl/varnoctl_build.hpp"
#include "varnoctl/varnoctl_command.hpp"
#include "git_access/repository_info.hpp"

namespace {

// A signed 32-bit decimal: one optional sign, then digits only.
std::optional<pid_t> parse_pid(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return std::nullopt;
  return static_cast<pid_t>(value);
}

// Binds this process's life to the expected parent: killed when it goes,
// and gone at once (status 3, nothing written) when it is gone already.
void watch_parent() {
  std::optional<pid_t> expected;
  if (const char* env = std::getenv("VARNOCTL_PARENT_PID")) expected = parse_pid(env);
  if (!expected) expected = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != *expected) ::_exit(3);
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nobody left to tell
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  watch_parent();
  (void)mi_version();  // keeps the allocator linked in
  // The memory limit bounds the resident size: a whole segment the
  // allocator frees goes back to the system at once, and so do the pages
  // freed inside segments. Left for later, those pages are given back only
  // when the thread that allocated them next allocates: the reading
  // threads' blobs and n-gram buffers stayed resident through the spills
  // and the merge, 100-180 MB beyond what the build held. The posting
  // store, the largest part, maps and reuses its own blocks, so what is
  // given back here is the readers' churn.
  mi_option_set(mi_option_segment_decommit_delay, 0);
  mi_option_set(mi_option_decommit_delay, 0);

  std::vector<std::string> args(argv + 1, argv + argc);
  const auto command = varno::varnoctl::parse_command_line(args);
  if (!command.build) {
    write_all(STDOUT_FILENO, command.out);
    write_all(STDERR_FILENO, command.err);
    return command.exit_status;
  }
  // The parent reads exactly one reply: a failure that unwinds (out of
  // memory, a broken invariant) is reported in it rather than as a crash.
  std::expected<varno::varnoctl::BuildOutcome, std::string> outcome = std::unexpected(std::string());
  try {
    outcome = varno::varnoctl::run_build(*command.build, [](std::string_view line) {
      std::string text(line);
      text += '\n';
      write_all(STDERR_FILENO, text);
    });
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string("build failed: ") + e.what());
  } catch (...) {
    outcome = std::unexpected(std::string("build failed"));
  }
  write_all(STDOUT_FILENO, varno::varnoctl::make_reply(outcome).to_json() + "\n");
  return 0;
}
