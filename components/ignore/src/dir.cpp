#include "ignore/dir.hpp"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/utf8.hpp"
#include "line_reader.hpp"

namespace ignore {

namespace fs = std::filesystem;

struct AncestorCache {
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<const IgnoreNode>> nodes;
};

struct IgnoreNode {
  std::shared_ptr<AncestorCache> ancestor_cache;
  // Plain text: a path object keeps one allocation per component, which a
  // chain of nodes thousands of directories deep pays on every level.
  std::string dir;
  GitignoreMatcher overrides;
  FileTypes types;
  std::shared_ptr<const IgnoreNode> parent;
  bool is_absolute_parent = false;
  std::shared_ptr<const fs::path> absolute_base;
  std::shared_ptr<const fs::path> walk_root;  // the path add_parents was given
  std::shared_ptr<const std::vector<GitignoreMatcher>> explicit_ignores;
  std::shared_ptr<const RepositoryOverridesBuilder> repository_overrides;
  GitignoreMatcher repository_override_matcher;
  std::shared_ptr<const std::vector<std::string>> custom_ignore_filenames;
  GitignoreMatcher custom_ignore_matcher;
  GitignoreMatcher ignore_matcher;
  GitignoreMatcher global_matcher;
  GitignoreMatcher git_ignore_matcher;
  GitignoreMatcher git_exclude_matcher;
  bool has_git = false;
  // The directory holds a ".git": the lines of the global excludes file
  // are relative to it, as git reads them.
  bool is_worktree_top = false;
  IgnoreOptions options;
  // The nearest node above with rules of its own (has_rules): a match skips
  // the directories between, which a deep chain has thousands of.
  const IgnoreNode* above_with_rules = nullptr;

