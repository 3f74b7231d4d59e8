// CRC-32C back ends, exposed so that tests can check both against the same
// vectors. `crc32c` (ngram.hpp) picks one once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varno::detail {

// Table-driven CRC-32C; always available.
std::uint32_t crc32c_table(std::string_view bytes);

// SSE4.2 CRC-32C. Precondition: crc32c_hardware_available().
std::uint32_t crc32c_hardware(std::string_view bytes);

bool crc32c_hardware_available();

#if defined(__x86_64__)
// The SSE4.2 routine for inlining into callers compiled for SSE4.2.
__attribute__((target("sse4.2"))) inline std::uint32_t crc32c_hardware_inline(
    const char* data, std::size_t n) {
  std::uint64_t crc = 0xFFFFFFFFu;
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  while (n >= 8) {
    std::uint64_t word;
    __builtin_memcpy(&word, p, 8);
    crc = __builtin_ia32_crc32di(crc, word);
    p += 8;
    n -= 8;
  }
  auto crc32 = static_cast<std::uint32_t>(crc);
  if (n >= 4) {
    std::uint32_t word;
    __builtin_memcpy(&word, p, 4);
    crc32 = __builtin_ia32_crc32si(crc32, word);
    p += 4;
    n -= 4;
  }
  while (n--) crc32 = __builtin_ia32_crc32qi(crc32, *p++);
  return ~crc32;
}
#endif

}  // namespace varno::detail
