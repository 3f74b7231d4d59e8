#include "codebase_snapshot_manager/commit_metadata.hpp"

#include <string_view>

#include "base/utf8.hpp"

namespace codebase_snapshot_manager {

std::optional<snapvault::metadata::SnapshotMetadata> read_commit_metadata(snapvault::ShadowRepo& repo,
                                                                         const snapvault::Oid& commit_id) {
  auto found = repo.find_object(commit_id);
  if (!found || !*found || (*found)->kind != snapvault::ObjectKind::Commit) return std::nullopt;
  const auto& bytes = (*found)->bytes;
  const std::string_view object(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A commit's headers end at the first empty line; the message follows.
  const auto headers_end = object.find("\n\n");
  if (headers_end == std::string_view::npos) return std::nullopt;
  const std::string_view message = object.substr(headers_end + 2);
  if (!base::is_valid_utf8(message)) return std::nullopt;
  return snapvault::metadata::parse_snapshot_metadata(message);
}

}  // namespace codebase_snapshot_manager
