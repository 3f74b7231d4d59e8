#include "codebase_snapshot_history/ignore_layers.hpp"

#include "snapvault/ignore/walk.hpp"

namespace codebase_snapshot_history {

const std::string_view& BUILTIN_HISTORY_IGNORE = snapvault::ignore::BUILTIN_IGNORE_PATTERNS;

IgnoreLayer IgnoreLayer::parse(std::string_view text, std::optional<std::string> base_dir,
                               std::optional<std::string> source) {
  ignore::GitignoreMatcherBuilder builder(std::filesystem::path{});
  const std::optional<std::filesystem::path> label =
      source ? std::optional<std::filesystem::path>(*source) : std::nullopt;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    (void)builder.add_line(label, text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  auto matcher = builder.build();
  return {matcher ? std::move(*matcher) : ignore::GitignoreMatcher(), std::move(base_dir), std::move(source)};
}

const IgnoreLayer& builtin_history_layer() {
  // Never destroyed: a history cycle on a thread nobody joins may still be
  // matching against it while the process exits.
  static const auto* layer =
      new IgnoreLayer(IgnoreLayer::parse(BUILTIN_HISTORY_IGNORE, std::nullopt, "<built-in defaults>"));
  return *layer;
}

namespace {
ignore::MatchKind layer_match(const IgnoreLayer& layer, std::string_view path, bool is_dir) {
  if (layer.base_dir) {
    if (!path.starts_with(*layer.base_dir)) return ignore::MatchKind::None;
    path.remove_prefix(layer.base_dir->size());
  }
  return layer.matcher.match_relative(path, is_dir).kind;
}
}  // namespace

bool ignore_layers_match(const std::vector<IgnoreLayer>& layers, std::string_view path, bool is_dir) {
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    const ignore::MatchKind kind = layer_match(*it, path, is_dir);
    if (kind != ignore::MatchKind::None) return kind == ignore::MatchKind::Ignore;
  }
  return layer_match(builtin_history_layer(), path, is_dir) == ignore::MatchKind::Ignore;
}

}  // namespace codebase_snapshot_history
