#include "snapvault/index/parallel_diff.hpp"

#include <atomic>
#include <exception>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "base/error.hpp"
#include "base/log.hpp"
#include "ignore/parallel_walk.hpp"
#include "snapvault/tree_path.hpp"

namespace snapvault::index::secondary::diff {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "snapvault::index::secondary::diff";

// Runs the discovery walk; `keep(entry, rel_path, out)` is called for each
// file the index does not hold, with `out` the results of the walk thread
// that found it, so that threads share no lock per file. With `file_status`
// the walk reads each file's status beside its open directory, for a `keep`
// that asks the entry for it. The results of all threads, one after another.
template <typename T, typename Keep>
Result<std::vector<T>> discover(const IndexView& view, const IgnoreContext& context, std::size_t threads,
                                bool file_status, Keep&& keep) {
  ::ignore::WalkConfig config = ignore::walk::build_walker(context.root, context.config, threads);
  config.file_status = file_status;
  std::string root = context.root.native();
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  std::mutex buckets_lock;
  std::list<std::vector<T>> buckets;  // one per visitor; never moved

  ::ignore::ClosureVisitorFactory factory([&]() -> ::ignore::VisitFn {
    std::vector<T>* out = nullptr;
    {
      std::lock_guard lock(buckets_lock);
      out = &buckets.emplace_back();
    }
    return [&, out](::ignore::WalkItem item, const std::optional<::ignore::Ignore>&) {
      if (auto* error = std::get_if<::ignore::IgnoreError>(&item)) {
        LOG_DEBUG(kTarget, "discover_inner: walk error: " + error->to_string());
        return ::ignore::VisitAction::Continue;
      }
      const auto& entry = std::get<::ignore::WalkEntry>(item);
      if (entry.is_dir()) return ::ignore::VisitAction::Continue;
      const std::string& path = entry.path_text();
      if (!path.starts_with(prefix)) {
        LOG_DEBUG(kTarget, "discover_inner: path outside tracked root: " + path);
        return ::ignore::VisitAction::Continue;
      }
      const std::string_view rel = std::string_view(path).substr(prefix.size());
      if (auto valid = validate_snapshot_tree_path(rel); !valid) {
        LOG_DEBUG(kTarget, "discover_inner: invalid path: " + message(valid.error()));
        return ::ignore::VisitAction::Continue;
      }
      if (has_git_component(rel) || view.holds(rel)) return ::ignore::VisitAction::Continue;
      keep(entry, rel, *out);
      return ::ignore::VisitAction::Continue;
    };
  });
  auto stop = std::make_shared<std::atomic<bool>>(false);
  if (auto failure = config.build_parallel().run(stop, factory)) {
    return std::unexpected(IoError::custom(IoErrorKind::Other, *failure));
  }
  std::size_t total = 0;
  for (const auto& bucket : buckets) total += bucket.size();
  std::vector<T> all;
  all.reserve(total);
  for (auto& bucket : buckets) std::move(bucket.begin(), bucket.end(), std::back_inserter(all));
  return all;
}

template <typename T, typename ChunkFn>
Result<std::vector<T>> fan_out_all(std::size_t items, const IgnoreContext& context, ChunkFn&& chunk,
                                   fan_out::Options options) {
  std::vector<T> out;
  if (auto ran = fan_out::collect<T>(items, context, std::forward<ChunkFn>(chunk), out, options); !ran) {
    return std::unexpected(ran.error());
  }
  return out;
}

}  // namespace

Result<std::vector<EntryDiff>> parallel_diff(const IndexView& view, const IgnoreContext& context,
                                             fan_out::Options options) {
  return fan_out_all<EntryDiff>(
      view.entries.size(), context,
      [&](IgnoreStack& stack, std::size_t start, std::size_t count) {
        return secondary_diff::diff_chunk(view, view.paths, start, count, stack);
      },
      options);
}

Result<std::vector<EntryProbe>> parallel_probe(const IndexView& view, const IgnoreContext& context,
                                               fan_out::Options options) {
  return fan_out_all<EntryProbe>(
      view.entries.size(), context,
      [&](IgnoreStack& stack, std::size_t start, std::size_t count) {
        return secondary_diff::probe_chunk(view, start, count, stack);
      },
      options);
}

Result<std::vector<EntryDiff>> parallel_diff_paths(const IndexView& view, const std::vector<std::string>& paths,
                                                   const IgnoreContext& context, fan_out::Options options) {
  return fan_out_all<EntryDiff>(
      paths.size(), context,
      [&](IgnoreStack& stack, std::size_t start, std::size_t count) {
        return slice::diff_paths(view, std::span(paths).subspan(start, count), stack);
      },
      options);
}

Result<std::vector<EntryDiff>> join_walkers(const IndexView& view, const IgnoreContext& context) {
  // With an empty index (a first snapshot) every file found is kept and
  // needs its status.
  return discover<EntryDiff>(view, context, ignore::walk::walker_threads(), view.entries.empty(),
                             [](const ::ignore::WalkEntry& entry, std::string_view rel, std::vector<EntryDiff>& out) {
                               auto metadata = entry.metadata();
                               if (!metadata) return;  // gone since the walk saw it
                               EntryDiff d;
                               d.metadata = *metadata;
                               d.kind = ChangeKind::Added;
                               d.stat = index_stat_of(d.metadata);
                               d.path.assign(rel);
                               out.push_back(std::move(d));
                             });
}

Result<std::vector<std::string>> discover_paths(const IndexView& view, const IgnoreContext& context,
                                                std::size_t threads) {
  return discover<std::string>(view, context, threads, false,
                               [](const ::ignore::WalkEntry&, std::string_view rel, std::vector<std::string>& out) {
                                 out.emplace_back(rel);
                               });
}

Result<FullScan> full_scan(const IndexView& view, const IgnoreContext& context) {
  FullScan scan;
  std::optional<Result<std::vector<EntryDiff>>> added;
  std::exception_ptr discover_failure;
  std::thread discoverer;
  try {
    discoverer = std::thread([&] {
      try {
        added = join_walkers(view, context);
      } catch (...) {
        discover_failure = std::current_exception();
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::os(e.code().value()));
  }
  std::optional<Result<std::vector<EntryDiff>>> changed;
  std::exception_ptr diff_failure;
  try {
    changed = parallel_diff(view, context);
  } catch (...) {
    diff_failure = std::current_exception();
  }
  discoverer.join();
  if (diff_failure) std::rethrow_exception(diff_failure);
  if (discover_failure) std::rethrow_exception(discover_failure);
  if (!*changed) return std::unexpected(changed->error());
  if (!*added) return std::unexpected(added->error());
  scan.changed = std::move(**changed);
  scan.added = std::move(**added);
  return scan;
}

}  // namespace snapvault::index::secondary::diff
