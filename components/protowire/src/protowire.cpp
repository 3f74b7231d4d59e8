#include "protowire/protowire.hpp"

#include <string>

namespace protowire {

void Writer::varint(std::uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void Writer::tag(std::uint32_t field, WireType type) {
  varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(type));
}

void Writer::varint_field(std::uint32_t field, std::uint64_t v) {
  tag(field, WireType::Varint);
  varint(v);
}

void Writer::fixed64_field(std::uint32_t field, std::uint64_t v) {
  tag(field, WireType::Fixed64);
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void Writer::fixed32_field(std::uint32_t field, std::uint32_t v) {
  tag(field, WireType::Fixed32);
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void Writer::bytes_field(std::uint32_t field, std::string_view payload) {
  len_prefix(field, payload.size());
  out_.append(payload);
}

void Writer::len_prefix(std::uint32_t field, std::size_t payload) {
  tag(field, WireType::Len);
  varint(payload);
}

std::expected<std::uint64_t, DecodeError> Reader::read_varint() {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= bytes_.size()) return std::unexpected(DecodeError{"buffer underflow"});
    auto b = static_cast<std::uint8_t>(bytes_[pos_++]);
    if (i == 9 && b > 1) return std::unexpected(DecodeError{"invalid varint"});
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) return v;
  }
  return std::unexpected(DecodeError{"invalid varint"});
}

std::expected<Field, DecodeError> Reader::next() {
  std::size_t start = pos_;
  auto key = read_varint();
  if (!key) return std::unexpected(key.error());
  if (*key > 0xffffffffULL) return std::unexpected(DecodeError{"invalid key value: " + std::to_string(*key)});
  auto wire = *key & 7;
  if (wire > 5) return std::unexpected(DecodeError{"invalid wire type value: " + std::to_string(wire)});
  auto number = static_cast<std::uint32_t>(*key >> 3);
  if (number == 0) return std::unexpected(DecodeError{"invalid field number: 0"});
  Field f;
  f.number = number;
  f.type = static_cast<WireType>(wire);
  switch (f.type) {
    case WireType::Varint: {
      auto v = read_varint();
      if (!v) return std::unexpected(v.error());
      f.scalar = *v;
      break;
    }
    case WireType::Fixed64:
    case WireType::Fixed32: {
      std::size_t n = f.type == WireType::Fixed64 ? 8 : 4;
      if (bytes_.size() - pos_ < n) return std::unexpected(DecodeError{"buffer underflow"});
      for (std::size_t i = 0; i < n; ++i)
        f.scalar |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes_[pos_ + i])) << (8 * i);
      pos_ += n;
      break;
    }
    case WireType::Len: {
      auto len = read_varint();
      if (!len) return std::unexpected(len.error());
      if (*len > bytes_.size() - pos_) return std::unexpected(DecodeError{"buffer underflow"});
      f.payload = bytes_.substr(pos_, static_cast<std::size_t>(*len));
      pos_ += static_cast<std::size_t>(*len);
      break;
    }
    case WireType::StartGroup: {
      std::size_t body = pos_;
      auto skipped = skip_group(number);
      if (!skipped) return std::unexpected(skipped.error());
      f.payload = bytes_.substr(body, pos_ - body);
      break;
    }
    case WireType::EndGroup:
      return std::unexpected(DecodeError{"unexpected end group tag"});
  }
  f.raw = bytes_.substr(start, pos_ - start);
  return f;
}

// Skips to the end tag of the group `number`, nested groups included.
std::expected<void, DecodeError> Reader::skip_group(std::uint32_t number) {
  std::uint32_t open[kMaxGroupDepth];
  int depth = 0;
  open[depth++] = number;
  while (depth > 0) {
    auto key = read_varint();
    if (!key) return std::unexpected(key.error());
    auto wire = *key & 7;
    auto n = *key >> 3;
    if (wire > 5) return std::unexpected(DecodeError{"invalid wire type value: " + std::to_string(wire)});
    if (n == 0 || n > 0x1fffffff) return std::unexpected(DecodeError{"invalid field number"});
    switch (wire) {
      case 0:
        if (auto v = read_varint(); !v) return std::unexpected(v.error());
        break;
      case 1:
      case 5: {
        std::size_t len = wire == 1 ? 8 : 4;
        if (bytes_.size() - pos_ < len) return std::unexpected(DecodeError{"buffer underflow"});
        pos_ += len;
        break;
      }
      case 2: {
        auto len = read_varint();
        if (!len) return std::unexpected(len.error());
        if (*len > bytes_.size() - pos_) return std::unexpected(DecodeError{"buffer underflow"});
        pos_ += static_cast<std::size_t>(*len);
        break;
      }
      case 3:
        if (depth == kMaxGroupDepth) return std::unexpected(DecodeError{"recursion limit reached"});
        open[depth++] = static_cast<std::uint32_t>(n);
        break;
      case 4:
        if (open[depth - 1] != n) return std::unexpected(DecodeError{"unexpected end group tag"});
        --depth;
        break;
    }
  }
  return {};
}

}  // namespace protowire
