#include "snapvault/engine/change_buffer.hpp"

#include <algorithm>
#include <string_view>

#include "base/log.hpp"

namespace snapvault {

namespace {
constexpr std::string_view kTarget = "snapvault::engine::snapshotter::change";
// Room reserved up front; a huge configured bound must not allocate at once.
constexpr std::uint64_t kMaxReserve = 1u << 20;
}  // namespace

ChangeBuffer::ChangeBuffer(std::uint64_t max_capacity, bool respect_git)
    : max_capacity_(max_capacity), respect_git_(respect_git) {
  pending_.reserve(static_cast<std::size_t>(std::min(max_capacity, kMaxReserve)));
}

void ChangeBuffer::record(std::string path) {
  if (!ignore_source_changed_) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(path)
                                                             : std::string_view(path).substr(slash + 1);
    if (name == ".dorvilignore" || (name == ".gitignore" && respect_git_)) ignore_source_changed_ = true;
  }
  if (!gitmodules_changed_ && path == ".gitmodules") gitmodules_changed_ = true;
  if (overflowed_ || pending_.contains(path)) return;
  if (pending_.size() < max_capacity_) {
    pending_.insert(std::move(path));
    return;
  }
  LOG_WARN(kTarget, "Change buffer overflowed, clearing and forcing full scan", {"max_capacity", max_capacity_});
  overflowed_ = true;
  pending_.clear();
}

ChangeBuffer::Taken ChangeBuffer::take() {
  Taken taken{std::move(pending_), overflowed_, ignore_source_changed_, gitmodules_changed_};
  pending_ = {};
  overflowed_ = ignore_source_changed_ = gitmodules_changed_ = false;
  return taken;
}

}  // namespace snapvault
