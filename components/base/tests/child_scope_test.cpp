#include "base/child_scope.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/child_process.hpp"
#include "base/runtime.hpp"

using namespace std::chrono_literals;
using base::Child;
using base::ChildScope;
using base::Command;
using base::Stdio;
using base::rt::Runtime;
using base::rt::Task;

namespace {

const bool kSigpipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

Command sleeper() {
  return Command{.program = "sleep", .args = {"1000"}, .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null};
}

std::string ending_of(Child& child) {
  auto status = child.wait();
  return status ? status->display() : status.error().message();
}

// Waits until `done()` holds; false when it still does not after a minute.
template <typename F>
bool wait_until(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The scope follows a call wherever its work runs: the task after it resumed,
// a task it spawns, a blocking job it starts. Closing the scope kills all of
// those children, leaves other children alone, and kills at once what the
// scope's work starts afterwards.
TEST(ChildScope, ClosingKillsEveryChildOfTheScopeAndOnlyThose) {
  ASSERT_TRUE(kSigpipeIgnored);
  auto rt = Runtime::build({.worker_threads = 2, .max_blocking_threads = 2}).value();
  auto scope = ChildScope::make();
  auto outsider = Child::spawn(sleeper()).value();

  base::rt::JoinHandle<std::vector<std::string>> call;
  {
    ChildScope::Enter enter(scope.get());
    call = rt->spawn([]() -> Task<std::vector<std::string>> {
      Runtime* runtime = Runtime::current();
      // Resumes through the task's executor before starting anything.
      auto first = runtime->spawn_blocking([] { return 0; });
      auto joined_first = first.join();
      (void)co_await std::move(joined_first);

      auto direct = Child::spawn(sleeper()).value();
      auto subtask = runtime->spawn([]() -> Task<std::string> {
        auto child = Child::spawn(sleeper()).value();
        auto wait = child.async_wait();
        auto status = co_await std::move(wait);
        co_return status ? status->display() : status.error().message();
      });
      auto blocking = runtime->spawn_blocking([] {
        auto run = base::run_blocking(sleeper());
        return run ? run->status.display() : run.error().message();
      });

      std::vector<std::string> endings;
      auto wait = direct.async_wait();
      auto status = co_await std::move(wait);
      endings.push_back(status ? status->display() : status.error().message());
      for (auto* handle : {&subtask, &blocking}) {
        auto join = handle->join();
        auto ended = co_await std::move(join);
        endings.push_back(ended ? *ended : ended.error().message());
      }
      co_return endings;
    });
  }
  EXPECT_EQ(ChildScope::current(), nullptr);

  ASSERT_TRUE(wait_until([&] { return scope->running() == 3; }));
  scope->close();
  auto endings = call.wait();
  ASSERT_TRUE(endings.has_value()) << endings.error().message();
  EXPECT_EQ(*endings, std::vector<std::string>(3, "signal: 9 (SIGKILL)"));
  EXPECT_TRUE(wait_until([&] { return scope->running() == 0; }));

  EXPECT_EQ(outsider.try_wait().value(), std::nullopt);
  ASSERT_FALSE(outsider.kill());
  EXPECT_EQ(ending_of(outsider), "signal: 9 (SIGKILL)");

  ChildScope::Enter enter(scope.get());
  auto late = Child::spawn(sleeper()).value();
  EXPECT_EQ(ending_of(late), "signal: 9 (SIGKILL)");
}

TEST(ChildScope, EndedChildrenLeaveTheScope) {
  auto scope = ChildScope::make();
  ChildScope::Enter enter(scope.get());
  auto quick = Child::spawn(Command{.program = "true"}).value();
  auto slow = Child::spawn(sleeper()).value();
  EXPECT_EQ(ending_of(quick), "exit 0");
  EXPECT_EQ(scope->running(), 1u);
  ASSERT_FALSE(slow.kill());
  EXPECT_EQ(ending_of(slow), "signal: 9 (SIGKILL)");
  EXPECT_EQ(scope->running(), 0u);
}

}  // namespace
