// Test peers as child processes: node servers on loopback ports (their life is
// bounded by our stdin and a timeout of their own), the openssl and protoc
// command-line tools.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace peers {

// Runs a program, feeding `input` to its stdin; returns its stdout, or
// nothing when it fails.
std::optional<std::string> run(const std::vector<std::string>& argv, const std::string& input = "");

class NodePeer {
 public:
  // Starts `node <script> args...` in the repository (so node_modules resolve).
  NodePeer(const std::string& script, const std::vector<std::string>& args);
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  // The next JSON line, waiting up to `timeout`.
  std::optional<nlohmann::json> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Skips lines until one has `key`.
  std::optional<nlohmann::json> next_with(const std::string& key,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

std::filesystem::path source_dir();  // the repository
std::filesystem::path peers_dir();   // tests/peers
std::filesystem::path work_dir();    // generated files (certificates, code)

struct TestCa {
  std::filesystem::path ca_cert;
  std::filesystem::path server_key;
  std::filesystem::path server_cert;
};
// A test CA and a server certificate for localhost / 127.0.0.1, made once.
const TestCa& test_ca();

// The protobuf-es module of the service .proto, generated once.
std::filesystem::path generated_service_module();

// The text protoc prints for `bytes` decoded as quorvane.v1.<message>.
std::optional<std::string> protoc_decode(const std::string& message, const std::string& bytes);

}  // namespace peers
