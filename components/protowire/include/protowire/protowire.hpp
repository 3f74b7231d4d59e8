// The protobuf binary wire format, as building blocks for hand-written
// message codecs.
//
// Writing is two-pass: a message first computes its encoded size (with the
// `*_size` helpers, nested lengths included), the caller reserves exactly that
// much, then `Writer` appends the fields in field-number order. Nothing here
// knows a schema; proto3 implicit presence (skip a default value) is the
// caller's choice.
//
// Reading: `Reader` walks the fields of one message and hands out each field's
// number, wire type, value and raw bytes (tag included), so a codec can check
// wire types of known fields, keep unknown ones, and descend into nested
// messages with its own depth budget. Malformed input (bad wire type, field 0,
// truncation, varint over ten bytes, unmatched groups) is a `DecodeError`.
//
// Thread safety: plain values; a Writer or Reader is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace protowire {

enum class WireType : std::uint8_t { Varint = 0, Fixed64 = 1, Len = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

struct DecodeError {
  std::string detail;
  std::string message() const { return detail; }
};

// Encoded sizes.
constexpr std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
constexpr std::size_t tag_size(std::uint32_t field) {
  return varint_size(static_cast<std::uint64_t>(field) << 3);
}
// A varint field (tag and value).
constexpr std::size_t varint_field_size(std::uint32_t field, std::uint64_t v) {
  return tag_size(field) + varint_size(v);
}
// A length-delimited field (tag, length, payload).
constexpr std::size_t len_field_size(std::uint32_t field, std::size_t payload) {
  return tag_size(field) + varint_size(payload) + payload;
}

// Appends to a caller-owned buffer.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void varint(std::uint64_t v);
  void tag(std::uint32_t field, WireType type);
  void varint_field(std::uint32_t field, std::uint64_t v);
  void fixed64_field(std::uint32_t field, std::uint64_t v);
  void fixed32_field(std::uint32_t field, std::uint32_t v);
  void bytes_field(std::uint32_t field, std::string_view payload);
  // Opens a nested message or packed field whose payload the caller writes next.
  void len_prefix(std::uint32_t field, std::size_t payload);
  void raw(std::string_view bytes) { out_.append(bytes); }

 private:
  std::string& out_;
};

// One field as read.
struct Field {
  std::uint32_t number = 0;
  WireType type = WireType::Varint;
  std::uint64_t scalar = 0;   // Varint, Fixed64 and Fixed32 values
  std::string_view payload;   // Len payload; a group's contents
  std::string_view raw;       // the whole field, tag included
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool at_end() const { return pos_ >= bytes_.size(); }
  // Reads the next field; call only when !at_end().
  std::expected<Field, DecodeError> next();

 private:
  std::expected<std::uint64_t, DecodeError> read_varint();
  std::expected<void, DecodeError> skip_group(std::uint32_t number);

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Unknown-field groups nest at most this deep before the input is refused.
inline constexpr int kMaxGroupDepth = 100;

}  // namespace protowire
