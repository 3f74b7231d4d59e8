#include "index_manager/manager_error.hpp"

#include <fmt/format.h>

namespace varno {

std::string IndexManagerError::message() const {
  switch (kind_) {
    case Kind::Git: return "failed to open Git repository";
    case Kind::TooLarge: return fmt::format("index is too large to fit in memory ({} documents)", count_);
    case Kind::TooManyUntracked:
      return fmt::format("repository has too many untracked files to be kept in sync ({} untracked)", count_);
    case Kind::Failed:
    case Kind::Unreadable: return "failed to reset index";
    case Kind::NoIndexFound: return "no indexes available on disk";
  }
  return {};
}

std::string IndexManagerError::debug() const {
  switch (kind_) {
    case Kind::Git: return "Git(" + inner_->debug + ")";
    case Kind::TooLarge: return fmt::format("TooLarge({})", count_);
    case Kind::TooManyUntracked: return fmt::format("TooManyUntracked({})", count_);
    case Kind::Failed: return "Failed(" + inner_->debug + ")";
    case Kind::Unreadable: return "Unreadable(" + inner_->debug + ")";
    case Kind::NoIndexFound: return "NoIndexFound";
  }
  return {};
}

const ErrorCause* IndexManagerError::source() const {
  switch (kind_) {
    case Kind::Git: return &*inner_;
    case Kind::Failed:
    case Kind::Unreadable: return inner_->source.get();
    default: return nullptr;
  }
}

}  // namespace varno
