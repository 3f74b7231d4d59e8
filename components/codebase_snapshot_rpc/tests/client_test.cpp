// The client against real peers: a Connect server (TLS with HTTP/2, and plain
// HTTP/1.1) and a hand-written server for the odd answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "codebase_snapshot_rpc/messages.hpp"
#include "codebase_snapshot_rpc/snapshot_rpc.hpp"
#include "peer_process.hpp"

namespace codebase_snapshot_rpc {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const CodebaseUuid kCodebase{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const std::string kCodebaseText = "01234567-89ab-cdef-0123-456789abcdef";

class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    runtime_ = base::rt::Runtime::build({.worker_threads = 2, .max_blocking_threads = 1}).value();
    token_ = std::make_shared<TokenCell>(bearer_header_value("secret-token"));
    headers_ = std::make_shared<HeaderCell>(RequestHeaders{});
  }
  void TearDown() override { runtime_->shutdown(); }

  std::shared_ptr<SnapshotRpcClient> client(const std::string& url, bool pacing = true) {
    SnapshotRpcClientOptions o;
    o.base_url = url;
    o.upload_pacing = pacing;
    o.runtime = runtime_;
    auto c = SnapshotRpcClient::create(std::move(o), token_, headers_);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : nullptr;
  }

  void extra(std::initializer_list<HeaderMap::Entry> entries) {
    HeaderMap m;
    for (const auto& [n, v] : entries) m.append(n, v);
    ASSERT_TRUE(set_request_headers(*headers_, m));
  }

  template <typename F>
  auto run(F make) {
    return runtime_->spawn(std::move(make)).wait().value();
  }

  std::shared_ptr<base::rt::Runtime> runtime_;
  std::shared_ptr<TokenCell> token_;
  std::shared_ptr<HeaderCell> headers_;
};

// Our headers as the server saw them, in order.
std::vector<std::pair<std::string, std::string>> our_headers(const json& request) {
  static const std::set<std::string> ours{"content-type",      "connect-protocol-version", "accept-encoding",
                                          "connect-timeout-ms", "x-extra",                  "x-request-id",
                                          "authorization",      kRateLimitHeader.data()};
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : request["headers"]) {
    auto name = h[0].get<std::string>();
    if (ours.contains(name)) out.emplace_back(name, h[1].get<std::string>());
  }
  return out;
}

void expect_header_order(const json& request, const std::string& timeout_ms) {
  auto h = our_headers(request);
  ASSERT_EQ(h.size(), 7u) << request.dump();
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"content-type", "application/proto"}));
  EXPECT_EQ(h[1], (std::pair<std::string, std::string>{"connect-protocol-version", "1"}));
  EXPECT_EQ(h[2], (std::pair<std::string, std::string>{"accept-encoding", "gzip"}));
  EXPECT_EQ(h[3], (std::pair<std::string, std::string>{"connect-timeout-ms", timeout_ms}));
  EXPECT_EQ(h[4], (std::pair<std::string, std::string>{"x-extra", "e"}));
  EXPECT_EQ(h[5].first, "x-request-id");
  EXPECT_EQ(h[6], (std::pair<std::string, std::string>{"authorization", "Bearer secret-token"}));
}

class RoundTrip : public ClientTest, public testing::WithParamInterface<bool> {};

