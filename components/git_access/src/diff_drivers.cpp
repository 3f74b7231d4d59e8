/*
 * Decides which libgit2 diff flags a path needs, either path by path or for a whole commit at
 * once. flags_for asks libgit2 for the path's attribute and lets named turn a driver name into
 * flags from the configuration. contents_decide takes a cheaper route: names_only_drivers scans
 * plain attribute files, line_names_only_drivers judges their lines, and named is asked about the
 * drivers found there, so both routes share the by_name_ cache. A false from contents_decide means
 * only that the scan could not settle the matter, so flags_for still has to be asked.
 */
#include "diff_drivers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string_view>

#include "git_access/commit_queries.hpp"
#include "git_access/git_repository.hpp"

namespace varno::git::detail {

namespace {

std::int64_t nanoseconds(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// Every directory of a libgit2 search path (a ':'-separated list).
std::vector<std::string> search_path(int level) {
  std::vector<std::string> out;
  git_buf buf = GIT_BUF_INIT;
  if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &buf) == 0 && buf.ptr != nullptr) {
    std::string_view rest(buf.ptr, buf.size);
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      // Empty entries are dropped: "/a::/b" gives "/a" and "/b". Without a colon, substr(0, npos)
      // takes the whole rest.
      if (colon != 0) out.emplace_back(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
  }
  git_buf_dispose(&buf);
  // A failed lookup leaves its message in libgit2's per-thread error state; clearing it keeps
  // later code from reporting it as its own.
  git_error_clear();
  return out;
}

bool driver_name_char(char c) {
  // The cast matters because isalnum is undefined for a negative char, which bytes above 127 can
  // be.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

}  // namespace

GitResult<std::uint32_t> DiffDrivers::flags_for(git_repository& repo, const std::string& path) {
  // Only successful answers are stored, zero flags included; after an error the next call asks
  // libgit2 again.
  if (auto it = by_path_.find(path); it != by_path_.end()) return it->second;
  const char* names[] = {"diff"};
  const char* values[1] = {nullptr};
  if (int rc = git_attr_get_many(values, &repo, 0, path.c_str(), 1, names); rc < 0)
    return std::unexpected(make_error(libgit2_error_text(rc)));
  std::uint32_t flags = 0;
  // "-diff" reads as false, a bare "diff" as true and "diff=cpp" as a string; an unspecified
  // attribute keeps 0.
  switch (git_attr_value(values[0])) {
    case GIT_ATTR_VALUE_FALSE: flags = GIT_DIFF_FORCE_BINARY; break;
    case GIT_ATTR_VALUE_TRUE: flags = GIT_DIFF_FORCE_TEXT; break;
    case GIT_ATTR_VALUE_STRING: flags = named(repo, values[0]); break;
    default: break;
  }
  by_path_.emplace(path, flags);
  return flags;
}

std::uint32_t DiffDrivers::named(git_repository& repo, const std::string& name) {
  if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
  std::uint32_t flags = 0;
  // A configuration that cannot be read, or a value that is not a boolean,
  // leaves the decision to the contents, as in the library.
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, &repo) == 0) {
    const Config config(raw);
    int binary = 0;
    if (git_config_get_bool(&binary, raw, ("diff." + name + ".binary").c_str()) == 0)
      flags = binary ? GIT_DIFF_FORCE_BINARY : GIT_DIFF_FORCE_TEXT;
  }
  git_error_clear();
  by_name_.emplace(name, flags);
  return flags;
}

