#include "tolmek_util/attr_file.hpp"

#include <stdlib.h>

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "base/child_process.hpp"
#include "base/utf8.hpp"
#include "stop_child.hpp"
#include "temp_dir.hpp"
#include "tolmek_util/git_output.hpp"
#include "git_access/git_program_files.hpp"

namespace tolmek_util::attr_file {

struct AttrReader::CheckAttrProcess {
  base::Child child;
  base::AsyncWriter stdin_pipe;
  base::AsyncReader lines;
};

// The index read from the source revision, for a git without `--source`.
struct AttrReader::SourceIndex {
  PrivateTempDir dir;
  std::filesystem::path file;
};

namespace {

// Whether the git on a search path has `check-attr --source`, asked once for
// the last search path seen (a host changes its PATH rarely, if ever).
struct SourceSupport {
  std::mutex mutex;
  std::optional<std::pair<std::string, bool>> last;
};

SourceSupport& source_support() {
  static SourceSupport support;
  return support;
}

std::string search_path() {
  const char* path = ::getenv("PATH");
  return path != nullptr ? std::string(path) : std::string();
}

// None when git cannot be asked (then no child starts either).
base::rt::Task<std::optional<bool>> git_has_attr_source(std::filesystem::path dir) {
  const std::string key = search_path();
  SourceSupport& support = source_support();
  {
    std::lock_guard lock(support.mutex);
    if (support.last && support.last->first == key) co_return support.last->second;
  }
  auto ask = git_output(std::move(dir), {"version"});
  auto version = co_await std::move(ask);
  if (!version) co_return std::nullopt;
  const bool has = check_attr_has_source(*version);
  std::lock_guard lock(support.mutex);
  support.last = std::pair{key, has};
  co_return has;
}

// `git read-tree <revision>` into `index`; false when git cannot read it.
base::rt::Task<bool> read_tree_into(std::filesystem::path dir, std::string revision, std::filesystem::path index) {
  base::Command command{.program = "git",
                        .args = varno::git::git_program_args({"read-tree", std::move(revision)}),
                        .cwd = std::move(dir),
                        .env_additions = {"GIT_INDEX_FILE=" + index.string()}};
  auto run = base::run_collect(std::move(command));
  auto output = co_await std::move(run);
  co_return output && output->status.success();
}

}  // namespace

bool check_attr_has_source(std::string_view version_output) {
  constexpr std::string_view kPrefix = "git version ";
  if (!version_output.starts_with(kPrefix)) return false;
  std::string_view rest = version_output.substr(kPrefix.size());
  int major = 0, minor = 0;
  auto [after_major, major_error] = std::from_chars(rest.data(), rest.data() + rest.size(), major);
  if (major_error != std::errc() || after_major == rest.data() + rest.size() || *after_major != '.') return false;
  auto [after_minor, minor_error] = std::from_chars(after_major + 1, rest.data() + rest.size(), minor);
  if (minor_error != std::errc()) return false;
  return major > 2 || (major == 2 && minor >= 40);
}

std::optional<std::pair<std::string, std::string_view>> unquote_c_style(std::string_view text) {
  if (!text.starts_with('"')) return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') return std::pair{std::move(out), text.substr(i + 1)};
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (const char e = text[i]) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '"':
      case '\\': out.push_back(e); break;
      default: {
        if (e < '0' || e > '3' || i + 2 >= text.size()) return std::nullopt;
        int value = 0;
        for (std::size_t k = 0; k < 3; ++k) {
          const char d = text[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          value = value * 8 + (d - '0');
        }
        out.push_back(static_cast<char>(value));
        i += 2;
      }
    }
  }
  return std::nullopt;
}

AttrReader::AttrReader(std::filesystem::path repository_dir, std::optional<std::string> source)
    : repository_dir_(std::move(repository_dir)), source_(std::move(source)) {}

// Killed without waiting; the child is reaped once it has ended.
AttrReader::~AttrReader() {
  if (!process_) return;
  (void)process_->child.kill();
  (void)process_->child.try_wait();
}

