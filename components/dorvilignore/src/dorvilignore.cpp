#include "dorvilignore/dorvilignore.hpp"

#include "base/log.hpp"
#include "ignore/error.hpp"

namespace dorvilignore {

namespace fs = std::filesystem;

// Lock files, environment files, version-control directories, binaries,
// media, archives, office documents, package and cache directories, and the
// product's key directory.
const std::string_view DEFAULT_IGNORE_LIST =
    "package-lock.json\n"
    "pnpm-lock.yaml\n"
    "yarn.lock\n"
    "composer.lock\n"
    "Gemfile.lock\n"
    "bun.lockb\n"
    ".env*\n"
    ".git/\n"
    ".svn/\n"
    ".hg/\n"
    "*.lock\n"
    "*.bak\n"
    "*.tmp\n"
    "*.bin\n"
    "*.exe\n"
    "*.dll\n"
    "*.so\n"
    "*.lockb\n"
    "*.qwoff\n"
    "*.isl\n"
    "*.csv\n"
    "*.pdf\n"
    "*.doc\n"
    "*.doc\n"
    "*.xls\n"
    "*.xlsx\n"
    "*.ppt\n"
    "*.pptx\n"
    "*.odt\n"
    "*.ods\n"
    "*.odp\n"
    "*.odg\n"
    "*.odf\n"
    "*.sxw\n"
    "*.sxc\n"
    "*.sxi\n"
    "*.sxd\n"
    "*.sdc\n"
    "*.jpg\n"
    "*.jpeg\n"
    "*.png\n"
    "*.gif\n"
    "*.bmp\n"
    "*.tif\n"
    "*.mp3\n"
    "*.wav\n"
    "*.wma\n"
    "*.ogg\n"
    "*.flac\n"
    "*.aac\n"
    "*.mp4\n"
    "*.mov\n"
    "*.wmv\n"
    "*.flv\n"
    "*.avi\n"
    "*.zip\n"
    "*.tar\n"
    "*.gz\n"
    "*.7z\n"
    "*.rar\n"
    "*.tgz\n"
    "*.dmg\n"
    "*.iso\n"
    "*.cue\n"
    "*.mdf\n"
    "*.mds\n"
    "*.vcd\n"
    "*.toast\n"
    "*.img\n"
    "*.apk\n"
    "*.msi\n"
    "*.cab\n"
    "*.tar.gz\n"
    "*.tar.xz\n"
    "*.tar.bz2\n"
    "*.tar.lzma\n"
    "*.tar.Z\n"
    "*.tar.sz\n"
    "*.lzma\n"
    "*.ttf\n"
    "*.otf\n"
    "*.pak\n"
    "*.woff\n"
    "*.woff2\n"
    "*.eot\n"
    "*.webp\n"
    "*.vsix\n"
    "*.rmeta\n"
    "*.rlib\n"
    "*.parquet\n"
    "*.svg\n"
    "*.asar\n"
    ".egg-info/\n"
    ".venv/\n"
    "node_modules/\n"
    "__pycache__/\n"
    ".next/\n"
    ".nuxt/\n"
    ".cache/\n"
    ".sass-cache/\n"
    ".gradle/\n"
    ".DS_Store/\n"
    ".ipynb_checkpoints/\n"
    ".pytest_cache/\n"
    ".mypy_cache/\n"
    ".tox/\n"
    ".git/\n"
    ".hg/\n"
    ".svn/\n"
    ".bzr/\n"
    ".lock-wscript/\n"
    ".Python/\n"
    ".jupyter/\n"
    ".history/\n"
    ".yarn/\n"
    ".yarn-cache/\n"
    ".eslintcache/\n"
    ".parcel-cache/\n"
    ".cache-loader/\n"
    ".nyc_output/\n"
    ".node_repl_history/\n"
    ".pnp.js/\n"
    ".pnp/\n"
    ".dorvil/keys\n";

std::expected<ignore::GitignoreMatcher, ignore::IgnoreError> default_ignore_matcher(const fs::path& root) {
  ignore::GitignoreMatcherBuilder builder(root);
  std::string_view rest = DEFAULT_IGNORE_LIST;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    if (auto added = builder.add_line(std::nullopt, rest.substr(0, nl)); !added)
      return std::unexpected(added.error());
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return builder.build();
}

std::expected<ignore::WalkConfig, Error> walk_repository(const std::string& root,
                                                         const std::optional<std::string>& ignore_legacy,
                                                         const std::optional<std::string>& json_blocklist) {
  auto defaults = default_ignore_matcher(root);
  if (!defaults) return std::unexpected(Error{defaults.error().to_string()});
  ignore::WalkConfig config{fs::path(root)};
  config.max_depth.reset();
  config.max_file_size = kMaxFileSize;
  config.options().hidden = false;
  config.options().require_git = false;
  config.add_custom_ignore_filename(".dorvilindexingignore");
  config.add_custom_ignore_filename(".dorvilignore");
  config.add_ignore(std::move(*defaults));
  const std::string legacy_text = ignore_legacy.value_or("");
  const std::string json_text = json_blocklist.value_or("");
  LOG_DEBUG("dorvilignore", "loading global files: ignore_legacy=" + legacy_text + " json_blocklist=" + json_text,
            {"ignore_legacy", legacy_text}, {"json_blocklist", json_text});
  if (ignore_legacy) {
    ignore::GitignoreMatcherBuilder legacy{fs::path()};
    (void)legacy.add_file(*ignore_legacy);  // errors of the legacy file are dropped
    if (auto built = legacy.build()) config.add_ignore(std::move(*built));
  }
  if (json_blocklist) {
    std::string text;
    if (auto err = read_text_file(*json_blocklist, text)) return std::unexpected(*err);
    auto lists = load_lists(text);
    if (!lists) return std::unexpected(lists.error());
    config.ignore_settings.repository_overrides = std::move(*lists);
  }
  return config;
}

}  // namespace dorvilignore
