/*
 * Finds a worktree's untracked files and tells whether single paths are excluded by git's ignore
 * rules. Both jobs start from the settings made by git_settings. list_untracked_files walks the
 * tree in parallel, gives each visitor a list of its own, then merges and sorts them.
 * GitExclusions needs no walk: it builds the ignore node of a directory when a path first asks for
 * it and keeps it in dirs_. The index is consulted only for the listing.
 */
#include "ignore/git_worktree.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "ignore/parallel_walk.hpp"
#include "ignore/walk.hpp"

namespace ignore {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ignore::git_worktree";

// The excludes file as an ignore list of its own, below info/exclude in
// precedence as in git; none when there is no such file.
std::optional<GitignoreMatcher> excludes_file_rules(const GitWorktree& worktree) {
  if (!worktree.excludes_file) return std::nullopt;
  struct stat st {};
  // Only a missing file is passed over in silence. Any other stat failure goes on to add_file, so
  // that the problem gets logged.
  if (::stat(worktree.excludes_file->c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  // Rooted at the worktree and not at the excludes file's own folder, so a line such as /build
  // means the build entry at the top of the worktree.
  GitignoreMatcherBuilder builder(worktree.root);
  if (auto err = builder.add_file(*worktree.excludes_file)) {
    // A file that could not be read at all loses every rule and earns a warning. With bad lines
    // only, the good ones stay in the builder, so a debug message is enough.
    if (err->is_unreadable_file())
      LOG_WARN(kTarget, "the excludes file cannot be read, its rules are left out", {"error", err->to_string()});
    else
      LOG_DEBUG(kTarget, "excludes file lines left out", {"error", err->to_string()});
  }
  auto built = builder.build();
  if (!built) {
    LOG_WARN(kTarget, "the excludes file's rules are left out", {"error", built.error().to_string()});
    return std::nullopt;
  }
  return std::move(*built);
}

IgnoreSettings git_settings(const GitWorktree& worktree) {
  IgnoreSettings settings;
  settings.dir = worktree.root;
  settings.options = IgnoreOptions{.hidden = false,
                                   .ignore = false,
                                   .parents = false,
                                   .git_global = false,
                                   .git_ignore = true,
                                   .git_exclude = true,
                                   .ignore_case_insensitive = false,
                                   .require_git = true};
  // The excludes file enters as an explicit matcher here, while git_global stays off above.
  if (auto rules = excludes_file_rules(worktree)) settings.explicit_ignores.push_back(std::move(*rules));
  return settings;
}

// The part of an entry's path below the root ("" for the root itself).
std::string_view below(std::string_view path, std::string_view root) {
  // Cuts by length without comparing, so path must start with root: "/w/a/b" below "/w" gives
  // "a/b". The minimum keeps the cut in range for a path shorter than root.
  path.remove_prefix(std::min(root.size(), path.size()));
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

// Accepts a regular file too, since linked worktrees and submodules use a .git file that points to
// the real directory. lstat keeps a symbolic link of that name from counting.
bool holds_repository(const std::string& dir) {
  struct stat st {};
  return ::lstat((dir + "/.git").c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
}

}  // namespace

std::expected<std::vector<std::string>, std::string> list_untracked_files(const GitWorktree& worktree,
                                                                         const IndexLookup& index,
                                                                         std::size_t threads) {
  const std::string root = worktree.root.native();
  WalkConfig config(worktree.root);
  config.ignore_settings = git_settings(worktree);
  // Zero lets the function choose: the available parallelism, but at most 8, so 16 becomes 8 and 4
  // stays 4.
  config.threads = threads != 0 ? threads : std::min<std::size_t>(base::rt::available_parallelism(), 8);
  // Git lists neither the files of another repository nor those of a
  // submodule, checked out or not.
  config.entry_filter = std::make_shared<const EntryFilter>([&root, &index](const WalkEntry& entry) {
    // Files pass here and are checked against the index later, in the visitor.
    if (!entry.is_dir()) return true;
    return !holds_repository(entry.path_text()) && index(below(entry.path_text(), root)) != IndexedAs::Submodule;
  });

  // One list per walk thread; visitors are made on this thread.
  std::vector<std::shared_ptr<std::vector<std::string>>> lists;
  ClosureVisitorFactory factory([&]() -> VisitFn {
    // Both the visitor and lists hold this list, so the results outlive the visitor. Each visitor
    // appends only to its own list, so no lock is needed, and growth of lists does not move the
    // vector it points to.
    auto mine = lists.emplace_back(std::make_shared<std::vector<std::string>>());
    return [&root, &index, mine](WalkItem item, const std::optional<Ignore>&) {
      if (const auto* err = std::get_if<IgnoreError>(&item)) {
        // One failed entry costs only itself: the walk goes on and the result is still returned,
        // without that entry.
        LOG_WARN(kTarget, "left out of the untracked files", {"error", err->to_string()});
        return VisitAction::Continue;
      }
      const WalkEntry& entry = std::get<WalkEntry>(item);
      if (entry.is_dir()) {
        if (const auto& err = entry.error())
          LOG_DEBUG(kTarget, "ignore file lines left out", {"error", err->to_string()});
        return VisitAction::Continue;
      }
      if (entry.file_type() != S_IFREG) return VisitAction::Continue;
      const std::string_view rel = below(entry.path_text(), root);
      // Drops the root itself, a .git file at any level, and whatever the index already knows in
      // any form.
      if (rel.empty() || rel == ".git" || rel.ends_with("/.git") || index(rel) != IndexedAs::Nothing)
        return VisitAction::Continue;
      mine->emplace_back(rel);
      return VisitAction::Continue;
    };
  });
  if (auto failure = config.build_parallel().run(std::make_shared<std::atomic<bool>>(false), factory))
    return std::unexpected(std::move(*failure));
  std::size_t total = 0;
  for (const auto& list : lists) total += list->size();
  std::vector<std::string> out;
  out.reserve(total);
  for (const auto& list : lists) std::move(list->begin(), list->end(), std::back_inserter(out));
  // The order in which threads find files varies between runs; sorting makes the result stable.
  std::sort(out.begin(), out.end());
  return out;
}

GitExclusions::GitExclusions(const GitWorktree& worktree) : root_(worktree.root.native()) {
  auto [node, err] = Ignore::build_root(git_settings(worktree)).add_child(worktree.root);
  if (err) LOG_DEBUG(kTarget, "ignore file lines left out", {"error", err->to_string()});
  // The root's entry, under the empty key, is where the recursion in dir ends. Without it dir("")
  // would call itself forever.
  dirs_.emplace("", Dir{std::move(node), false});
}

// Takes a path relative to the root and settles the parents first: "a/b" needs "a", which needs
// "". An entry already in dirs_ is returned as it stands, without a new look at the directory.
const GitExclusions::Dir& GitExclusions::dir(const std::string& rel) {
  if (auto it = dirs_.find(rel); it != dirs_.end()) return it->second;
  const auto slash = rel.rfind('/');
  const Dir& parent = dir(slash == std::string::npos ? std::string() : rel.substr(0, slash));
  // As in git, nothing below an excluded directory can be included again, so its own ignore files
  // are not read. The parent's node is stored only to fill the field.
  if (parent.excluded) return dirs_.emplace(rel, Dir{parent.node, true}).first->second;
  const std::string path = root_ + "/" + rel;
  if (parent.node.matched(path, true).is_ignore()) return dirs_.emplace(rel, Dir{parent.node, true}).first->second;
  auto [node, err] = parent.node.add_child(path);
  if (err) LOG_DEBUG(kTarget, "ignore file lines left out", {"error", err->to_string()});
  return dirs_.emplace(rel, Dir{std::move(node), false}).first->second;
}

// Takes a path relative to the root and goes down one component at a time. For "a/b/c.txt" it
// settles "a", then "a/b", and matches the whole path as a file against the node of "a/b". An
// excluded directory on the way ends the search at once.
bool GitExclusions::is_excluded(std::string_view path) {
  const Dir* at = &dir("");
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view name = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // Checked for each component, the last included, before any rule is asked; no ignore line can
    // bring .git back.
    if (name == ".git") return true;
    if (slash == std::string_view::npos) return at->node.matched(root_ + "/" + std::string(path), false).is_ignore();
    if (!name.empty()) {
      at = &dir(std::string(path.substr(0, slash)));
      if (at->excluded) return true;
    }
    start = slash + 1;
  }
}

}  // namespace ignore