  bool has_matchers() const {
    return !custom_ignore_matcher.is_empty() || !ignore_matcher.is_empty() || !git_ignore_matcher.is_empty() ||
           !git_exclude_matcher.is_empty();
  }
  // Whether a match looks at this node at all.
  bool has_rules() const { return is_absolute_parent || has_git || has_matchers(); }
};

namespace {

bool stat_follow(const fs::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

// stat_follow of `name` in the directory `dir`, asked relative to `dir_fd`
// (open on it) when there is one: the kernel then looks up the name alone,
// not the directory's whole path again. A whole path at the system's limit
// fails as it always did.
bool stat_beside(int dir_fd, std::string_view dir, std::string_view name, struct stat& st) {
  // The length base::path::join gives, without making the text.
  const bool separated = !dir.empty() && dir.back() != '/';
  const bool whole = dir_fd < 0 || name.starts_with('/') || dir.size() + separated + name.size() >= PATH_MAX;
  if (whole) return ::stat(base::path::join(dir, name).c_str(), &st) == 0;
  return ::fstatat(dir_fd, std::string(name).c_str(), &st, 0) == 0;
}

// Whether `name` may be an entry of the directory `listing` lists; without
// a listing, any name may.
bool may_hold(const Ignore::MayHoldName* listing, std::string_view name) { return !listing || (*listing)(name); }

// The first line of a small text file; nothing for an empty file. A failure
// to open (or a file that is not a regular file) has line number 0.
std::expected<std::optional<std::string>, detail::LineReadError> first_line(const fs::path& path) {
  std::optional<std::string> line;
  auto failed = detail::read_lines(path, [&](std::uint64_t, std::string_view l) {
    line = std::string(l);
    return detail::LineStep::Stop;
  });
  if (failed) return std::unexpected(std::move(*failed));
  if (line && !base::is_valid_utf8(*line))
    return std::unexpected(detail::LineReadError{IgnoreError::invalid_utf8(), 1});
  return line;
}

// What a child node takes over from its parent, none of its own files read.
void inherit(IgnoreNode& node, const std::shared_ptr<const IgnoreNode>& parent, std::string_view dir) {
  node.repository_override_matcher = parent->repository_override_matcher;
  node.dir = dir;
  node.ancestor_cache = parent->ancestor_cache;
  node.overrides = parent->overrides;
  node.types = parent->types;
  node.explicit_ignores = parent->explicit_ignores;
  node.repository_overrides = parent->repository_overrides;
  node.custom_ignore_filenames = parent->custom_ignore_filenames;
  node.global_matcher = parent->global_matcher;
  node.absolute_base = parent->absolute_base;
  node.walk_root = parent->walk_root;
  node.parent = parent;
  node.is_absolute_parent = false;
  node.options = parent->options;
  node.above_with_rules = parent->has_rules() ? parent.get() : parent->above_with_rules;
}

// `given_fd`, when not -1, is open on `dir`. The directory's path is kept as
// text: a path object of a deep directory keeps an allocation per component.
std::shared_ptr<IgnoreNode> make_child(const std::shared_ptr<const IgnoreNode>& parent, std::string_view dir,
                                       int given_fd, const Ignore::MayHoldName* listing, ErrorCollector& errors) {
  const IgnoreOptions& opt = parent->options;
  const bool repository_rules =
      (opt.require_git && (opt.git_ignore || opt.git_exclude)) || parent->repository_overrides;
  // The directory's own files are looked for relative to it: one lookup of
  // its whole path at most, instead of one per name.
  base::UniqueFd opened;
  if (given_fd < 0) opened.reset(::open(std::string(dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const int dir_fd = given_fd >= 0 ? given_fd : opened.get();
  bool holds_git = false;
  bool git_is_file = false;
  if (repository_rules || opt.git_exclude || opt.git_global) {
    struct stat st {};
    if (may_hold(listing, ".git") && stat_beside(dir_fd, dir, ".git", st)) {
      holds_git = true;
      git_is_file = S_ISREG(st.st_mode);
    }
  }
  const bool has_git = holds_git && repository_rules;
  auto node = std::make_shared<IgnoreNode>();
  if (!parent->custom_ignore_filenames->empty()) {
    auto [m, err] = Ignore::compile_ignore_files(dir, dir, *parent->custom_ignore_filenames,
                                                 opt.ignore_case_insensitive, dir_fd, listing);
    node->custom_ignore_matcher = std::move(m);
    errors.add(std::move(err));
  }
  if (opt.ignore) {
    auto [m, err] = Ignore::compile_ignore_files(dir, dir, {".ignore"}, opt.ignore_case_insensitive, dir_fd, listing);
    node->ignore_matcher = std::move(m);
    errors.add(std::move(err));
  }
  if (opt.git_ignore) {
    auto [m, err] = Ignore::compile_ignore_files(dir, dir, {".gitignore"}, opt.ignore_case_insensitive, dir_fd, listing);
    node->git_ignore_matcher = std::move(m);
    errors.add(std::move(err));
  }
  // Without a .git file the git directory is dir/.git, which most
  // directories lack: its path is made only when there is a file to read.
  struct stat exclude {};
  const bool exclude_wanted =
      opt.git_exclude && holds_git && (git_is_file || stat_beside(dir_fd, dir, ".git/info/exclude", exclude));
  std::optional<fs::path> git_dir;
  if (git_is_file || exclude_wanted || (parent->repository_overrides && has_git)) {
    if (auto resolved = resolve_common_git_dir(fs::path(dir), git_is_file)) git_dir = *resolved;
    else errors.add(resolved.error());
  }
  if (exclude_wanted && git_dir) {
    auto [m, err] = Ignore::compile_ignore_files(dir, git_dir->native(), {"info/exclude"}, opt.ignore_case_insensitive);
    node->git_exclude_matcher = std::move(m);
    errors.add(std::move(err));
  }
  inherit(*node, parent, dir);
  if (parent->repository_overrides && has_git && git_dir)
    node->repository_override_matcher = parent->repository_overrides->build(fs::path(dir), *git_dir);
  node->has_git = has_git;
  node->is_worktree_top = holds_git;
  return node;
}

std::string_view strip_dot_slash(std::string_view p) {
  if (p.size() >= 2 && p[0] == '.' && p[1] == '/') p.remove_prefix(2);
  return p;
}

// The entry's path below the walk root, joined to the canonical root path,
// component by component.
std::string reroot(std::string_view path, const fs::path& walk_root, const fs::path& absolute_base) {
  std::string_view root = strip_dot_slash(walk_root.native());
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  std::string_view p = strip_dot_slash(path);
  std::string_view rest;
  if (p == root) {
    rest = {};
  } else if (!root.empty() && p.starts_with(root) && (root == "/" || p[root.size()] == '/')) {
    rest = p.substr(root.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
  } else if (!p.starts_with('/')) {
    rest = p;  // already relative to the walk root
  } else {
    return std::string(path);
  }
  std::string out = absolute_base.native();
  if (!rest.empty()) {
    if (!out.ends_with('/')) out += '/';
    out += rest;
  }
  return out;
}

}  // namespace

Ignore Ignore::build_root(const IgnoreSettings& settings) {
  auto node = std::make_shared<IgnoreNode>();
  if (settings.options.git_global) {
    node->global_matcher =
        GitignoreMatcherBuilder::build_global_excludes(settings.options.ignore_case_insensitive).first;
  }
  node->ancestor_cache = std::make_shared<AncestorCache>();
  node->dir = settings.dir.native();
  node->overrides = settings.overrides;
  node->types = settings.types;
  node->repository_overrides = settings.repository_overrides;
  node->explicit_ignores = std::make_shared<const std::vector<GitignoreMatcher>>(settings.explicit_ignores);
  node->custom_ignore_filenames =
      std::make_shared<const std::vector<std::string>>(settings.custom_ignore_filenames);
  node->is_absolute_parent = true;
  node->options = settings.options;
  return Ignore(std::move(node));
}

std::pair<Ignore, std::optional<IgnoreError>> Ignore::add_parents(const fs::path& path) const {
  const IgnoreOptions& opt = node_->options;
  if (!opt.parents && !opt.git_ignore && !opt.git_exclude && !opt.git_global) return {*this, std::nullopt};
  if (node_->parent) {
    std::fputs("Ignore::add_parents called on non-root matcher\n", stderr);
    std::abort();
  }
  std::error_code ec;
  fs::path absolute = fs::canonical(path, ec);
  if (ec) return {*this, std::nullopt};
  auto base = std::make_shared<const fs::path>(absolute);
  auto walk_root = std::make_shared<const fs::path>(path);
  std::vector<fs::path> ancestors;
  for (fs::path p = absolute; p.has_relative_path();) {
    p = p.parent_path();
    ancestors.push_back(p);
  }
  ErrorCollector errors;
  std::shared_ptr<const IgnoreNode> current = node_;
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    const fs::path& dir = *it;
    std::lock_guard lock(node_->ancestor_cache->mu);
    auto& slot = node_->ancestor_cache->nodes[dir.native()];
    if (auto alive = slot.lock()) {
      current = std::move(alive);
      continue;
    }
    auto node = make_child(current, dir.native(), -1, nullptr, errors);
    node->is_absolute_parent = true;
    node->absolute_base = base;
    node->walk_root = walk_root;
    struct stat st {};
    node->is_worktree_top = stat_follow(dir / ".git", st);
    node->has_git = opt.require_git && opt.git_ignore && node->is_worktree_top;
    slot = node;
    current = std::move(node);
  }
  return {Ignore(std::move(current)), std::move(errors).finish()};
}

std::pair<Ignore, std::optional<IgnoreError>> Ignore::add_child(const fs::path& dir) const {
  return add_child(dir.native(), -1);
}

std::pair<Ignore, std::optional<IgnoreError>> Ignore::add_child(std::string_view dir, int dir_fd,
                                                                const MayHoldName* listing) const {
  ErrorCollector errors;
  auto node = make_child(node_, dir, dir_fd, listing, errors);
  return {Ignore(std::move(node)), std::move(errors).finish()};
}

Ignore Ignore::add_unread_child(const fs::path& dir) const {
  auto node = std::make_shared<IgnoreNode>();
  inherit(*node, node_, dir.native());
  return Ignore(std::move(node));
}

std::optional<Ignore> Ignore::parent() const {
  if (!node_->parent) return std::nullopt;
  return Ignore(node_->parent);
}
bool Ignore::is_root() const { return !node_->parent; }
bool Ignore::is_absolute_parent() const { return node_->is_absolute_parent; }
bool Ignore::has_git() const { return node_->has_git; }
fs::path Ignore::dir() const { return node_->dir; }
std::string_view Ignore::dir_text() const { return node_->dir; }
std::size_t Ignore::own_bytes() const { return sizeof(IgnoreNode) + node_->dir.capacity(); }

std::pair<GitignoreMatcher, std::optional<IgnoreError>> Ignore::compile_ignore_files(
    std::string_view root, std::string_view file_dir, const std::vector<std::string>& names, bool ignore_case,
    int file_dir_fd, const MayHoldName* listing) {
  std::optional<GitignoreMatcherBuilder> builder;
  ErrorCollector errors;
  for (const auto& name : names) {
    struct stat st {};
    if (!may_hold(listing, name) || !stat_beside(file_dir_fd, file_dir, name, st)) continue;
    const fs::path path = fs::path(file_dir) / name;
    if (!builder) builder.emplace(root).set_ignore_case(ignore_case);
    auto err = builder->add_file(path);
    // Left out for this walk only: the next one reads the file again.
    if (err && err->is_unreadable_file())
      LOG_WARN("ignore::dir", "an ignore file cannot be read, its rules are left out", {"error", err->to_string()});
    errors.add_unless_io(std::move(err));
  }
  // Most directories have none of the files: they share the empty matcher
  // rather than each keeping a copy of its own path.
  if (!builder) return {GitignoreMatcher(), std::nullopt};
  auto built = builder->build();
  if (!built) {
    errors.add(built.error());
    return {*GitignoreMatcherBuilder(root).build(), std::move(errors).finish()};
  }
  return {std::move(*built), std::move(errors).finish()};
}

std::expected<std::optional<fs::path>, IgnoreError> resolve_common_git_dir(const fs::path& dir,
                                                                           bool git_entry_is_file) {
  const fs::path dot_git = dir / ".git";
  if (!git_entry_is_file) return dot_git;
  auto line = first_line(dot_git);
  if (!line) return std::unexpected(line.error().error.with_file_path(dot_git));
  if (!*line || !(*line)->starts_with("gitdir: ")) return std::nullopt;
  fs::path worktree_git_dir((*line)->substr(8));
  // A relative gitdir is relative to the directory holding the .git file.
  if (worktree_git_dir.is_relative()) worktree_git_dir = dir / worktree_git_dir;
  const fs::path commondir_file = worktree_git_dir / "commondir";
  auto common = first_line(commondir_file);
  if (!common) {
    if (common.error().line == 0) return std::nullopt;  // cannot be opened: no commondir
    return std::unexpected(common.error().error.with_file_path(commondir_file));
  }
  if (!*common || (*common)->empty()) return std::nullopt;
  fs::path common_dir(**common);
  // A relative commondir is relative to the worktree's git directory.
  if (common_dir.is_relative()) return worktree_git_dir / common_dir;
  return common_dir;
}

// ---------------------------------------------------------------------------

IgnoreMatch Ignore::match_ignore_rules(std::string_view path, bool is_dir) const {
  const IgnoreNode& n = *node_;
  const IgnoreOptions& opt = n.options;
  bool in_repo = true;
  if (opt.require_git) {
    in_repo = false;
    for (const IgnoreNode* p = &n; p; p = p->above_with_rules)
      if (p->has_git) {
        in_repo = true;
        break;
      }
  }
  IgnoreMatch custom, ign, git, exclude;
  bool saw_git = false;
  auto visit = [&](const IgnoreNode& node, std::string_view p) {
    if (custom.is_none() && !node.custom_ignore_matcher.is_empty())
      custom = node.custom_ignore_matcher.match_path(p, is_dir);
    if (ign.is_none() && !node.ignore_matcher.is_empty()) ign = node.ignore_matcher.match_path(p, is_dir);
    if (in_repo && !saw_git) {
      if (git.is_none() && !node.git_ignore_matcher.is_empty())
        git = node.git_ignore_matcher.match_path(p, is_dir);
      if (exclude.is_none() && !node.git_exclude_matcher.is_empty())
        exclude = node.git_exclude_matcher.match_path(p, is_dir);
    }
    saw_git = saw_git || node.has_git;
  };
  // Only nodes with rules change the answer; every absolute parent is one.
  const IgnoreNode* p = &n;
  for (; p && !p->is_absolute_parent; p = p->above_with_rules) visit(*p, path);
  if (opt.parents && n.absolute_base && n.walk_root) {
    // Made once a node above the walk's root has a matcher: most have none,
    // and the path can be thousands of bytes.
    std::optional<std::string> rerooted;
    for (; p; p = p->above_with_rules) {
      if (!rerooted && p->has_matchers()) rerooted = reroot(path, *n.walk_root, *n.absolute_base);
      visit(*p, rerooted ? std::string_view(*rerooted) : std::string_view());
    }
  }
  IgnoreMatch explicit_match;
  for (auto it = n.explicit_ignores->rbegin(); it != n.explicit_ignores->rend(); ++it) {
    if (it->is_empty()) continue;
    explicit_match = it->match_path(path, is_dir);
    if (!explicit_match.is_none()) break;
  }
  IgnoreMatch global;
  if (in_repo && !n.global_matcher.is_empty()) global = match_global(path, is_dir);
  for (const IgnoreMatch* m : {&custom, &ign, &git, &exclude, &global, &explicit_match})
    if (!m->is_none()) return *m;
  return {};
}

IgnoreMatch Ignore::match_global(std::string_view path, bool is_dir) const {
  const IgnoreNode& n = *node_;
  // Git reads the global lines relative to the top of the worktree that
  // holds the path; outside of any, relative to the walk's root.
  const IgnoreNode* top = nullptr;
  const IgnoreNode* walk_root = nullptr;
  for (const IgnoreNode* p = &n; p; p = p->parent.get()) {
    if (!p->is_absolute_parent) walk_root = p;
    if (p->is_worktree_top) {
      top = p;
      break;
    }
  }
  const IgnoreNode* base = top ? top : walk_root;
  if (!base) return n.global_matcher.match_path(path, is_dir);
  std::string rerooted;
  std::string_view candidate = strip_dot_slash(path);
  if (base->is_absolute_parent) {
    if (!n.absolute_base || !n.walk_root) return n.global_matcher.match_path(path, is_dir);
    rerooted = reroot(path, *n.walk_root, *n.absolute_base);
    candidate = rerooted;
  }
  std::string_view dir = strip_dot_slash(base->dir);
  while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  if (dir.empty() || dir == ".") return n.global_matcher.match_relative(candidate, is_dir);
  if (!candidate.starts_with(dir) || (candidate.size() > dir.size() && candidate[dir.size()] != '/' && dir != "/"))
    return n.global_matcher.match_path(path, is_dir);
  candidate.remove_prefix(dir.size());
  while (candidate.starts_with('/')) candidate.remove_prefix(1);
  return n.global_matcher.match_relative(candidate, is_dir);
}

EntryMatch Ignore::decide(std::string_view path, bool is_dir, bool check_hidden, std::string_view name_path,
                          bool is_stdin) const {
  const IgnoreNode& n = *node_;
  const IgnoreOptions& opt = n.options;
  // A repository's own directory is git's, never the workspace's: no rule
  // and no override brings it into a walk.
  if (is_dir && path_file_name(name_path) == ".git") return EntryMatch{MatchKind::Ignore, MatchSource::IgnoreFile};
  if (!n.overrides.is_empty()) {
    IgnoreMatch m = n.overrides.match_path(path, is_dir);
    if (!m.is_none()) return EntryMatch{m.invert().kind, MatchSource::Override, m.glob, nullptr};
    if (n.overrides.num_ignores() > 0 && !is_dir) return EntryMatch{MatchKind::Ignore, MatchSource::Override};
  }
  if (!n.repository_override_matcher.is_empty()) {
    const GitignoreMatcher& r = n.repository_override_matcher;
    IgnoreMatch m = r.match_path(path, is_dir);
    if (m.is_whitelist()) return EntryMatch{MatchKind::Ignore, MatchSource::Override, m.glob, nullptr};
    if (m.is_none() && r.num_ignores() > 0 && !is_dir)
      return EntryMatch{MatchKind::Ignore, MatchSource::Override};
  }
  EntryMatch remembered;
  if (opt.ignore || opt.git_global || opt.git_ignore || opt.git_exclude || !n.explicit_ignores->empty() ||
      !n.custom_ignore_filenames->empty()) {
    IgnoreMatch m = match_ignore_rules(path, is_dir);
    if (m.is_ignore()) return EntryMatch{MatchKind::Ignore, MatchSource::IgnoreFile, m.glob, nullptr};
    if (m.is_whitelist()) remembered = EntryMatch{MatchKind::Whitelist, MatchSource::IgnoreFile, m.glob, nullptr};
  }
  if (!n.types.is_empty()) {
    FileTypeMatch t = n.types.matched(path, is_dir);
    if (t.kind != MatchKind::None) return EntryMatch{t.kind, MatchSource::FileType, nullptr, t.definition};
  }
  if (check_hidden && remembered.is_none() && opt.hidden && !is_stdin) {
    if (auto name = path_file_name(name_path); name && name->starts_with('.'))
      return EntryMatch{MatchKind::Ignore, MatchSource::Hidden};
  }
  return remembered;
}

EntryMatch Ignore::matched_entry(const WalkEntry& entry) const {
  const std::string& raw = entry.path_text();
  return decide(strip_dot_slash(raw), entry.is_dir(), true, raw, entry.is_stdin());
}

EntryMatch Ignore::matched_path(std::string_view path, bool is_dir) const {
  return decide(strip_dot_slash(path), is_dir, false, path, false);
}

IgnoreMatch Ignore::matched(std::string_view path, bool is_dir) const {
  EntryMatch m = matched_path(path, is_dir);
  return IgnoreMatch{m.kind, m.glob};
}

}  // namespace ignore
