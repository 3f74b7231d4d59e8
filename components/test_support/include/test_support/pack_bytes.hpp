// The bytes of pack entries made by hand, for tests that need packs git
// would not write: an entry's type-and-size head, the distance back to an
// offset delta's base, and deflated data.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace test_support::pack_bytes {

// The head of an entry of `type` (the pack's type code) whose data inflates
// to `size` bytes.
inline std::string type_and_size(std::uint8_t type, std::uint64_t size) {
  std::string out;
  std::uint8_t byte = static_cast<std::uint8_t>(type << 4 | (size & 0x0f));
  for (size >>= 4; size != 0; size >>= 7) {
    out += static_cast<char>(byte | 0x80);
    byte = size & 0x7f;
  }
  out += static_cast<char>(byte);
  return out;
}

// How far before an offset delta's entry its base's entry starts, as the
// entry's head records it after the type and size.
inline std::string base_distance(std::uint64_t distance) {
  std::string out(1, static_cast<char>(distance & 0x7f));
  while ((distance >>= 7) != 0) {
    --distance;
    out.insert(out.begin(), static_cast<char>(0x80 | (distance & 0x7f)));
  }
  return out;
}

// `data` as one zlib stream at `level`.
inline std::string deflated(const std::string& data, int level = 6) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), level);
  out.resize(size);
  return out;
}

}  // namespace test_support::pack_bytes
