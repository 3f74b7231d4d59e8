#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "snapshot_trace/http_client.hpp"
#include "trace_test_support.hpp"

namespace snapshot_trace {
namespace {

using namespace std::chrono_literals;

class RecordingClient final : public HttpClient {
 public:
  explicit RecordingClient(std::vector<HttpRequest>* sent) : sent_(sent) {}
  std::string debug_text() const override { return "RecordingClient"; }
  std::expected<HttpResponse, HttpError> send(HttpRequest request, std::chrono::milliseconds) override {
    sent_->push_back(std::move(request));
    return HttpResponse{202, {}, "sent"};
  }
  void cancel() override {}

 private:
  std::vector<HttpRequest>* sent_;
};

HttpRequest request_with_env_authorization() {
  HttpRequest r;
  r.uri = "http://127.0.0.1:1/v1/traces";
  r.headers.insert("authorization", "Basic from-env");
  r.headers.insert("content-type", "application/x-protobuf");
  return r;
}

TEST(DynamicAuthHttpClient, TokenGatesAndFormsTheHeader) {
  struct Case {
    const char* what;
    std::optional<std::string> token;
    bool sent;
    std::optional<std::string> authorization;  // when sent
  };
  const std::vector<Case> cases = {
      {"no token: answered locally", std::nullopt, false, {}},
      {"empty token: answered locally", "", false, {}},
      {"printable token replaces any earlier value", "tok-123", true, "Bearer tok-123"},
      {"tab is allowed", "a\tb", true, "Bearer a\tb"},
      {"bytes above 0x7f are allowed", "caf\xc3\xa9", true, "Bearer caf\xc3\xa9"},
      {"line feed: headers left as they are", "a\nb", true, "Basic from-env"},
      {"carriage return", "a\rb", true, "Basic from-env"},
      {"DEL", "a\x7f", true, "Basic from-env"},
  };
  for (const auto& c : cases) {
    std::vector<HttpRequest> sent;
    auto cell = std::make_shared<TokenCell>(std::nullopt);
    cell->store(c.token);
    DynamicAuthHttpClient client(cell, std::make_unique<RecordingClient>(&sent));
    auto r = client.send(request_with_env_authorization(), 1000ms);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(sent.size(), c.sent ? 1u : 0u) << c.what;
    if (!c.sent) {
      EXPECT_EQ(r->status, 200) << c.what;
      EXPECT_TRUE(r->body.empty() && r->headers.empty()) << c.what;
      continue;
    }
    EXPECT_EQ(r->status, 202) << c.what;
    EXPECT_EQ(sent[0].headers.first("authorization"), c.authorization) << c.what;
    std::size_t count = 0;
    for (const auto& [name, value] : sent[0].headers.entries()) count += name == "authorization";
    EXPECT_EQ(count, 1u) << c.what;
  }
}

TEST(DynamicAuthHttpClient, TokenIsReadAnewForEachRequestAndNeverShown) {
  std::vector<HttpRequest> sent;
  auto cell = std::make_shared<TokenCell>(std::nullopt);
  DynamicAuthHttpClient client(cell, std::make_unique<RecordingClient>(&sent));
  cell->store(std::string("first"));
  ASSERT_TRUE(client.send(HttpRequest{}, 1000ms));
  cell->store(std::string("second"));
  ASSERT_TRUE(client.send(HttpRequest{}, 1000ms));
  cell->store(std::nullopt);
  ASSERT_TRUE(client.send(HttpRequest{}, 1000ms));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].headers.first("authorization"), "Bearer first");
  EXPECT_EQ(sent[1].headers.first("authorization"), "Bearer second");
  EXPECT_EQ(client.debug_text(), "DynamicAuthHttpClient");
}

