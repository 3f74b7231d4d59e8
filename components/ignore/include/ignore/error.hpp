// Error values of the ignore matchers, the file-type builder and the walkers.
//
// An IgnoreError is plain owned data: context (file, line, walk depth) is
// added by wrapping, so one error's text tells where it came from. Wrapped
// errors are immutable and shared between copies, which keeps copies cheap.
// Values may be moved and copied between threads freely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ignore {

// Syntax errors of the glob compiler.
struct GlobErrorKind {
  enum class Kind : std::uint8_t {
    InvalidRecursive,
    UnclosedClass,
    InvalidRange,
    UnopenedAlternates,
    UnclosedAlternates,
    NestedAlternates,
    DanglingEscape,
    Regex,
  };
  Kind kind = Kind::Regex;
  std::string range_first;  // InvalidRange: first character of the range
  std::string range_last;   // InvalidRange: last character of the range
  std::string regex_error;  // Regex: the engine's own message

  std::string to_string() const;
  bool operator==(const GlobErrorKind&) const = default;
};

class IgnoreError {
 public:
  struct Partial { std::vector<IgnoreError> errors; };
  struct WithLineNumber { std::uint64_t line; std::shared_ptr<const IgnoreError> err; };
  struct WithPath { std::filesystem::path path; std::shared_ptr<const IgnoreError> err; };
  struct WithDepth { std::size_t depth; std::shared_ptr<const IgnoreError> err; };
  struct Loop { std::filesystem::path ancestor; std::filesystem::path child; };
  struct Io { int code; std::string message; };  // code: errno, or 0 for data errors
  struct Glob { std::optional<std::string> glob; std::string err; };
  struct UnrecognizedFileType { std::string name; };
  struct InvalidDefinition {};

  using Variant = std::variant<Partial, WithLineNumber, WithPath, WithDepth, Loop, Io, Glob,
                               UnrecognizedFileType, InvalidDefinition>;

  IgnoreError(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit by design

  // An operating-system error with its platform text.
  static IgnoreError from_errno(int code);
  // The I/O error of an ignore file line that is not valid UTF-8.
  static IgnoreError invalid_utf8();
  static IgnoreError glob(std::optional<std::string> glob, std::string err);

  const Variant& variant() const { return v_; }
  template <typename T> const T* get() const { return std::get_if<T>(&v_); }

  std::string to_string() const;
  std::string message() const { return to_string(); }
  // The debug form: the variant's name and its fields, nested.
  std::string debug_text() const;
  bool is_io_error() const;
  // A file that could not be opened at all (its path around a bare I/O
  // error), as opposed to one whose lines failed.
  bool is_unreadable_file() const;

  IgnoreError with_file_path(const std::filesystem::path& path) const;
  IgnoreError at_depth(std::size_t depth) const;
  // Wraps with the line number, and with the path unless it is empty.
  IgnoreError at_line(const std::filesystem::path& path, std::uint64_t line) const;

 private:
  Variant v_;
};

// Gathers the errors met while one matcher or node is built.
class ErrorCollector {
 public:
  void add(IgnoreError err) { errors_.push_back(std::move(err)); }
  // Drops I/O errors, so that missing or unreadable ignore files stay silent.
  void add_unless_io(IgnoreError err) {
    if (!err.is_io_error()) errors_.push_back(std::move(err));
  }
  void add(std::optional<IgnoreError> err) {
    if (err) add(std::move(*err));
  }
  void add_unless_io(std::optional<IgnoreError> err) {
    if (err) add_unless_io(std::move(*err));
  }
  bool empty() const { return errors_.empty(); }
  // None, the single error unwrapped, or Partial of all in order.
  std::optional<IgnoreError> finish() &&;

 private:
  std::vector<IgnoreError> errors_;
};

}  // namespace ignore
