#include "tolmek_util/submodules.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/utf8.hpp"
#include "tolmek_util/cat_file.hpp"
#include "tolmek_util/changed_files.hpp"
#include "tolmek_util/diff_text.hpp"
#include "tolmek_util/git_output.hpp"

namespace tolmek_util::diff {

namespace {

bool submodule_checked_out(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::symlink_status(dir / ".git", ec).type() != std::filesystem::file_type::not_found && !ec;
}

const RE2& submodule_status_regex() {
  // Never destroyed: a review may still be running while the process exits.
  static const RE2& regex =
      *new RE2(re2::StringPiece(kSubmoduleStatusPattern.data(), kSubmoduleStatusPattern.size()));
  return regex;
}

// A name that stays inside the repository when used as a directory.
bool is_confined_name(std::string_view name) {
  if (name.empty() || name.starts_with('/')) return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view component = name.substr(start, slash - start);
    if (component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

void place_under(std::string_view name, std::optional<std::string>& path) {
  if (path) *path = std::string(name) + "/" + *path;
}

}  // namespace

SubmodulePaths submodule_names_from_config(std::string_view output) {
  SubmodulePaths names;
  constexpr std::string_view kPrefix = "submodule.";
  constexpr std::string_view kSuffix = ".path";
  while (!output.empty()) {
    const std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (!line.starts_with(kPrefix)) continue;
    std::string_view rest = line.substr(kPrefix.size());
    if (!rest.ends_with(kSuffix)) continue;
    rest.remove_suffix(kSuffix.size());
    if (is_confined_name(rest)) names.emplace(rest);
  }
  return names;
}

Result<SubmodulePaths> list_submodule_paths(std::filesystem::path repo) {
  auto run = git_output(std::move(repo), {"config", "--file", ".gitmodules", "--name-only", "--get-regexp", "path"});
  auto output = co_await std::move(run);
  if (!output) {
    if (error_is_exit_1(output.error())) co_return SubmodulePaths{};
    co_return std::unexpected(std::move(output.error()));
  }
  if (!base::is_valid_utf8(*output)) co_return SubmodulePaths{};
  co_return submodule_names_from_config(*output);
}

Result<std::vector<std::string>> checked_out_submodules(std::filesystem::path repo, std::vector<std::string> names) {
  auto keep_checked_out = [repo = std::move(repo), names = std::move(names)]() mutable {
    std::erase_if(names, [&](const std::string& name) { return !submodule_checked_out(repo / name); });
    return std::move(names);
  };
  base::rt::Runtime* runtime = base::rt::Runtime::current();
  if (runtime == nullptr) co_return keep_checked_out();
  auto job = runtime->spawn_blocking(std::move(keep_checked_out));
  auto join = job.join();
  auto joined = co_await std::move(join);
  if (!joined) co_return std::unexpected(Error(fmt::format("failed to look for checked-out submodules: {}", joined.error().message())));
  co_return std::move(*joined);
}

SubmoduleChanges parse_submodule_changes(std::string_view diff_text, const SubmodulePaths& paths) {
  SubmoduleChanges changes;
  if (paths.empty()) return changes;
  const RE2& regex = submodule_status_regex();
  re2::StringPiece groups[4];
  const re2::StringPiece text(diff_text.data(), diff_text.size());
  std::size_t pos = 0;
  while (pos <= text.size() && regex.Match(text, pos, text.size(), RE2::UNANCHORED, groups, 4)) {
    const std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = groups[0].empty() ? end + 1 : end;
    const bool dirty = groups[1].data() != nullptr;
    const re2::StringPiece path = dirty ? groups[1] : groups[2];
    std::string key(path.data(), path.size());
    if (!paths.contains(key)) continue;
    changes[std::move(key)] = dirty ? std::nullopt : std::optional<std::string>(std::string(groups[3].data(), groups[3].size()));
  }
  return changes;
}

Result<std::vector<ChangedFile>> find_changed_files_in_submodule(std::string name,
                                                                 std::shared_ptr<const ChangedFilesRequest> request) {
  const std::filesystem::path dir = request->repo_path / name;
  cat_file::BlobLoader loader(dir);
  auto discover = build_git_files_baf(dir, "HEAD", std::nullopt, request->limits, loader,
                                      PathFilter::submodule(request->filter_paths, name));
  auto records = co_await std::move(discover);
  auto stop = loader.shutdown();
  co_await std::move(stop);
  if (!records) co_return std::unexpected(std::move(records.error()));
  for (auto& record : *records) {
    place_under(name, record.before_path);
    place_under(name, record.after_path);
  }
  if (request->untracked) {
    auto list = find_untracked_files(dir, request->limits);
    auto untracked = co_await std::move(list);
    if (!untracked) co_return std::unexpected(std::move(untracked.error()));
    for (auto& record : *untracked) {
      place_under(name, record.before_path);
      place_under(name, record.after_path);
      records->push_back(std::move(record));
    }
  }
  co_return records;
}

}  // namespace tolmek_util::diff
