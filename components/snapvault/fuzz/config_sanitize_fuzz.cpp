// Fuzz target of the git config sanitizer and the raw config parser under it.
//
// Input: the bytes of a config file. Checks what must hold for every input:
// the output begins with the fixed header, and sanitizing the output again
// gives it back unchanged (what is kept is written so that it reads back the
// same).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "snapvault/git_dir/config_sanitize.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace snapvault::git_dir::config_sanitize;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string once = sanitize_config(input);
  if (!once.starts_with(SANITIZED_CONFIG_HEADER)) std::abort();
  const std::string twice = sanitize_config(once);
  if (twice != once) std::abort();
  return 0;
}
