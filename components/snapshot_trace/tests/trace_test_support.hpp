// Test peers of the trace export: a loopback OTLP receiver, a log capture for
// the process-wide dispatcher, a dispatcher that feeds the bridge, and the
// `protoc --decode_raw` oracle.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log_dispatch.hpp"
#include "snapshot_trace/bridge.hpp"
#include "snapshot_trace/settings.hpp"
#include "test_support/capture.hpp"

namespace trace_test {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // lowercase names, arrival order
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

// An HTTP/1.1 receiver on 127.0.0.1 with keep-alive. It answers every request
// with `status` (and `headers`) or, when `answer` is false, reads it and
// never answers. Its thread ends when the object is destroyed or after
// `life`, whichever is first.
class LoopbackReceiver {
 public:
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  explicit LoopbackReceiver(int status = 200, bool answer = true, std::chrono::seconds life = std::chrono::seconds(60));
  ~LoopbackReceiver();

  // The answer to every request from now on, unless scripted.
  void answer_all(Reply reply);
  // Answers the next requests with `replies`, in order, before the usual one.
  void script(std::vector<Reply> replies);

  int port() const { return port_; }
  std::string url(std::string_view path = "/v1/traces") const;
  // Waits until at least `n` requests arrived.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<ReceivedRequest> requests();

 private:
  void serve(std::chrono::seconds life);
  bool serve_connection(int fd, std::chrono::steady_clock::time_point until);

  std::string next_reply();

  int listen_fd_ = -1;
  int port_ = 0;
  Reply usual_;
  std::vector<Reply> script_;  // guarded by m_
  std::size_t scripted_ = 0;   // replies of `script_` sent
  bool answer_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens.
int closed_port();

// Everything that reaches the process-wide dispatcher (the export thread, the
// blocking pool); installed on first use, once per test process. Tests look
// at the events after a mark taken when they start.
test_support::LogCapture& global_log();
std::vector<test_support::LogCapture::Event> global_events_since(std::size_t mark);

// A dispatcher that hands every span and event to `bridge`.
std::shared_ptr<base::log::Dispatcher> bridge_dispatcher(std::shared_ptr<snapshot_trace::TraceBridge> bridge);

// `protoc --decode_raw` of `bytes`; nothing when protoc fails.
std::optional<std::string> decode_raw(const std::string& bytes);

// An environment made of the given variables only.
snapshot_trace::EnvLookup env_of(std::map<std::string, std::string> vars);

}  // namespace trace_test
