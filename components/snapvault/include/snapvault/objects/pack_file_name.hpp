// The id in a pack file's name ("pack-" + 40 hex digits + extension).
#pragma once

#include <expected>
#include <filesystem>

#include "snapvault/error.hpp"
#include "snapvault/oid.hpp"

namespace snapvault::pack_file_name {

std::expected<Oid, IoError> parse_id(const std::filesystem::path& path);

}  // namespace snapvault::pack_file_name
