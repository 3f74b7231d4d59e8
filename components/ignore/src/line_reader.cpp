/*
 * Reads regular files, either line by line through a callback or whole into a string. Both readers
 * open through open_regular, retry a read that a signal interrupted, and cap how much they hold in
 * memory. read_lines gathers bytes in one string across reads and hands it on at each newline.
 */
#include "line_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/file.hpp"

namespace ignore::detail {
namespace {

// Opens for reading only when the path names a regular file (links
// followed): the status is asked first, so nothing else is ever opened, and
// again of the open file, in case the path was swapped in between.
std::optional<IgnoreError> open_regular(const std::filesystem::path& path, int& fd_out) {
  auto not_regular = [] { return IgnoreError(IgnoreError::Io{EINVAL, "not a regular file"}); };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return IgnoreError::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return not_regular();
  // O_NONBLOCK keeps open from hanging if the path has become a FIFO since the stat.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return IgnoreError::from_errno(errno);
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return IgnoreError::from_errno(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_regular();
  }
  // Reads of a regular file never block; clear the flag anyway for clarity.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  fd_out = fd;
  return std::nullopt;
}

}  // namespace

std::optional<LineReadError> read_lines(
    const std::filesystem::path& path,
    const std::function<LineStep(std::uint64_t, std::string_view)>& on_line) {
  int raw = -1;
  if (auto err = open_regular(path, raw)) return LineReadError{std::move(*err), 0};
  base::UniqueFd fd(raw);
  char buf[8192];
  std::string line;
  std::uint64_t number = 0;
  auto deliver = [&]() -> std::optional<LineReadError> {
    ++number;
    std::string_view view(line);
    if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
    if (on_line(number, view) == LineStep::Stop) return LineReadError{IgnoreError(IgnoreError::Io{0, ""}), 0};
    line.clear();
    return std::nullopt;
  };
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // number counts delivered lines, so the one being read is number + 1.
      return LineReadError{IgnoreError::from_errno(errno), number + 1};
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      // Tested before appending, so line never grows past the cap; a trailing "\r" counts towards
      // it.
      if (line.size() + part.size() > kMaxLineBytes)
        return LineReadError{IgnoreError(IgnoreError::Io{EFBIG, "line too long"}), number + 1};
      line.append(part);
      // No newline in the rest of this chunk: the part waits in line for the next read, so "ab"
      // followed by "c\n" is delivered as "abc".
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (auto err = deliver()) {
        if (err->line == 0) return std::nullopt;  // stopped by the caller
        return err;
      }
    }
  }
  // Delivers a last line without a newline; a file ending in "\n" gets no extra empty line.
  if (!line.empty()) {
    if (auto err = deliver()) {
      if (err->line == 0) return std::nullopt;
      return err;
    }
  }
  return std::nullopt;
}

std::optional<IgnoreError> read_regular_file(const std::filesystem::path& path, std::string& out) {
  int raw = -1;
  if (auto err = open_regular(path, raw)) return err;
  base::UniqueFd fd(raw);
  char buf[8192];
  out.clear();
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return IgnoreError::from_errno(errno);
    }
    if (n == 0) return std::nullopt;
    // The cap is 64 MiB. On this or a read error, out keeps what was read so far.
    if (out.size() + static_cast<std::size_t>(n) > (64u << 20))
      return IgnoreError(IgnoreError::Io{EFBIG, "file too large"});
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace ignore::detail
