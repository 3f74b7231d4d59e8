// Glob compiler and glob sets for gitignore-style patterns.
//
// Syntax: "*" and "?" never match "/"; "**/" at the start, "/**" at the end
// and "/**/" inside match any number of directories, "**" alone matches
// everything, any other run of stars acts like "*" (as in git, so no glob
// is refused for its use of "**"); classes "[...]" with
// ranges, POSIX classes ("[:digit:]" and the rest, ASCII only, as git has
// them; a class name git does not know makes the glob match nothing) and
// "!"/"^" negation (never matching "/"); non-nested alternatives
// "{a,b}"; a backslash makes the next character literal. Paths are matched as
// raw bytes and need not be valid UTF-8.
//
// A GlobSet reports, for a path, the ascending numbers of all matching globs.
// Literal, extension and suffix globs are answered by hash lookups; the rest
// run through one RE2 set as a prefilter and then singly.
//
// Thread safety: a built GlobSet is immutable and may be queried from any
// number of threads; MatchPool hands each concurrent caller its own buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ignore/error.hpp"

namespace ignore {

struct GlobOptions {
  bool case_insensitive = false;
  // Read as git reads a gitignore line, where its matching differs from the
  // plain glob syntax above:
  // - a run of stars right after the glob's literal start (before any
  //   other wildcard or escape) that ends the glob or a component matches
  //   any number of directories, as "**" at the very start does, so
  //   "a/b**/c" matches "a/bc" and "a/b/x/c";
  // - a range from a higher to a lower byte is no error: it adds its first
  //   byte alone, so "[z-a]" matches "z".
  bool as_git_line = false;
};

// One compiled glob: its regular-expression form and, where it has one, a
// fast-path shape.
struct CompiledGlob {
  enum class Shape : std::uint8_t { Regex, Literal, BaseName, Extension, BaseSuffix, Everything, BaseRegex };
  std::string glob;
  std::string regex;    // anchored at both ends by the set
  Shape shape = Shape::Regex;
  // Literal: whole path; BaseName: name; Extension: ext; BaseSuffix: suffix;
  // BaseRegex: the regular expression the last name must match
  std::string literal;
  bool top_level = false;  // Extension/BaseSuffix without "**/": the path holds no "/"
};

std::expected<CompiledGlob, GlobErrorKind> compile_glob(std::string_view glob,
                                                        GlobOptions options = {});

class GlobSet;

// A thread-safe pool of reusable index buffers. The first thread to use it
// keeps one buffer without locking; others go through a few locked stacks.
class MatchPool {
 public:
  using Buffer = std::vector<std::size_t>;

  class Lease {
   public:
    Lease(MatchPool& pool, Buffer* owned, Buffer buf, std::size_t stack)
        : pool_(&pool), owned_(owned), buf_(std::move(buf)), stack_(stack) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    Buffer& get() { return owned_ ? *owned_ : buf_; }

   private:
    MatchPool* pool_;
    Buffer* owned_;
    Buffer buf_;
    std::size_t stack_;
  };

  Lease take();

 private:
  static constexpr std::size_t kStacks = 8;
  static constexpr std::size_t kKeepPerStack = 4;
  struct Stack {
    std::mutex mu;
    std::vector<Buffer> free;
  };
  std::atomic<std::thread::id> owner_{};
  std::atomic<bool> owner_busy_{false};
  Buffer owner_buffer_;
  Stack stacks_[kStacks];
  friend class Lease;
};

class GlobSetBuilder {
 public:
  void add(CompiledGlob glob) { globs_.push_back(std::move(glob)); }
  std::size_t size() const { return globs_.size(); }
  // Error text: "error parsing glob '{}': {}" when a glob is at fault,
  // otherwise the engine's own text.
  std::expected<GlobSet, std::string> build() const;

 private:
  std::vector<CompiledGlob> globs_;
};

class GlobSet {
 public:
  GlobSet();
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Fills `out` with the ascending numbers of all globs matching the path.
  void matches_into(std::string_view path, std::vector<std::size_t>& out) const;
  bool is_match(std::string_view path) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
  friend class GlobSetBuilder;
};

}  // namespace ignore
