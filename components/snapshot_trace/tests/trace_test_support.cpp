#include "trace_test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace trace_test {
namespace {

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

std::size_t ReceivedRequest::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += h.first == name;
  return n;
}

LoopbackReceiver::LoopbackReceiver(int status, bool answer, std::chrono::seconds life)
    : usual_{status, {}}, answer_(answer) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 16) != 0)
    std::abort();
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this, life] { serve(life); });
}

LoopbackReceiver::~LoopbackReceiver() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

void LoopbackReceiver::answer_all(Reply reply) {
  std::lock_guard lock(m_);
  usual_ = std::move(reply);
}

void LoopbackReceiver::script(std::vector<Reply> replies) {
  std::lock_guard lock(m_);
  script_ = std::move(replies);
  scripted_ = 0;
}

std::string LoopbackReceiver::next_reply() {
  std::lock_guard lock(m_);
  const Reply& reply = scripted_ < script_.size() ? script_[scripted_++] : usual_;
  std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
  for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
  return text + "Content-Length: 0\r\n\r\n";
}

std::string LoopbackReceiver::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool LoopbackReceiver::wait_for(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::vector<ReceivedRequest> LoopbackReceiver::requests() {
  std::lock_guard lock(m_);
  return requests_;
}

void LoopbackReceiver::serve(std::chrono::seconds life) {
  auto until = std::chrono::steady_clock::now() + life;
  std::vector<int> held;  // connections of requests never answered
  while (!stop_ && std::chrono::steady_clock::now() < until) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (serve_connection(fd, until)) held.push_back(fd);
    else ::close(fd);
  }
  for (int fd : held) ::close(fd);
}

// Serves requests on one connection until the peer closes it; true when the
// connection is to be held open unanswered.
bool LoopbackReceiver::serve_connection(int fd, std::chrono::steady_clock::time_point until) {
  std::string buffer;
  char chunk[65536];
  while (!stop_ && std::chrono::steady_clock::now() < until) {
    auto head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      ReceivedRequest req;
      std::size_t line_end = buffer.find("\r\n");
      std::string request_line = buffer.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.find(' ', sp1 + 1);
      req.method = request_line.substr(0, sp1);
      req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t content_length = 0;
      std::size_t pos = line_end + 2;
      while (pos < head_end) {
        std::size_t e = buffer.find("\r\n", pos);
        std::string line = buffer.substr(pos, e - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = lower(line.substr(0, colon));
          std::string value = trim(line.substr(colon + 1));
          if (name == "content-length") content_length = std::stoul(value);
          req.headers.emplace_back(name, value);
        }
        pos = e + 2;
      }
      if (buffer.size() >= head_end + 4 + content_length) {
        req.body = buffer.substr(head_end + 4, content_length);
        buffer.erase(0, head_end + 4 + content_length);
        {
          std::lock_guard lock(m_);
          requests_.push_back(std::move(req));
        }
        cv_.notify_all();
        if (!answer_) return true;
        const std::string reply = next_reply();
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return false;
        continue;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return false;
}

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound, never listened: connections are refused
  return ntohs(addr.sin_port);
}

namespace {

class BridgeDispatcher final : public base::log::Dispatcher {
 public:
  explicit BridgeDispatcher(std::shared_ptr<snapshot_trace::TraceBridge> bridge) : bridge_(std::move(bridge)) {}
  std::uint8_t max_level() const override { return static_cast<std::uint8_t>(base::log::Level::Trace); }
  bool enabled(base::log::Level, std::string_view, base::log::SpanStack) const override { return true; }
  bool span_wanted(base::log::Level, std::string_view, std::string_view) const override { return true; }
  void on_event(const base::log::EventView& event, base::log::SpanStack spans) override {
    bridge_->on_event(event, spans);
  }
  void on_span_new(const base::log::SpanData& span, base::log::SpanStack spans) override {
    bridge_->on_span_new(span, spans);
  }
  void on_span_record(const base::log::SpanData& span, base::log::Fields fields) override {
    bridge_->on_span_record(span, fields);
  }
  void on_span_close(const base::log::SpanData& span, base::log::SpanStack, std::chrono::nanoseconds busy,
                     std::chrono::nanoseconds idle) override {
    bridge_->on_span_close(span, busy, idle);
  }

 private:
  std::shared_ptr<snapshot_trace::TraceBridge> bridge_;
};

}  // namespace

test_support::LogCapture& global_log() {
  static auto* capture = [] {
    auto keep = std::make_shared<test_support::LogCapture>();
    (void)base::log::set_global_default(keep);
    return new std::shared_ptr<test_support::LogCapture>(keep);
  }();
  return **capture;
}

std::vector<test_support::LogCapture::Event> global_events_since(std::size_t mark) {
  auto events = global_log().events();
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(std::min(mark, events.size())));
  return events;
}

std::shared_ptr<base::log::Dispatcher> bridge_dispatcher(std::shared_ptr<snapshot_trace::TraceBridge> bridge) {
  return std::make_shared<BridgeDispatcher>(std::move(bridge));
}

std::optional<std::string> decode_raw(const std::string& bytes) {
  auto dir = std::filesystem::temp_directory_path() /
             ("snapshot-trace-decode-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  auto in = dir / "body.bin";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string cmd = "protoc --decode_raw < '" + in.string() + "'";
  std::optional<std::string> out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
    if (::pclose(p) == 0) out = std::move(text);
  }
  std::filesystem::remove_all(dir);
  return out;
}

snapshot_trace::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace trace_test
