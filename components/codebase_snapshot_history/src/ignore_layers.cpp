#include "codebase_snapshot_history/ignore_layers.hpp"

namespace codebase_snapshot_history {

const std::string_view BUILTIN_HISTORY_IGNORE =
    ".env*\n.git/\n.svn/\n.hg/\n*.bak\n*.tmp\n*.bin\n*.exe\n*.dll\n*.so\n*.qwoff\n*.isl\n"
    "*.mp3\n*.wav\n*.wma\n*.ogg\n*.flac\n*.aac\n*.mp4\n*.mov\n*.wmv\n*.flv\n*.avi\n*.zip\n"
    "*.tar\n*.gz\n*.7z\n*.rar\n*.tgz\n*.dmg\n*.iso\n*.cue\n*.mdf\n*.mds\n*.vcd\n*.toast\n"
    "*.img\n*.apk\n*.msi\n*.cab\n*.tar.gz\n*.tar.xz\n*.tar.bz2\n*.tar.lzma\n*.tar.Z\n*.tar.sz\n"
    "*.lzma\n*.pak\n*.vsix\n*.rmeta\n*.rlib\n*.parquet\n*.asar\n.egg-info/\n.venv/\n"
    "node_modules/\n__pycache__/\n.next/\n.nuxt/\n.cache/\n.sass-cache/\n.gradle/\n.DS_Store/\n"
    ".ipynb_checkpoints/\n.pytest_cache/\n.mypy_cache/\n.tox/\n.bzr/\n.lock-wscript/\n"
    ".Python/\n.jupyter/\n.history/\n.yarn/\n.yarn-cache/\n.eslintcache/\n.parcel-cache/\n"
    ".cache-loader/\n.nyc_output/\n.node_repl_history/\n.pnp.js/\n.pnp/\n.dorvil/keys\n";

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
  static const IgnoreLayer layer = IgnoreLayer::parse(BUILTIN_HISTORY_IGNORE, std::nullopt, "<built-in defaults>");
  return layer;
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
