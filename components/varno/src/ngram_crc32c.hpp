// CRC-32C back ends, exposed so that tests can check both against the same
// vectors. `crc32c` (ngram.hpp) picks one once per process.
#pragma once

#include <cstdint>
#include <string_view>

namespace varno::detail {

// Table-driven CRC-32C; always available.
std::uint32_t crc32c_table(std::string_view bytes);

// SSE4.2 CRC-32C. Precondition: crc32c_hardware_available().
std::uint32_t crc32c_hardware(std::string_view bytes);

bool crc32c_hardware_available();

}  // namespace varno::detail
