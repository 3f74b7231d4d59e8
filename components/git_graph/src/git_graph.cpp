#include "git_graph/git_graph.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/child_process.hpp"
#include "base/utf8.hpp"
#include "dorvilignore/dorvilignore.hpp"
#include "git_access/git_program_files.hpp"
#include "git_graph/co_change.hpp"
#include "ignore/walk.hpp"

namespace git_graph {

namespace fs = std::filesystem;

namespace {

std::expected<std::string, std::error_code> canonical_text(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::unexpected(ec);
  return resolved.string();
}

Error relevant_failure(std::string_view cause) { return Error{fmt::format("Failed to get relevant paths: {}", cause)}; }

std::expected<ignore::WalkConfig, Error> walk_config(const GitGraphState& state) {
  auto config = dorvilignore::walk_repository(state.root, state.first_path, state.second_path);
  if (!config) return std::unexpected(Error{config.error().message()});
  return std::move(*config);
}

// Reads git's standard output into the scores; the reader (and so the pipe)
// ends with this coroutine, which makes a git still writing stop.
base::rt::Task<std::expected<void, Error>> score_log(base::UniqueFd out, CoChangeScores& scores) {
  auto ex = co_await asio::this_coro::executor;
  base::AsyncReader reader(ex, std::move(out), 64 * 1024);
  std::string line;
  for (;;) {
    line.clear();
    auto op = reader.read_until('\n', line);
    auto read = co_await std::move(op);
    if (!read) co_return std::unexpected(Error{read.error().message()});
    if (*read == 0) break;
    if (line.back() == '\n') line.pop_back();
    auto fed = scores.feed_line(line);
    if (!fed) co_return std::unexpected(std::move(fed.error()));
  }
  scores.finish();
  co_return std::expected<void, Error>{};
}

base::rt::Task<std::expected<std::string, std::error_code>> drain_errors(base::UniqueFd err) {
  auto ex = co_await asio::this_coro::executor;
  base::AsyncReader reader(ex, std::move(err));
  std::string text;
  auto op = reader.read_to_end(text, 1 << 20);
  auto read = co_await std::move(op);
  if (!read) co_return std::unexpected(read.error());
  co_return text;
}

}  // namespace

std::expected<std::shared_ptr<const GitGraphState>, Error> GitGraphState::open(const std::string& root,
                                                                                const std::optional<std::string>& first,
                                                                                const std::optional<std::string>& second) {
  auto failure = [](const std::error_code& ec) { return Error{fmt::format("Failed to create GitGraph: {}", ec.message())}; };
  auto state = std::make_shared<GitGraphState>();
  auto canonical_root = canonical_text(root);
  if (!canonical_root) return std::unexpected(failure(canonical_root.error()));
  state->root = std::move(*canonical_root);
  for (auto [given, slot] : {std::pair{&first, &state->first_path}, std::pair{&second, &state->second_path}}) {
    if (!*given) continue;
    auto canonical = canonical_text(**given);
    if (!canonical) return std::unexpected(failure(canonical.error()));
    *slot = std::move(*canonical);
  }
  std::error_code ec;
  (void)fs::symlink_status(fs::path(state->root) / ".git", ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(failure(ec));
  state->has_git = !ec;
  return std::shared_ptr<const GitGraphState>(std::move(state));
}

std::expected<std::vector<std::string>, Error> bfs_paths(const GitGraphState& state, std::uint32_t max_depth,
                                                         std::optional<std::uint32_t> limit) {
  auto config = walk_config(state);
  if (!config) return std::unexpected(Error{fmt::format("Failed to perform DFS walk: {}", config.error().text)});
  config->max_depth = max_depth;
  config->directories_only = true;
  config->options().hidden = true;
  std::vector<std::string> paths;
  if (limit && *limit == 0) return paths;
  ignore::Walk walk = config->build();
  while (auto item = walk.next()) {
    auto* entry = std::get_if<ignore::WalkEntry>(&*item);
    if (entry == nullptr || !entry->is_dir()) continue;
    std::string text = std::move(*entry).into_path().string();
    if (!base::is_valid_utf8(text)) continue;
    paths.push_back(std::move(text));
    if (limit && paths.size() >= *limit) break;
  }
  return paths;
}

// g++ 12 reports the coroutine frame of this function as freed by a
// mismatched operator delete; asio allocates and frees it with its own pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
base::rt::Task<std::expected<std::vector<std::string>, Error>> relevant_paths(
    std::shared_ptr<const GitGraphState> state, std::vector<std::string> paths, std::uint32_t max_commits,
    std::uint32_t max_results) {
  using namespace asio::experimental::awaitable_operators;
  if (!state->has_git) co_return paths;

  // git log reads the configuration, HEAD and the ref it leads to, the
  // objects, the history's own files, the mail map and what its diffs read
  // (never the index); a planted file among them would hold git for ever.
  using varno::git::RepoFiles;
  varno::git::GitReads reads;
  reads.files = RepoFiles::Open | RepoFiles::Head | RepoFiles::Objects | RepoFiles::LooseObjects |
                RepoFiles::History | RepoFiles::Mailmap | RepoFiles::Attributes;
  reads.revisions = {"HEAD"};
  reads.log = true;
  auto check = varno::git::check_before_git(state->root, std::move(reads));
  auto checked = co_await std::move(check);
  if (!checked) co_return std::unexpected(relevant_failure(checked.error().message()));

  CoChangeScores scores(paths);
  base::Command command{.program = "git",
                        .args = varno::git::git_program_args({"log", "--format=format:%aE", "--first-parent",
                                                              "--name-status", "--find-renames", "--diff-filter=RAMD",
                                                              fmt::format("-n{}", max_commits)}),
                        .cwd = state->root,
                        .env_additions = {},
                        .stdin_mode = base::Stdio::Inherit,
                        .stdout_mode = base::Stdio::Pipe,
                        .stderr_mode = base::Stdio::Pipe};
  auto spawn = base::Child::async_spawn(std::move(command));
  auto spawned = co_await std::move(spawn);
  if (!spawned) co_return std::unexpected(relevant_failure("Failed to spawn git process"));
  base::Child child = std::move(*spawned);
  base::UniqueFd out = child.take_stdout();
  if (!out) co_return std::unexpected(relevant_failure("Failed to get stdout handle"));
  base::UniqueFd err = child.take_stderr();

  // Standard error is drained while the output is read, so that git never
  // blocks on a full error pipe.
  auto read_out = score_log(std::move(out), scores);
  auto read_err = drain_errors(std::move(err));
  auto both = std::move(read_out) && std::move(read_err);
  auto [scored, errors] = co_await std::move(both);
  if (!scored) co_return std::unexpected(relevant_failure(scored.error().text));

  auto wait = child.async_wait();
  auto status = co_await std::move(wait);
  if (!status) co_return std::unexpected(relevant_failure("Failed to wait for git process completion"));
  if (!status->success()) {
    if (!errors || !base::is_valid_utf8(*errors)) co_return std::unexpected(relevant_failure("Failed to read stderr"));
    co_return std::unexpected(relevant_failure(fmt::format("Git command failed: {}", *errors)));
  }

  auto config = walk_config(*state);
  if (!config) co_return std::unexpected(relevant_failure(config.error().text));
  ignore::Ignore matcher = ignore::Ignore::build_root(config->ignore_settings);

  base::rt::Runtime* runtime = base::rt::Runtime::current();
  if (runtime == nullptr) co_return std::unexpected(relevant_failure("no runtime is current"));
  auto handle = runtime->spawn_blocking(
      [&scores, &matcher, root = state->root, max_results] {
        return select_relevant_paths(scores, matcher, root, max_results);
      });
  auto join = handle.join();
  auto joined = co_await std::move(join);
  if (!joined) co_return std::unexpected(relevant_failure(joined.error().message()));
  if (!*joined) co_return std::unexpected(relevant_failure(joined->error().text));
  co_return std::move(**joined);
}
#pragma GCC diagnostic pop

}  // namespace git_graph
