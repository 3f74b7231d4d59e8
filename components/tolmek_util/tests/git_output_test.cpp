#include "tolmek_util/git_output.hpp"

#include "test_support.hpp"

namespace tolmek_util {
namespace {

using namespace tolmek_test;

std::expected<std::string, Error> git_in(const fs::path& dir, std::vector<std::string> args) {
  return run([dir, args = std::move(args)] { return git_output(dir, args); });
}

TEST(GitOutput, StubGitTexts) {
  ASSERT_TRUE(kSigpipeIgnored);
  struct Case {
    std::string script;
    std::optional<std::string> output;  // success
    std::string message;                // failure
  };
  const Case cases[] = {
      {"printf 'warning: noise\\n' >&2; printf out", "out", ""},
      {"exit 0", "", ""},
      {"printf 'fatal: not a git repository\\n' >&2; exit 128", std::nullopt,
       "Error when executing 'git' (exit 128): fatal: not a git repository\n"},
      {"exit 1", std::nullopt, "Error when executing 'git' (exit 1): "},
      {"printf 'bad \\377\\300x\\n' >&2; exit 2", std::nullopt,
       "Error when executing 'git' (exit 2): bad \xEF\xBF\xBD\xEF\xBF\xBDx\n"},
      // Each argument as given, after the file system monitor is switched off.
      {"printf '%s|' \"$@\"", "-c|core.fsmonitor=false|a b|'q'|\"|", ""},
  };
  TempDir bin;
  PathFront front(bin.path());
  for (const auto& c : cases) {
    write_script(bin / "git", c.script);
    auto r = git_in(bin.path(), {"a b", "'q'", "\""});
    if (c.output) {
      ASSERT_TRUE(r.has_value()) << c.script << ": " << r.error().message();
      EXPECT_EQ(*r, *c.output);
    } else {
      ASSERT_FALSE(r.has_value()) << c.script;
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_EQ(r.error().cause(), nullptr);
    }
  }
}

TEST(GitOutput, SignalStatusText) {
  TempDir bin;
  PathFront front(bin.path());
  write_script(bin / "git", "ulimit -c unlimited 2>/dev/null; kill -SEGV $$");
  auto r = git_in(bin.path(), {});
  ASSERT_FALSE(r.has_value());
  // Whether a core is written depends on the machine's core settings.
  const std::string& m = r.error().message();
  EXPECT_TRUE(m == "Error when executing 'git' (signal: 11 (SIGSEGV)): " ||
              m == "Error when executing 'git' (signal: 11 (SIGSEGV) (core dumped)): ")
      << m;
}

TEST(GitOutput, StartFailures) {
  TempDir dir;
  auto missing_dir = git_in(dir / "missing", {"status"});
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().message(), "Failed to execute git command");
  ASSERT_NE(missing_dir.error().cause(), nullptr);
  EXPECT_EQ(missing_dir.error().chain(), "Failed to execute git command: No such file or directory");

  const std::string saved = ::getenv("PATH");
  ::setenv("PATH", dir.path().c_str(), 1);
  auto no_program = git_in(dir.path(), {"status"});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(no_program.has_value());
  EXPECT_EQ(no_program.error().message(), "Failed to execute git command");
}

TEST(GitOutput, EmptyTreeOfBothObjectFormats) {
  TempDir dir;
  sh(dir.path(), "git init -q sha1; git init -q --object-format=sha256 sha256");
  EXPECT_EQ(git_in(dir / "sha1", {"hash-object", "-t", "tree", "--stdin"}).value(),
            "4b825dc642cb6eb9a060e54bf8d69288fbee4904\n");
  EXPECT_EQ(git_in(dir / "sha256", {"hash-object", "-t", "tree", "--stdin"}).value(),
            "6ef19b41225c5369f1c104d45d8d85efa9b057b53b14b4b9b939dd74decc5321\n");
}

}  // namespace
}  // namespace tolmek_util
