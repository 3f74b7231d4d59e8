#include "snapvault/objects/object_kind.hpp"

namespace snapvault {

std::string_view object_kind_name(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Tree: return "tree";
    case ObjectKind::Blob: return "blob";
    case ObjectKind::Commit: return "commit";
    case ObjectKind::Tag: return "tag";
  }
  return "blob";
}

std::uint8_t pack_type_code(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Commit: return 1;
    case ObjectKind::Tree: return 2;
    case ObjectKind::Blob: return 3;
    case ObjectKind::Tag: return 4;
  }
  return 3;
}

}  // namespace snapvault
