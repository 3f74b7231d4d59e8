// Scratch directories and shell helpers for the ignore and dorvilignore tests.
#pragma once

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/scratch.hpp"

namespace ignore_test {

namespace fs = std::filesystem;

class TempDir : public test_support::ScratchDir {
 public:
  TempDir() : test_support::ScratchDir("ignore-test") {}
};

using test_support::read_file;
using test_support::shell_quote;
using test_support::write_file;

// Runs a shell command; returns its standard output, or fails the test.
inline std::string run(const std::string& cmd, const fs::path& scratch, int* status = nullptr) {
  const fs::path out = scratch / ".cmd-out";
  int rc = std::system((cmd + " > " + shell_quote(out.string())).c_str());
  if (status) *status = rc;
  std::string text = read_file(out);
  fs::remove(out);
  return text;
}

// Environment prefix that keeps the user's git configuration out of a test.
inline std::string isolated_git_env(const fs::path& home) {
  return "HOME=" + shell_quote(home.string()) + " XDG_CONFIG_HOME=" +
         shell_quote((home / ".config").string()) + " GIT_CONFIG_NOSYSTEM=1 ";
}

// Tells which files of one directory were opened. The kernel queues an
// open's event before the call returns, so after the code under test has
// run, opening a marker file and reading events up to the marker's shows
// every open it made.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& dir) : dir_(dir), fd_(::inotify_init1(IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_OPEN), 0);
  }
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // The names opened since the watch began (or since the last call).
  std::vector<std::string> opened() {
    const std::string marker = ".open-watch-marker";
    write_file(dir_ / marker, "");
    std::vector<std::string> names;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return names;
      for (ssize_t i = 0; i < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + i);
        const std::string name = ev->len ? std::string(ev->name) : std::string();
        if (name == marker) return names;
        names.push_back(name);
        i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

 private:
  fs::path dir_;
  int fd_;
};

// Sets or unsets an environment variable for a test and restores it after.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  void set(const std::string& v) { ::setenv(name_, v.c_str(), 1); }
  void unset() { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace ignore_test
