#include "merkle_tree/local_construction.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <string_view>
#include <thread>

#include "base/debug_quote.hpp"
#include "base/free_memory.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "dorvilignore/dorvilignore.hpp"

namespace merkle_tree::local_construction {

namespace path = base::path;

namespace {

constexpr std::string_view kTreeTarget = "merkle_tree";
constexpr std::string_view kTarget = "merkle_tree::local_construction";

constexpr std::array<std::string_view, 12> kSystemPrefixes = {
    "/proc/",     "/sys/",        "/dev/",         "/bin/",        "/usr/lib/",      "/usr/bin/",
    "/usr/sbin/", "/usr/lib32/", "/usr/lib64/", "/usr/libexec/", "/usr/libx32/", "/usr/local/bin/",
};

// The tree path of an entry below the job's root, or nothing when the entry
// does not lie under it.
std::optional<std::string> tree_path_of(const RootJob& job, std::string_view entry_path) {
  auto rel = path::strip_prefix(entry_path, job.root_dir);
  if (!rel || !job.root_name) return rel;
  std::string out = *job.root_name;
  if (!rel->empty()) path::push(out, *rel);
  return out;
}

// Appending, created 0666 less the umask; -1 when it cannot be opened.
int open_log(const std::optional<std::string>& log_path) {
  if (!log_path) return -1;
  return ::open(log_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// The walker option list of the global patterns: lines split at "\n", one
// "\r" before it dropped, a non-empty tail kept.
void add_global_patterns(ignore::WalkConfig& cfg, const std::string& root_dir, std::string_view text) {
  ignore::GitignoreMatcherBuilder builder(root_dir);
  auto add = [&](std::string_view line) {
    if (auto added = builder.add_line(std::nullopt, line); !added)
      LOG_WARN(kTarget, fmt::format("Invalid ignore pattern '{}': {}", line, added.error().to_string()));
  };
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    add(line);
  }
  if (start < text.size()) add(text.substr(start));
  auto matcher = builder.build();
  if (!matcher) {
    LOG_WARN(kTarget, fmt::format("Failed to build gitignore from global dorvil ignore patterns: {}",
                                  matcher.error().debug_text()));
    return;
  }
  cfg.add_ignore(std::move(*matcher));
}

// Destroys the nodes of the tree's last construction on a thread of its own
// while the walk records the new ones, and waits for it when destroyed; on
// the calling thread when no thread starts.
class DroppedNodes {
 public:
  explicit DroppedNodes(MerkleTree::ClearedNodes nodes) {
    // The body holds the only reference: the nodes go on the thread, or,
    // without one, with the failed start.
    auto held = std::make_shared<MerkleTree::ClearedNodes>(std::move(nodes));
    auto started = base::spawn_thread("merkle-drop", [held = std::move(held)]() mutable { held.reset(); });
    if (started) thread_ = std::move(*started);
  }
  ~DroppedNodes() {
    if (thread_.joinable()) thread_.join();
  }
  DroppedNodes(const DroppedNodes&) = delete;
  DroppedNodes& operator=(const DroppedNodes&) = delete;

 private:
  std::thread thread_;
};

ignore::VisitFn make_visitor(std::shared_ptr<const RootJob> job, DisposedFlag disposed, FileHashers* hashers) {
  // The visitor's own batch, handed over when the walk thread drops it.
  auto batch = hashers ? std::make_shared<FileHashers::Batcher>(*hashers) : nullptr;
  return [job = std::move(job), disposed = std::move(disposed), batch](ignore::WalkItem item,
                                                                        const std::optional<ignore::Ignore>& node) {
    if (disposed && disposed->load(std::memory_order_relaxed)) return ignore::VisitAction::Quit;
    return visit_entry(*job, std::move(item), node, batch.get());
  };
}

}  // namespace

bool is_system_path(std::string_view p) {
  for (std::string_view prefix : kSystemPrefixes)
    if (p.starts_with(prefix)) return base::is_valid_utf8(p);
  return false;
}

ignore::VisitAction visit_entry(const RootJob& job, ignore::WalkItem item,
                                const std::optional<ignore::Ignore>& dir_ignore, FileHashers::Batcher* hashers) {
  if (const auto* err = std::get_if<ignore::IgnoreError>(&item)) {
    LOG_WARN(kTarget, fmt::format("error during iteration: {}", err->debug_text()));
    return ignore::VisitAction::Continue;
  }
  ignore::WalkEntry& entry = std::get<ignore::WalkEntry>(item);
  const std::string& p = entry.path_text();
  LOG_DEBUG(kTarget, "Hashing file", {"path", p});
  // With hashers, the type the directory listing gave stands in for the
  // metadata (the hashing thread's open file gives the size): a lookup of the
  // whole path per entry is most of what a walk costs. The root's own entry
  // comes from a status that follows links, so it is asked as before.
  const auto listed = hashers && entry.depth() > 0 ? entry.file_type() : std::nullopt;
  const bool known = listed && (*listed == S_IFDIR || *listed == S_IFREG);
  std::expected<struct stat, ignore::IgnoreError> md;
  if (!known && !is_system_path(p)) md = entry.metadata();
  const mode_t type = known ? *listed : md ? (md->st_mode & S_IFMT) : 0;
  if (is_system_path(p)) {
    LOG_DEBUG(kTarget, fmt::format("Skipping system path: {}", p));
  } else if (!known && !md) {
    LOG_WARN(kTarget, fmt::format("failed to get metadata for {}: {}", p, md.error().debug_text()));
  } else if (type == S_IFDIR && hashers && known) {
    // The hashing threads make the node's path (tree_path_of), as for a file.
    // The directory's own ignore node keeps its path: the entry's copy, as
    // long, then goes back to the walk's thread at once, for its next.
    if (dir_ignore && dir_ignore->dir_text() == p) hashers->add_directory(FileHashers::Directory{{}, dir_ignore});
    else hashers->add_directory(FileHashers::Directory{std::move(entry).into_path_text(), dir_ignore});
    return job.budget->exhausted() ? ignore::VisitAction::Quit : ignore::VisitAction::Continue;
  } else if (type == S_IFDIR) {
    auto tree_path = tree_path_of(job, p);
    if (!tree_path) base::panic("ignore::Walk did not return an absolute path");
    BranchNode b;
    b.path = std::move(*tree_path);
    b.ignore = dir_ignore;
    b.hash.reset();
    b.dirty = true;
    job.tree->tree.lock_or_panic()->branches.insert(std::move(b));
  } else if (type == S_IFREG && job.budget->take()) {
    if (hashers) {
      std::optional<std::uint64_t> size;
      if (!known) size = static_cast<std::uint64_t>(md->st_size);
      LOG_DEBUG(kTarget, "Finished hashing file", {"path", p});
      // The hashing thread makes the node's path (tree_path_of).
      hashers->add(FileHashers::File{std::move(entry).into_path_text(), size});
      return job.budget->exhausted() ? ignore::VisitAction::Quit : ignore::VisitAction::Continue;
    }
    if (auto tree_path = tree_path_of(job, p)) {
      FileNode f{std::move(*tree_path), hash_file(p, static_cast<std::uint64_t>(md->st_size)), false};
      job.tree->tree.lock_or_panic()->files.insert(std::move(f));
    }
  }
  LOG_DEBUG(kTarget, "Finished hashing file", {"path", p});
  return job.budget->exhausted() ? ignore::VisitAction::Quit : ignore::VisitAction::Continue;
}

std::expected<void, MerkleError> walk_root(std::shared_ptr<const RootJob> job, DisposedFlag disposed) {
  auto cfg = dorvilignore::walk_repository(job->root_dir, job->blocklist_path, job->unified_json_blocklist_path);
  if (!cfg) return std::unexpected(MerkleError::make(MerkleError::Kind::WalkSetup, cfg.error().text));
  if (job->global_dorvil_ignore_patterns) add_global_patterns(*cfg, job->root_dir, *job->global_dorvil_ignore_patterns);
  ignore::ParallelWalker walker = cfg->build_parallel();
  LOG_DEBUG(kTarget, "Iterating through files");
  // The walk's own stop flag: a Quit ends this walk only.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Walks never outlive their hashers: every accepted file is recorded when
  // this returns.
  FileHashers hashers(job->tree, FileHashers::default_threads(),
                      [job](std::string_view path) { return tree_path_of(*job, path); });
  ignore::ClosureVisitorFactory factory([&] { return make_visitor(job, disposed, &hashers); });
  auto failure = std::move(walker).run(stop, factory);
  hashers.finish();
  if (failure) base::panic_formatted(std::move(*failure));
  LOG_DEBUG(kTarget, "Finished iterating through files");
  return {};
}

std::expected<Digest, MerkleError> construct(SharedMerkleTree cell, WalkDirConfig config, DisposedFlag disposed) {
  if (config.max_num_files < 0 || config.max_num_files > kMaxNumFilesLimit)
    return std::unexpected(MerkleError::make(MerkleError::Kind::MaxNumFiles, std::to_string(config.max_num_files)));
  LOG_DEBUG(kTreeTarget, "Starting parallel construction");
  const std::lock_guard building(cell->construction);
  const Roots roots = cell->tree.lock_or_panic()->roots;
  if (roots.empty()) base::panic("the tree has no roots");

  auto budget = std::make_shared<FileBudget>(static_cast<std::uint64_t>(config.max_num_files));
  auto job_for = [&](const std::string& dir, std::optional<std::string> name) {
    return std::make_shared<const RootJob>(RootJob{dir, std::move(name), config.log_file_path, config.blocklist_path,
                                                   config.unified_json_blocklist_path,
                                                   config.global_dorvil_ignore_patterns, cell, budget});
  };
  std::optional<DroppedNodes> dropped(std::in_place, cell->tree.lock_or_panic()->clear());
  if (roots.size() == 1) {
    if (auto walked = walk_root(job_for(roots.begin()->second, std::nullopt), disposed); !walked)
      return std::unexpected(std::move(walked.error()));
  } else {
    LOG_DEBUG(kTarget, "Building tree");
    for (const auto& [name, dir] : roots) {
      LOG_DEBUG(kTarget, fmt::format("Building tree {} for root: {}", base::debug_quote(name), base::debug_quote(dir)));
      if (auto walked = walk_root(job_for(dir, name), disposed); !walked) return std::unexpected(std::move(walked.error()));
    }
    LOG_DEBUG(kTarget, "Finished building tree");
  }
  dropped.reset();  // before the release below
  std::expected<Digest, MerkleError> built;
  {
    auto tree = cell->tree.lock_or_panic();
    built = tree->final_construction(open_log(config.log_file_path));
    cell->footprint.store(tree->approximate_bytes(), std::memory_order_relaxed);
  }
  // The walk's threads, listings and ignore chains are gone: one release
  // for the whole construction.
  base::release_free_memory();
  return built;
}

}  // namespace merkle_tree::local_construction
