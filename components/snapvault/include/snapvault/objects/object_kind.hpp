// Kinds of whole git objects and their names and pack type codes.
#pragma once

#include <cstdint>
#include <string_view>

namespace snapvault {

enum class ObjectKind : std::uint8_t { Tree, Blob, Commit, Tag };

// "tree", "blob", "commit", "tag": the name in an object's id header.
std::string_view object_kind_name(ObjectKind kind);
// The pack entry type: commit 1, tree 2, blob 3, tag 4.
std::uint8_t pack_type_code(ObjectKind kind);

}  // namespace snapvault
