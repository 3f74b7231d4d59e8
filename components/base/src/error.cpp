#include "base/error.hpp"

namespace base {

PanicReport describe_exception(std::exception_ptr e) noexcept {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const Panic& p) {
    try {
      return PanicReport{p.text(), p.fixed()};
    } catch (...) {
      return PanicReport{};
    }
  } catch (const std::exception& ex) {
    try {
      return PanicReport{ex.what(), false};
    } catch (...) {
      return PanicReport{};
    }
  } catch (...) {
  }
  return PanicReport{};
}

}  // namespace base
