// Scratch directories and shell helpers for the ignore and dorvilignore tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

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
