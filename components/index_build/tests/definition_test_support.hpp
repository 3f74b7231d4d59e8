// Helpers shared by the definition index tests: scratch directories and
// whole-file reads and writes.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace varno::definition_test {

// A fresh directory under the system temp directory, removed on destruction.
class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("varno-defs-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void put_u32(std::vector<std::uint8_t>& bytes, std::size_t pos, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[pos + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A C document of exactly 100 bytes whose only definition is the function
// "main" on line 2, columns 4 to 8.
inline std::string hundred_byte_main() {
  std::string text = "\n\nint main(void) { return 0; }\n/*";
  text.append(100 - text.size() - 3, '.');
  text += "*/\n";
  return text;
}

// The 68-byte file of one document (0, 100 bytes) with one function "main"
// from line 2, column 4 to line 2, column 8.
inline std::vector<std::uint8_t> example_file_bytes() {
  std::vector<std::uint8_t> b(68, 0);
  put_u32(b, 0, 0);
  put_u32(b, 4, 100);
  put_u32(b, 8, 0);
  put_u32(b, 12, 2);
  put_u32(b, 16, 4);
  put_u32(b, 20, 2);
  put_u32(b, 24, 8);
  b[28] = 9;
  const char name[] = {'m', 'a', 'i', 'n'};
  for (int i = 0; i < 4; ++i) b[32 + i] = static_cast<std::uint8_t>(name[i]);
  for (int i = 4; i < 8; ++i) b[32 + i] = 0xFF;
  put_u32(b, 40, static_cast<std::uint32_t>(-32));
  put_u32(b, 44, 1);
  put_u32(b, 48, 1);
  put_u32(b, 52, static_cast<std::uint32_t>(-52));
  put_u32(b, 56, 1);
  put_u32(b, 60, static_cast<std::uint32_t>(-28));
  put_u32(b, 64, 1);
  return b;
}

// The 20-byte file of an empty index: the root record alone.
inline std::vector<std::uint8_t> empty_file_bytes() {
  std::vector<std::uint8_t> b(20, 0);
  put_u32(b, 0, 1);
  put_u32(b, 4, static_cast<std::uint32_t>(-4));
  put_u32(b, 12, static_cast<std::uint32_t>(-12));
  return b;
}

}  // namespace varno::definition_test
