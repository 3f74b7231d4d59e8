#include "transport.hpp"

#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "base/exit_gate.hpp"

namespace codebase_snapshot_rpc::detail {
namespace {

using Result = std::expected<HttpResponse, CallError>;
using Clock = std::chrono::steady_clock;

CallError unavailable(std::string message) { return CallError{Code::Unavailable, std::move(message), {}, {}, {}}; }

// The status code of a status line ("HTTP/2 200", "HTTP/1.1 100 Continue"); 0
// when there is none.
int status_of_line(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int code = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// An HTTP/2 stream reset with PROTOCOL_ERROR: the reply (or the request, by
// the server's account) broke the protocol; sending it again cannot help.
bool is_protocol_error_reset(CURLcode code, std::string_view text) {
  return code == CURLE_HTTP2_STREAM && text.find("PROTOCOL_ERROR") != std::string_view::npos;
}

std::string lowercase(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Hands the result to the awaiting task; a cancelled transfer completes with
// operation_aborted, which ends the awaiting task as cancelled.
struct Completion {
  virtual ~Completion() = default;
  virtual void complete(std::error_code ec, Result r) = 0;
};

template <typename Handler>
struct HandlerCompletion final : Completion {
  explicit HandlerCompletion(Handler h) : handler(std::move(h)) {}
  void complete(std::error_code ec, Result r) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), ec, r = std::move(r)]() mutable { h(ec, std::move(r)); });
  }
  Handler handler;
};

class CurlTransport;

// One transfer. Lives in the transport's table from start to finish; touched
// only on the strand.
struct Call {
  CurlTransport* owner = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::shared_ptr<const std::string> body;
  std::unique_ptr<Completion> completion;

  // Paced body.
  std::optional<PaceSchedule> pace;
  std::size_t offset = 0;
  std::uint64_t frame_left = 0;
  Clock::time_point due{};
  bool paused = false;
  bool tick_armed = false;
  std::optional<asio::steady_timer> tick;

  // TCP connect watch.
  std::optional<asio::steady_timer> connect_watch;
  std::vector<curl_socket_t> opened;

  // Response.
  HttpResponse response;
  int head_status = 0;     // status of the head being read
  bool head_done = false;  // the final (non-1xx) head has ended: the body is being read
  bool in_body = false;
  bool over_limit = false;
  std::size_t body_limit = 0;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Call() {
    base::ExitGate::Pass pass;
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
};

struct SocketWatch {
  explicit SocketWatch(asio::strand<asio::any_io_executor>& s, curl_socket_t fd) : sd(s, fd) {}
  asio::posix::stream_descriptor sd;
  int wanted = 0;
  bool reading = false;
  bool writing = false;
  bool removed = false;
};

class CurlTransport final : public Transport, public std::enable_shared_from_this<CurlTransport> {
 public:
  CurlTransport(std::shared_ptr<base::rt::Runtime> runtime, TransportConfig config)
      : runtime_(std::move(runtime)),
        strand_(asio::make_strand(runtime_->executor())),
        timer_(strand_),
        config_(std::move(config)) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlTransport::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlTransport::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  }

  ~CurlTransport() override {
    // No call is active (each holds the transport); pooled connections close here.
    for (auto& [fd, w] : sockets_) {
      w->removed = true;
      w->sd.release();
    }
    sockets_.clear();
    base::ExitGate::Pass pass;  // closing a TLS connection goes through OpenSSL
    curl_multi_cleanup(multi_);
  }

