#include "git_graph/co_change.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace git_graph {

namespace {

Error invalid_utf8(std::string_view field) {
  return Error{fmt::format("invalid UTF-8 in git output: {}", base::decode_lossy(field))};
}

}  // namespace

std::uint32_t PathInterner::intern(std::string_view path) {
  if (auto it = ids_.find(path); it != ids_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(texts_.size());
  const std::string& stored = texts_.emplace_back(path);
  ids_.emplace(std::string_view(stored), id);
  return id;
}

CoChangeScores::CoChangeScores(const std::vector<std::string>& targets) {
  for (const std::string& target : targets) {
    const std::uint32_t id = interner_.intern(target);
    if (is_target_.size() <= id) is_target_.resize(id + 1, false);
    is_target_[id] = true;
  }
}

PathScore& CoChangeScores::entry(std::uint32_t id) {
  if (scores_.size() <= id) scores_.resize(id + 1);
  return scores_[id];
}

std::expected<void, Error> CoChangeScores::feed_line(std::string_view line) {
  if (!in_commit_) {
    // The author e-mail of the next commit.
    if (!base::is_valid_utf8(line)) return std::unexpected(invalid_utf8(line));
    commit_.clear();
    in_commit_ = true;
    return {};
  }
  if (line.empty()) {
    finish_commit();
    in_commit_ = false;
    return {};
  }
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return {};  // not a file line
  const std::string_view status = line.substr(0, tab);
  std::string_view path = line.substr(tab + 1);
  std::string_view new_path;
  const std::size_t second_tab = path.find('\t');
  if (second_tab != std::string_view::npos) {
    new_path = path.substr(second_tab + 1);
    path = path.substr(0, second_tab);
    if (const std::size_t more = new_path.find('\t'); more != std::string_view::npos) new_path = new_path.substr(0, more);
  }
  if (!base::is_valid_utf8(path)) return std::unexpected(invalid_utf8(path));
  if (status.empty()) return {};
  switch (status.front()) {
    case 'A':
    case 'M':
      commit_.push_back(interner_.intern(path));
      break;
    case 'D': {
      PathScore& score = entry(interner_.intern(path));
      if (!score.present) score = PathScore{0.0f, true, true};
      break;
    }
    case 'R': {
      if (second_tab == std::string_view::npos) return {};  // a rename without its new path
      if (!base::is_valid_utf8(new_path)) return std::unexpected(invalid_utf8(new_path));
      const std::uint32_t old_id = interner_.intern(path);
      const std::uint32_t new_id = interner_.intern(new_path);
      const auto final_it = renames_.find(new_id);
      const std::uint32_t final_id = final_it != renames_.end() ? final_it->second : new_id;
      renames_[old_id] = final_id;
      commit_.push_back(final_id);
      break;
    }
    default:
      break;
  }
  return {};
}

void CoChangeScores::finish() {
  if (in_commit_) finish_commit();
  in_commit_ = false;
}

void CoChangeScores::finish_commit() {
  if (commit_.empty()) return;
  std::size_t targets = 0;
  for (const std::uint32_t id : commit_)
    if (id < is_target_.size() && is_target_[id]) ++targets;
  const float weight = (static_cast<float>(targets) / static_cast<float>(commit_.size())) * 100.0f + 1.0f;
  for (const std::uint32_t id : commit_) {
    PathScore& score = entry(id);
    if (!score.present) score = PathScore{0.0f, false, true};
    score.score += weight;
  }
  commit_.clear();
}

namespace {

// The path as a file, then its ancestors nearest first as directories; the
// first verdict decides.
bool ignored(const ignore::Ignore& matcher, std::string_view path) {
  const ignore::IgnoreMatch as_file = matcher.matched(path, false);
  if (as_file.is_ignore()) return true;
  if (as_file.is_whitelist()) return false;
  std::string_view rest = path;
  for (std::size_t slash = rest.rfind('/'); slash != std::string_view::npos && slash != 0; slash = rest.rfind('/')) {
    rest = rest.substr(0, slash);
    const ignore::IgnoreMatch as_dir = matcher.matched(rest, true);
    if (as_dir.is_ignore()) return true;
    if (as_dir.is_whitelist()) return false;
  }
  return false;
}

}  // namespace

std::expected<std::vector<std::string>, Error> select_relevant_paths(const CoChangeScores& scores,
                                                                     const ignore::Ignore& matcher,
                                                                     const std::string& root, std::size_t count) {
  struct Candidate {
    std::uint32_t id;
    float score;
  };
  std::vector<Candidate> candidates;
  const auto& table = scores.scores();
  for (std::uint32_t id = 0; id < table.size(); ++id) {
    if (!table[id].present || table[id].deleted) continue;
    if (std::isnan(table[id].score)) return std::unexpected(Error{"a path score is not a number"});
    candidates.push_back(Candidate{id, table[id].score});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::vector<std::string> kept;
  if (count == 0) return kept;
  const bool root_valid = base::is_valid_utf8(root);
  for (const Candidate& candidate : candidates) {
    if (kept.size() >= count) break;
    if (scores.renamed_away(candidate.id)) continue;
    const std::string& path = scores.interner().text(candidate.id);
    if (ignored(matcher, path)) continue;
    if (!root_valid) continue;
    kept.push_back((std::filesystem::path(root) / path).string());
  }
  return kept;
}

}  // namespace git_graph