TEST_P(RoundTrip, ThreeCallsAgainstAConnectServer) {
  bool tls = GetParam();
  std::vector<std::string> args{peers::generated_service_module().string()};
  if (tls) {
    const auto& ca = peers::test_ca();
    setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
    args.insert(args.end(), {"--tls", ca.server_key.string(), ca.server_cert.string()});
  } else {
    args.push_back("--plain");
  }
  peers::NodePeer server("connect_server.mjs", args);
  auto port = server.next_with("port");
  ASSERT_TRUE(port);
  auto c = client((tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string((*port)["port"].get<int>()) +
                  "/");
  ASSERT_TRUE(c);
  extra({{"x-extra", "e"}});

  auto created = run([c]() { return c->create_packfile_upload(kCodebase, std::string(40, 'a'), std::string(64, 'b'), 4); });
  ASSERT_TRUE(created) << created.error().message();
  auto* upload = std::get_if<PackfileUpload>(&*created);
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->upload_id, "upload-1");
  EXPECT_EQ(upload->chunk_size_bytes, 3u);
  auto present = run([c]() { return c->create_packfile_upload(kCodebase, std::string(40, 'a'), "", 0); });
  ASSERT_TRUE(present);
  EXPECT_TRUE(std::holds_alternative<PackfileAlreadyUploaded>(*present));

  // Both chunks through one body: once the first call is over nothing else
  // holds it, and the second chunk is laid out in the same buffer.
  PackfileChunkBody chunk;
  const char* buffer = nullptr;
  for (std::uint32_t i = 0; i < 2; ++i) {
    const std::string data = i == 0 ? "abc" : "d";
    const std::span<char> room = chunk.prepare(kCodebase, "upload-1", i, data.size());
    std::copy(data.begin(), data.end(), room.begin());
    if (i == 0) buffer = chunk.bytes()->data();
    EXPECT_EQ(chunk.bytes()->data(), buffer);
    auto sent = run([c, &chunk]() { return c->upload_packfile_chunk(chunk); });
    ASSERT_TRUE(sent) << sent.error().message();
  }
  auto done = run([c]() { return c->complete_packfile_upload(kCodebase, "upload-1"); });
  ASSERT_TRUE(done) << done.error().message();

  std::vector<json> requests, messages;
  while (messages.size() < 5) {
    auto line = server.next();
    ASSERT_TRUE(line);
    if (line->contains("request")) requests.push_back(*line);
    if (line->contains("message")) messages.push_back(*line);
  }
  ASSERT_EQ(requests.size(), 5u);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r["httpVersion"], tls ? "2.0" : "1.1");
    // Chunk uploads are probes here: a 60 s deadline of their own, no rate header.
    expect_header_order(r, i == 2 || i == 3 ? "60000" : "30000");
    for (const auto& [n, v] : our_headers(r))
      if (n == "x-request-id") ids.insert(v);
    if (tls) {
      EXPECT_NE(r["sensitive"].dump().find("authorization"), std::string::npos) << r.dump();
    }
  }
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(requests[0]["request"], "/quorvane.v1.CodebaseSnapshotService/CreatePackfileUpload");
  EXPECT_EQ(requests[2]["request"], "/quorvane.v1.CodebaseSnapshotService/UploadPackfileChunk");
  EXPECT_EQ(requests[4]["request"], "/quorvane.v1.CodebaseSnapshotService/CompletePackfileUpload");

  EXPECT_EQ(messages[0]["codebaseUuid"], kCodebaseText);
  EXPECT_EQ(messages[0]["packChecksum"], std::string(40, 'a'));
  EXPECT_EQ(messages[0]["sizeBytes"], "4");
  EXPECT_EQ(messages[2]["data"], "616263");
  EXPECT_EQ(messages[2]["chunkIndex"], 0);
  EXPECT_EQ(messages[3]["chunkIndex"], 1);
  EXPECT_EQ(messages[4]["uploadId"], "upload-1");
  EXPECT_EQ(messages[4]["chunked"], true);
}

INSTANTIATE_TEST_SUITE_P(Transports, RoundTrip, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "TlsHttp2" : "PlainHttp1"; });

class OddServer : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    auto ports = server_.next_with("port");
    ASSERT_TRUE(ports);
    port_ = (*ports)["port"].get<int>();
    stall_port_ = (*ports)["stallPort"].get<int>();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  peers::NodePeer server_{"odd_server.mjs", {}};
  int port_ = 0;
  int stall_port_ = 0;
};

