/*
 * Turns additions into renames or copies when a deleted or modified file has the same blob id,
 * without reading any contents. pair_identical_files first checks cheaply that a pair is possible,
 * then gets the rule from pairing_rule, indexes the candidate sources by id and walks the
 * additions in delta order. Deltas are rewritten in place during the walk, and used-up deletions
 * are removed only afterwards, because the index refers to sources by position. A list in which
 * nothing paired keeps its order.
 */
#include "exact_renames.hpp"

#include <git2.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <strings.h>

#include "git_access/commit_queries.hpp"

namespace varno::git::detail {

namespace {

// libgit2's blob test: a regular file, whatever its permission bits.
bool is_blob(std::uint32_t mode) { return (mode & ~std::uint32_t{0777}) == 0100000; }

// libgit2's reading of a boolean configuration text: none when it is not one.
std::optional<bool> parse_bool(const char* value) {
  // A key written without "=" has no value and counts as true, while an empty value counts as
  // false.
  if (value == nullptr) return true;
  for (const char* yes : {"true", "yes", "on"})
    if (strcasecmp(value, yes) == 0) return true;
  for (const char* no : {"false", "no", "off"})
    if (strcasecmp(value, no) == 0) return false;
  if (*value == '\0') return false;
  return std::nullopt;
}

// The side that names the delta after pairing: a rename from b.h to a.h sorts as a.h.
const std::string& sort_path(const FileDelta& d) {
  const bool new_side = d.status == DeltaStatus::Added || d.status == DeltaStatus::Renamed ||
                        d.status == DeltaStatus::Copied;
  return new_side ? d.new_file.path : d.old_file.path;
}

enum class PairingRule : std::uint8_t { Nothing, Renames, RenamesAndCopies };

GitResult<PairingRule> pairing_rule(git_repository& repo) {
  git_config* raw = nullptr;
  if (int rc = git_repository_config(&raw, &repo); rc < 0) return std::unexpected(make_error(libgit2_error_text(rc)));
  Config config(raw);
  git_config_entry* entry = nullptr;
  // Any failure to read the key reads as its default, as libgit2 does.
  if (git_config_get_entry(&entry, raw, "diff.renames") < 0) {
    git_error_clear();
    return PairingRule::Renames;
  }
  // The value points into the entry, so the entry has to stay owned until the comparisons below
  // are done.
  const std::unique_ptr<git_config_entry, GitDeleter<git_config_entry_free>> owned(entry);
  const char* value = entry->value;
  if (value == nullptr) return PairingRule::Renames;
  // Only a clear false turns pairing off. "true" and unrecognized texts go on to the copies test
  // and otherwise end as renames.
  if (auto flag = parse_bool(value); flag && !*flag) return PairingRule::Nothing;
  if (strcasecmp(value, "copies") == 0 || strcasecmp(value, "copy") == 0) return PairingRule::RenamesAndCopies;
  return PairingRule::Renames;
}

}  // namespace

GitResult<void> pair_identical_files(git_repository& repo, std::vector<FileDelta>& deltas, std::size_t limit) {
  bool any_target = false, any_deleted = false, any_modified = false;
  for (const FileDelta& d : deltas) {
    any_target |= d.status == DeltaStatus::Added && is_blob(d.new_file.mode);
    any_deleted |= d.status == DeltaStatus::Deleted && is_blob(d.old_file.mode);
    // Modified files are noted before it is known whether copies count; if they do not, the empty
    // source list ends the call later.
    any_modified |= d.status == DeltaStatus::Modified && is_blob(d.old_file.mode);
  }
  if (!any_target || (!any_deleted && !any_modified)) return {};
  auto rule = pairing_rule(repo);
  if (!rule) return std::unexpected(std::move(rule.error()));
  if (*rule == PairingRule::Nothing) return {};
  const bool copies = *rule == PairingRule::RenamesAndCopies;
  // Candidates in delta order: deleted files, and modified ones when
  // copies count; only the first `limit` + 1 are ever compared.
  std::vector<std::size_t> sources;
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    const FileDelta& d = deltas[i];
    if (is_blob(d.old_file.mode) &&
        (d.status == DeltaStatus::Deleted || (copies && d.status == DeltaStatus::Modified)))
      sources.push_back(i);
  }
  if (sources.empty()) return {};
  // With a limit of 2 and five candidates, the first three remain.
  if (sources.size() > limit + 1) sources.resize(limit + 1);
  std::unordered_map<Oid, std::vector<std::size_t>, GitOidHash> by_id;
  // Sources are added in delta order, so each list's front is the earliest candidate of that id.
  for (const std::size_t s : sources) by_id[deltas[s].old_file.id].push_back(s);

  // Both are indexed by delta position. A taken source cannot serve as a free match again; a gone
  // one is a deletion absorbed by a rename and is dropped at the end.
  std::vector<bool> taken(deltas.size(), false);
  std::vector<bool> gone(deltas.size(), false);
  bool changed = false;
  for (std::size_t t = 0; t < deltas.size(); ++t) {
    // Targets are additions and sources are deletions or modifications, so rewriting a target
    // never alters a source, and references stay valid because the vector is not resized in this
    // loop.
    FileDelta& target = deltas[t];
    if (target.status != DeltaStatus::Added || !is_blob(target.new_file.mode)) continue;
    auto it = by_id.find(target.new_file.id);
    if (it == by_id.end()) continue;
    const std::vector<std::size_t>& same = it->second;
    // With deletions of one id at positions 0 and 3 and additions of it at 1 and 4, position 1
    // takes 0 and position 4 takes 3.
    const auto free = std::find_if(same.begin(), same.end(), [&](std::size_t s) { return !taken[s]; });
    // The rename match when a candidate is free, else (with copies) the
    // best copy: the first candidate of all.
    std::size_t s;
    if (free != same.end()) {
      s = *free;
      taken[s] = true;
    } else if (copies) {
      s = same.front();
    } else {
      continue;
    }
    const FileDelta& source = deltas[s];
    if (source.status == DeltaStatus::Deleted) {
      target.status = DeltaStatus::Renamed;
      target.old_file = source.old_file;
      gone[s] = true;
      changed = true;
    } else if (copies) {
      // A modified file stays; the copy names the first candidate of all.
      target.status = DeltaStatus::Copied;
      target.old_file = deltas[same.front()].old_file;
      changed = true;
    }
  }
  if (!changed) return {};
  std::size_t kept = 0;
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    if (gone[i]) continue;
    // Closes the gaps in order; the test avoids moving an element onto itself.
    if (kept != i) deltas[kept] = std::move(deltas[i]);
    ++kept;
  }
  deltas.resize(kept);
  std::stable_sort(deltas.begin(), deltas.end(), [](const FileDelta& a, const FileDelta& b) {
    if (int c = std::strcmp(sort_path(a).c_str(), sort_path(b).c_str()); c != 0) return c < 0;
    return a.status < b.status;
  });
  return {};
}

}  // namespace varno::git::detail
