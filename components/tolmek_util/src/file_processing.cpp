#include "tolmek_util/file_processing.hpp"

#include <fmt/format.h>

#include "base/child_process.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "git_stream.hpp"
#include "tolmek_util/attr_file.hpp"
#include "tolmek_util/changed_files.hpp"
#include "tolmek_util/rules.hpp"

namespace tolmek_util::diff {

namespace {

constexpr std::string_view kTarget = "tolmek_util::diff";

}  // namespace

Result<std::vector<GitFile>> build_git_files(const GatherRequest& request, cat_file::BlobLoader& loader) {
  std::vector<std::string> args{"diff", "--name-only", "-z", request.base_rev};
  if (request.head_rev) args.push_back(*request.head_rev);
  auto ex = co_await asio::this_coro::executor;
  auto start = start_git_stream(ex, request.repo_path, std::move(args), "git diff --name-only");
  auto started = co_await std::move(start);
  if (!started) co_return std::unexpected(std::move(started.error()));
  base::Child& child = started->child;
  std::unique_ptr<base::AsyncReader>& reader = started->stdout_reader;

  attr_file::AttrReader attributes(request.repo_path, request.head_rev);
  const bool after = request.includes.file_content_source == ContentSource::After;
  const std::optional<std::string> revision = after ? request.head_rev : std::optional<std::string>(request.base_rev);
  const std::uint64_t max_total_size = request.limits.max_total_size;
  std::vector<GitFile> records;
  std::uint64_t total_loaded_bytes = 0;
  bool truncated = false;
  std::string entry;
  for (;;) {
    entry.clear();
    auto read = reader->read_until('\0', entry);
    auto n = co_await std::move(read);
    if (!n) co_return std::unexpected(Error("build_git_files.next_segment()", Error::os(n.error())));
    if (*n == 0) break;
    if (entry.back() == '\0') entry.pop_back();
    if (!base::is_valid_utf8(entry)) continue;

    auto query = attributes.has_value(entry);
    const bool generated = co_await std::move(query);
    std::optional<std::string> content;
    if (!truncated) {
      auto load = load_side(loader, entry, revision, working_tree_cap(max_total_size, total_loaded_bytes));
      auto side = co_await std::move(load);
      if (!side) co_return std::unexpected(std::move(side.error()));
      if (side->bytes || side->oversize) {
        const std::uint64_t size = side->counted();
        if (size > max_total_size - total_loaded_bytes) {
          truncated = true;
        } else {
          total_loaded_bytes += size;
          content = std::move(side->bytes);
        }
      }
    }
    records.push_back(GitFile{entry, std::move(content), generated});
  }

  auto stop = attributes.shutdown();
  co_await std::move(stop);
  reader.reset();
  auto wait = child.async_wait();
  auto exit = co_await std::move(wait);
  if (!exit) co_return std::unexpected(Error::os(exit.error()));
  if (!exit->success()) {
    co_return std::unexpected(
        Error(fmt::format("git diff --name-only failed with exit code {}", exit->exit_code_or_minus_one())));
  }
  LOG_DEBUG(kTarget, "built git file payloads", {"changed_file_count", records.size()},
            {"total_loaded_bytes", total_loaded_bytes}, {"truncated", truncated});
  co_return records;
}

Result<std::pair<std::vector<GitFile>, std::vector<std::string>>> process_files_in_repo(
    std::shared_ptr<const GatherRequest> request) {
  cat_file::BlobLoader loader(request->repo_path);
  loader.max_file_size = request->limits.max_file_size;
  auto build = build_git_files(*request, loader);
  auto files = co_await std::move(build);
  if (!files) {
    auto stop = loader.shutdown();
    co_await std::move(stop);
    co_return std::unexpected(std::move(files.error()));
  }
  std::vector<std::string> rules;
  if (request->includes.tolmek_rules) {
    std::vector<std::string> paths;
    paths.reserve(files->size());
    for (const auto& file : *files) paths.push_back(file.path);
    markdown::RulesContext context{.rules = {}, .loader = loader, .visited = {}, .revision = request->head_rev};
    auto collect = collect_rules(paths, context);
    co_await std::move(collect);
    rules = std::move(context.rules);
  }
  auto stop = loader.shutdown();
  co_await std::move(stop);
  LOG_DEBUG(kTarget, "processed repository files for tolmek context", {"tolmek_rule_count", rules.size()},
            {"changed_file_count", files->size()});
  co_return std::pair{std::move(*files), std::move(rules)};
}

}  // namespace tolmek_util::diff
