#include "tolmek_util/diff.hpp"

#include <array>
#include <fstream>
#include <span>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "temp_dir.hpp"
#include "tolmek_util/git_output.hpp"

namespace tolmek_util::diff {

namespace {

constexpr std::string_view kTarget = "tolmek_util::diff";

std::string id_from_output(std::string_view bytes) {
  return std::string(base::trim_white_space(base::decode_lossy(bytes)));
}

// Follows symbolic links; a path that cannot be examined does not match.
bool is_regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

bool is_directory(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// Points the temporary repository at the borrowed object store.
std::expected<void, std::error_code> write_alternates(const std::filesystem::path& git_dir,
                                                      const std::filesystem::path& objects) {
  std::ofstream alternates(git_dir / "objects" / "info" / "alternates", std::ios::binary | std::ios::trunc);
  alternates << base::decode_lossy(objects.native()) << '\n';
  alternates.flush();
  if (!alternates) return std::unexpected(std::make_error_code(std::errc::io_error));
  return {};
}

}  // namespace

bool error_is_exit_1(const Error& error) { return error.message().find("(exit 1):") != std::string::npos; }
bool error_mentions_exit_1(const Error& error) { return error.message().find("(exit 1)") != std::string::npos; }

Result<std::optional<std::string>> rev_parse_verify_quiet(std::filesystem::path repo, std::string revision) {
  auto run = git_output(std::move(repo), {"rev-parse", "--verify", "--quiet", revision + "^{commit}"});
  auto out = co_await std::move(run);
  if (out) co_return id_from_output(*out);
  if (error_is_exit_1(out.error())) co_return std::nullopt;
  co_return std::unexpected(std::move(out.error()));
}

Result<std::string> find_default_branch(std::filesystem::path repo) {
  auto head = git_output(repo, {"symbolic-ref", "--short", kDefaultBranchRefs[0]});
  auto out = co_await std::move(head);
  if (out) {
    if (!base::is_valid_utf8(*out)) co_return std::unexpected(Error("invalid utf-8 sequence in origin/HEAD"));
    co_return std::string(base::trim_white_space(*out));
  }
  for (const char* candidate : std::span(kDefaultBranchRefs).subspan(1)) {
    auto verify = git_output(repo, {"rev-parse", "--verify", candidate});
    auto found = co_await std::move(verify);
    if (found) co_return std::string(candidate);
  }
  co_return std::unexpected(Error("could not find default branch for repository"));
}

Result<std::optional<std::string>> merge_base_with_default_branch(std::filesystem::path repo,
                                                                  std::optional<std::string> base, std::string head) {
  if (!base) {
    auto find = find_default_branch(repo);
    auto branch = co_await std::move(find);
    if (!branch) co_return std::nullopt;
    base = std::move(*branch);
  }
  auto merge = git_merge_base(std::move(repo), std::move(*base), std::move(head));
  auto id = co_await std::move(merge);
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return std::move(*id);
}

Result<std::string> git_merge_base(std::filesystem::path repo, std::string base, std::string head) {
  auto run = git_output(repo, {"merge-base", base, head});
  auto out = co_await std::move(run);
  if (out) co_return id_from_output(*out);
  if (!error_mentions_exit_1(out.error())) co_return std::unexpected(std::move(out.error()));
  auto objects = shallow_object_store(repo);
  if (!objects) co_return std::unexpected(std::move(out.error()));
  auto shallow = shallow_merge_base(std::move(*objects), std::move(base), std::move(head));
  co_return co_await std::move(shallow);
}

std::optional<std::filesystem::path> shallow_object_store(const std::filesystem::path& repo) {
  for (const auto& dir : {repo, repo / ".git"}) {
    if (diff::is_regular_file(dir / "shallow") && diff::is_directory(dir / "objects")) return dir / "objects";
  }
  return std::nullopt;
}

Result<std::string> shallow_merge_base(std::filesystem::path object_dir, std::string base, std::string head) {
  auto temp = PrivateTempDir::create(".tmp-shallow-merge-base-");
  if (!temp) co_return std::unexpected(Error("create temp git dir for shallow merge-base", Error::os(temp.error())));
  auto init = git_output(temp->path(), {"init", "--bare"});
  auto initialised = co_await std::move(init);
  if (!initialised) co_return std::unexpected(Error("init temp git dir for shallow merge-base", initialised.error()));
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(object_dir, ec);
  if (ec) co_return std::unexpected(Error("canonicalize shallow object store", Error::os(ec)));
  if (auto written = write_alternates(temp->path(), canonical); !written)
    co_return std::unexpected(Error("point temp git dir at the shallow object store", Error::os(written.error())));
  auto merge = git_output(temp->path(), {"merge-base", base, head});
  auto out = co_await std::move(merge);
  if (!out) co_return std::unexpected(Error("merge base across a depth-1 shallow boundary", out.error()));
  co_return id_from_output(*out);
}

Result<std::pair<std::string, std::string>> resolve_single_commit_range(std::filesystem::path repo,
                                                                         std::string commit_sha) {
  auto verify = git_output(repo, {"rev-parse", "--verify", "--quiet", commit_sha + "^{commit}"});
  auto head_out = co_await std::move(verify);
  if (!head_out) {
    co_return std::unexpected(Error(fmt::format("'{}' does not resolve to a commit", commit_sha), head_out.error()));
  }
  const std::string head = id_from_output(*head_out);
  const auto resolved = [&](std::string_view event, const std::string& base) {
    LOG_DEBUG(kTarget, event, {"head_sha", head}, {"base_sha", base});
    return std::pair{base, head};
  };

  auto parent = rev_parse_verify_quiet(repo, head + "~1");
  auto parent_id = co_await std::move(parent);
  if (!parent_id) co_return std::unexpected(std::move(parent_id.error()));
  if (*parent_id) co_return resolved("resolved single-commit range to parent", **parent_id);

  auto cat = git_output(repo, {"cat-file", "-p", head});
  auto commit = co_await std::move(cat);
  if (!commit) co_return std::unexpected(Error(fmt::format("failed to read commit '{}'", head), commit.error()));
  std::optional<std::string> listed_parent;
  std::string_view rest = *commit;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) break;
    if (line.starts_with("parent ")) {
      listed_parent = id_from_output(line.substr(7));
      break;
    }
  }

  if (listed_parent) {
    auto graft = rev_parse_verify_quiet(repo, *listed_parent);
    auto graft_id = co_await std::move(graft);
    if (!graft_id) co_return std::unexpected(std::move(graft_id.error()));
    if (*graft_id) co_return resolved("resolved single-commit range through a shallow graft", **graft_id);
    co_return std::unexpected(Error(fmt::format(
        "the parent of commit '{}' is not available locally (shallow clone); fetch more history to review this commit",
        head)));
  }

  auto hash = git_output(repo, {"hash-object", "-t", "tree", "--stdin"});
  auto empty_tree = co_await std::move(hash);
  if (!empty_tree) {
    co_return std::unexpected(Error("failed to compute the empty tree hash for a root commit", empty_tree.error()));
  }
  co_return resolved("resolved single-commit range to empty tree", id_from_output(*empty_tree));
}

}  // namespace tolmek_util::diff
