#include "tolmek_util/diff_text.hpp"

#include <limits>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/child_process.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "tolmek_util/cat_file.hpp"
#include "tolmek_util/git_output.hpp"
#include "git_access/git_program_files.hpp"

namespace tolmek_util::diff {

namespace {

constexpr std::string_view kTarget = "tolmek_util::diff";

void append_lossy(std::string_view bytes, std::string& out) {
  if (base::is_valid_utf8(bytes)) out += bytes;
  else out += base::decode_lossy(bytes);
}

struct CollectedDiff {
  std::string text;
  bool truncated = false;
  std::error_code kill_error;
};

// Reads git's standard output line by line into `diff`; at the limit, kills
// git and stops (the reader closes with this task).
base::rt::Task<std::expected<void, std::error_code>> collect_lines(asio::any_io_executor ex, base::UniqueFd out,
                                                                   base::Child& child, std::uint64_t max_diff_size,
                                                                   CollectedDiff& diff) {
  base::AsyncReader reader(ex, std::move(out));
  std::string line;
  for (;;) {
    line.clear();
    auto read = reader.read_until('\n', line);
    auto n = co_await std::move(read);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return std::expected<void, std::error_code>{};
    if (line.back() == '\n') line.pop_back();
    if (diff.text.size() + line.size() >= max_diff_size) {
      diff.truncated = true;
      diff.kill_error = child.kill();
      co_return std::expected<void, std::error_code>{};
    }
    append_lossy(line, diff.text);
    diff.text += '\n';
  }
}

struct CollectedStderr {
  std::string bytes;
  std::error_code error;
};

base::rt::Task<void> drain_stderr(asio::any_io_executor ex, base::UniqueFd err, CollectedStderr& collected) {
  base::AsyncReader reader(ex, std::move(err));
  auto read = reader.read_to_end(collected.bytes, std::numeric_limits<std::size_t>::max());
  auto n = co_await std::move(read);
  if (!n) collected.error = n.error();
}

// The lines of `content` by the untracked-diff rule.
std::vector<std::string_view> content_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    const std::size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    if (nl == std::string_view::npos) {
      lines.push_back(line);
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    content.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

// git's own diff text whatever the user configured: an external diff program
// (`diff.external`, a driver's `command`) or a textconv filter would replace
// or rewrite the text of every tracked change.
std::vector<std::string> tracked_diff_args(const GatherRequest& request) {
  std::vector<std::string> args{"diff", fmt::format("-U{}", request.includes.context_lines_or_default()),
                                "--no-color", "--no-ext-diff", "--no-textconv", "--src-prefix=a/", "--dst-prefix=b/"};
  if (request.includes.submodules) {
    args.emplace_back("--submodule=diff");
    args.emplace_back("--ignore-submodules=none");
  } else {
    args.emplace_back("--ignore-submodules=all");
  }
  args.push_back(request.base_rev);
  if (request.head_rev) args.push_back(*request.head_rev);
  return args;
}

Result<GitDiffOutput> calculate_git_diff_internal(std::shared_ptr<const GatherRequest> request) {
  using namespace asio::experimental::awaitable_operators;
  base::Command command{.program = "git",
                        .args = varno::git::git_program_args(tracked_diff_args(*request)),
                        .cwd = request->repo_path,
                        .stdin_mode = base::Stdio::Inherit,
                        .stdout_mode = base::Stdio::Pipe,
                        .stderr_mode = base::Stdio::Pipe};
  auto spawn = base::Child::async_spawn(std::move(command));
  auto child = co_await std::move(spawn);
  if (!child) co_return std::unexpected(Error("Failed to execute git diff", Error::os(child.error())));
  auto ex = co_await asio::this_coro::executor;
  CollectedDiff diff;
  CollectedStderr stderr_output;
  auto lines = collect_lines(ex, child->take_stdout(), *child, request->limits.max_diff_size, diff);
  auto drain = drain_stderr(ex, child->take_stderr(), stderr_output);
  auto both = std::move(lines) && std::move(drain);
  auto read = co_await std::move(both);
  if (!read) co_return std::unexpected(Error("calculate_git_diff.next_line()", Error::os(read.error())));
  if (diff.kill_error) co_return std::unexpected(Error::os(diff.kill_error));

  auto wait = child->async_wait();
  auto exit = co_await std::move(wait);
  if (!exit) co_return std::unexpected(Error::os(exit.error()));
  if (exit->success() || diff.truncated) {
    LOG_DEBUG(kTarget, "collected git diff output", {"diff_bytes", diff.text.size()}, {"truncated", diff.truncated});
    co_return GitDiffOutput{std::move(diff.text), diff.truncated};
  }
  if (stderr_output.error) co_return std::unexpected(Error::os(stderr_output.error));
  if (!base::is_valid_utf8(stderr_output.bytes)) co_return std::unexpected(Error("stream did not contain valid UTF-8"));
  co_return std::unexpected(Error(fmt::format("git diff exited with non-zero status code {}:\n{}",
                                              exit->exit_code_or_minus_one(), stderr_output.bytes)));
}

void untracked_file_diff_text(std::string_view path, std::string content, std::string& out) {
  const std::vector<std::string_view> lines = content_lines(content);
  out += fmt::format("diff --git a/{0} b/{0}\nnew file mode 100644\nindex 00000000000..b6b7bab01f4\n"
                     "--- /dev/null\n+++ b/{0}\n@@ -0,0 +1,{1} @@\n",
                     path, lines.size());
  for (const std::string_view line : lines) {
    out += '+';
    out += line;
    out += '\n';
  }
}

Result<void> gather_context_for_untracked_files(const GatherRequest& request, std::string& diff_text,
                                                std::vector<GitFile>& files, std::optional<std::string> submodule_path) {
  auto list = git_output(request.repo_path, {"ls-files", "--other", "--exclude-standard", "-z"});
  auto listing = co_await std::move(list);
  if (!listing) co_return std::unexpected(std::move(listing.error()));

  const ContextLimits& limits = request.limits;
  cat_file::BlobLoader loader(request.repo_path);
  std::uint64_t total = 0;
  std::string_view rest = *listing;
  while (!rest.empty()) {
    const std::size_t nul = rest.find('\0');
    const std::string_view entry = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (!base::is_valid_utf8(entry)) continue;
    // Sized before it is read: a file over `max_file_size` is never read.
    const std::uint64_t cap = limits.max_file_size + 1;
    auto load = loader.load(std::string(entry), std::nullopt, cap);
    auto outcome = co_await std::move(load);
    if (!outcome) continue;
    auto* loaded = std::get_if<cat_file::Loaded>(&*outcome);
    if (loaded == nullptr) continue;
    total += loaded->bytes.size();
    if (total > limits.max_total_size) break;
    std::string path = submodule_path ? fmt::format("{}/{}", *submodule_path, entry) : std::string(entry);
    if (request.includes.file_content_source == ContentSource::After) {
      files.push_back(GitFile{std::move(path), std::move(loaded->bytes), false});
    } else {
      untracked_file_diff_text(path, base::decode_lossy(loaded->bytes), diff_text);
    }
  }
  LOG_DEBUG(kTarget, "collected untracked file context", {"accumulated_bytes", total},
            {"untracked_diff_bytes", diff_text.size()}, {"untracked_file_count", files.size()});
  co_return std::expected<void, Error>{};
}

Result<std::vector<ChangedFile>> find_untracked_files(std::filesystem::path repo_path, ContextLimits limits) {
  GatherRequest request{.repo_path = std::move(repo_path),
                        .base_rev = "HEAD",
                        .head_rev = std::nullopt,
                        .limits = limits,
                        .includes = GatherIncludes{.context_lines = std::nullopt,
                                                   .submodules = false,
                                                   .untracked = true,
                                                   .tolmek_rules = false,
                                                   .file_content_source = ContentSource::After}};
  std::string diff_text;
  std::vector<GitFile> files;
  auto gather = gather_context_for_untracked_files(request, diff_text, files, std::nullopt);
  auto gathered = co_await std::move(gather);
  if (!gathered) co_return std::unexpected(std::move(gathered.error()));
  std::vector<ChangedFile> records;
  records.reserve(files.size());
  for (auto& file : files) {
    records.push_back(ChangedFile{.before_path = std::nullopt,
                                  .before_content = std::nullopt,
                                  .after_path = std::move(file.path),
                                  .after_content = std::move(file.content)});
  }
  LOG_DEBUG(kTarget, "finished collecting untracked files", {"max_file_size", limits.max_file_size},
            {"max_total_size", limits.max_total_size}, {"untracked_file_count", records.size()});
  co_return records;
}

}  // namespace tolmek_util::diff
