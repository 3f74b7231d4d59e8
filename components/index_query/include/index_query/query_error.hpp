// Errors of index queries.
//
// `QueryError` is the one failure type of an index query; its display texts
// are what reaches the caller and the service layer classifies queries by its
// variant. `ErrorCause` carries an inner error of any origin (a parser
// message, a repository error) as owned text. Plain values: copy freely.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace varno {

// An inner error kept by value: its display text, its debug form and its own
// cause, if any.
struct ErrorCause {
  std::string message;
  std::string debug;
  std::shared_ptr<const ErrorCause> source;

  // An error whose debug form is its display text quoted.
  static ErrorCause from_message(std::string message);
};

class QueryError {
 public:
  // Numbered in this order where a number is needed.
  enum class Kind : std::uint8_t { NoIndex, Busy, Unsupported, TooManyCasePermutations, Index, Regex };

  static QueryError no_index() { return QueryError(Kind::NoIndex); }
  static QueryError busy() { return QueryError(Kind::Busy); }
  static QueryError unsupported() { return QueryError(Kind::Unsupported); }
  static QueryError too_many_case_permutations() { return QueryError(Kind::TooManyCasePermutations); }
  static QueryError index(ErrorCause inner) { return QueryError(Kind::Index, std::move(inner)); }
  static QueryError regex(ErrorCause inner) { return QueryError(Kind::Regex, std::move(inner)); }

  Kind kind() const { return kind_; }
  // Display text, e.g. "the index is busy".
  std::string message() const;
  // Variant name, with the inner error's debug form in parentheses.
  std::string debug() const;
  // The inner error of `Index` and `Regex`; null for the others.
  const ErrorCause* source() const { return inner_ ? &*inner_ : nullptr; }

 private:
  explicit QueryError(Kind kind, std::optional<ErrorCause> inner = std::nullopt)
      : kind_(kind), inner_(std::move(inner)) {}
  Kind kind_;
  std::optional<ErrorCause> inner_;
};

}  // namespace varno
