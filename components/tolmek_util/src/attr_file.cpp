#include "tolmek_util/attr_file.hpp"

#include <fmt/format.h>

#include "base/child_process.hpp"
#include "base/utf8.hpp"
#include "stop_child.hpp"

namespace tolmek_util::attr_file {

struct AttrReader::CheckAttrProcess {
  base::Child child;
  base::AsyncWriter stdin_pipe;
  base::AsyncReader lines;
};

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
  if (!process_) co_return;
  auto op = stop(std::move(process_));
  co_await std::move(op);
}

base::rt::Task<void> AttrReader::stop(std::unique_ptr<CheckAttrProcess> process) {
  auto op = stop_child(process->child, process->stdin_pipe);
  co_await std::move(op);
}

base::rt::Task<bool> AttrReader::has_value(std::string path) {
  // One answer per path: a line feed would split the request.
  if (path.find('\n') != std::string::npos) co_return false;
  if (!process_) {
    std::vector<std::string> args{"check-attr"};
    if (source_) args.insert(args.end(), {"--source", *source_});
    args.insert(args.end(), {"--stdin", std::string(kGeneratedAttribute)});
    base::Command command{.program = "git",
                          .args = std::move(args),
                          .cwd = repository_dir_,
                          .stdin_mode = base::Stdio::Pipe,
                          .stdout_mode = base::Stdio::Pipe,
                          .stderr_mode = base::Stdio::Inherit};
    auto child = base::Child::spawn(command);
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
