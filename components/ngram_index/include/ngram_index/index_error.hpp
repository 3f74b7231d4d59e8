// Error value of the on-disk index: writing, publishing and reading index
// directories.
//
// An error has a display text and, optionally, the error that caused it: a
// short context phrase ("failed to create index file") over a system error,
// or a text of its own ("metadata offset out of bounds"). `message()` is the
// display text alone; `to_string()` appends the causes ("a: b: c").
//
// Thread safety: a value type; distinct objects may be used from any thread.
#pragma once

#include <memory>
#include <string>
#include <system_error>

namespace varno {

class IndexError {
 public:
  enum class Kind {
    Io,           // a system call failed; `code()` holds the error
    Format,       // a file is malformed or cannot be written in this format
    Unsupported,  // index.bin is not a recognised streaming index
    Other,        // anything else (git, definitions, ...)
  };

  // A system error without context, e.g. from open(2) or rename(2).
  static IndexError io(std::error_code code);
  // A system error with its own display text.
  static IndexError io(std::error_code code, std::string text) {
    return IndexError(Kind::Io, std::move(text), code);
  }
  static IndexError io_errno(int err) { return io(std::error_code(err, std::system_category())); }
  static IndexError format(std::string text);
  static IndexError unsupported(std::string text);
  static IndexError other(std::string text);

  // This error under a context phrase: the phrase becomes the display text
  // and this error its cause. Kind and code are kept.
  IndexError context(std::string phrase) &&;

  Kind kind() const { return kind_; }
  // The system error of this error or of its innermost cause (empty if none).
  std::error_code code() const { return code_; }
  const std::string& message() const { return text_; }
  const IndexError* cause() const { return cause_.get(); }
  std::string to_string() const;

 private:
  IndexError(Kind kind, std::string text, std::error_code code)
      : kind_(kind), text_(std::move(text)), code_(code) {}

  Kind kind_;
  std::string text_;
  std::error_code code_;
  std::shared_ptr<const IndexError> cause_;
};

}  // namespace varno
