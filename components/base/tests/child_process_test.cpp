#include "base/child_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "child_spawner.hpp"

using namespace std::chrono_literals;
using base::Child;
using base::Command;
using base::Stdio;
using base::rt::Runtime;
using base::rt::Task;

namespace {

// Node ignores SIGPIPE; so do the tests.
const bool kSigpipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

Command sh(std::string script) { return Command{.program = "sh", .args = {"-c", std::move(script)}}; }

std::shared_ptr<Runtime> make_runtime() {
  Runtime::Options o;
  o.worker_threads = 2;
  o.max_blocking_threads = 2;
  return Runtime::build(o).value();
}

template <typename F>
auto run_task(Runtime& rt, F make) {
  return rt.spawn(std::move(make)).wait().value();
}

bool process_exists(pid_t pid) {
  struct stat st;
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

// Whether `pid` has ended and waits to be reaped (state "Z" in its stat line).
bool is_zombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.compare(close, 3, ") Z") == 0;
}

// Polls `done` until it holds or a minute has passed.
template <typename Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return done();
}

TEST(ChildProcess, BlockingRunCollectsBothStreamsWithCapsEnvironmentAndDirectory) {
  ASSERT_TRUE(kSigpipeIgnored);
  Command c = sh("printf \"$DORVIL_TEST_VAR \"; pwd; head -c 100000 /dev/zero >&2; exit 3");
  c.cwd = "/tmp";
  c.env_additions = {"DORVIL_TEST_VAR=hello"};
  auto r = base::run_blocking(c, {.out = 1024, .err = 10});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "hello /tmp\n");
  EXPECT_EQ(r->err.size(), 10u);
  EXPECT_EQ(r->err_total, 100000u);
  EXPECT_EQ(r->status.display(), "exit 3");
  EXPECT_FALSE(r->status.success());
}

TEST(ChildProcess, StartFailuresAreErrors) {
  EXPECT_EQ(base::run_blocking(Command{.program = "dorvil-no-such-program"}).error().value(), ENOENT);
  Command c = sh("true");
  c.cwd = "/nonexistent/dir";
  EXPECT_FALSE(base::run_blocking(c).has_value());
  EXPECT_EQ(base::run_blocking(sh(std::string("true\0x", 6))).error().value(), EINVAL);
}

