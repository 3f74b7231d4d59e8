#include "planted_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/file.hpp"

namespace varno::git::detail {

namespace fs = std::filesystem;

GitError not_regular(const fs::path& path) {
  GitError error = make_error("not a regular file: " + path.string());
  error.not_regular_file = true;
  return error;
}

namespace {

Kind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return Kind::Regular;
  if (S_ISDIR(mode)) return Kind::Directory;
  return Kind::Other;
}

}  // namespace

Kind kind_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Kind::Missing;
  return kind_of_mode(st.st_mode);
}

GitResult<void> check_file(const fs::path& path) {
  const Kind kind = kind_of(path);
  if (kind == Kind::Missing || kind == Kind::Regular) return {};
  return std::unexpected(not_regular(path));
}

GitResult<void> check_worktree_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return {};
  if (kind_of_mode(st.st_mode) == Kind::Other) return std::unexpected(not_regular(path));
  return {};
}

GitResult<std::optional<std::string>> read_small_file(const fs::path& path, std::size_t max_bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
    // A FIFO opened for reading does not fail; a socket does (ENXIO).
    if (errno == ENXIO) return std::unexpected(not_regular(path));
    return std::unexpected(make_io_error({errno, std::system_category()}, "failed to read " + path.string()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(make_io_error({errno, std::system_category()}, "failed to read " + path.string()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(path));
  if (static_cast<std::size_t>(st.st_size) > max_bytes)
    return std::unexpected(make_error("file too large: " + path.string()));
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected(make_io_error({errno, std::system_category()}, "failed to read " + path.string()));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  return text;
}

namespace {

// libgit2 reads the alternates of directories up to this deep (git stops
// one short and says so).
constexpr int kMaxAlternateDepth = 5;

using SeenDirs = std::vector<std::pair<dev_t, ino_t>>;

GitResult<void> collect_object_dirs(const fs::path& objects, int depth, SeenDirs& seen, std::vector<fs::path>& out) {
  struct stat st {};
  if (::stat(objects.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  if (std::find(seen.begin(), seen.end(), id) != seen.end()) return {};
  seen.push_back(id);
  out.push_back(objects);
  if (depth > kMaxAlternateDepth) return {};
  auto text = read_small_file(objects / "info" / "alternates");
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return {};
  std::string_view rest = **text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '.' && depth > 0) continue;
    const fs::path named{std::string(line)};
    if (auto r = collect_object_dirs(named.is_absolute() ? named : objects / named, depth + 1, seen, out); !r) return r;
  }
  return {};
}

}  // namespace

GitResult<std::vector<fs::path>> object_directories(const fs::path& objects) {
  std::vector<fs::path> out;
  SeenDirs seen;
  if (auto r = collect_object_dirs(objects, 0, seen, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

}  // namespace varno::git::detail