bool DiffDrivers::contents_decide(git_repository& repo, const std::vector<std::string>& dirs) {
  if (!outside_known_) {
    // Set before the lookups, so a failed one is not retried and its file simply stays off the
    // list.
    outside_known_ = true;
    git_buf info = GIT_BUF_INIT;
    if (git_repository_item_path(&info, &repo, GIT_REPOSITORY_ITEM_INFO) == 0 && info.ptr != nullptr)
      outside_files_.push_back(std::string(info.ptr, info.size) + "/attributes");
    git_buf_dispose(&info);
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, &repo) == 0) {
      const Config config(raw);
      git_buf configured = GIT_BUF_INIT;
      if (git_config_get_path(&configured, raw, "core.attributesfile") == 0 && configured.ptr != nullptr)
        outside_files_.emplace_back(configured.ptr, configured.size);
      git_buf_dispose(&configured);
    }
    git_error_clear();
    for (const std::string& dir : search_path(GIT_CONFIG_LEVEL_XDG)) outside_files_.push_back(dir + "/attributes");
    for (const std::string& dir : search_path(GIT_CONFIG_LEVEL_SYSTEM)) outside_files_.push_back(dir + "/gitattributes");
  }
  // The list is fixed, but each call checks the files again; an unchanged file costs one lstat,
  // thanks to the stamps in scanned_.
  for (const std::string& file : outside_files_)
    if (!names_only_drivers(repo, file)) return false;
  const char* workdir = git_repository_workdir(&repo);
  if (workdir == nullptr) return true;
  std::string path;
  for (const std::string& dir : dirs) {
    path.assign(workdir);
    // The worktree path ends in a slash, so "" gives "<workdir>.gitattributes" and "src" gives
    // "<workdir>src/.gitattributes".
    if (!dir.empty()) path.append(dir).push_back('/');
    path.append(".gitattributes");
    if (!names_only_drivers(repo, path)) return false;
  }
  return true;
}

// True when `path` is absent, or a regular file whose every line names at
// most diff drivers without a binary setting.
bool DiffDrivers::names_only_drivers(git_repository& repo, const std::string& path) {
  struct stat st {};
  // ENOTDIR arises when a parent in the path is a file. Any other failure, such as EACCES, does
  // not prove absence and gives false.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (!S_ISREG(st.st_mode)) return false;
  const Scanned stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim), false};
  if (auto it = scanned_.find(path); it != scanned_.end()) {
    const Scanned& s = it->second;
    if (s.device == stamp.device && s.inode == stamp.inode && s.size == stamp.size &&
        s.modified_ns == stamp.modified_ns && s.changed_ns == stamp.changed_ns)
      return s.only_drivers;
  }
  // The verdict starts as false and turns true only after a complete read, so a file that cannot
  // be opened, is too large or ends early is left to the library.
  Scanned verdict = stamp;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    struct stat opened {};
    std::string text;
    // The path may have been replaced since lstat, so the opened file must still be regular and
    // have the same inode. Files of 1 MiB or more are not read.
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_ino == st.st_ino &&
        opened.st_size < (1 << 20)) {
      text.resize(static_cast<std::size_t>(opened.st_size));
      std::size_t filled = 0;
      while (filled < text.size()) {
        const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
      }
      if (filled == text.size()) {
        verdict.only_drivers = true;
        std::string_view rest(text);
        while (verdict.only_drivers && !rest.empty()) {
          const std::size_t eol = rest.find('\n');
          verdict.only_drivers = line_names_only_drivers(repo, rest.substr(0, eol));
          rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        }
      }
    }
    ::close(fd);
  }
  scanned_[path] = verdict;
  return verdict.only_drivers;
}

bool DiffDrivers::line_names_only_drivers(git_repository& repo, std::string_view line) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  if (i == line.size() || line[i] == '#') return true;
  // A macro, or a quoted pattern whose end this reading does not look for.
  if (line[i] == '[' || line[i] == '"') return false;
  while (i < line.size() && !blank(line[i])) ++i;  // the pattern
  // In "*.c text diff=cpp", "text" is passed over and "diff=cpp" is accepted if diff.cpp.binary is
  // not set. In "*.png -diff", the token contains "diff" without starting with "diff=", so the
  // line fails. Trailing blanks give an empty token, which is harmless.
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    const std::string_view token = line.substr(start, i - start);
    if (token.find("binary") != std::string_view::npos) return false;
    if (token.find("diff") == std::string_view::npos) continue;
    constexpr std::string_view kDriver = "diff=";
    if (!token.starts_with(kDriver) || token.size() == kDriver.size()) return false;
    const std::string_view name = token.substr(kDriver.size());
    for (const char c : name)
      if (!driver_name_char(c)) return false;
    // Zero means that named found no usable boolean; even "binary = false" forces text and so
    // fails the line.
    if (named(repo, std::string(name)) != 0) return false;
  }
  return true;
}

}  // namespace varno::git::detail