base::rt::Task<void> AttrReader::shutdown() {
  if (process_) {
    auto op = stop(std::move(process_));
    co_await std::move(op);
  }
  source_index_.reset();
}

base::rt::Task<void> AttrReader::stop(std::unique_ptr<CheckAttrProcess> process) {
  auto op = stop_child(process->child, process->stdin_pipe);
  co_await std::move(op);
}

base::rt::Task<std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>>>
AttrReader::child_command() {
  using Prepared = std::pair<std::vector<std::string>, std::vector<std::string>>;
  std::vector<std::string> args{"check-attr"};
  std::vector<std::string> env;
  if (source_) {
    auto ask = git_has_attr_source(repository_dir_);
    const std::optional<bool> has_source = co_await std::move(ask);
    if (has_source.value_or(true)) {
      args.insert(args.end(), {"--source", *source_});
    } else {
      if (!source_index_) {
        // A revision is never taken for an option of read-tree.
        if (source_->starts_with('-')) {
          source_unreadable_ = true;
          co_return std::nullopt;
        }
        auto dir = PrivateTempDir::create(".tmp-check-attr-source-");
        if (!dir) co_return std::nullopt;  // as a child that cannot start: the next path tries again
        std::filesystem::path file = dir->path() / "index";
        auto read = read_tree_into(repository_dir_, *source_, file);
        if (!co_await std::move(read)) {
          source_unreadable_ = true;
          co_return std::nullopt;
        }
        source_index_.reset(new SourceIndex{std::move(*dir), std::move(file)});
      }
      args.emplace_back("--cached");
      env.push_back("GIT_INDEX_FILE=" + source_index_->file.string());
    }
  }
  args.insert(args.end(), {"--stdin", std::string(kGeneratedAttribute)});
  co_return Prepared{std::move(args), std::move(env)};
}

base::rt::Task<bool> AttrReader::has_value(std::string path) {
  // One answer per path: a line feed would split the request.
  if (path.find('\n') != std::string::npos) co_return false;
  if (!process_) {
    if (source_unreadable_) co_return false;
    auto prepare = child_command();
    auto prepared = co_await std::move(prepare);
    if (!prepared) co_return false;
    base::Command command{.program = "git",
                          .args = varno::git::git_program_args(std::move(prepared->first)),
                          .cwd = repository_dir_,
                          .env_additions = std::move(prepared->second),
                          .stdin_mode = base::Stdio::Pipe,
                          .stdout_mode = base::Stdio::Pipe,
                          .stderr_mode = base::Stdio::Inherit};
    auto spawn = base::Child::async_spawn(std::move(command));
    auto child = co_await std::move(spawn);
    if (!child) co_return false;
    auto ex = co_await asio::this_coro::executor;
    base::UniqueFd in = child->take_stdin();
    base::UniqueFd out = child->take_stdout();
    process_.reset(new CheckAttrProcess{std::move(*child), base::AsyncWriter(ex, std::move(in)),
                                        base::AsyncReader(ex, std::move(out))});
  }

  const std::string request = path + "\n";
  auto write = process_->stdin_pipe.write_all(request);
  bool failed = !(co_await std::move(write));
  if (!failed) {
    line_.clear();
    auto read = process_->lines.read_until('\n', line_);
    auto got = co_await std::move(read);
    if (got && *got == 0) co_return false;  // end of output: the child stays
    failed = !got;
    if (line_.ends_with('\n')) line_.pop_back();
    if (line_.ends_with('\r')) line_.pop_back();
    failed = failed || !base::is_valid_utf8(line_);
  }
  if (failed) {
    auto stopping = stop(std::move(process_));
    co_await std::move(stopping);
    co_return false;
  }

  const std::string suffix = fmt::format(": {}: {}", kGeneratedAttribute, kGeneratedValue);
  if (auto quoted = unquote_c_style(line_)) co_return quoted->first == path && quoted->second == suffix;
  co_return line_ == path + suffix;
}

}  // namespace tolmek_util::attr_file
