/*
 * Builds the library's error values and turns them into text. An IgnoreError holds one alternative
 * of a variant; the wrapping ones add a line number, a path or a depth and hold a shared pointer
 * to the inner error. Context is therefore added by wrapping a copy, and read back by recursing
 * through the layers. ErrorCollector gathers errors while work goes on and folds them into none, a
 * single error or a Partial.
 */
#include "ignore/error.hpp"

#include <cstring>

namespace ignore {

std::string GlobErrorKind::to_string() const {
  switch (kind) {
    case Kind::InvalidRecursive: return "invalid use of **; must be one path component";
    case Kind::UnclosedClass: return "unclosed character class; missing ']'";
    // With z as the first bound and a as the last, the message reads: invalid range; 'z' > 'a'.
    case Kind::InvalidRange: return "invalid range; '" + range_first + "' > '" + range_last + "'";
    case Kind::UnopenedAlternates:
      return "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)";
    case Kind::UnclosedAlternates:
      return "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)";
    case Kind::NestedAlternates: return "nested alternate groups are not allowed";
    case Kind::DanglingEscape: return "dangling '\\'";
    case Kind::Regex: return regex_error;
  }
  // Reached only if kind holds a value that none of the cases names.
  return regex_error;
}

// The text is fetched right away, because strerror may reuse its buffer on a later call.
IgnoreError IgnoreError::from_errno(int code) {
  return IgnoreError(Io{code, std::strerror(code)});
}

// Code 0 marks an error without a system error number; debug_text prints such an error as Custom
// instead of Os.
IgnoreError IgnoreError::invalid_utf8() {
  return IgnoreError(Io{0, "stream did not contain valid UTF-8"});
}

// The pattern is nullopt when the failure belongs to no single glob, as when a whole set fails to
// build.
IgnoreError IgnoreError::glob(std::optional<std::string> glob, std::string err) {
  return IgnoreError(Glob{std::move(glob), std::move(err)});
}

namespace {
// Joins several lambdas into one callable, so that std::visit picks the one for the alternative
// held. An alternative that no lambda accepts is a compile error.
template <class... F> struct Overloaded : F... { using F::operator()...; };
}  // namespace

std::string IgnoreError::to_string() const {
  return std::visit(
      Overloaded{
          [](const Partial& p) {
            std::string out;
            for (std::size_t i = 0; i < p.errors.size(); ++i) {
              // The break goes between messages only, so the text has no trailing newline.
              if (i) out += '\n';
              out += p.errors[i].to_string();
            }
            return out;
          },
          [](const WithLineNumber& w) { return "line " + std::to_string(w.line) + ": " + w.err->to_string(); },
          [](const WithPath& w) { return w.path.string() + ": " + w.err->to_string(); },
          [](const WithDepth& w) { return w.err->to_string(); },
          [](const Loop& l) {
            return "File system loop found: " + l.child.string() + " points to an ancestor " +
                   l.ancestor.string();
          },
          [](const Io& io) { return io.message; },
          [](const Glob& g) {
            if (!g.glob) return g.err;
            return "error parsing glob '" + *g.glob + "': " + g.err;
          },
          [](const UnrecognizedFileType& u) { return "unrecognized file type: " + u.name; },
          [](const InvalidDefinition&) {
            return std::string("invalid definition (format is type:glob, e.g., html:*.html)");
          },
      },
      v_);
}

namespace {
// Escapes double quotes and backslashes, so that the end of the quoted text stays clear: a"b
// becomes "a\"b".
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

std::string IgnoreError::debug_text() const {
  return std::visit(
      Overloaded{
          [](const Partial& p) {
            std::string out = "Partial([";
            for (std::size_t i = 0; i < p.errors.size(); ++i) out += (i ? ", " : "") + p.errors[i].debug_text();
            return out + "])";
          },
          [](const WithLineNumber& w) {
            return "WithLineNumber { line: " + std::to_string(w.line) + ", err: " + w.err->debug_text() + " }";
          },
          [](const WithPath& w) {
            return "WithPath { path: " + quote(w.path.string()) + ", err: " + w.err->debug_text() + " }";
          },
          [](const WithDepth& w) {
            return "WithDepth { depth: " + std::to_string(w.depth) + ", err: " + w.err->debug_text() + " }";
          },
          [](const Loop& l) {
            return "Loop { ancestor: " + quote(l.ancestor.string()) + ", child: " + quote(l.child.string()) + " }";
          },
          [](const Io& io) {
            if (io.code != 0) return "Io(Os { code: " + std::to_string(io.code) + ", message: " + quote(io.message) + " })";
            return "Io(Custom { error: " + quote(io.message) + " })";
          },
          [](const Glob& g) {
            return "Glob { glob: " + (g.glob ? "Some(" + quote(*g.glob) + ")" : std::string("None")) +
                   ", err: " + quote(g.err) + " }";
          },
          [](const UnrecognizedFileType& u) { return "UnrecognizedFileType(" + quote(u.name) + ")"; },
          [](const InvalidDefinition&) { return std::string("InvalidDefinition"); },
      },
      v_);
}

// Looks through the line, path and depth wrappers to the innermost error. A Partial counts only
// when it holds exactly one error and that one is an I/O error; a mix of failures does not.
bool IgnoreError::is_io_error() const {
  if (get<Io>()) return true;
  if (auto* w = get<WithLineNumber>()) return w->err->is_io_error();
  if (auto* w = get<WithPath>()) return w->err->is_io_error();
  if (auto* w = get<WithDepth>()) return w->err->is_io_error();
  if (auto* p = get<Partial>()) return p->errors.size() == 1 && p->errors[0].is_io_error();
  return false;
}

// True only for a path wrapped directly around an I/O error. A bad line inside a readable file has
// a line number layer between the two, so it gives false; callers use this to tell a lost file
// from a lost line.
bool IgnoreError::is_unreadable_file() const {
  const auto* with_path = get<WithPath>();
  return with_path && with_path->err->get<Io>();
}

// The inner error is copied once into shared constant storage, so later copies of the wrapper
// share it.
IgnoreError IgnoreError::with_file_path(const std::filesystem::path& path) const {
  return IgnoreError(WithPath{path, std::make_shared<const IgnoreError>(*this)});
}

IgnoreError IgnoreError::at_depth(std::size_t depth) const {
  return IgnoreError(WithDepth{depth, std::make_shared<const IgnoreError>(*this)});
}

IgnoreError IgnoreError::at_line(const std::filesystem::path& path, std::uint64_t line) const {
  IgnoreError numbered(WithLineNumber{line, std::make_shared<const IgnoreError>(*this)});
  if (path.empty()) return numbered;
  return numbered.with_file_path(path);
}

// Callable only on an rvalue, since it moves the collected errors out. A single error comes back
// bare, which lets checks on its shape, such as is_unreadable_file, still work.
std::optional<IgnoreError> ErrorCollector::finish() && {
  if (errors_.empty()) return std::nullopt;
  if (errors_.size() == 1) return std::move(errors_[0]);
  return IgnoreError(IgnoreError::Partial{std::move(errors_)});
}

}  // namespace ignore
