#include "codebase_snapshot_client/codebase_resolution.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "base/log_dispatch.hpp"
#include "test_support/capture.hpp"
#include "test_support/scratch.hpp"

namespace codebase_snapshot_client {
namespace {

namespace fs = std::filesystem;
using enum CodebaseRejectionReason;
using test_support::LogCapture;
using test_support::ScratchDir;
using test_support::sh;
using test_support::shell_quote;
using test_support::write_file;

constexpr std::uint64_t kLimit = kMaxUnversionedCodebaseBytes;

void sized_file(const fs::path& p, std::uint64_t size) {
  write_file(p, "");
  fs::resize_file(p, size);  // sparse: no blocks are written
}

// "accepted <resolved kind>" or "rejected <reason number>".
std::string verdict(const CodebaseSpec& spec) {
  const ResolvedCodebases r = resolve_codebase_specs({spec});
  EXPECT_EQ(r.accepted.size() + r.rejected.size(), 1u);
  if (!r.accepted.empty()) return "accepted " + std::to_string(r.accepted[0].resolved_kind);
  return "rejected " + std::to_string(static_cast<int>(r.rejected[0].reason));
}

std::string rejected(CodebaseRejectionReason reason) { return "rejected " + std::to_string(static_cast<int>(reason)); }

struct Codebases {
  ScratchDir scratch{"codebase-resolution"};
  fs::path plain = scratch.path() / "plain";
  fs::path big = scratch.path() / "big";
  fs::path file = scratch.path() / "file.txt";
  Codebases() {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    write_file(plain / "a.txt", "a");
    sized_file(big / "huge.txt", 4 * kLimit);
    write_file(file, "x");
    fs::create_directory_symlink(plain, scratch.path() / "link-to-plain");
  }
};

TEST(ResolveCodebaseSpecs, ChecksInOrderAndKeepsInputOrder) {
  Codebases c;
  const std::string plain = c.plain.string(), big = c.big.string(), missing = (c.scratch.path() / "nope").string();
  const struct {
    CodebaseSpec spec;
    std::string expected;
  } cases[] = {
      {{"u", plain, 2, 9}, rejected(UnknownKind)},  // before the environment
      {{"u", plain, 4, {}}, rejected(UnknownKind)},
      {{"u", plain, 12, {}}, rejected(UnknownKind)},
      {{"u", plain, 255, {}}, rejected(UnknownKind)},
      {{"u", plain, 5, 0}, rejected(UnknownEnvironment)},
      {{"u", plain, 5, 4}, rejected(UnknownEnvironment)},
      {{"u", missing, 5, 1}, rejected(NotFound)},
      {{"u", missing, 10, {}}, rejected(NotFound)},
      {{"u", c.file.string(), 0, {}}, rejected(NotDirectory)},
      {{"u", plain, 10, {}}, rejected(UnsupportedKind)},
      {{"u", plain, 11, 3}, rejected(UnsupportedKind)},
      {{"u", plain, 0, {}}, "accepted 5"},
      {{"u", plain, 3, 2}, "accepted 5"},
      {{"u", (c.scratch.path() / "link-to-plain").string(), 1, {}}, "accepted 5"},
      {{"u", big, 5, {}}, rejected(TooLarge)},
      {{"u", big, 6, {}}, "accepted 6"},  // kinds 6-9: no walk
      {{"u", big, 9, {}}, "accepted 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.spec), c.expected) << c.spec.path << " kind " << int(c.spec.kind);

  std::vector<CodebaseSpec> specs;
  for (const auto& c : cases) specs.push_back(c.spec);
  const ResolvedCodebases all = resolve_codebase_specs(specs);
  ASSERT_EQ(all.accepted.size(), 5u);
  EXPECT_EQ(all.accepted[1].spec.kind, 3);  // the kind as sent
  EXPECT_EQ(all.accepted[1].environment, 2);
  EXPECT_EQ(all.accepted[0].environment, 0);
  ASSERT_EQ(all.rejected.size(), 12u);
  EXPECT_EQ(all.rejected[0].spec.environment, 9);
  EXPECT_EQ(all.rejected[11].reason, TooLarge);
}

TEST(ResolveCodebaseSpecs, SizeLimitCountsWhatTheSnapshotWouldHold) {
  Codebases c;
  const fs::path dir = c.scratch.path() / "exact";
  // Ignored: by the built-in list, by .gitignore; a link counts its target's
  // length ("ignored.txt", 11 bytes), never the 1 GiB it points at.
  sized_file(dir / "node_modules" / "dep.txt", 8 * kLimit);
  sized_file(dir / "ignored.txt", 8 * kLimit);
  write_file(dir / ".gitignore", "ignored.txt\n");
  fs::create_symlink("ignored.txt", dir / "link");
  sized_file(dir / ".hidden" / "data", kLimit - 12 - 11);
  EXPECT_EQ(verdict({"u", dir.string(), 5, {}}), "accepted 5");
  sh("truncate -s " + std::to_string(kLimit - 12 - 11 + 1) + " " + shell_quote((dir / ".hidden" / "data").string()));
  EXPECT_EQ(verdict({"u", dir.string(), 5, {}}), rejected(TooLarge));
}

TEST(ResolveCodebaseSpecs, WorktreesAreAcceptedWithoutAWalk) {
  Codebases c;
  const fs::path main = c.scratch.path() / "main", linked = c.scratch.path() / "linked";
  const std::string q = shell_quote(main.string());
  write_file(main / "a.txt", "a");
  sh("git init -q " + q + " && git -C " + q + " add -A && git -C " + q +
     " -c user.name=t -c user.email=t@t commit -qm one && git -C " + q + " worktree add -q " +
     shell_quote(linked.string()) + " 2>/dev/null");
  sized_file(main / "huge.txt", 4 * kLimit);
  sized_file(linked / "huge.txt", 4 * kLimit);
  EXPECT_EQ(verdict({"u", main.string(), 0, {}}), "accepted 1");
  EXPECT_EQ(verdict({"u", main.string(), 5, 1}), "accepted 1");
  EXPECT_EQ(verdict({"u", linked.string(), 1, {}}), "accepted 3");

  // A ".git" git does not open goes through the walk.
  fs::create_directory(c.big / ".git");
  EXPECT_EQ(verdict({"u", c.big.string(), 1, {}}), rejected(TooLarge));
  write_file(c.plain / ".git", "not a gitdir file\n");
  EXPECT_EQ(verdict({"u", c.plain.string(), 1, {}}), "accepted 5");
}

TEST(ResolveCodebaseSpecs, UnreadablePathsFailInspectionWithAWarning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to switch to another user";
  Codebases c;
  const fs::path shared = c.scratch.path() / "shared";
  fs::permissions(c.scratch.path(), fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  // Below a directory nobody else may search; a directory whose ".git"
  // cannot be looked at; one the walk cannot list.
  fs::create_directories(c.scratch.path() / "private" / "codebase");
  fs::permissions(c.scratch.path() / "private", fs::perms::owner_all);
  fs::create_directories(shared / "no-search");
  fs::permissions(shared / "no-search", fs::perms::owner_all | fs::perms::others_read);
  fs::create_directories(shared / "walk" / "closed");
  fs::permissions(shared / "walk" / "closed", fs::perms::owner_all);
  for (const fs::path& d : {shared, shared / "walk"})
    fs::permissions(d, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);

  const std::vector<CodebaseSpec> specs = {
      {"a", (c.scratch.path() / "private" / "codebase").string(), 5, {}},
      {"b", (shared / "no-search").string(), 5, {}},
      {"c", (shared / "walk").string(), 5, {}},
      {"d", (c.scratch.path() / "private-missing").string(), 5, {}},
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    auto capture = std::make_shared<LogCapture>();
    base::log::DefaultGuard guard(capture);
    const ResolvedCodebases r = resolve_codebase_specs(specs);
    int failures = 0;
    auto check = [&](bool ok) { failures += ok ? 0 : 1; };
    check(r.accepted.empty() && r.rejected.size() == 4);
    for (std::size_t i = 0; i < 3 && i < r.rejected.size(); ++i) check(r.rejected[i].reason == InspectionFailed);
    check(r.rejected.size() == 4 && r.rejected[3].reason == NotFound);
    const auto warnings = capture->with_message("Failed to inspect codebase");
    check(warnings.size() == 3);
    for (std::size_t i = 0; i < warnings.size() && i < 3; ++i) {
      check(warnings[i].target == "workspace_native::snapshot");
      check(warnings[i].level == base::log::Level::Warn);
      check(warnings[i].fields.at("path") == specs[i].path);
    }
    if (!warnings.empty()) check(warnings[0].fields.at("error") == "Permission denied (os error 13)");
    if (warnings.size() > 1) check(warnings[1].fields.at("error") == "Permission denied (os error 13)");
    if (warnings.size() > 2) check(warnings[2].fields.at("error").find("Permission denied") != std::string::npos);
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks in the unprivileged child";
}

}  // namespace
}  // namespace codebase_snapshot_client
