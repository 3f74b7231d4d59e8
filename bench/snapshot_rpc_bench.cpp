// Snapshot service client benchmarks against loopback node peers.
//
//   build/bench/snapshot_rpc_bench pacing
//     One throttled upload of a 1,000,000-byte body at 100,000 bytes per
//     second to the hand-written peer, which timestamps every frame: frame
//     count, time of the last frame (about 9.95 s) and the jitter of frame
//     arrivals around the 50 ms grid (goal: p99 at most 5 ms).
//
//   build/bench/snapshot_rpc_bench throughput [MiB]
//     Pacing off, 256 MiB (default) in 8 MiB chunks over HTTP/2 and TLS to the
//     Connect peer, against `curl --http2 --data-binary` posting the same
//     bodies in the same run: wall time and CPU time of each (goal: at least
//     0.8x curl's throughput at most 1.2x its CPU).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "codebase_snapshot_rpc/messages.hpp"
#include "codebase_snapshot_rpc/snapshot_rpc.hpp"
#include "peer_process.hpp"

using namespace codebase_snapshot_rpc;
using namespace std::chrono_literals;

namespace {

const CodebaseUuid kCodebase{};

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::shared_ptr<SnapshotRpcClient> make_client(const std::shared_ptr<base::rt::Runtime>& rt, const std::string& url,
                                               bool pacing) {
  HeaderMap extra;
  extra.append("x-test-case", "record");
  SnapshotRpcClientOptions o;
  o.base_url = url;
  o.upload_pacing = pacing;
  o.runtime = rt;
  o.request_timeout = 600s;
  auto c = SnapshotRpcClient::create(o, std::make_shared<TokenCell>(bearer_header_value("bench")),
                                     std::make_shared<HeaderCell>(RequestHeaders::make(extra).value()));
  if (!c) {
    fmt::print(stderr, "{}\n", c.error().message());
    std::exit(1);
  }
  return *c;
}

int pacing(const std::shared_ptr<base::rt::Runtime>& rt) {
  peers::NodePeer server("odd_server.mjs", {});
  auto port = server.next_with("port");
  if (!port) return 1;
  auto c = make_client(rt, fmt::format("http://127.0.0.1:{}", (*port)["port"].get<int>()), true);
  {
    std::lock_guard lock(c->shared().throttle_mutex);
    auto& t = c->shared().throttle;
    t.phase = ThrottlePhase::Estimated;
    t.rate_estimate = 100000 / 0.15 + 1;
    t.last_upload_at = t.last_probe_at = std::chrono::system_clock::now();
  }
  // The encoded request is exactly 1,000,000 bytes: 45 bytes of fields around the data.
  auto data = std::make_shared<const std::string>(1000000 - 45, 'x');
  auto r = rt->spawn([c, data]() { return c->upload_packfile_chunk(kCodebase, "u", 0, data); }).wait().value();
  if (!r) {
    fmt::print(stderr, "{}\n", r.error().message());
    return 1;
  }
  auto seen = server.next_with("request", 60s);
  if (!seen) return 1;
  std::vector<double> at;
  std::size_t bytes = 0;
  for (const auto& f : (*seen)["frames"]) {
    at.push_back(f["ms"].get<double>());
    bytes += f["len"].get<std::size_t>();
  }
  // The grid's origin is the client's first tick, which the server cannot
  // see: take the median offset of the arrivals from a 50 ms grid.
  std::vector<double> offsets;
  for (std::size_t k = 0; k < at.size(); ++k) offsets.push_back(at[k] - 50.0 * static_cast<double>(k));
  auto sorted = offsets;
  std::sort(sorted.begin(), sorted.end());
  double origin = sorted[sorted.size() / 2];
  std::vector<double> jitter;
  for (double o : offsets) jitter.push_back(std::abs(o - origin));
  std::sort(jitter.begin(), jitter.end());
  auto pct = [&](double p) { return jitter[std::min(jitter.size() - 1, static_cast<std::size_t>(p * jitter.size()))]; };
  fmt::print("pacing: {} bytes in {} frames, last frame {:.3f} s after the first\n", bytes, at.size(),
             (at.back() - at.front()) / 1000);
  fmt::print("jitter around the 50 ms grid: p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n", pct(0.5), pct(0.99),
             jitter.back());
  return 0;
}

int throughput(const std::shared_ptr<base::rt::Runtime>& rt, std::size_t mib) {
  const auto& ca = peers::test_ca();
  setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
  peers::NodePeer server("connect_server.mjs", {peers::generated_service_module().string(), "--tls",
                                                ca.server_key.string(), ca.server_cert.string(), "--quiet"});
  auto port = server.next_with("port");
  if (!port) return 1;
  auto url = fmt::format("https://localhost:{}", (*port)["port"].get<int>());
  auto c = make_client(rt, url, false);
  constexpr std::size_t kChunk = 8 << 20;
  std::size_t chunks = mib / 8;
  auto data = std::make_shared<const std::string>(kChunk, 'x');

  for (int run = 1; run <= 2; ++run) {
    double cpu0 = cpu_seconds(RUSAGE_SELF);
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < chunks; ++i) {
      auto r = rt->spawn([c, data, i]() {
                   return c->upload_packfile_chunk(kCodebase, "u", static_cast<std::uint32_t>(i), data);
                 }).wait().value();
      if (!r) {
        fmt::print(stderr, "{}\n", r.error().message());
        return 1;
      }
    }
    double ours_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double ours_cpu = cpu_seconds(RUSAGE_SELF) - cpu0;

    auto body_path = peers::work_dir() / "chunk.bin";
    {
      std::ofstream out(body_path, std::ios::binary);
      out << encode_upload_packfile_chunk_request(format_uuid(kCodebase), "u", 1, *data);
    }
    // One curl process, one HTTP/2 connection, the same bodies one after another.
    std::vector<std::string> argv{"curl", "--silent", "--show-error"};
    for (std::size_t i = 0; i < chunks; ++i) {
      if (i) argv.push_back("--next");
      for (const std::string& a : {std::string("--http2"), std::string("--cacert"), ca.ca_cert.string(),
                                   std::string("-o"), std::string("/dev/null"), std::string("-H"),
                                   std::string("content-type: application/proto"), std::string("-H"),
                                   std::string("connect-protocol-version: 1"), std::string("--data-binary"),
                                   "@" + body_path.string(), url + std::string(kUploadPackfileChunkPath)})
        argv.push_back(a);
    }
    double ccpu0 = cpu_seconds(RUSAGE_CHILDREN);
    auto c0 = std::chrono::steady_clock::now();
    if (!peers::run(argv)) {
      fmt::print(stderr, "curl failed\n");
      return 1;
    }
    double curl_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
    double curl_cpu = cpu_seconds(RUSAGE_CHILDREN) - ccpu0;
    double total = static_cast<double>(chunks * kChunk) / (1 << 20);
    fmt::print("run {}: client {:.0f} MiB/s cpu {:.2f} s | curl {:.0f} MiB/s cpu {:.2f} s | throughput {:.2f}x, cpu {:.2f}x\n",
               run, total / ours_s, ours_cpu, total / curl_s, curl_cpu, (total / ours_s) / (total / curl_s),
               ours_cpu / curl_cpu);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto rt = base::rt::Runtime::build({.worker_threads = 2}).value();
  std::string mode = argc > 1 ? argv[1] : "pacing";
  int rc = 1;
  if (mode == "pacing") rc = pacing(rt);
  else if (mode == "throughput") rc = throughput(rt, argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256);
  else fmt::print(stderr, "usage: snapshot_rpc_bench pacing|throughput [MiB]\n");
  rt->shutdown();
  return rc;
}