TEST(CurlHttpClient, SendsToLoopbackAndReportsStatus) {
  trace_test::LoopbackReceiver receiver(503);
  auto client = CurlHttpClient::create();
  ASSERT_TRUE(client);
  HttpRequest req;
  req.uri = receiver.url("/a/b?c=d");
  req.headers.insert("x-one", "1");
  req.body = std::string("\0\x01\x02", 3);
  auto r = (*client)->send(req, 5000ms);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 503);
  ASSERT_TRUE(receiver.wait_for(1));
  auto got = receiver.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/a/b?c=d");
  EXPECT_EQ(got.header("x-one"), "1");
  EXPECT_EQ(got.header("expect"), std::nullopt);
  EXPECT_EQ(got.body, std::string("\0\x01\x02", 3));
  // The connection is kept for the next request.
  ASSERT_TRUE((*client)->send(req, 5000ms));
}

TEST(CurlHttpClient, FailuresComeBackAsErrorsWithinTheirTime) {
  auto client = CurlHttpClient::create();
  ASSERT_TRUE(client);
  HttpRequest down;
  down.uri = "http://127.0.0.1:" + std::to_string(trace_test::closed_port()) + "/v1/traces";
  EXPECT_FALSE((*client)->send(down, 5000ms));

  trace_test::LoopbackReceiver silent(200, false);
  HttpRequest hang;
  hang.uri = silent.url();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*client)->send(hang, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Cancelling from another thread ends a request that would wait long.
  auto waiting = std::async(std::launch::async, [&] { return (*client)->send(hang, 20000ms); });
  std::this_thread::sleep_for(200ms);
  start = std::chrono::steady_clock::now();
  (*client)->cancel();
  ASSERT_EQ(waiting.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE((*client)->send(hang, 1000ms));  // refused after cancel
}

}  // namespace
}  // namespace snapshot_trace

namespace snapshot_trace {
namespace {

// An HTTPS receiver (node) with a self-signed certificate for 127.0.0.1; it
// serves for at most 20 seconds.
class TlsReceiver {
 public:
  TlsReceiver() : dir_(std::filesystem::temp_directory_path() / ("snapshot-trace-tls-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key().string() + "' -out '" +
                      cert().string() + "' >/dev/null 2>&1";
    if (std::system(gen.c_str()) != 0) return;
    std::string script =
        "const fs=require('fs');const s=require('https').createServer({key:fs.readFileSync(process.argv[1]),"
        "cert:fs.readFileSync(process.argv[2])},(q,r)=>{q.resume();q.on('end',()=>{r.writeHead(200);r.end();});});"
        "s.listen(0,'127.0.0.1',()=>console.log(process.pid+' '+s.address().port));"
        "setTimeout(()=>process.exit(0),20000);";
    std::string cmd = "node -e \"" + script + "\" '" + key().string() + "' '" + cert().string() + "'";
    server_ = ::popen(cmd.c_str(), "r");
    if (server_ && std::fscanf(server_, "%d %d", &pid_, &port_) != 2) port_ = 0;
  }
  ~TlsReceiver() {
    if (server_) {
      if (pid_ > 0) ::kill(pid_, SIGTERM);
      ::pclose(server_);
    }
    std::filesystem::remove_all(dir_);
  }

  int port() const { return port_; }
  std::filesystem::path cert() const { return dir_ / "cert.pem"; }
  std::filesystem::path key() const { return dir_ / "key.pem"; }

 private:
  std::filesystem::path dir_;
  FILE* server_ = nullptr;
  int pid_ = 0;
  int port_ = 0;
};

TEST(CurlHttpClient, VerifiesTlsPeersAgainstTheTrustStore) {
  TlsReceiver receiver;
  ASSERT_GT(receiver.port(), 0) << "no HTTPS receiver (openssl or node missing)";
  HttpRequest req;
  req.uri = "https://127.0.0.1:" + std::to_string(receiver.port()) + "/v1/traces";

  // The system bundle does not trust the self-signed certificate.
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  auto untrusted = CurlHttpClient::create();
  ASSERT_TRUE(untrusted);
  EXPECT_FALSE((*untrusted)->send(req, 5000ms));

  ::setenv("SSL_CERT_FILE", receiver.cert().c_str(), 1);
  auto trusted = CurlHttpClient::create();
  ASSERT_TRUE(trusted);
  auto r = (*trusted)->send(req, 5000ms);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace snapshot_trace
