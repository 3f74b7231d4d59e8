#include "tolmek_util/rules.hpp"

namespace tolmek_util {

namespace {

std::string_view parent_of(std::string_view path) {
  while (path.ends_with('/') && path.size() > 1) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  path = path.substr(0, slash);
  while (path.ends_with('/') && path.size() > 1) path.remove_suffix(1);
  return path;
}

}  // namespace

std::vector<std::string> rules_candidates(std::span<const std::string> paths) {
  std::vector<std::string> out{std::string(kRulesFileName)};
  for (const auto& path : paths) {
    if (path.starts_with('/')) continue;
    std::vector<std::string_view> ancestors;
    for (std::string_view dir = parent_of(path); !dir.empty() && dir != "/"; dir = parent_of(dir))
      ancestors.push_back(dir);
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it)
      out.push_back(std::string(*it) + "/" + std::string(kRulesFileName));
  }
  return out;
}

base::rt::Task<void> collect_rules(std::span<const std::string> paths, markdown::RulesContext& context) {
  for (auto& candidate : rules_candidates(paths)) {
    auto op = markdown::parse_rules_file(std::move(candidate), context);
    co_await std::move(op);
  }
}

base::rt::Task<std::expected<std::vector<std::string>, Error>> get_tolmek_rules(
    std::filesystem::path repository, std::vector<std::string> paths, std::optional<std::string> head_revision) {
  cat_file::BlobLoader loader(std::move(repository));
  markdown::RulesContext context{.rules = {}, .loader = loader, .visited = {}, .revision = std::move(head_revision)};
  auto collect = collect_rules(paths, context);
  co_await std::move(collect);
  auto stop = loader.shutdown();
  co_await std::move(stop);
  co_return std::move(context.rules);
}

}  // namespace tolmek_util