  base::rt::Task<Result> perform(HttpRequest request) override {
    auto self = shared_from_this();
    auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code, Result)>(
        [self, req = std::move(request)](auto handler) mutable { self->start(std::move(req), std::move(handler)); },
        asio::use_awaitable);
    co_return co_await std::move(op);
  }

 private:
  template <typename Handler>
  void start(HttpRequest request, Handler handler) {
    auto call = std::make_shared<Call>();
    auto slot = asio::get_associated_cancellation_slot(handler);
    call->completion = std::make_unique<HandlerCompletion<Handler>>(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), c = std::weak_ptr<Call>(call)](asio::cancellation_type) {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->strand_, [self, c] {
          if (auto call = c.lock())
            self->finish(call, std::unexpected(CallError{Code::Canceled, "request canceled", {}, {}, {}}),
                         asio::error::operation_aborted);
        });
      });
    }
    asio::post(strand_, [self = shared_from_this(), call, req = std::move(request)]() mutable {
      self->begin(call, std::move(req));
    });
  }

  void begin(const std::shared_ptr<Call>& call, HttpRequest req) {
    if (!call->completion) return;  // cancelled before it started
    call->owner = this;
    call->body = std::move(req.body);
    call->pace = req.pace;
    call->body_limit = config_.body_limit;
    CURL* e = call->easy = curl_easy_init();
    if (!e) {
      finish(call, std::unexpected(unavailable("failed to create an HTTP transfer")));
      return;
    }
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, call.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, call->errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.establish_timeout.count()));
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &CurlTransport::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, call.get());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, config_.tls ? "https" : "http");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, config_.tls ? "https" : "http");
    if (config_.tls) {
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      curl_easy_setopt(e, CURLOPT_SSLVERSION,
                       static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
      verify_peers_with(e, *config_.trust);
    } else {
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    }
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call->body ? call->body->size() : 0));
    if (call->pace && call->body && !call->body->empty()) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &CurlTransport::on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, call.get());
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 65536L);
      call->due = Clock::now();  // the first tick is due at once
      call->tick.emplace(strand_);
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, call->body ? call->body->data() : "");
    }
    // Headers: ours in order; curl's own Accept and Expect are suppressed.
    curl_slist* list = nullptr;
    for (const auto& [name, value] : req.headers.entries()) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      list = curl_slist_append(list, line.c_str());
    }
    list = curl_slist_append(list, "Accept:");
    list = curl_slist_append(list, "Expect:");
    call->header_list = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlTransport::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, call.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransport::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, call.get());

    calls_.emplace(e, call);
    // The TCP connect limit is shorter than the establishment limit that
    // curl enforces; watch it separately.
    call->connect_watch.emplace(strand_, config_.tcp_connect_timeout);
    call->connect_watch->async_wait([weak = weak_from_this(), c = std::weak_ptr<Call>(call)](std::error_code ec) {
      auto self = weak.lock();
      auto call = c.lock();
      if (ec || !self || !call) return;
      self->check_tcp_connect(call);
    });
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      finish(call, std::unexpected(unavailable("failed to start an HTTP transfer")));
      return;
    }
  }

  // Fails a call whose own sockets are all still unconnected at the TCP limit.
  void check_tcp_connect(const std::shared_ptr<Call>& call) {
    if (call->opened.empty()) return;  // a pooled connection, or not yet resolved
    for (auto fd : call->opened) {
      sockaddr_storage peer{};
      socklen_t len = sizeof(peer);
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return;
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(config_.tcp_connect_timeout).count();
    finish(call, std::unexpected(unavailable(fmt::format("tcp connect error: timed out after {}s", secs))));
  }

  void finish(const std::shared_ptr<Call>& call, Result r, std::error_code ec = {}) {
    auto completion = std::move(call->completion);
    if (!completion) return;
    if (call->easy) {
      base::ExitGate::Pass pass;
      curl_multi_remove_handle(multi_, call->easy);
      calls_.erase(call->easy);
    }
    // curl is done with the body: the caller may reuse it once it resumes.
    call->body.reset();
    if (call->tick) call->tick->cancel();
    if (call->connect_watch) call->connect_watch->cancel();
    completion->complete(ec, std::move(r));
  }

  void done(CURL* e, CURLcode code) {
    auto it = calls_.find(e);
    if (it == calls_.end()) return;
    auto call = it->second;
    if (code == CURLE_OK) {
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &call->response.status);
      finish(call, std::move(call->response));
      return;
    }
    std::string text = call->errbuf[0] ? std::string(call->errbuf) : std::string(curl_easy_strerror(code));
    if (call->over_limit) {
      CallError err{Code::ResourceExhausted,
                    fmt::format("response body size exceeds limit {}", call->body_limit),
                    {},
                    std::move(call->response.headers),
                    {}};
      finish(call, std::unexpected(std::move(err)));
      return;
    }
    // Once the head has ended, a failure is a failed read of the body, even
    // before any of it came. So is a reply that broke the HTTP/2 protocol
    // (a body longer than its length, say): the stream layer rejects it
    // before its head is handed on, where HTTP/1.1 reads the reply.
    if (call->in_body || call->head_done || is_protocol_error_reset(code, text)) {
      CallError err{Code::Internal, "failed to read response body: " + text, {}, std::move(call->response.headers), {}};
      finish(call, std::unexpected(std::move(err)));
      return;
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(config_.establish_timeout).count();
      text = fmt::format("connection establishment did not complete within {}s", secs);
    }
    finish(call, std::unexpected(unavailable(std::move(text))));
  }

  void action(curl_socket_t fd, int mask) {
    int running = 0;
    {
      // Handshakes, reads and writes of a TLS call run in OpenSSL here.
      base::ExitGate::Pass pass;
      curl_multi_socket_action(multi_, fd, mask, &running);
    }
    drain_messages();
  }

  void drain_messages() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left))
      if (m->msg == CURLMSG_DONE) done(m->easy_handle, m->data.result);
  }

  void arm(const std::shared_ptr<SocketWatch>& w, curl_socket_t fd) {
    if ((w->wanted & CURL_POLL_IN) && !w->reading)
      wait(w, fd, asio::posix::descriptor_base::wait_read, &SocketWatch::reading, CURL_CSELECT_IN);
    if ((w->wanted & CURL_POLL_OUT) && !w->writing)
      wait(w, fd, asio::posix::descriptor_base::wait_write, &SocketWatch::writing, CURL_CSELECT_OUT);
  }

  void wait(const std::shared_ptr<SocketWatch>& w, curl_socket_t fd, asio::posix::descriptor_base::wait_type type,
            bool SocketWatch::*pending, int mask) {
    (*w).*pending = true;
    w->sd.async_wait(type,
                     asio::bind_executor(strand_, [weak = weak_from_this(), w, fd, pending, mask](std::error_code ec) {
                       (*w).*pending = false;
                       auto self = weak.lock();
                       if (ec || w->removed || !self) return;
                       self->ready(w, fd, mask);
                     }));
  }

  void ready(const std::shared_ptr<SocketWatch>& w, curl_socket_t fd, int mask) {
    action(fd, mask);
    if (w->removed) return;
    // Readiness is reported by edges: data curl left unread would raise no
    // new one, so look again before waiting.
    if ((w->wanted & CURL_POLL_IN) && !w->reading) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        w->reading = true;
        asio::post(strand_, [weak = weak_from_this(), w, fd] {
          w->reading = false;
          auto self = weak.lock();
          if (!self || w->removed) return;
          self->ready(w, fd, CURL_CSELECT_IN);
        });
      }
    }
    arm(w, fd);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<CurlTransport*>(userp);
    auto it = self->sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != self->sockets_.end()) {
        it->second->removed = true;
        it->second->sd.release();
        self->sockets_.erase(it);
      }
      return 0;
    }
    // No exception may cross curl's C frames: a socket that cannot be watched
    // fails its transfer instead.
    try {
      if (it == self->sockets_.end())
        it = self->sockets_.emplace(fd, std::make_shared<SocketWatch>(self->strand_, fd)).first;
      it->second->wanted = what;
      self->arm(it->second, fd);
    } catch (...) {
      return -1;
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<CurlTransport*>(userp);
    self->timer_.cancel();
    if (timeout_ms < 0) return 0;
    try {
      self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
      self->timer_.async_wait([weak = self->weak_from_this()](std::error_code ec) {
        auto s = weak.lock();
        if (ec || !s) return;
        s->action(CURL_SOCKET_TIMEOUT, 0);
      });
    } catch (...) {
      return -1;
    }
    return 0;
  }

  static curl_socket_t on_open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* addr) {
    auto* call = static_cast<Call*>(clientp);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    try {
      call->opened.push_back(fd);
    } catch (...) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  // Usually one line of the head; header lines held back while the transfer
  // was paused come as one piece.
  static size_t on_header(char* data, size_t size, size_t n, void* userp) {
    auto* call = static_cast<Call*>(userp);
    std::string_view rest(data, size * n);
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (!take_header_line(*call, line)) return 0;  // fails the transfer
    }
    return size * n;
  }

  // False when the line cannot be kept.
  static bool take_header_line(Call& call, std::string_view line) {
    if (call.in_body || call.head_done) return true;  // trailers of the body are ignored
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      call.response.headers = HeaderMap();  // a new response head (after 1xx); cannot throw
      call.head_status = status_of_line(line);
      return true;
    }
    if (line.empty()) {
      call.head_done = call.head_status >= 200;
      return true;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return true;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    try {
      call.response.headers.append(lowercase(line.substr(0, colon)), std::string(value));
    } catch (...) {
      return false;
    }
    return true;
  }

  static size_t on_write(char* data, size_t size, size_t n, void* userp) {
    auto* call = static_cast<Call*>(userp);
    call->in_body = true;
    std::size_t len = size * n;
    if (call->response.body.size() + len > call->body_limit) {
      call->over_limit = true;
      return 0;
    }
    try {
      call->response.body.append(data, len);
    } catch (...) {
      return 0;  // fails the transfer
    }
    return len;
  }

  static size_t on_read(char* buf, size_t size, size_t n, void* userp) {
    auto* call = static_cast<Call*>(userp);
    const std::string& body = *call->body;
    if (call->offset >= body.size()) return 0;
    if (call->frame_left == 0) {
      auto now = Clock::now();
      if (now < call->due) {
        try {
          call->owner->arm_tick(call);
        } catch (...) {
          return CURL_READFUNC_ABORT;
        }
        // Reading waits too: over HTTP/2 (libcurl 7.88), a reply that ends
        // while only sending is paused leaves the transfer waiting for ever
        // once the body is sent. Replies read at the next tick instead.
        curl_easy_pause(call->easy, CURLPAUSE_RECV);
        call->paused = true;
        return CURL_READFUNC_PAUSE;
      }
      call->frame_left = call->pace->chunk;
      call->due = next_tick(call->due, now, call->pace->period);
    }
    std::size_t take = std::min<std::uint64_t>({call->frame_left, body.size() - call->offset, size * n});
    std::memcpy(buf, body.data() + call->offset, take);
    call->offset += take;
    call->frame_left -= take;
    return take;
  }

  void arm_tick(Call* call) {
    if (call->tick_armed) return;
    call->tick_armed = true;
    call->tick->expires_at(call->due);
    call->tick->async_wait([weak = weak_from_this(), easy = call->easy](std::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      auto it = self->calls_.find(easy);
      if (it == self->calls_.end()) return;
      auto& c = *it->second;
      c.tick_armed = false;
      if (c.paused) {
        c.paused = false;
        {
          base::ExitGate::Pass pass;  // resuming may write at once
          curl_easy_pause(c.easy, CURLPAUSE_CONT);
        }
        self->drain_messages();
      }
    });
  }

  std::shared_ptr<base::rt::Runtime> runtime_;  // first: destroyed after the asio objects below
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  TransportConfig config_;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Call>> calls_;
};

}  // namespace

std::shared_ptr<Transport> Transport::create(std::shared_ptr<base::rt::Runtime> runtime, TransportConfig config) {
  init_curl_once();
  return std::make_shared<CurlTransport>(std::move(runtime), std::move(config));
}

}  // namespace codebase_snapshot_rpc::detail
