#include "git_access/repo_access.hpp"

#include <array>

#include "base/log.hpp"

namespace varno::git {

GitResult<std::filesystem::path> index_cache_dir(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path git_dir = root / ".git";
  if (!fs::is_directory(git_dir, ec)) {
    auto repo = open_repository(root);
    if (!repo) {
      return std::unexpected(make_io_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                           "failed to open Git repository: " + repo.error().text));
    }
    git_dir = fs::canonical(git_repository_commondir(repo->get()), ec);
    if (ec) return std::unexpected(make_io_error(ec, ec.message()));
  }
  fs::path dir = git_dir / "dorvil" / "varno";
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(make_io_error(ec, ec.message()));
  return dir;
}

GitResult<Oid> rev_parse_single(git_repository& repository, std::string_view revision) {
  const auto range_error = [] { return std::unexpected(make_error("unexpected rev-parse range")); };
  std::string text(revision);
  // "<rev>^!" names <rev> and excludes its parents: one object. "^<rev>"
  // and "<rev>^@" stand for sets of commits.
  if (text.ends_with("^!")) text.resize(text.size() - 2);
  else if (text.starts_with('^') || text.ends_with("^@")) return range_error();

  git_revspec range;
  if (int rc = git_revparse(&range, &repository, text.c_str()); rc < 0)
    return std::unexpected(last_git_error(rc));
  Object from(range.from);
  Object to(range.to);
  if (range.flags != GIT_REVSPEC_SINGLE || !from) return range_error();
  return Oid::from_git(*git_object_id(from.get()));
}

GitResult<Oid> default_branch(git_repository& repository) {
  static constexpr std::array<const char*, 5> kCandidates = {"remotes/origin/HEAD", "origin/main",
                                                             "origin/master", "main", "master"};
  for (const char* candidate : kCandidates) {
    if (auto id = rev_parse_single(repository, candidate)) return *id;
  }
  return std::unexpected(make_error("could not find default branch for repository"));
}

GitResult<std::uint64_t> count_commits_from(git_repository& repository, std::span<const std::uint8_t> commit_id) {
  if (commit_id.size() != Oid::kSize) return std::unexpected(make_error("commit id must be 20 bytes"));
  git_oid start;
  std::memcpy(start.id, commit_id.data(), Oid::kSize);

  git_revwalk* raw = nullptr;
  if (int rc = git_revwalk_new(&raw, &repository); rc < 0) return std::unexpected(last_git_error(rc));
  Revwalk walk(raw);
  if (int rc = git_revwalk_push(walk.get(), &start); rc < 0) return std::unexpected(last_git_error(rc));

  std::uint64_t count = 0;
  // An item the walk reports as an error counts like a commit. A walk that
  // keeps failing without progress would never end; stop it after a while.
  constexpr int kMaxConsecutiveErrors = 1024;
  int consecutive_errors = 0;
  git_oid id;
  while (true) {
    const int rc = git_revwalk_next(&id, walk.get());
    if (rc == GIT_ITEROVER) break;
    ++count;
    if (rc < 0) {
      if (++consecutive_errors >= kMaxConsecutiveErrors) break;
    } else {
      consecutive_errors = 0;
    }
  }
  return count;
}

std::optional<ThreadRepository> thread_repository(git_repository* shared, const std::filesystem::path& path,
                                                  const Oid& commit) {
  auto repo = shared != nullptr ? reopen_repository(*shared) : open_repository(path);
  if (!repo) return std::nullopt;
  const git_oid id = commit.to_git();
  git_commit* raw_commit = nullptr;
  if (git_commit_lookup(&raw_commit, repo->get(), &id) < 0) return std::nullopt;
  Commit owned_commit(raw_commit);
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, raw_commit) < 0) return std::nullopt;
  return ThreadRepository{std::move(*repo), Tree(tree)};
}

std::optional<TreeEntryInfo> lookup_tree_entry(const ThreadRepository& handle, std::string_view path) {
  if (!handle.tree) return std::nullopt;
  auto entry = find_tree_entry(*handle.tree, path);
  return entry ? *entry : std::nullopt;
}

std::optional<std::string> read_blob(const ThreadRepository& handle, const Oid& id, std::string_view path) {
  if (!handle.repository) return std::nullopt;
  auto odb = open_object_database(*handle.repository);
  if (!odb) return std::nullopt;
  auto blob = read_blob_capped(**odb, id);
  if (!blob || !*blob) {
    if (blob && blob->error() == BlobSkip::TooLarge)
      LOG_DEBUG("varno::query", "skip (blob exceeds MAX_FILE_LEN)", {"path", path});
    return std::nullopt;
  }
  return std::string((*blob)->bytes());
}

}  // namespace varno::git
