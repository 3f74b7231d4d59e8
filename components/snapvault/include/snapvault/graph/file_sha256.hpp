// SHA-256 of a whole file, as the upload of a finished pack reports it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "snapvault/io_error.hpp"

namespace snapvault::graph {

struct FileDigest {
  std::array<std::uint8_t, 32> sha256{};
  std::uint64_t size = 0;  // bytes read
};

std::expected<FileDigest, IoError> file_sha256(const std::filesystem::path& path);

}  // namespace snapvault::graph
