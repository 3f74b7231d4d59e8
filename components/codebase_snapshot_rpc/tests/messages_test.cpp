#include <gtest/gtest.h>

#include "codebase_snapshot_rpc/headers.hpp"
#include "codebase_snapshot_rpc/messages.hpp"
#include "peer_process.hpp"

namespace codebase_snapshot_rpc {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

const std::string kUuid = "ffffffff-ffff-ffff-ffff-ffffffffffff";

TEST(Messages, RequestsDecodeWithProtocToTheirFields) {
  std::array<unsigned char, 16> all_ff;
  all_ff.fill(0xff);
  ASSERT_EQ(format_uuid(all_ff), kUuid);

  auto create = encode_create_packfile_upload_request(kUuid, std::string(40, 'a'), std::string(64, 'b'), 10);
  auto text = peers::protoc_decode("CreatePackfileUploadRequest", create);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "codebase_uuid: \"" + kUuid + "\"\npackfile {\n  pack_checksum: \"" + std::string(40, 'a') +
                       "\"\n  sha256: \"" + std::string(64, 'b') + "\"\n  size_bytes: 10\n}\n");
  // The pack message is written even when all its fields are defaults.
  EXPECT_EQ(encode_create_packfile_upload_request("", "", "", 0), bytes({0x12, 0x00}));

  auto chunk0 = encode_upload_packfile_chunk_request(kUuid, "u", 0, "abc");
  text = peers::protoc_decode("UploadPackfileChunkRequest", chunk0);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "codebase_uuid: \"" + kUuid + "\"\nupload_id: \"u\"\ndata: \"abc\"\n");  // index 0 absent
  text = peers::protoc_decode("UploadPackfileChunkRequest", encode_upload_packfile_chunk_request("", "", 300, ""));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "chunk_index: 300\n");

  auto complete = encode_complete_packfile_upload_request(kUuid, "u");
  EXPECT_EQ(complete.substr(complete.size() - 4), bytes({0x1a, 0x02, 0x0a, 0x00}));
  text = peers::protoc_decode("CompletePackfileUploadRequest", complete);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "codebase_uuid: \"" + kUuid + "\"\nupload_id: \"u\"\ncompletion {\n  chunked {\n  }\n}\n");
  EXPECT_EQ(encode_complete_packfile_upload_request(kUuid, ""),
            bytes({0x0a, 36}) + kUuid + bytes({0x1a, 0x02, 0x0a, 0x00}));
}

// upload { upload_id: id, upload_method { chunked { chunk_size_bytes: size } } }
std::string upload(const std::string& id, std::optional<std::uint64_t> size) {
  std::string session = bytes({0x0a, static_cast<int>(id.size())}) + id;
  if (size) {
    std::string chunked = bytes({0x08});
    std::uint64_t v = *size;
    while (v >= 0x80) {
      chunked.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    chunked.push_back(static_cast<char>(v));
    std::string method = bytes({0x0a, static_cast<int>(chunked.size())}) + chunked;
    session += bytes({0x12, static_cast<int>(method.size())}) + method;
  }
  return bytes({0x0a, static_cast<int>(session.size())}) + session;
}

TEST(Messages, CreateResponseOneofRules) {
  // The last variant decides.
  auto r = decode_create_packfile_upload_response(upload("A", 3) + bytes({0x12, 0x00}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<PackfileAlreadyPresent>(r->result));
  r = decode_create_packfile_upload_response(bytes({0x12, 0x00}) + upload("A", 3));
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<PackfileUploadSession>(r->result));

  // A repeated variant merges: B with the first occurrence's chunk size.
  r = decode_create_packfile_upload_response(upload("A", 7) + upload("B", std::nullopt));
  ASSERT_TRUE(r);
  auto& s = std::get<PackfileUploadSession>(r->result);
  EXPECT_EQ(s.upload_id, "B");
  ASSERT_TRUE(s.upload_method && s.upload_method->chunked);
  EXPECT_EQ(s.upload_method->chunked->chunk_size_bytes, 7u);

  // Unknown fields are kept; 2^64-1 survives.
  r = decode_create_packfile_upload_response(bytes({0x1a, 0x01, 0x00}) + upload("", ~0ULL));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->unknown.size(), 1u);
  EXPECT_EQ(std::get<PackfileUploadSession>(r->result).upload_method->chunked->chunk_size_bytes, ~0ULL);
  r = decode_create_packfile_upload_response(bytes({0x1a, 0x01, 0x00}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r->result));
}

TEST(Messages, UndecodableResponses) {
  const std::string cases[] = {
      bytes({0x08, 0x01}),                    // field 1 with wire type 0
      bytes({0x0a, 0x03, 0x0a, 0x01, 0xff}),  // upload_id not UTF-8
      bytes({0x0e}),                          // wire type 6
      bytes({0x0f}),                          // wire type 7
      bytes({0x00}),                          // field number 0
      bytes({0x1a, 0x05, 0x00}),              // truncated inside a field
      bytes({0x0a, 0x02, 0x12, 0x02, 0x0a, 0x00}),  // nested length past its parent
      bytes({0x1b, 0x0c}),                          // group closed by another number
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_create_packfile_upload_response(c)) << testing::PrintToString(c);
  }
  EXPECT_FALSE(decode_empty_response(bytes({0x0e})));
  EXPECT_FALSE(decode_empty_response(bytes({0x0a, 0x05})));
  EXPECT_TRUE(decode_empty_response(""));
  auto unknown_only = decode_empty_response(bytes({0x08, 0x01, 0x1b, 0x08, 0x02, 0x1c, 0x25, 1, 2, 3, 4}));
  ASSERT_TRUE(unknown_only);
  EXPECT_EQ(unknown_only->unknown.size(), 3u);
}

TEST(Messages, NestingDepthIsBounded) {
  // upload { upload_method { chunked {} } } is three levels: fine. Deep
  // unknown groups beyond the limit are refused.
  std::string deep;
  for (int i = 0; i < 150; ++i) deep += bytes({0x1b});
  for (int i = 0; i < 150; ++i) deep += bytes({0x1c});
  EXPECT_FALSE(decode_empty_response(deep));
  std::string shallow;
  for (int i = 0; i < 50; ++i) shallow += bytes({0x1b});
  for (int i = 0; i < 50; ++i) shallow += bytes({0x1c});
  EXPECT_TRUE(decode_empty_response(shallow));
}

}  // namespace
}  // namespace codebase_snapshot_rpc
