#include "snapvault/metadata/snapshot_metadata.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.hpp"

#include "test_support.hpp"

namespace snapvault::metadata {
namespace {

using Kind = SnapshotReason::Kind;
const std::string kId(40, 'a');

std::optional<SnapshotMetadataV1> v1(std::string_view message) {
  auto parsed = parse_snapshot_metadata(message);
  if (!parsed) return std::nullopt;
  if (auto* m = std::get_if<SnapshotMetadataV1>(&*parsed)) return *m;
  return std::nullopt;
}

std::string block(const std::string& json) { return "dorvil-snapshot\n\n" + json; }

TEST(SnapshotMetadataRender, ExactText) {
  EXPECT_EQ(render_metadata_message({Kind::Manual, ""}, kId, std::chrono::milliseconds(1500)),
            "dorvil-snapshot\n\n{\"v\":1,\"reason\":{\"type\":\"MANUAL\"},\"ignoreBlobId\":\"" + kId +
                "\",\"latencySeconds\":1.5}");
  EXPECT_EQ(render_metadata_message({Kind::AgentRequestStart, "q\"\n\x01"}, kId, std::chrono::nanoseconds(0)),
            "dorvil-snapshot\n\n{\"v\":1,\"reason\":{\"type\":\"AGENT_REQUEST_START\",\"requestId\":\"q\\\"\\n\\u0001\"},"
            "\"ignoreBlobId\":\"" + kId + "\",\"latencySeconds\":0.0}");
}

TEST(SnapshotMetadataRender, ShortestNumbers) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},   {1.5, "1.5"},       {123.0, "123.0"},   {0.1, "0.1"},         {1e16, "1e16"},
      {1e15, "1000000000000000.0"},       {0.0001, "0.0001"}, {1e-7, "1e-7"},       {1.25e-7, "1.25e-7"},
      {2.5e20, "2.5e20"}, {0.333333333, "0.333333333"}};
  for (auto [value, text] : cases) EXPECT_EQ(format_json_number(value), text) << value;
}

