#include "codebase_snapshot_budget/budget_error.hpp"

#include "base/os_error.hpp"

namespace codebase_snapshot_budget {

std::string BudgetError::message() const {
  if (kind == Kind::NulInPath) return "path contains a NUL byte";
  return base::os_error_text(os_error);
}

}  // namespace codebase_snapshot_budget
