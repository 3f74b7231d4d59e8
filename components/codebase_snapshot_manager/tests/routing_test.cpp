#include <gtest/gtest.h>

#include "codebase_snapshot_manager/codebase_table.hpp"
#include "codebase_snapshot_manager/pending_marks.hpp"

namespace codebase_snapshot_manager {
namespace {

using Routed = std::map<std::string, std::vector<std::string>>;

CodebaseMap table_of(std::vector<std::pair<std::string, std::string>> roots) {
  auto [commands, unused] = base::chan::unbounded<snapvault::SnapshotterCommand>();
  CodebaseMap map;
  for (auto& [uuid, root] : roots) map.emplace(uuid, CodebaseEntry{AsyncSnapshotter(commands), root, root, nullptr, ""});
  return map;
}

TEST(RouteChanges, PathsReachEveryCodebaseWhoseRootHoldsThem) {
  const auto map = table_of({{"outer", "/w"}, {"inner", "/w/sub"}, {"twin", "/w/sub/"}, {"other", "/x"}});
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    Routed expected;
  };
  const Case cases[] = {
      {"the root itself gives an empty path", {"/x"}, {{"other", {""}}}},
      {"nested roots each get their own relative path",
       {"/w/sub/a.txt"},
       {{"outer", {"sub/a.txt"}}, {"inner", {"a.txt"}}, {"twin", {"a.txt"}}}},
      {"a sibling with a common prefix is not under the root", {"/w/subway/a"}, {{"outer", {"subway/a"}}}},
      {"duplicates stay, input order kept", {"/x/b", "/x/a", "/x/b"}, {{"other", {"b", "a", "b"}}}},
      {"a path that climbs out and back in is dropped", {"/w/sub/../sub/a.txt", "/x/../x/a"}, {}},
      {"paths under the store are dropped", {"/w/.snapshots/objects/p", "/w/.snapshots"}, {}},
      {"paths outside every root are dropped", {"/elsewhere/a", "/", "relative/a"}, {}},
      {"separators are compared by component", {"/x//dir/./f"}, {{"other", {"dir/f"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(route_changes(map, c.paths, "/w/.snapshots"), c.expected);
  }
}

TEST(RouteChanges, StoreInsideNoRootAndEmptyTable) {
  EXPECT_TRUE(route_changes(CodebaseMap{}, {"/w/a"}, "/s").empty());
  EXPECT_EQ(route_changes(table_of({{"all", "/"}}), {"/w/a"}, "/s"), (Routed{{"all", {"w/a"}}}));
}

TEST(RouteChanges, ARegisteredPathLeadsToItsPlaceUnderTheRootSpelledEitherWay) {
  auto [commands, unused] = base::chan::unbounded<snapvault::SnapshotterCommand>();
  const auto entry = [&](std::string root, std::string registered, std::string resolved) {
    return CodebaseEntry{AsyncSnapshotter(commands), std::move(root), std::move(registered), nullptr,
                         std::move(resolved)};
  };
  CodebaseMap map;
  // A worktree subdirectory opened through a link; the worker's root is resolved.
  map.emplace("sub", entry("/repo", "/link/sub", "/repo/sub"));
  // Without git the root stays as registered.
  map.emplace("plain", entry("/ln", "/ln", "/data/plain"));
  // A link inside the root back to the root itself.
  map.emplace("self", entry("/r", "/r/here", "/r"));
  // Unresolvable: the root and the registered path as they stand.
  map.emplace("gone", entry("/g", "/g", ""));
  struct Case {
    const char* path;
    Routed expected;
  };
  const Case cases[] = {
      {"/link/sub/a", {{"sub", {"sub/a"}}}},
      {"/repo/sub/a", {{"sub", {"sub/a"}}}},
      {"/link/sub", {{"sub", {"sub"}}}},
      {"/repo/b", {{"sub", {"b"}}}},
      {"/link/b", {}},
      {"/data/plain/x", {{"plain", {"x"}}}},
      {"/ln/x", {{"plain", {"x"}}}},
      {"/r/here/x", {{"self", {"x"}}}},
      {"/r/x", {{"self", {"x"}}}},
      {"/g/x", {{"gone", {"x"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(route_changes(map, {c.path}, "/store"), c.expected);
  }
}

TEST(PendingMarks, GenerationsGrowAndOnlyAnUnchangedMarkIsCleared) {
  PendingMarks marks;
  EXPECT_EQ(marks.generation("a"), std::nullopt);
  marks.mark("a");
  EXPECT_EQ(marks.generation("a"), 1u);
  marks.mark_each({"a", "b"});
  EXPECT_EQ(marks.generation("a"), 2u);
  EXPECT_EQ(marks.generation("b"), 1u);

  // A snapshot that read generation 1 finishes after a new mark: it stays.
  marks.clear_if_unchanged("a", 1);
  EXPECT_EQ(marks.generation("a"), 2u);
  marks.clear_if_unchanged("a", 2);
  EXPECT_EQ(marks.generation("a"), std::nullopt);
  marks.clear_if_unchanged("missing", 1);

  marks.remove("b");
  EXPECT_EQ(marks.generation("b"), std::nullopt);
  marks.mark("b");
  EXPECT_EQ(marks.generation("b"), 1u);
}

}  // namespace
}  // namespace codebase_snapshot_manager