TEST_F(OddServer, EachOddAnswerHasItsKindAndText) {
  auto c = client(url());
  ASSERT_TRUE(c);
  struct Case {
    std::string name;
    std::string status;
    std::string expected;  // display text, or "" for success; a trailing '*' matches a prefix
  } cases[] = {
      {"status", "400", "internal: HTTP error 400: plain text"},
      {"status", "401", "unauthenticated: HTTP error 401: plain text"},
      {"status", "403", "permission denied: HTTP error 403: plain text"},
      {"status", "404", "unknown status code Unimplemented: HTTP error 404: plain text"},
      {"status", "408", "request timed out: HTTP error 408: plain text"},
      {"status", "429", "unavailable: HTTP error 429: plain text"},
      {"status", "502", "unavailable: HTTP error 502: plain text"},
      {"status", "503", "unavailable: HTTP error 503: plain text"},
      {"status", "504", "unavailable: HTTP error 504: plain text"},
      {"status", "500", "unknown status code Unknown: HTTP error 500: plain text"},
      {"404html", "", "unknown status code Unimplemented: HTTP error 404: <html>nope</html>"},
      {"418unknown", "", "unknown status code Unknown: teapot"},
      {"503json", "", "unavailable: try later"},
      {"302", "", "unknown status code Unknown: HTTP error 302: moved"},
      {"repeated", "", R"(internal: HTTP error 400: {"code":"unavailable","code":"aborted","message":"x"})"},
      {"gzip-corrupt-401", "", "unauthenticated: HTTP error 401"},
      {"gzip-corrupt-200", "", "corrupt response: gzip decompression failed: *"},
      {"gzip-bomb", "", "resource exhausted: decompressed size exceeds limit 4194304"},
      {"gzip-ok", "", ""},
      {"br", "", "internal: unsupported compression encoding: br"},
      {"empty-encoding", "", "internal: unsupported compression encoding: "},
      {"identity", "", ""},
      {"json-ct", "", "internal: unexpected content-type: application/json"},
      {"html-ct", "", "unknown status code Unknown: unexpected content-type: text/html"},
      {"proto-charset", "", ""},
      {"limit", "", ""},
      {"limit+1", "", "resource exhausted: response body size exceeds limit 4194304"},
      {"204", "", ""},
      {"bad-wire-type", "", "internal: failed to decode response: *"},
  };
  for (const auto& k : cases) {
    extra({{"x-test-case", k.name}, {"x-status", k.status.empty() ? "0" : k.status}});
    auto r = run([c]() { return c->complete_packfile_upload(kCodebase, "u"); });
    SCOPED_TRACE(k.name + " " + k.status);
    if (k.expected.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else if (k.expected.back() == '*') {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(k.expected.substr(0, k.expected.size() - 1))) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), k.expected);
    }
  }
}

TEST_F(OddServer, ClientSideDeadline) {
  auto c = client(url());
  ASSERT_TRUE(c);
  extra({{"x-test-case", "hang"}});
  auto started = std::chrono::steady_clock::now();
  auto r = run([c]() {
    return c->unary_call(std::string(kCompletePackfileUploadPath), "", UnaryCallOptions{{}, 300ms});
  });
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::DeadlineExceeded);
  EXPECT_EQ(r.error().message, "client-side deadline exceeded");
  EXPECT_EQ(RpcError::from_connect_error(r.error()).message(), "request timed out: client-side deadline exceeded");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  auto seen = server_.next_with("request");
  ASSERT_TRUE(seen);
  bool announced = false;
  for (const auto& h : (*seen)["headers"])
    if (h[0] == "connect-timeout-ms") announced = h[1] == "300";
  EXPECT_TRUE(announced);
}

// The odd server's arguments, over TLS (trusting the test CA) or not.
std::vector<std::string> odd_server_args(bool tls) {
  if (!tls) return {};
  const auto& ca = peers::test_ca();
  setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
  return {"--tls", ca.server_key.string(), ca.server_cert.string()};
}

std::string odd_server_url(bool tls, const json& ports) {
  return (tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(ports["port"].get<int>());
}

// Throttled uploads of `c` go at `bytes_per_second` from now on (15 % of
// the rate estimate).
void pace_uploads_at(SnapshotRpcClient& c, double bytes_per_second) {
  std::lock_guard lock(c.shared().throttle_mutex);
  auto& t = c.shared().throttle;
  t.phase = ThrottlePhase::Estimated;
  t.rate_estimate = bytes_per_second / 0.15 + 1;
  t.last_upload_at = t.last_probe_at = std::chrono::system_clock::now();
}

class PacedUpload : public ClientTest, public testing::WithParamInterface<bool> {};

TEST_P(PacedUpload, ThrottledBodyIsPacedAndTheRateHeaderStaysInside) {
  bool tls = GetParam();
  peers::NodePeer server("odd_server.mjs", odd_server_args(tls));
  auto port = server.next_with("port");
  ASSERT_TRUE(port);
  auto c = client(odd_server_url(tls, *port));
  ASSERT_TRUE(c);
  extra({{"x-test-case", "record"}});
  pace_uploads_at(*c, 1000);
  auto data = std::make_shared<const std::string>(2000, 'x');
  auto r = run([c, data]() { return c->upload_packfile_chunk(kCodebase, "u", 7, data); });
  ASSERT_TRUE(r) << r.error().message();
  auto seen = server.next_with("request");
  ASSERT_TRUE(seen);
  for (const auto& h : (*seen)["headers"]) EXPECT_NE(h[0], kRateLimitHeader) << seen->dump();
  auto body = encode_upload_packfile_chunk_request(kCodebaseText, "u", 7, *data);
  std::vector<std::size_t> sizes;
  std::vector<double> at;
  for (const auto& f : (*seen)["frames"]) {
    sizes.push_back(f["len"].get<std::size_t>());
    at.push_back(f["ms"].get<double>());
  }
  ASSERT_EQ(sizes, (std::vector<std::size_t>{1024, body.size() - 1024})) << seen->dump();
  EXPECT_NEAR(at[1] - at[0], 1024, 250);
  // The body is what the encoder wrote.
  std::string hex;
  for (unsigned char ch : body) hex += fmt::format("{:02x}", ch);
  EXPECT_EQ((*seen)["body"], hex);
  EXPECT_EQ((*seen)["httpVersion"], tls ? "2.0" : "1.1");
}

INSTANTIATE_TEST_SUITE_P(Transports, PacedUpload, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "TlsHttp2" : "PlainHttp1"; });

