/*
 * Finds the user's global git excludes file and builds a matcher from it. build_global_excludes
 * gets the path from global_excludes_path, which looks for an excludesfile setting in the git
 * configuration files and otherwise names a default location. A missing file or setting is no
 * error: it leads to the next choice or to an empty matcher.
 */
#include "ignore/global_excludes.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <re2/re2.h>
#include <vector>

#include "ignore/gitignore.hpp"
#include "line_reader.hpp"
#include "base/utf8.hpp"

namespace ignore {
namespace {

const RE2& excludesfile_regex() {
  // Allocated once and never freed, so it stays usable during program exit. The lazy "\S+?" leaves
  // a closing quote to the optional one after it: a value written "~/x" in quotes is captured as
  // ~/x.
  static const RE2* re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);  // raw bytes, ASCII classes
    o.set_log_errors(false);
    return new RE2(R"re((?im)^\s*excludesfile\s*=\s*"?\s*(\S+?)\s*"?\s*$)re", o);
  }();
  return *re;
}

std::optional<std::filesystem::path> password_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 512;
  // ERANGE means the buffer was too small, so it doubles; starting from 512 bytes, the sixteenth
  // and last try has 16 MiB.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::vector<char> buf(size);
    struct passwd pw {};
    struct passwd* result = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE) {
      size *= 2;
      continue;
    }
    if (rc != 0 || result == nullptr || pw.pw_dir == nullptr) return std::nullopt;
    // pw_dir points into buf, so it must be copied before buf goes away.
    return std::filesystem::path(pw.pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> setting_in_file(const std::filesystem::path& file) {
  std::string bytes;
  if (detail::read_regular_file(file, bytes)) return std::nullopt;
  return excludesfile_setting(bytes);
}

}  // namespace

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  return password_home();
}

std::optional<std::filesystem::path> config_directory() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return std::filesystem::path(xdg);
  if (auto home = home_directory()) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> excludesfile_setting(std::string_view config_bytes) {
  re2::StringPiece value;
  if (!RE2::PartialMatch(re2::StringPiece(config_bytes.data(), config_bytes.size()),
                         excludesfile_regex(), &value))
    return std::nullopt;
  std::string_view v(value.data(), value.size());
  if (!base::is_valid_utf8(v)) return std::nullopt;
  // Only a leading "~" (alone or before "/") names the home directory, as in git.
  if (v.starts_with('~') && (v.size() == 1 || v[1] == '/')) {
    // The strings are joined by hand because the path operator "/" would drop the home directory
    // in front of an absolute "/x". Names such as "~bob/x", or any "~" when no home is known, are
    // kept as written.
    if (auto home = home_directory()) return std::filesystem::path(home->native() + std::string(v.substr(1)));
  }
  return std::filesystem::path(std::string(v));
}

std::optional<std::filesystem::path> global_excludes_path() {
  // The first setting found wins, and the default at the end is returned without checking that it
  // exists.
  if (auto home = home_directory())
    if (auto p = setting_in_file(*home / ".gitconfig")) return p;
  auto config = config_directory();
  if (!config) return std::nullopt;
  if (auto p = setting_in_file(*config / "git" / "config")) return p;
  return *config / "git" / "ignore";
}

std::pair<GitignoreMatcher, std::optional<IgnoreError>> GitignoreMatcherBuilder::build_global_excludes(
    bool ignore_case) {
  GitignoreMatcherBuilder builder{std::filesystem::path()};
  builder.set_ignore_case(ignore_case);
  auto path = global_excludes_path();
  if (!path) return {GitignoreMatcher::new_empty(), std::nullopt};
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return {GitignoreMatcher::new_empty(), std::nullopt};
  ErrorCollector errors;
  errors.add_unless_io(builder.add_file(*path));
  auto built = builder.build();
  // A failed build still gives a usable, empty matcher beside the collected errors.
  if (!built) {
    errors.add(built.error());
    return {GitignoreMatcher::new_empty(), std::move(errors).finish()};
  }
  return {std::move(*built), std::move(errors).finish()};
}

}  // namespace ignore
