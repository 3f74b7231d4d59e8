// The error of the storage-budget measurements: an operating-system error of
// reading the file system.
//
// Thread safety: a plain value.
#pragma once

#include <string>

namespace codebase_snapshot_budget {

struct BudgetError {
  enum class Kind { Os, NulInPath };
  Kind kind = Kind::Os;
  int os_error = 0;  // errno, for Kind::Os

  static BudgetError os(int error_number) { return {Kind::Os, error_number}; }
  static BudgetError nul_in_path() { return {Kind::NulInPath, 0}; }

  // "No such file or directory (os error 2)"; "path contains a NUL byte".
  std::string message() const;
};

}  // namespace codebase_snapshot_budget
