// Scratch directories, files and shell commands for tests.
//
// Thread safety: a `ScratchDir` belongs to its test; the functions touch
// only what they are given.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace test_support {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory (its canonical
// path), removed with everything in it, unreadable parts included.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "dorvil-test") {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = fs::canonical(tmpl);
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// Writes `content` to `p`, creating its parent directories.
inline void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// `s` as one POSIX shell word.
inline std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

// What a shell command wrote to standard output, and its exit status (-1
// when it did not exit normally or could not be started).
struct ShellResult {
  int status = -1;
  std::string out;
};

inline ShellResult run_shell(const std::string& command) {
  ShellResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Runs a shell command; returns its standard output. Fails the test on a
// non-zero status unless `allow_failure`.
inline std::string sh(const std::string& command, bool allow_failure = false) {
  ShellResult result = run_shell(command);
  if (!allow_failure && result.status != 0)
    ADD_FAILURE() << "command failed (" << result.status << "): " << command;
  return std::move(result.out);
}

// The sqlite3 program's command line for `db`, waiting up to 10 s for a lock
// the code under test may still hold (a WAL checkpoint, a closing writer)
// instead of failing at once with "database is locked".
inline std::string sqlite_peer_command(const std::string& db) {
  return "sqlite3 -batch -cmd '.timeout 10000' " + shell_quote(db);
}

// `s` without trailing newlines and spaces.
inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace test_support
