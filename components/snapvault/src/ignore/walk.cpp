#include "snapvault/ignore/walk.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "base/error.hpp"
#include "base/exit_gate.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "ignore/gitignore.hpp"

namespace snapvault::ignore {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "snapvault::ignore::walk";

std::string_view strip_dot_slash(std::string_view path) {
  while (path.starts_with("./")) path.remove_prefix(2);
  return path;
}

}  // namespace

std::string ignore_config_hash(const SnapshotIgnoreConfig& config) {
  base::ExitGate::Pass pass;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) base::panic("SHA-256 is unavailable");
  const std::uint8_t version[4] = {1, 0, 0, 0};
  EVP_DigestUpdate(ctx.get(), version, sizeof version);
  EVP_DigestUpdate(ctx.get(), BUILTIN_IGNORE_PATTERNS.data(), BUILTIN_IGNORE_PATTERNS.size());
  for (const std::string& pattern : config.extra_patterns) {
    EVP_DigestUpdate(ctx.get(), pattern.data(), pattern.size());
    EVP_DigestUpdate(ctx.get(), "\n", 1);
  }
  EVP_DigestUpdate(ctx.get(), config.use_git_ignores ? "1" : "0", 1);
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  static constexpr char kHex[] = "0123456789abcdef";
  // Digest byte 7 first: the leading 8 bytes read as a little-endian number.
  std::string text;
  for (int i = 7; i >= 0; --i) {
    text += kHex[digest[static_cast<std::size_t>(i)] >> 4];
    text += kHex[digest[static_cast<std::size_t>(i)] & 15];
  }
  return text;
}

namespace walk {

std::size_t walker_threads(std::size_t processors) {
  return processors == 0 ? 2 : std::min<std::size_t>(processors, 8);
}

std::size_t walker_threads() { return walker_threads(base::rt::available_parallelism()); }

::ignore::WalkConfig build_walker(const fs::path& root, const SnapshotIgnoreConfig& config, std::size_t threads) {
  ::ignore::WalkConfig walker(root);
  ::ignore::IgnoreOptions& options = walker.options();
  options.hidden = false;
  options.ignore = false;
  options.parents = true;
  options.git_ignore = config.use_git_ignores;
  options.git_global = config.use_git_ignores;
  options.git_exclude = config.use_git_ignores;
  options.require_git = false;
  options.ignore_case_insensitive = false;
  walker.follow_links = false;
  walker.max_depth.reset();
  walker.max_file_size.reset();
  walker.sort_order.reset();
  walker.threads = threads;
  walker.add_custom_ignore_filename(".dorvilignore");

  ::ignore::GitignoreMatcherBuilder builtin{fs::path(strip_dot_slash(root.native()))};
  std::string_view rest = BUILTIN_IGNORE_PATTERNS;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (auto added = builtin.add_line(std::nullopt, line); !added) {
      base::panic_formatted("malformed built-in ignore pattern " + std::string(line) + ": " +
                            added.error().to_string());
    }
  }
  for (const std::string& pattern : config.extra_patterns) {
    if (auto added = builtin.add_line(std::nullopt, pattern); !added) {
      LOG_WARN(kTarget, "Skipping invalid extra ignore pattern " + pattern + ": " + added.error().to_string());
    }
  }
  auto matcher = builtin.build();
  if (!matcher) {
    LOG_WARN(kTarget, "Failed to build default ignore patterns for " + root.string() +
                          ", built-in exclusions will not apply: " + matcher.error().to_string());
    return walker;
  }
  walker.add_ignore(std::move(*matcher));
  return walker;
}

::ignore::Ignore build_root_matcher(const fs::path& root, const SnapshotIgnoreConfig& config) {
  const ::ignore::WalkConfig walker = build_walker(root, config, 1);
  const ::ignore::Ignore base = ::ignore::Ignore::build_root(walker.ignore_settings);
  auto [with_parents, parent_error] = base.add_parents(root);
  if (parent_error) {
    LOG_WARN(kTarget, "Failed to load some parent ignore files for " + root.string() +
                          ", ignore rules may be incomplete: " + parent_error->to_string());
  }
  auto [node, root_error] = with_parents.add_child(root);
  if (root_error) {
    LOG_WARN(kTarget, "Failed to load ignore files in " + root.string() +
                          ", ignore rules may be incomplete: " + root_error->to_string());
  }
  return node;
}

bool is_ignored(const ::ignore::Ignore& node, std::string_view path, bool is_dir) {
  return node.matched(strip_dot_slash(path), is_dir).is_ignore();
}

}  // namespace walk
}  // namespace snapvault::ignore
