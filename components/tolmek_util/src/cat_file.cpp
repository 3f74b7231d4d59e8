#include "tolmek_util/cat_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/child_process.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "stop_child.hpp"
#include "base/white_space.hpp"
#include "git_access/git_program_files.hpp"

namespace tolmek_util::cat_file {

namespace {

constexpr std::string_view kTarget = "tolmek_util::cat_file";
// What the one-shot read keeps of git's standard error for its message.
constexpr std::size_t kMaxStderrBytes = 64 * 1024;

Unavailable too_large(std::uint64_t size) {
  return Unavailable{fmt::format("file too large ({} bytes) to process", size), size};
}

Unavailable read_failure(std::string_view why) { return Unavailable{fmt::format("failed to read file: {}", why)}; }
Unavailable read_failure(int err) { return read_failure(std::error_code(err, std::system_category()).message()); }

// An unsigned decimal, optionally with a leading "+", that fits 64 bits.
std::optional<std::uint64_t> parse_size(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

bool lies_inside(std::string_view path, std::string_view dir) {
  if (dir == "/") return true;
  return path == dir || (path.starts_with(dir) && path[dir.size()] == '/');
}

// Reads a regular file inside the repository directory, below `limit` bytes.
LoadOutcome read_working_tree_file(const std::filesystem::path& repository_dir, const std::string& path,
                                   std::uint64_t limit) {
  const std::filesystem::path joined = repository_dir / path;
  base::UniqueFd fd(::open(joined.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return read_failure(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return read_failure(errno);
  if (S_ISDIR(st.st_mode)) return read_failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return read_failure("not a regular file");

  char repo_real[PATH_MAX];
  if (::realpath(repository_dir.c_str(), repo_real) == nullptr) return read_failure(errno);
  char file_real[PATH_MAX];
  const std::string link = fmt::format("/proc/self/fd/{}", fd.get());
  const ssize_t n = ::readlink(link.c_str(), file_real, sizeof file_real - 1);
  if (n < 0) return read_failure(errno);
  if (!lies_inside(std::string_view(file_real, static_cast<std::size_t>(n)), repo_real))
    return read_failure("the file lies outside the repository");

  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size >= limit) return too_large(size);
  // The file may grow while it is read: never keep `limit` bytes or more.
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() >= limit) return too_large(bytes.size());
      bytes.resize(std::min<std::uint64_t>(limit, bytes.size() + 65536));
    }
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return read_failure(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return Loaded{std::move(bytes)};
}

}  // namespace

struct BlobLoader::CatFileBatch {
  base::Child child;
  base::AsyncWriter stdin_pipe;
  base::AsyncReader stdout_reader;

  static base::rt::Task<std::expected<std::unique_ptr<CatFileBatch>, Error>> start(std::filesystem::path dir,
                                                                                    asio::any_io_executor ex) {
    base::Command command{.program = "git",
                          .args = varno::git::git_program_args({"cat-file", "--batch"}),
                          .cwd = std::move(dir),
                          .stdin_mode = base::Stdio::Pipe,
                          .stdout_mode = base::Stdio::Pipe,
                          .stderr_mode = base::Stdio::Inherit};
    auto spawn = base::Child::async_spawn(std::move(command));
    auto child = co_await std::move(spawn);
    if (!child) co_return std::unexpected(Error("Failed to execute git cat-file --batch", Error::os(child.error())));
    base::UniqueFd in = child->take_stdin();
    base::UniqueFd out = child->take_stdout();
    co_return std::unique_ptr<CatFileBatch>(
        new CatFileBatch{std::move(*child), base::AsyncWriter(ex, std::move(in)), base::AsyncReader(ex, std::move(out))});
  }
};

BlobLoader::BlobLoader(std::filesystem::path repository_dir) : repository_dir_(std::move(repository_dir)) {}

// Dropping the process closes its pipes; the child sees end of input and exits.
BlobLoader::~BlobLoader() = default;

base::rt::Task<void> BlobLoader::shutdown() {
  if (!process_) co_return;
  auto op = stop(std::move(process_));
  co_await std::move(op);
}

base::rt::Task<std::expected<LoadOutcome, Error>> BlobLoader::load(std::string path,
                                                                   std::optional<std::string> revision,
                                                                   std::optional<std::uint64_t> working_tree_limit) {
  if (!revision) {
    auto read = load_working_tree(std::move(path), working_tree_limit.value_or(max_file_size));
    co_return co_await std::move(read);
  }
  std::string pathspec = *revision + ":" + path;
  // A line feed would split the request line: such paths take the one-shot read.
  if (pathspec.find('\n') == std::string::npos) {
    auto ex = co_await asio::this_coro::executor;
    for (std::size_t attempt = 0; attempt < max_retries; ++attempt) {
      if (!process_) {
        auto start = CatFileBatch::start(repository_dir_, ex);
        auto started = co_await std::move(start);
        if (!started) co_return std::unexpected(std::move(started.error()));
        process_ = std::move(*started);
      }
      auto op = request(pathspec);
      auto outcome = co_await std::move(op);
      if (outcome) co_return std::move(*outcome);
      LOG_DEBUG(kTarget, "retrying git cat-file batch loader after read failure", {"attempt", attempt + 1});
      auto stopping = stop(std::move(process_));
      co_await std::move(stopping);
    }
    LOG_DEBUG(kTarget, "falling back to direct git cat-file blob read");
  }
  auto direct = load_directly(std::move(pathspec));
  co_return co_await std::move(direct);
}

base::rt::Task<std::expected<LoadOutcome, BlobLoader::HardFailure>> BlobLoader::request(const std::string& pathspec) {
  const std::string line = pathspec + "\n";
  auto write = process_->stdin_pipe.write_all(line);
  if (!(co_await std::move(write))) co_return std::unexpected(HardFailure{});

  base::AsyncReader& reader = process_->stdout_reader;
  header_line_.clear();
  auto read_header = reader.read_until('\n', header_line_);
  auto header_bytes = co_await std::move(read_header);
  // End of output before any header byte: the process died; retry.
  if (!header_bytes || *header_bytes == 0) co_return std::unexpected(HardFailure{});

  const std::string header = std::string(base::trim_white_space(base::decode_lossy(header_line_)));
  // "<pathspec> missing" is matched whole: a path with spaces could otherwise
  // pass for a header with a size and stall the read on content never sent.
  if (header == pathspec + " missing" || header == pathspec + " ambiguous")
    co_return Unavailable{fmt::format("expected 'blob' in git cat-file output; header: {}", header)};
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t space = header.find(' ', start);
    fields.push_back(std::string_view(header).substr(start, space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  if (fields.size() < 2 || fields[1] != "blob") {
    // A tree or commit answer still carries its content: drain it so that the
    // next request reads its own answer; when that fails, drop the process.
    if (fields.size() >= 3) {
      if (auto size = parse_size(fields[2])) {
        auto skip = reader.skip(*size);
        auto skipped = co_await std::move(skip);
        std::array<char, 1> newline{};
        auto nl = reader.read_exact(newline);
        auto ended = co_await std::move(nl);
        if (!skipped || *skipped != *size || !ended || newline[0] != '\n') {
          auto stopping = stop(std::move(process_));
          co_await std::move(stopping);
        }
      }
    }
    co_return Unavailable{fmt::format("expected 'blob' in git cat-file output; header: {}", header)};
  }
  const std::optional<std::uint64_t> size = fields.size() >= 3 ? parse_size(fields[2]) : std::nullopt;
  if (!size) co_return Unavailable{fmt::format("missing file size from git cat-file; header: {}", header)};

  LoadOutcome outcome;
  if (*size < max_file_size) {
    std::string bytes(static_cast<std::size_t>(*size), '\0');
    auto read = reader.read_exact(bytes);
    if (!(co_await std::move(read))) co_return std::unexpected(HardFailure{});
    outcome = Loaded{std::move(bytes)};
  } else {
    auto skip = reader.skip(*size);
    if (!(co_await std::move(skip))) co_return std::unexpected(HardFailure{});
    outcome = too_large(*size);
  }
  std::array<char, 1> newline{};
  auto nl = reader.read_exact(newline);
  if (!(co_await std::move(nl)) || newline[0] != '\n') co_return std::unexpected(HardFailure{});
  co_return outcome;
}

base::rt::Task<std::expected<LoadOutcome, Error>> BlobLoader::load_directly(std::string pathspec) {
  base::Command command{.program = "git",
                        .args = varno::git::git_program_args({"cat-file", "blob", pathspec}),
                        .cwd = repository_dir_,
                        .stdin_mode = base::Stdio::Inherit};
  // Content is kept below the size bound; the rest is counted, not stored.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(max_file_size, SIZE_MAX));
  auto run = base::run_collect(std::move(command), {.out = keep, .err = kMaxStderrBytes});
  auto output = co_await std::move(run);
  if (!output) co_return std::unexpected(Error("Failed to execute git cat-file blob SHA", Error::os(output.error())));
  if (!output->status.success()) {
    co_return Unavailable{fmt::format("git cat-file blob failed with exit code {}: {}",
                                      output->status.exit_code_or_minus_one(),
                                      base::trim_white_space(base::decode_lossy(output->err)))};
  }
  if (output->out_total >= max_file_size) co_return too_large(output->out_total);
  LOG_DEBUG(kTarget, "loaded content via direct git cat-file", {"outputBytes", output->out.size()});
  co_return Loaded{std::move(output->out)};
}

base::rt::Task<std::expected<LoadOutcome, Error>> BlobLoader::load_working_tree(std::string path,
                                                                                std::uint64_t limit) {
  base::rt::Runtime* runtime = base::rt::Runtime::current();
  if (runtime == nullptr) co_return read_working_tree_file(repository_dir_, path, limit);
  auto job = runtime->spawn_blocking(
      [dir = repository_dir_, path = std::move(path), limit] { return read_working_tree_file(dir, path, limit); });
  auto join = job.join();
  auto joined = co_await std::move(join);
  if (!joined) co_return Unavailable{fmt::format("failed to read file: {}", joined.error().message())};
  co_return std::move(*joined);
}

base::rt::Task<std::expected<std::optional<std::string>, Error>> BlobLoader::load_text(
    std::string path, std::optional<std::string> revision) {
  auto op = load(std::move(path), std::move(revision));
  auto outcome = co_await std::move(op);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (auto* unavailable = std::get_if<Unavailable>(&*outcome)) co_return std::unexpected(Error(unavailable->reason));
  const std::string text = base::decode_lossy(std::get<Loaded>(*outcome).bytes);
  const std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) co_return std::nullopt;
  co_return std::string(trimmed);
}

base::rt::Task<void> BlobLoader::stop(std::unique_ptr<CatFileBatch> process) {
  auto op = stop_child(process->child, process->stdin_pipe);
  co_await std::move(op);
}

}  // namespace tolmek_util::cat_file
