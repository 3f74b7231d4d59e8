#include <gtest/gtest.h>

#include "protowire/protowire.hpp"

namespace protowire {
namespace {

TEST(Protowire, VarintsRoundTripAndSizesMatch) {
  for (std::uint64_t v : {0ULL, 1ULL, 127ULL, 128ULL, 300ULL, 1ULL << 35, ~0ULL}) {
    std::string out;
    Writer w(out);
    w.varint_field(5, v);
    EXPECT_EQ(out.size(), varint_field_size(5, v));
    Reader r(out);
    auto f = r.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->number, 5u);
    EXPECT_EQ(f->type, WireType::Varint);
    EXPECT_EQ(f->scalar, v);
    EXPECT_EQ(f->raw, out);
    EXPECT_TRUE(r.at_end());
  }
}

TEST(Protowire, FixedAndLengthDelimitedFields) {
  std::string out;
  Writer w(out);
  w.fixed64_field(1, 0x0102030405060708ULL);
  w.fixed32_field(2, 0xdeadbeef);
  w.bytes_field(3, "hello");
  EXPECT_EQ(out.size(), 9u + 5u + len_field_size(3, 5));
  Reader r(out);
  EXPECT_EQ(r.next()->scalar, 0x0102030405060708ULL);
  EXPECT_EQ(r.next()->scalar, 0xdeadbeefULL);
  EXPECT_EQ(r.next()->payload, "hello");
  EXPECT_TRUE(r.at_end());
}

TEST(Protowire, MalformedInputIsAnError) {
  const std::string cases[] = {
      std::string("\x08", 1),                                    // varint cut off
      std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 11),  // eleven-byte varint
      std::string("\x0d\x01\x02", 3),                            // fixed32 cut off
      std::string("\x0c", 1),                                    // stray end group
      std::string("\x0b\x08\x01", 3),                            // unclosed group
  };
  for (const auto& c : cases) {
    Reader r(c);
    EXPECT_FALSE(r.next()) << testing::PrintToString(c);
  }
}

}  // namespace
}  // namespace protowire