TEST(ChildProcess, StatusTextNamesSignalAndCore) {
  auto r = base::run_blocking(sh("kill -TERM $$"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.display(), "signal: 15 (SIGTERM)");
  EXPECT_EQ(r->status.exit_code_or_minus_one(), -1);
  EXPECT_EQ((base::ExitStatus{false, 11, true}.display()), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(ChildProcess, AsyncReadersAndCollect) {
  auto rt = make_runtime();
  auto pieces = run_task(*rt, []() -> Task<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    Command c = sh("printf 'line one\\nseg\\0exactSKIPPEDtail'");
    auto child = Child::spawn(c).value();
    base::AsyncReader reader(ex, child.take_stdout(), 4);  // tiny buffer: reads cross refills
    std::vector<std::string> out(4);
    auto a = reader.read_until('\n', out[0]);
    (void)co_await std::move(a);
    auto b = reader.read_until('\0', out[1]);
    (void)co_await std::move(b);
    out[2].resize(5);
    auto e = reader.read_exact(out[2]);
    (void)co_await std::move(e);
    auto s = reader.skip(7);
    EXPECT_EQ((co_await std::move(s)).value(), 7u);
    auto t = reader.read_to_end(out[3], 100);
    (void)co_await std::move(t);
    std::string more;
    auto eof = reader.read_until('\n', more);
    EXPECT_EQ((co_await std::move(eof)).value(), 0u);
    std::string exact(1, ' ');
    auto past = reader.read_exact(exact);
    EXPECT_EQ((co_await std::move(past)).error(), base::AsyncReader::unexpected_eof());
    auto w = child.async_wait();
    EXPECT_TRUE((co_await std::move(w)).value().success());
    co_return out;
  });
  EXPECT_EQ(pieces, (std::vector<std::string>{"line one\n", std::string("seg\0", 4), "exact", "tail"}));

  auto collected = run_task(*rt, [] { return base::run_collect(sh("echo out; echo err >&2; exit 1")); });
  ASSERT_TRUE(collected.has_value());
  EXPECT_EQ(collected->out, "out\n");
  EXPECT_EQ(collected->err, "err\n");
  EXPECT_EQ(collected->status.display(), "exit 1");
}

TEST(ChildProcess, WriterKillAndWait) {
  auto rt = make_runtime();
  auto status = run_task(*rt, []() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    Command c{.program = "cat", .stdin_mode = Stdio::Pipe};
    auto child = Child::spawn(c).value();
    base::AsyncWriter writer(ex, child.take_stdin());
    base::AsyncReader reader(ex, child.take_stdout());
    auto w = writer.write_all("ping\n");
    EXPECT_TRUE((co_await std::move(w)).has_value());
    std::string line;
    auto r = reader.read_until('\n', line);
    (void)co_await std::move(r);
    EXPECT_EQ(line, "ping\n");
    EXPECT_FALSE(child.kill());
    writer.close();
    auto wait = child.async_wait();
    co_return (co_await std::move(wait)).value().display();
  });
  EXPECT_EQ(status, "signal: 9 (SIGKILL)");
}

TEST(ChildProcess, DroppedChildrenAreReaped) {
  // Without a runtime: the next spawn reaps it.
  pid_t plain = Child::spawn(sh("sleep 0.2")).value().id();
  ASSERT_TRUE(eventually([&] { return is_zombie(plain); }));
  ASSERT_TRUE(base::run_blocking(sh("true")).has_value());
  EXPECT_FALSE(process_exists(plain));

  // Inside a task: a runtime task waits for it.
  auto rt = make_runtime();
  pid_t in_task = run_task(*rt, []() -> Task<pid_t> { co_return Child::spawn(sh("sleep 0.2")).value().id(); });
  EXPECT_TRUE(eventually([&] { return !process_exists(in_task); }));
}

// Whether `pid` is gone, or ended and left for its new parent to reap.
bool ended(pid_t pid) { return !process_exists(pid) || is_zombie(pid); }

// The host of the test below, in a process of its own: starts `sleep`, tells
// its pid, then exits or waits to be killed.
[[noreturn]] void run_as_host(std::string_view ending) {
  auto child = Child::spawn(
      Command{.program = "sleep", .args = {"600"}, .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
  std::printf("host child %d\n", child ? child->id() : -1);
  std::fflush(stdout);
  if (ending == "killed") for (;;) ::pause();
  ::_exit(0);  // the Child is never destroyed: nothing of ours kills it
}

// A host starts `sleep`, then exits or is killed; its child must not outlive
// it. The host is this test binary run again, in host mode.
TEST(ChildProcess, ChildrenDieWithTheirHost) {
  if (const char* ending = std::getenv("DORVIL_CHILD_HOST")) {
    run_as_host(ending);
  }
  for (const std::string ending : {"exited", "killed"}) {
    SCOPED_TRACE(ending);
    auto host = Child::spawn(Command{.program = "/proc/self/exe",
                                     .args = {"--gtest_filter=ChildProcess.ChildrenDieWithTheirHost"},
                                     .env_additions = {"DORVIL_CHILD_HOST=" + ending},
                                     .stderr_mode = Stdio::Inherit});
    ASSERT_TRUE(host) << host.error().message();
    auto out = host->take_stdout();
    // The host's own test banner comes first.
    std::string said, line;
    char c = 0;
    while (!said.starts_with("host child ") && ::read(out.get(), &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      said = std::exchange(line, {});
    }
    const pid_t child = said.starts_with("host child ") ? std::atoi(said.c_str() + 11) : -1;
    ASSERT_GT(child, 0) << said;
    if (ending == "killed") {
      EXPECT_FALSE(host->kill());
    }
    EXPECT_TRUE(host->wait().has_value());
    EXPECT_TRUE(eventually([&] { return ended(child); }));
    if (!ended(child)) ::kill(child, SIGKILL);
  }
}

// The death signal follows the thread that starts a child: a child started
// from a thread that has since ended keeps running while the host lives.
TEST(ChildProcess, ChildOfAnEndedThreadKeepsRunning) {
  std::optional<Child> child;
  pid_t starter = 0;
  std::thread([&] {
    starter = static_cast<pid_t>(::syscall(SYS_gettid));
    child.emplace(Child::spawn(Command{.program = "cat", .stdin_mode = Stdio::Pipe}).value());
  }).join();
  const std::string task = "/proc/self/task/" + std::to_string(starter);
  ASSERT_TRUE(eventually([&] { struct stat st; return ::stat(task.c_str(), &st) != 0; }));
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  ASSERT_EQ(::write(in.get(), "ping\n", 5), 5);
  char echo[5] = {};
  ASSERT_EQ(::read(out.get(), echo, sizeof(echo)), 5) << "the child was ended with its starting thread";
  EXPECT_EQ(std::string(echo, 5), "ping\n");
  in.reset();
  EXPECT_TRUE(child->wait().value().success());
}

// Holds every start whose working directory is `dir` until let go, as a
// stalled mount holds the child's change of directory.
struct HeldStarts {
  std::mutex m;
  std::condition_variable changed;
  std::string dir;
  int holding = 0;
  bool released = false;
};
HeldStarts& held_starts() {
  static HeldStarts held;
  return held;
}
void hold_start(const base::detail::SpawnPlan& plan) {
  auto& held = held_starts();
  std::unique_lock lock(held.m);
  if (plan.cwd == nullptr || held.dir != plan.cwd) return;
  ++held.holding;
  held.changed.notify_all();
  held.changed.wait(lock, [&] { return held.released; });
}

// A child whose start hangs holds neither the start of another child (from
// a task or a thread of its own) nor the runtime's only worker.
TEST(ChildProcess, AStuckStartHoldsNeitherOtherStartsNorAWorker) {
  auto& held = held_starts();
  {
    std::lock_guard lock(held.m);
    held.dir = "/";
    held.holding = 0;
    held.released = false;
  }
  base::detail::set_start_hook(&hold_start);
  auto rt = Runtime::build({.worker_threads = 1, .max_blocking_threads = 2}).value();
  auto stuck = rt->spawn([] {
    Command pwd = sh("pwd");
    pwd.cwd = "/";
    return base::run_collect(std::move(pwd));
  });
  const bool stuck_held = eventually([&] {
    std::lock_guard lock(held.m);
    return held.holding == 1;
  });
  auto other = rt->spawn([] { return base::run_collect(sh("echo free")); });
  const bool other_ended = stuck_held && eventually([&] { return other.is_finished(); });
  std::atomic<bool> direct_ended{false};
  std::thread direct([&] { direct_ended = base::run_blocking(sh("true")).has_value(); });
  const bool direct_ok = stuck_held && eventually([&] { return direct_ended.load(); });
  {
    std::lock_guard lock(held.m);
    held.released = true;
  }
  held.changed.notify_all();
  direct.join();
  base::detail::set_start_hook(nullptr);
  ASSERT_TRUE(stuck_held);
  EXPECT_TRUE(other_ended);
  EXPECT_TRUE(direct_ok);
  EXPECT_EQ(other.wait().value().value().out, "free\n");
  EXPECT_EQ(stuck.wait().value().value().out, "/\n");
}

}  // namespace
