#include "snapvault/objects/delta.hpp"

#include <fmt/format.h>

namespace snapvault::pack::delta {
namespace {

bool read_size(std::span<const std::uint8_t> delta, std::size_t& at, std::uint64_t& out) {
  out = 0;
  unsigned shift = 0;
  for (;;) {
    if (at == delta.size() || shift > 63) return false;
    const std::uint8_t byte = delta[at++];
    const std::uint64_t part = byte & 0x7f;
    if (shift > 57 && (part >> (64 - shift)) != 0) return false;
    out |= part << shift;
    shift += 7;
    if ((byte & 0x80) == 0) return true;
  }
}

std::unexpected<BoxedError> fail(std::string why) { return std::unexpected(BoxedError::from_text(std::move(why))); }

}  // namespace

std::expected<void, BoxedError> apply(std::span<const std::uint8_t> base, std::span<const std::uint8_t> delta,
                                      std::vector<std::uint8_t>& out) {
  out.clear();
  std::size_t at = 0;
  std::uint64_t base_size = 0, result_size = 0;
  if (!read_size(delta, at, base_size) || !read_size(delta, at, result_size)) return fail("delta header truncated");
  if (base_size != base.size()) {
    return fail(fmt::format("delta expects a base of {} bytes, base has {}", base_size, base.size()));
  }
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(result_size, base.size() + delta.size())));
  while (at < delta.size()) {
    const std::uint8_t op = delta[at++];
    if ((op & 0x80) != 0) {
      std::uint64_t offset = 0, size = 0;
      for (int i = 0; i < 4; ++i) {
        if ((op & (1 << i)) == 0) continue;
        if (at == delta.size()) return fail("delta copy instruction truncated");
        offset |= std::uint64_t{delta[at++]} << (8 * i);
      }
      for (int i = 0; i < 3; ++i) {
        if ((op & (0x10 << i)) == 0) continue;
        if (at == delta.size()) return fail("delta copy instruction truncated");
        size |= std::uint64_t{delta[at++]} << (8 * i);
      }
      if (size == 0) size = 0x10000;
      if (offset > base.size() || size > base.size() - offset) {
        return fail(fmt::format("delta copies {}..{} from a base of {} bytes", offset, offset + size, base.size()));
      }
      if (size > result_size - out.size()) return fail("delta result exceeds its declared size");
      out.insert(out.end(), base.begin() + static_cast<std::ptrdiff_t>(offset),
                 base.begin() + static_cast<std::ptrdiff_t>(offset + size));
    } else if (op != 0) {
      if (op > delta.size() - at) return fail("delta insert instruction truncated");
      if (op > result_size - out.size()) return fail("delta result exceeds its declared size");
      out.insert(out.end(), delta.begin() + static_cast<std::ptrdiff_t>(at),
                 delta.begin() + static_cast<std::ptrdiff_t>(at + op));
      at += op;
    } else {
      return fail("delta uses the reserved instruction 0");
    }
  }
  if (out.size() != result_size) {
    return fail(fmt::format("delta produced {} bytes, declared {}", out.size(), result_size));
  }
  return {};
}

}  // namespace snapvault::pack::delta
