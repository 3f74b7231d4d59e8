// Error of the index manager's operations on a workspace's index (update with
// pending documents, reset, refresh, bootstrap). Its variant decides the
// status the manager reports; its display text is what reaches the events
// sink and the log. Plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "index_query/query_error.hpp"

namespace varno {

class IndexManagerError {
 public:
  // `Unreadable`: what the repository or the worktree gave could not be read
  // (a file planted or unreadable, one that changed while read), which the
  // next change of files may mend; `Failed`: anything else, which recurs.
  enum class Kind : std::uint8_t { Git, TooLarge, TooManyUntracked, Failed, NoIndexFound, Unreadable };

  static IndexManagerError git(ErrorCause open_error) { return {Kind::Git, 0, std::move(open_error)}; }
  static IndexManagerError too_large(std::uint64_t documents) { return {Kind::TooLarge, documents, {}}; }
  static IndexManagerError too_many_untracked(std::uint64_t untracked) {
    return {Kind::TooManyUntracked, untracked, {}};
  }
  static IndexManagerError failed(ErrorCause cause) { return {Kind::Failed, 0, std::move(cause)}; }
  static IndexManagerError unreadable(ErrorCause cause) { return {Kind::Unreadable, 0, std::move(cause)}; }
  static IndexManagerError no_index_found() { return {Kind::NoIndexFound, 0, {}}; }

  Kind kind() const { return kind_; }
  // The count of `TooLarge` and `TooManyUntracked`.
  std::uint64_t count() const { return count_; }
  // The inner error of `Git`, `Failed` and `Unreadable`.
  const ErrorCause* inner() const { return inner_ ? &*inner_ : nullptr; }

  // Display text (the same for `Failed` and `Unreadable`); the inner error is
  // never appended.
  std::string message() const;
  // Variant name with its payload in parentheses, e.g. TooManyUntracked(1200).
  std::string debug() const;
  // `Git`: the repository error itself; `Failed`, `Unreadable`: the inner
  // error's own cause;
  // none for the others.
  const ErrorCause* source() const;

 private:
  IndexManagerError(Kind kind, std::uint64_t count, std::optional<ErrorCause> inner)
      : kind_(kind), count_(count), inner_(std::move(inner)) {}
  Kind kind_;
  std::uint64_t count_;
  std::optional<ErrorCause> inner_;
};

}  // namespace varno
