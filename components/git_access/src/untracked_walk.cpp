#include "untracked_walk.hpp"

#include <algorithm>
#include <system_error>

#include "git_objects.hpp"

namespace varno::git::detail {

GitResult<IndexPaths> IndexPaths::of(git_repository& repo) {
  git_index* raw = nullptr;
  if (int rc = git_repository_index(&raw, &repo); rc < 0) return std::unexpected(last_git_error(rc));
  Index index(raw);
  IndexPaths out;
  const std::size_t count = git_index_entrycount(raw);
  std::vector<std::pair<std::size_t, ignore::IndexedAs>> ends;  // into text_, as it grows
  ends.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(raw, i);
    if (entry == nullptr || entry->path == nullptr) continue;
    const bool gitlink = is_gitlink_mode(entry->mode);
    const std::string_view path = entry->path;
    out.text_.insert(out.text_.end(), path.begin(), path.end());
    ends.emplace_back(out.text_.size(), gitlink ? ignore::IndexedAs::Submodule : ignore::IndexedAs::File);
  }
  out.entries_.reserve(ends.size());
  std::size_t start = 0;
  for (const auto& [end, kind] : ends) {
    out.entries_.emplace_back(std::string_view(out.text_.data() + start, end - start), kind);
    start = end;
  }
  // The index keeps its entries in path order already (conflicted paths
  // once per stage).
  auto by_path = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(out.entries_.begin(), out.entries_.end(), by_path))
    std::sort(out.entries_.begin(), out.entries_.end(), by_path);
  out.entries_.erase(std::unique(out.entries_.begin(), out.entries_.end(),
                                 [](const auto& a, const auto& b) { return a.first == b.first; }),
                     out.entries_.end());
  return out;
}

ignore::IndexedAs IndexPaths::at(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const auto& entry, std::string_view p) { return entry.first < p; });
  return it != entries_.end() && it->first == path ? it->second : ignore::IndexedAs::Nothing;
}

bool IndexPaths::holds_below(std::string_view dir) const {
  // Paths below sort together, after "dir/" (names such as "dir-x" and
  // "dir.c" sort between "dir" and them).
  std::string below(dir);
  below += '/';
  auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(below),
                             [](const auto& entry, std::string_view p) { return entry.first < p; });
  return it != entries_.end() && it->first.starts_with(below);
}

UntrackedWalk::UntrackedWalk(const std::optional<ignore::GitWorktree>& rules, const std::optional<IndexPaths>& index)
    : rules_(rules), index_(index) {
  if (!rules_) return;
  try {
    running_ = std::async(std::launch::async, [this] { return run(); });
  } catch (const std::system_error&) {
    // No thread to be had: wait() walks on the caller's.
  }
}

UntrackedWalk::~UntrackedWalk() {
  if (running_.valid()) running_.wait();
}

UntrackedWalk::Result UntrackedWalk::wait() {
  if (!rules_) return Result{};
  return running_.valid() ? running_.get() : run();
}

UntrackedWalk::Result UntrackedWalk::run() const {
  try {
    return ignore::list_untracked_files(*rules_, [this](std::string_view path) { return index_->at(path); });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace varno::git::detail