TEST(SnapshotMetadataParse, RoundTripsThroughRenderAndPython) {
  const SnapshotReason reasons[] = {{Kind::Manual, ""}, {Kind::EngineStartup, ""}, {Kind::AgentRequestStart, "r\"1\n"},
                                    {Kind::AgentRequestEnd, "é\t"}};
  for (const auto& reason : reasons) {
    const std::string message = render_metadata_message(reason, kId, std::chrono::nanoseconds(2'000'000'001));
    auto parsed = v1(message);
    ASSERT_TRUE(parsed.has_value()) << message;
    EXPECT_EQ(parsed->reason, reason);
    EXPECT_EQ(parsed->ignore_blob_id->hex(), kId);
    EXPECT_EQ(parsed->latency, std::chrono::nanoseconds(2'000'000'001));

    // Python's json reads the same values.
    test::ScratchDir dir;
    test::write_file(dir.path() / "m", message.substr(message.find('{')));
    const std::string python =
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
        "print(d[\"v\"], d[\"reason\"][\"type\"], repr(d[\"reason\"].get(\"requestId\")), d[\"ignoreBlobId\"], "
        "repr(d[\"latencySeconds\"]), list(d))' " + test::quote((dir.path() / "m").string());
    const std::string expected_request =
        reason.request_id.empty() ? "None" : test::trim(test::sh("python3 -c 'import sys; print(repr(sys.argv[1]))' " +
                                                                 test::quote(reason.request_id)).out);
    EXPECT_EQ(test::trim(test::sh(python).out),
              fmt::format("1 {} {} {} 2.000000001 ['v', 'reason', 'ignoreBlobId', 'latencySeconds']",
                          message.substr(message.find("\"type\":\"") + 8,
                                         message.find('"', message.find("\"type\":\"") + 8) -
                                             message.find("\"type\":\"") - 8),
                          expected_request, kId));
  }
}

TEST(SnapshotMetadataParse, LayoutOfTheMessage) {
  const std::string json = "{\"v\":1,\"reason\":{\"type\":\"MANUAL\"}}";
  EXPECT_FALSE(parse_snapshot_metadata("dorvil-snapshot").has_value());
  EXPECT_FALSE(parse_snapshot_metadata("dorvil-snapshot\n" + json).has_value());
  EXPECT_FALSE(parse_snapshot_metadata("dorvil-snapshot\n\n").has_value());
  EXPECT_FALSE(parse_snapshot_metadata("other\n\n" + json).has_value());
  EXPECT_TRUE(v1("  dorvil-snapshot \r\n \r\n" + json + "\r\n").has_value());
  EXPECT_TRUE(v1("dorvil-snapshot\n\n{\n  \"v\": 1,\n  \"reason\": {\"type\": \"ENGINE_STARTUP\"}\n}\n").has_value());
}

TEST(SnapshotMetadataParse, DefectsGiveNoMetadata) {
  const char* rejected[] = {
      "{\"v\":1,\"reason\":{\"type\":\"OTHER\"}}",
      "{\"v\":1,\"reason\":{\"type\":\"AGENT_REQUEST_END\"}}",
      "{\"v\":1,\"reason\":{\"type\":\"AGENT_REQUEST_END\",\"requestId\":\"a\",\"requestId\":\"b\"}}",
      "{\"reason\":{\"type\":\"MANUAL\"}}",
      "{\"v\":1,\"v\":1,\"reason\":{\"type\":\"MANUAL\"}}",
      "{\"v\":1,\"reason\":{\"type\":\"MANUAL\"}} x",
      "{\"v\":-1,\"reason\":{\"type\":\"MANUAL\"}}",
      "{\"v\":4294967296,\"reason\":{\"type\":\"MANUAL\"}}",
      "{\"v\":1.0,\"reason\":{\"type\":\"MANUAL\"}}",
      "{\"v\":1,\"reason\":{\"type\":\"MANUAL\"},\"ignoreBlobId\":5}",
      "{\"v\":1,\"reason\":{\"type\":\"MANUAL\"},\"latencySeconds\":\"1\"}",
      "[1,{\"type\":\"MANUAL\"},null,null,5]",
  };
  for (const char* json : rejected) EXPECT_FALSE(parse_snapshot_metadata(block(json)).has_value()) << json;
}

TEST(SnapshotMetadataParse, LenientParts) {
  // Unknown keys anywhere, the array form, integers as latencies, upper case ids.
  auto m = v1(block("{\"x\":[1,{\"y\":null}],\"v\":1,\"reason\":{\"type\":\"MANUAL\",\"requestId\":3,\"z\":1},"
                    "\"latencySeconds\":2,\"ignoreBlobId\":\"" + std::string(40, 'A') + "\"}"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->latency, std::chrono::seconds(2));
  EXPECT_EQ(m->ignore_blob_id->hex(), kId);
  auto array = v1(block("[1,{\"type\":\"AGENT_REQUEST_START\",\"requestId\":\"r\"},null,0.5]"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->reason.request_id, "r");
  EXPECT_EQ(array->latency, std::chrono::milliseconds(500));
  auto tiny = v1(block("{\"v\":1,\"reason\":{\"type\":\"MANUAL\"},\"latencySeconds\":4e-10}"));
  EXPECT_EQ(tiny->latency, std::chrono::nanoseconds(0));
  auto zero = v1(block("{\"v\":1,\"reason\":{\"type\":\"MANUAL\"},\"latencySeconds\":-0.0}"));
  EXPECT_EQ(zero->latency, std::chrono::nanoseconds(0));
}

TEST(SnapshotMetadataParse, BadIdsAndLatenciesWarn) {
  auto capture = std::make_shared<test::CapturingDispatcher>("codebase_snapshot::types");
  base::log::DefaultGuard guard(capture);
  auto short_id = v1(block("{\"v\":1,\"reason\":{\"type\":\"MANUAL\"},\"ignoreBlobId\":\"" + std::string(39, 'a') +
                           "\",\"latencySeconds\":-1}"));
  ASSERT_TRUE(short_id.has_value());
  EXPECT_FALSE(short_id->ignore_blob_id.has_value());
  EXPECT_FALSE(short_id->latency.has_value());
  auto bad_digit = v1(block("{\"v\":1,\"reason\":{\"type\":\"MANUAL\"},\"ignoreBlobId\":\"" + std::string(39, 'a') +
                            "g\",\"latencySeconds\":null}"));
  ASSERT_TRUE(bad_digit.has_value());
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "ignoring malformed ignoreBlobId '" + std::string(39, 'a') +
                                   "': A hash sized 39 hexadecimal characters is invalid");
  EXPECT_EQ(events[1].message, "ignoring invalid latencySeconds -1");
  EXPECT_EQ(events[2].message,
            "ignoring malformed ignoreBlobId '" + std::string(39, 'a') + "g': Invalid character encountered");

  // Another version: unsupported, nothing checked, nothing logged.
  auto v2 = parse_snapshot_metadata(block("{\"v\":2,\"reason\":{\"type\":\"MANUAL\"},\"ignoreBlobId\":\"x\"}"));
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(std::get<UnsupportedMetadata>(*v2).version, 2u);
  EXPECT_EQ(capture->events().size(), 3u);
}

TEST(SnapshotMetadataEngine, RendersTheHeldReason) {
  const auto message = into_engine_metadata(SnapshotMetadataV1{{Kind::EngineStartup, ""}, std::nullopt, std::nullopt});
  const auto& object = std::get<std::shared_ptr<const CommitMetadata>>(message.value);
  EXPECT_EQ(object->render_message(kId, std::chrono::seconds(1)),
            render_metadata_message({Kind::EngineStartup, ""}, kId, std::chrono::seconds(1)));
  EXPECT_THROW(into_engine_metadata(UnsupportedMetadata{3}), base::Panic);
}

}  // namespace
}  // namespace snapvault::metadata
