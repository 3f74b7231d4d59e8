#include "snapvault/index/secondary_diff.hpp"

#include "base/error.hpp"

namespace snapvault {

namespace {

struct Classified {
  bool record = false;
  ChangeKind kind = ChangeKind::Modified;
  bool with_stat = false;
};

Classified classify(const PathProbe& probe, const index::IndexEntry& entry, const IndexView& view) {
  switch (probe.kind) {
    case PathProbe::Kind::Directory:
    case PathProbe::Kind::Ignored:
    case PathProbe::Kind::Missing: return {true, ChangeKind::Removed, false};
    case PathProbe::Kind::Unreadable:
    case PathProbe::Kind::Special: return {true, ChangeKind::Unreadable, false};
    case PathProbe::Kind::File: break;
  }
  if (!stat_matches(probe.stat, entry.stat)) return {true, ChangeKind::Modified, true};
  if (view.timestamp && probe.stat.mtime_sec >= *view.timestamp) return {true, ChangeKind::Racy, true};
  return {};
}

// Runs `emit(position, probe, classified)` for each entry of the range that
// yields a record.
template <typename Emit>
void compare_range(const IndexView& view, std::uint64_t start, std::uint64_t count, IgnoreStack& stack,
                   Emit&& emit) {
  if (start > view.entries.size() || count > view.entries.size() - start) {
    base::panic("index chunk range exceeds the entries");
  }
  for (std::uint64_t i = start; i < start + count; ++i) {
    const index::IndexEntry& entry = view.entries[i];
    if (entry.path_start > entry.path_end || entry.path_end > view.paths.size()) {
      base::panic("index entry path range exceeds the path storage");
    }
    if (entry.removed()) continue;
    const std::string_view path = view.path_of(entry);
    if (has_git_component(path)) continue;
    const PathProbe probe = stack.probe(path);
    const Classified c = classify(probe, entry, view);
    if (c.record) emit(i, path, probe, c);
  }
}

}  // namespace

bool stat_matches(const IndexStat& file, const IndexStat& entry) {
  return file.mtime_sec == entry.mtime_sec && file.ctime_sec == entry.ctime_sec && file.ino == entry.ino &&
         file.uid == entry.uid && file.gid == entry.gid && file.size == entry.size;
}

namespace secondary_diff {

std::vector<EntryDiff> diff_chunk(const IndexView& view, std::string_view paths, std::uint64_t start,
                                  std::uint64_t count, IgnoreStack& stack) {
  IndexView own = view;
  own.paths = paths;
  std::vector<EntryDiff> out;
  compare_range(own, start, count, stack,
                [&](std::uint64_t, std::string_view path, const PathProbe& probe, const Classified& c) {
                  EntryDiff d;
                  d.kind = c.kind;
                  if (c.with_stat) {
                    d.metadata = probe.metadata;
                    d.stat = probe.stat;
                  }
                  d.path.assign(path);
                  out.push_back(std::move(d));
                });
  return out;
}

std::vector<EntryProbe> probe_chunk(const IndexView& view, std::uint64_t start, std::uint64_t count,
                                    IgnoreStack& stack) {
  std::vector<EntryProbe> out;
  compare_range(view, start, count, stack,
                [&](std::uint64_t i, std::string_view, const PathProbe& probe, const Classified& c) {
                  EntryProbe p;
                  p.position = i;
                  p.kind = c.kind;
                  if (c.with_stat) {
                    p.metadata = probe.metadata;
                    p.stat = probe.stat;
                  }
                  out.push_back(p);
                });
  return out;
}

}  // namespace secondary_diff

namespace slice {

std::vector<EntryDiff> diff_paths(const IndexView& view, std::span<const std::string> paths, IgnoreStack& stack) {
  std::vector<EntryDiff> out;
  for (const std::string& path : paths) {
    if (has_git_component(path)) continue;
    const PathProbe probe = stack.probe(path);
    const index::IndexEntry* live = nullptr;
    if (auto at = view.find(path)) {
      for (std::size_t i = *at; i < view.entries.size() && view.path_of(view.entries[i]) == path; ++i) {
        if (!view.entries[i].removed()) {
          live = &view.entries[i];
          break;
        }
      }
    }
    EntryDiff d;
    if (live != nullptr) {
      const Classified c = classify(probe, *live, view);
      if (!c.record) continue;
      d.kind = c.kind;
      if (c.with_stat) {
        d.metadata = probe.metadata;
        d.stat = probe.stat;
      }
    } else {
      if (probe.kind != PathProbe::Kind::File) continue;
      d.kind = ChangeKind::Added;
      d.metadata = probe.metadata;
      d.stat = probe.stat;
    }
    d.path = path;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace slice
}  // namespace snapvault