// A reply whose length is not its body's fails as internal over either
// transport: a failure after the response's head is a failed body read,
// never a call that may be retried. So it does when the server answers a
// paced upload before its body has come, and a sound early answer is the
// call's answer; over HTTP/2 either once waited for the call's deadline.
class LyingLength : public ClientTest, public testing::WithParamInterface<bool> {};

TEST_P(LyingLength, FailsAsInternalAndEarlyAnswersEndPacedUploads) {
  bool tls = GetParam();
  peers::NodePeer server("odd_server.mjs", odd_server_args(tls));
  auto port = server.next_with("port");
  ASSERT_TRUE(port);
  auto c = client(odd_server_url(tls, *port));
  ASSERT_TRUE(c);
  for (const char* name : {"length-short", "length-long", "length-cut"}) {
    SCOPED_TRACE(name);
    extra({{"x-test-case", name}});
    auto r = run([c]() { return c->complete_packfile_upload(kCodebase, "u"); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("internal: ")) << r.error().message();
  }
  // Paced at a third of 1024 bytes a second: the first 1024 bytes go at
  // once, the rest three seconds later, while the early answer has come.
  auto data = std::make_shared<const std::string>(2000, 'x');
  auto paced_upload = [&] {
    pace_uploads_at(*c, 1024.0 / 3);
    return run([c, data]() { return c->upload_packfile_chunk(kCodebase, "u", 7, data); });
  };
  extra({{"x-test-case", "length-long"}, {"x-early", "1"}});
  auto lying = paced_upload();
  ASSERT_FALSE(lying);
  EXPECT_TRUE(lying.error().message().starts_with("internal: ")) << lying.error().message();
  extra({{"x-test-case", "record"}, {"x-early", "1"}});
  auto sound = paced_upload();
  EXPECT_TRUE(sound) << sound.error().message();
}

INSTANTIATE_TEST_SUITE_P(Transports, LyingLength, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "TlsHttp2" : "PlainHttp1"; });

TEST_F(OddServer, CancelledUploadsLeaveThePermitAndTheThrottleAlone) {
  auto c = client(url());
  ASSERT_TRUE(c);
  extra({{"x-test-case", "hang"}});
  auto data = std::make_shared<const std::string>("abc");
  auto first = runtime_->spawn([c, data]() { return c->upload_packfile_chunk(kCodebase, "u", 0, data); });
  ASSERT_TRUE(server_.next_with("request"));  // the first holds the permit, its request on the wire
  auto second = runtime_->spawn([c, data]() { return c->upload_packfile_chunk(kCodebase, "u", 1, data); });
  for (int i = 0; i < 3000 && c->shared().upload_semaphore.waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c->shared().upload_semaphore.waiting(), 1u);
  second.abort();
  EXPECT_FALSE(second.wait());
  EXPECT_EQ(c->shared().upload_semaphore.waiting(), 0u);
  first.abort();
  EXPECT_FALSE(first.wait());
  EXPECT_EQ(c->shared().upload_semaphore.available(), 1u);
  {
    std::lock_guard lock(c->shared().throttle_mutex);
    const auto& t = c->shared().throttle;
    EXPECT_EQ(t.phase, ThrottlePhase::NoEstimate);
    EXPECT_FALSE(t.probe_next);
    EXPECT_FALSE(t.last_upload_at);
  }
  extra({{"x-test-case", "record"}});
  auto third = run([c, data]() { return c->upload_packfile_chunk(kCodebase, "u", 2, data); });
  EXPECT_TRUE(third) << third.error().message();
}

