#include "peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace peers {
namespace {

struct Spawned {
  int pid = -1;
  int in = -1;
  int out = -1;
};

std::optional<Spawned> spawn(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                             bool quiet = false) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return std::nullopt;
  }
  return Spawned{pid, in[1], out[0]};
}

}  // namespace

std::filesystem::path source_dir() { return DORVIL_SOURCE_DIR; }
std::filesystem::path peers_dir() { return source_dir() / "components/codebase_snapshot_rpc/tests/peers"; }
std::filesystem::path work_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::path(DORVIL_BINARY_DIR) / "codebase_snapshot_rpc_peers" / std::to_string(getpid());
    std::filesystem::create_directories(d);
    static const auto* remove = new std::filesystem::path(d);  // outlives the statics
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*remove, ec);
    });
    return d;
  }();
  return dir;
}

std::optional<std::string> run(const std::vector<std::string>& argv, const std::string& input) {
  auto s = spawn(argv, source_dir(), true);
  if (!s) return std::nullopt;
  std::thread writer([fd = s->in, input] {
    std::size_t off = 0;
    while (off < input.size()) {
      auto n = write(fd, input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    close(fd);
  });
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = read(s->out, buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(s->out);
  writer.join();
  int status = 0;
  waitpid(s->pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

NodePeer::NodePeer(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"node", (peers_dir() / script).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto s = spawn(argv, source_dir());
  if (!s) return;
  pid_ = s->pid;
  stdin_fd_ = s->in;
  stdout_fd_ = s->out;
  reader_ = std::thread([this] {
    std::string pending;
    char buf[65536];
    for (;;) {
      auto n = read(stdout_fd_, buf, sizeof(buf));
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(m_);
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard lock(m_);
    closed_ = true;
    cv_.notify_all();
  });
}

NodePeer::~NodePeer() {
  if (pid_ > 0) {
    close(stdin_fd_);  // the peer ends when its stdin closes
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

std::optional<nlohmann::json> NodePeer::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  if (!cv_.wait_for(lock, timeout, [&] { return !lines_.empty() || closed_; }) || lines_.empty()) return std::nullopt;
  auto line = std::move(lines_.front());
  lines_.pop_front();
  return nlohmann::json::parse(line, nullptr, false);
}

std::optional<nlohmann::json> NodePeer::next_with(const std::string& key, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto j = next(left);
    if (!j) return std::nullopt;
    if (j->contains(key)) return j;
  }
}

const TestCa& test_ca() {
  static const TestCa ca = [] {
    auto d = work_dir() / "ca";
    std::filesystem::create_directories(d);
    TestCa out{d / "ca.pem", d / "server.key", d / "server.pem"};
    auto ext = d / "ext.cnf";
    {
      FILE* f = fopen(ext.c_str(), "w");
      fputs("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n", f);
      fclose(f);
    }
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=dorvil test CA",
         "-keyout", (d / "ca.key").string(), "-out", out.ca_cert.string()});
    run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
         out.server_key.string(), "-out", (d / "server.csr").string()});
    run({"openssl", "x509", "-req", "-in", (d / "server.csr").string(), "-CA", out.ca_cert.string(), "-CAkey",
         (d / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile", ext.string(), "-out",
         out.server_cert.string()});
    return out;
  }();
  return ca;
}

std::filesystem::path generated_service_module() {
  static const std::filesystem::path module = [] {
    auto d = work_dir() / "gen";
    std::filesystem::create_directories(d);
    run({"protoc", "--plugin=protoc-gen-es=" + (source_dir() / "node_modules/.bin/protoc-gen-es").string(),
         "--es_out=" + d.string(), "--es_opt=target=js", "--proto_path=" + peers_dir().string(),
         "snapshot_service.proto"});
    FILE* f = fopen((d / "package.json").c_str(), "w");
    fputs("{\"type\": \"module\"}\n", f);
    fclose(f);
    return d / "snapshot_service_pb.js";
  }();
  return module;
}

std::optional<std::string> protoc_decode(const std::string& message, const std::string& bytes) {
  return run({"protoc", "--proto_path=" + peers_dir().string(), "--decode=quorvane.v1." + message,
              "snapshot_service.proto"},
             bytes);
}

}  // namespace peers
