/*
 * Compiles gitignore lines and matches paths against them, the last matching line winning.
 * GitignoreMatcherBuilder turns each line into an IgnoreGlob and a compiled glob, added in the
 * same order, so a hit's index in the set is also its index in entries. The finished matcher
 * shares one constant Impl. Path lookups first cut off the root and then go through
 * match_relative, either for the path alone or for its ancestors as well. Include and exclude
 * lists are built on the same lines, with selection_match turning the meaning round.
 */
#include "ignore/gitignore.hpp"

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "line_reader.hpp"
#include "text.hpp"

namespace ignore {

struct GitignoreMatcher::Impl {
  GlobSet set;
  // The root as text only: a path object would keep an allocation per
  // component for every matcher of a deep directory.
  std::string root_bytes;
  // Worked out once in build, so that strip_root need not parse the root for each path.
  bool root_is_dot = false;
  std::vector<IgnoreGlob> entries;
  // Counts the lines without a leading "!". selection_match relies on it to know whether any
  // include was given.
  std::uint64_t ignore_count = 0;
  std::uint64_t whitelist_count = 0;
  mutable MatchPool pool;
};

namespace {

// strip_root drops a leading "./" from paths, so the root must lose its own for the two to compare
// as text.
std::filesystem::path strip_dot_slash(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (s.size() >= 2 && s[0] == '.' && s[1] == '/') return std::filesystem::path(s.substr(2));
  return p;
}

bool is_dot_path(std::string_view s) {
  // "." compared component by component: ".", "./", "./." ...
  if (s.empty()) return false;
  bool any = false;
  std::size_t i = 0;
  while (i < s.size()) {
    auto slash = s.find('/', i);
    std::string_view comp = s.substr(i, slash == std::string_view::npos ? s.npos : slash - i);
    if (!comp.empty()) {
      if (comp != ".") return false;
      any = true;
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  // At least one "." must have been seen, so "//" is not a dot path, and a leading slash rules out
  // "/.".
  return any && s[0] != '/';
}

const std::shared_ptr<const GitignoreMatcher::Impl>& empty_impl() {
  // Never destroyed: matchers may still be used while the process exits.
  static const auto& impl =
      *new std::shared_ptr<const GitignoreMatcher::Impl>(std::make_shared<GitignoreMatcher::Impl>());
  return impl;
}

// The parent of a relative path, as the usual path-parent operation gives it:
// empty components and inner "." components do not count.
std::optional<std::string_view> parent_of(std::string_view p) {
  // Loops because removing one ending may uncover another: "a/./" becomes "a/.", then "a". The
  // size check keeps a lone "/" whole.
  auto trim = [](std::string_view s) {
    for (;;) {
      while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
      if (s.size() >= 2 && s.ends_with("/.")) {
        s.remove_suffix(2);
        continue;
      }
      return s;
    }
  };
  p = trim(p);
  if (p.empty() || p == "/") return std::nullopt;
  auto slash = p.rfind('/');
  // A single component has the empty path as its parent, and the empty path has none. A climb from
  // "a/b" therefore goes "a", "", and stops.
  if (slash == std::string_view::npos) return std::string_view();
  if (slash == 0) return p.substr(0, 1);
  return trim(p.substr(0, slash));
}

}  // namespace

GitignoreMatcherBuilder::GitignoreMatcherBuilder(const std::filesystem::path& root)
    : root_(strip_dot_slash(root)) {}

// Blank lines and comments succeed without adding an entry. Whether source is set matters beyond
// error reports, as it selects git's reading of the glob below.
std::expected<void, IgnoreError> GitignoreMatcherBuilder::add_line(
    std::optional<std::filesystem::path> source, std::string_view line) {
  if (line.empty() || line[0] == '#') return {};
  line = text::trim_trailing_spaces(line);
  if (line.empty()) return {};

  IgnoreGlob entry;
  entry.source_file = std::move(source);
  // Kept as written, with its "!" and slashes, because glob is rewritten below and errors should
  // quote the user's own line.
  entry.line_text = std::string(line);
  std::string_view rest = line;
  bool anchored = false;
  // A leading "\!" or "\#" keeps its backslash, as git's pattern does: it
  // escapes the character and ends the line's literal start, so that the
  // "**" of "\#**/x" is a plain star where that of "h**/x" is not.
  if (!rest.starts_with("\\!") && !rest.starts_with("\\#")) {
    // The "!" is taken before the "/", so "!/x" is both a whitelist line and anchored to the root.
    if (rest.starts_with('!')) {
      entry.whitelist = true;
      rest.remove_prefix(1);
    }
    if (rest.starts_with('/')) {
      anchored = true;
      rest.remove_prefix(1);
    }
  }
  std::string glob;
  if (anchored && rest.empty()) {
    glob.clear();
  } else {
    // A backslash before the "/" stays: it escapes nothing, so the line
    // matches nothing, as in git.
    if (rest.ends_with('/')) {
      entry.dir_only = true;
      rest.remove_suffix(1);
    }
    glob = std::string(rest);
    if (!anchored && glob.find('/') == std::string::npos && !glob.starts_with("**/") && glob != "**")
      glob = "**/" + glob;
    if (glob.ends_with("/**")) glob += "/*";
  }
  // A line read from a file is matched as git matches it; a line handed
  // over by code keeps the plain glob reading, which refuses a reversed
  // range.
  auto compiled =
      compile_glob(glob, GlobOptions{.case_insensitive = ignore_case_, .as_git_line = entry.source_file.has_value()});
  if (!compiled) return std::unexpected(IgnoreError::glob(entry.line_text, compiled.error().to_string()));
  entry.glob_text = std::move(glob);
  // The glob and its entry are added as a pair, and only after compiling succeeded. One without
  // the other would shift the indices and make later hits point at the wrong line.
  globs_.add(std::move(*compiled));
  entries_.push_back(std::move(entry));
  return {};
}

// Returns the problems met, not a verdict on the file: lines that compiled stay in the builder
// even when an error comes back.
std::optional<IgnoreError> GitignoreMatcherBuilder::add_file(const std::filesystem::path& path) {
  ErrorCollector errors;
  auto failed = detail::read_lines(path, [&](std::uint64_t number, std::string_view line) {
    // A line that is not UTF-8 is reported and left out; the lines after it
    // still count.
    if (!base::is_valid_utf8(line)) errors.add(IgnoreError::invalid_utf8().at_line(path, number));
    else if (auto added = add_line(path, line); !added) errors.add(added.error().at_line(path, number));
    return detail::LineStep::Continue;
  });
  if (failed) {
    if (failed->line == 0) return failed->error.with_file_path(path);
    errors.add(failed->error.at_line(path, failed->line));
  }
  return std::move(errors).finish();
}

std::expected<GitignoreMatcher, IgnoreError> GitignoreMatcherBuilder::build() const {
  auto set = globs_.build();
  if (!set) return std::unexpected(IgnoreError::glob(std::nullopt, set.error()));
  auto impl = std::make_shared<GitignoreMatcher::Impl>();
  impl->set = std::move(*set);
  impl->root_bytes = root_.native();
  impl->root_is_dot = is_dot_path(impl->root_bytes);
  impl->entries = entries_;
  // The conditional picks which counter to raise: whitelist_count for a "!" line, ignore_count for
  // the others.
  for (const auto& e : entries_) (e.whitelist ? impl->whitelist_count : impl->ignore_count)++;
  return GitignoreMatcher(std::move(impl));
}

// ---------------------------------------------------------------------------

GitignoreMatcher::GitignoreMatcher() : impl_(empty_impl()) {}

std::filesystem::path GitignoreMatcher::root() const { return impl_->root_bytes; }
bool GitignoreMatcher::is_empty() const { return impl_->set.empty(); }
std::size_t GitignoreMatcher::len() const { return impl_->entries.size(); }
std::uint64_t GitignoreMatcher::num_ignores() const { return impl_->ignore_count; }
std::uint64_t GitignoreMatcher::num_whitelists() const { return impl_->whitelist_count; }
const std::vector<IgnoreGlob>& GitignoreMatcher::entries() const { return impl_->entries; }

// Turns a path into one relative to the root: with root "/w", "/w/src/a" gives "src/a". A path
// that does not start with the root comes back unchanged, so a leading slash left over tells
// match_path_or_ancestors that it lies elsewhere.
std::string_view GitignoreMatcher::strip_root(std::string_view path) const {
  if (path.size() >= 2 && path[0] == '.' && path[1] == '/') path.remove_prefix(2);
  if (impl_->root_is_dot) return path;
  // A bare name is taken as already relative to the root.
  if (path.find('/') == std::string_view::npos) return path;
  const std::string& root = impl_->root_bytes;
  if (path.starts_with(root)) {
    path.remove_prefix(root.size());
    if (path.starts_with('/')) path.remove_prefix(1);
  }
  return path;
}

// Tests the path itself and not its parents, so a file inside an ignored directory may show no
// match here. Callers that have not checked the parents need match_path_or_ancestors.
IgnoreMatch GitignoreMatcher::match_path(std::string_view path, bool is_dir) const {
  if (is_empty()) return {};
  return match_relative(strip_root(path), is_dir);
}

IgnoreMatch GitignoreMatcher::match_relative(std::string_view rel, bool is_dir) const {
  if (is_empty()) return {};
  auto lease = impl_->pool.take();
  auto& hits = lease.get();
  impl_->set.matches_into(rel, hits);
  // Goes from the last line to the first, as later lines override earlier ones. With "*.log" then
  // "!keep.log", keep.log hits both and the second decides: Whitelist.
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
    const IgnoreGlob& g = impl_->entries[*it];
    // A directory-only line is skipped for a file, and the search goes on to earlier lines. The
    // match points into Impl, so it must not outlive the matchers that share it.
    if (!g.dir_only || is_dir)
      return IgnoreMatch{g.whitelist ? MatchKind::Whitelist : MatchKind::Ignore, &g};
  }
  return {};
}

IgnoreMatch GitignoreMatcher::match_path_or_ancestors(std::string_view path, bool is_dir) const {
  if (is_empty()) return {};
  std::string_view rel = strip_root(path);
  if (rel.starts_with('/')) {
    // A caller bug, but never worth taking the editor down for.
    LOG_DEBUG("ignore::gitignore", "path is expected to be under the root",
              {"path", path}, {"root", impl_->root_bytes});
    return {};
  }
  // The path's own match comes before any ancestor's, and a nearer ancestor before a farther one.
  if (auto m = match_relative(rel, is_dir); !m.is_none()) return m;
  std::string_view cur = rel;
  while (auto parent = parent_of(cur)) {
    // Ancestors are tested as directories. With the line "build/", the file build/x/y.o has no
    // match itself, nor has build/x, but build does.
    if (auto m = match_relative(*parent, true); !m.is_none()) return m;
    cur = *parent;
  }
  return {};
}

// Reads the lines as a selection, where a plain line includes and a "!" line excludes, hence the
// inverted match.
IgnoreMatch GitignoreMatcher::selection_match(std::string_view path) const {
  IgnoreMatch m = match_path_or_ancestors(path, false);
  if (!m.is_none()) return m.invert();
  // Once there is an include, whatever matches nothing is left out: with only "*.rs", a.txt is
  // ignored. With excludes alone the count is 0 and a.txt gets no match.
  if (impl_->ignore_count > 0) return IgnoreMatch{MatchKind::Ignore, nullptr};
  return {};
}

// Builds two matchers: one with includes and negated excludes, meant for selection_match, and one
// with the excludes as ordinary ignore lines. The first pattern that fails to compile ends the
// call with its error.
std::expected<IncludeExcludeMatchers, IgnoreError> gitignore_from_patterns(
    const std::filesystem::path& root, const std::vector<std::string>& includes,
    const std::vector<std::string>& excludes) {
  GitignoreMatcherBuilder selection(root);
  GitignoreMatcherBuilder exclusion(root);
  for (const auto& inc : includes)
    if (auto r = selection.add_line(std::nullopt, inc); !r) return std::unexpected(r.error());
  for (const auto& exc : excludes) {
    // Excludes are added after all the includes, so they win where both match.
    if (auto r = selection.add_line(std::nullopt, "!" + exc); !r) return std::unexpected(r.error());
    if (auto r = exclusion.add_line(std::nullopt, exc); !r) return std::unexpected(r.error());
    if (exc.ends_with("/**")) {
      std::string_view dir = std::string_view(exc).substr(0, exc.size() - 3);
      if (!dir.empty() && dir != "**") {
        std::string line = dir.find('/') != std::string_view::npos ? std::string(dir) : "/" + std::string(dir);
        if (auto r = exclusion.add_line(std::nullopt, line); !r) return std::unexpected(r.error());
      }
    }
  }
  auto sel = selection.build();
  if (!sel) return std::unexpected(sel.error());
  auto exc = exclusion.build();
  if (!exc) return std::unexpected(exc.error());
  return IncludeExcludeMatchers{std::move(*sel), std::move(*exc)};
}

}  // namespace ignore
