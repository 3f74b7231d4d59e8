// Errors as values.
//
// Every component has its own error type: a small enum of kinds with fixed
// display texts and named fields, exposing `std::string message() const` (the
// display text). Results are `std::expected<T, ComponentError>`. Code that
// calls into another layer adds a short context phrase ("resolve HEAD commit")
// with `Contextual`, whose display text is that phrase alone; the cause is kept
// for logs (`chain()`).
//
// Panics: a broken invariant is raised with `panic(...)`. Runtime task
// boundaries and the Node-API boundary catch it (and any other exception), so
// no exception ever leaves a thread of this module.
//
// Thread safety: plain values.
#pragma once

#include <concepts>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace base {

template <typename E>
concept DisplayError = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

// An error with a context phrase over its cause.
template <DisplayError Cause>
struct Contextual {
  std::string context;
  Cause cause;

  std::string message() const { return context; }
  std::string chain() const {
    if constexpr (requires { cause.chain(); }) return context + ": " + cause.chain();
    else return context + ": " + cause.message();
  }
};

template <DisplayError E>
Contextual<E> with_context(std::string context, E cause) {
  return Contextual<E>{std::move(context), std::move(cause)};
}

// Adds a context phrase to the error of a result.
template <typename T, DisplayError E>
std::expected<T, Contextual<E>> context(std::expected<T, E> result, std::string phrase) {
  if (result) {
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
  }
  return std::unexpected(with_context(std::move(phrase), std::move(result.error())));
}

// A broken invariant. `fixed` is true when the text is a constant message with
// nothing inserted into it; only such texts are shown to JavaScript as they are.
class Panic : public std::exception {
 public:
  Panic(std::string text, bool fixed) : text_(std::move(text)), fixed_(fixed) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }
  bool fixed() const { return fixed_; }

 private:
  std::string text_;
  bool fixed_;
};

// Raises a panic with a constant text.
[[noreturn]] inline void panic(const char* fixed_text) { throw Panic(fixed_text, true); }
// Raises a panic with a text built at run time.
[[noreturn]] inline void panic_formatted(std::string text) { throw Panic(std::move(text), false); }

// What a caught exception says, for panic reports: the fixed text of a fixed
// panic, otherwise nothing.
struct PanicReport {
  std::string text;  // the exception's text (for logs)
  bool fixed = false;
};
PanicReport describe_exception(std::exception_ptr e) noexcept;

}  // namespace base