// Each monotonic reading is two seconds after the previous one; the wall
// clock stands still.
class SteppingClocks final : public Clocks {
 public:
  std::chrono::system_clock::time_point wall() const override { return wall_; }
  std::chrono::steady_clock::time_point monotonic() const override {
    std::lock_guard lock(m_);
    return mono_ += 2s;
  }

 private:
  std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::time_point(std::chrono::hours(500000));
  mutable std::mutex m_;
  mutable std::chrono::steady_clock::time_point mono_{};
};

TEST_F(OddServer, ProbeMeasuresWithTheInjectedClocks) {
  SnapshotRpcClientOptions o;
  o.base_url = url();
  o.runtime = runtime_;
  o.clocks = std::make_shared<SteppingClocks>();
  auto c = SnapshotRpcClient::create(std::move(o), token_, headers_).value();
  extra({{"x-test-case", "record"}});
  auto data = std::make_shared<const std::string>(2097152, 'x');
  auto r = run([c, data]() { return c->upload_packfile_chunk(kCodebase, "u", 0, data); });
  ASSERT_TRUE(r) << r.error().message();
  auto seen = server_.next_with("request");
  ASSERT_TRUE(seen);
  for (const auto& h : (*seen)["headers"]) {
    EXPECT_NE(h[0], kRateLimitHeader);
    if (h[0] == "connect-timeout-ms") {
      EXPECT_EQ(h[1], "60000");
    }
  }
  std::lock_guard lock(c->shared().throttle_mutex);
  const auto& t = c->shared().throttle;
  EXPECT_EQ(t.phase, ThrottlePhase::Estimated);
  EXPECT_DOUBLE_EQ(t.rate_estimate, 1048576);
  EXPECT_EQ(t.last_probe_at, SteppingClocks().wall());
  EXPECT_EQ(plan_upload(t, SteppingClocks().wall(), 2097152).rate_limit, 157286u);
}

TEST_F(OddServer, StalledTlsHandshakeFailsAtTwentySeconds) {
  setenv("SSL_CERT_FILE", peers::test_ca().ca_cert.c_str(), 1);
  auto c = client("https://127.0.0.1:" + std::to_string(stall_port_));
  ASSERT_TRUE(c);
  auto started = std::chrono::steady_clock::now();
  auto r = run([c]() { return c->complete_packfile_upload(kCodebase, "u"); });
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unavailable: connection establishment did not complete within 20s");
  EXPECT_GE(took, 19s);
  EXPECT_LT(took, 25s);
}

TEST_F(ClientTest, TcpConnectGivesUpAfterFiveSeconds) {
  // A listener whose accept queue is full drops further connection attempts.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    fillers.push_back(s);
  }
  std::this_thread::sleep_for(100ms);
  auto c = client("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  ASSERT_TRUE(c);
  auto started = std::chrono::steady_clock::now();
  auto r = run([c]() { return c->complete_packfile_upload(kCodebase, "u"); });
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RpcError::Kind::Unavailable) << r.error().message();
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 9s);
  for (int s : fillers) close(s);
  close(listener);
}

TEST_F(ClientTest, SetupErrors) {
  SnapshotRpcClientOptions o;
  o.runtime = runtime_;
  o.base_url = "ftp://example.com/";
  auto r = SnapshotRpcClient::create(o, token_, headers_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "client setup failed: unsupported URL scheme ftp; expected http or https");

  auto empty = peers::work_dir() / "empty.pem";
  { FILE* f = fopen(empty.c_str(), "w"); fclose(f); }
  setenv("SSL_CERT_FILE", empty.c_str(), 1);
  unsetenv("SSL_CERT_DIR");
  o.base_url = "https://localhost:1/";
  r = SnapshotRpcClient::create(o, token_, headers_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("client setup failed: failed to build platform TLS verifier: "))
      << r.error().message();
  o.base_url = "http://localhost:1/";
  EXPECT_TRUE(SnapshotRpcClient::create(o, token_, headers_));

  o.base_url = "not a url";
  r = SnapshotRpcClient::create(o, token_, headers_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("client setup failed: invalid base_url: ")) << r.error().message();
}

}  // namespace
}  // namespace codebase_snapshot_rpc
