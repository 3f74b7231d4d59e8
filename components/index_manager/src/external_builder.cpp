#include "index_manager/external_builder.hpp"

#include <string.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "index_build/build_reply.hpp"

namespace varno {

namespace {

constexpr std::size_t kMaxLogLines = 32;
// What is kept of each output stream. The reply is one short line and only
// the first log lines are shown, so a child that floods its output cannot
// exhaust the host's memory; the rest is read and dropped so that it never
// stalls on a full pipe.
constexpr std::size_t kMaxCapturedBytes = std::size_t{1} << 20;

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Removes trailing white space from valid UTF-8.
std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data() + start);
    const std::size_t len = text.size() - start;
    char32_t cp = p[0];
    if (len == 2) cp = (p[0] & 0x1F) << 6 | (p[1] & 0x3F);
    else if (len == 3) cp = (p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    else if (len == 4) cp = (p[0] & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    if (!is_unicode_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace

std::string varnoctl_exit_text(const base::ExitStatus& status) {
  if (status.exited) return std::to_string(status.code);
  const char* name = ::sigabbrev_np(status.code);
  if (name != nullptr) return fmt::format("signal {} (SIG{})", status.code, name);
  return fmt::format("signal {}", status.code);
}

std::expected<ChildOutput, std::error_code> run_child(const std::string& program, const std::vector<std::string>& args,
                                                      const std::vector<std::string>& extra_env) {
  base::Command command{.program = program, .args = args, .env_additions = extra_env};
  auto collected = base::run_blocking(command, {.out = kMaxCapturedBytes, .err = kMaxCapturedBytes});
  if (!collected) return std::unexpected(collected.error());
  return ChildOutput{collected->status, std::move(collected->out), std::move(collected->err)};
}

std::vector<std::string> varnoctl_log_lines(std::string_view err) {
  const std::string text = base::decode_lossy(err);
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty() && lines.size() < kMaxLogLines) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    line = trim_end(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

ExternalIndexBuilder::ExternalIndexBuilder(std::string program, ignore::FileFilter filter_mode,
                                           std::shared_ptr<base::EventSink> events,
                                           std::shared_ptr<base::ChildScope> children)
    : program_(std::move(program)),
      filter_mode_(filter_mode),
      filter_(ignore::build_file_filter(filter_mode)),
      events_(std::move(events)),
      children_(std::move(children)) {}

bool ExternalIndexBuilder::accepts_path(std::string_view path) const { return filter_->accepts(path); }

std::expected<ExternalBuild, IndexError> ExternalIndexBuilder::run(const std::filesystem::path& cache_dir,
                                                                   const std::filesystem::path& root,
                                                                   const git::Oid& commit) const {
  using Outcome = base::VarnoctlInvocationOutcome;
  const std::vector<std::string> args = {"build",           "--worktree", root.string(),
                                         "--commit",        commit.hex(), "--cache-path",
                                         cache_dir.string(), "--filter",  std::string(ignore::file_filter_name(filter_mode_))};
  std::optional<base::ChildScope::Enter> scope;
  if (children_) scope.emplace(children_.get());
  auto child = run_child(program_, args, {fmt::format("VARNOCTL_PARENT_PID={}", ::getpid())});
  if (!child) {
    events_->varnoctl_invocation(Outcome::SpawnFailed);
    return std::unexpected(IndexError::io(child.error()).context("failed to spawn varnoctl"));
  }

  for (auto& line : varnoctl_log_lines(child->err)) events_->info(fmt::format("varnoctl: {}", line));

  std::optional<BuildReply> reply;
  if (base::is_valid_utf8(child->out)) {
    if (auto parsed = BuildReply::parse(child->out)) reply = std::move(*parsed);
  }
  if (!reply) {
    events_->varnoctl_invocation(child->termination.success() ? Outcome::BadOutput : Outcome::Crashed);
    return std::unexpected(IndexError::other(fmt::format("varnoctl produced no parseable output (exit status: {})",
                                                         varnoctl_exit_text(child->termination))));
  }
  if (reply->success) {
    events_->varnoctl_invocation(Outcome::Success);
    auto index = DiskIndexPath::from_index_dir(reply->success->second);
    if (!index.stat_complete_index()) return std::unexpected(IndexError::other("the new index is missing from disk"));
    return ExternalBuild{reply->success->first, std::move(index)};
  }
  if (reply->error) {
    events_->varnoctl_invocation(Outcome::BuildError);
    return std::unexpected(IndexError::other(fmt::format("failed to execute 'varnoctl build': {}", *reply->error)));
  }
  events_->varnoctl_invocation(Outcome::BadOutput);
  return std::unexpected(IndexError::other("failed to execute 'varnoctl build'"));
}

}  // namespace varno
