// Blob loader and attribute reader throughput beside raw git, same run.
//
//   tolmek_util_bench <repository> <files>
//
// The first <files> paths of `git ls-files` are loaded at HEAD through one
// BlobLoader, through one raw `git cat-file --batch` pipe (all requests at
// once), and through one `git cat-file blob` per file; then their
// `linguist-generated` marks are asked through one AttrReader and through one
// raw `git check-attr --stdin`.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/child_process.hpp"
#include "tolmek_util/attr_file.hpp"
#include "tolmek_util/cat_file.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string sh(const std::string& dir, const std::string& script) {
  base::Command c{.program = "/bin/sh", .args = {"-c", script}, .cwd = dir};
  auto r = base::run_blocking(c);
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "failed: %s\n", script.c_str());
    std::exit(1);
  }
  return r->out;
}

// The request-response floor: one request at a time through blocking pipe
// calls, no runtime. `check_attr` switches to attribute queries.
double serial_floor(const std::string& repo, const std::vector<std::string>& paths, bool check_attr) {
  base::Command c{.program = "git", .cwd = repo, .stdin_mode = base::Stdio::Pipe, .stderr_mode = base::Stdio::Inherit};
  c.args = check_attr ? std::vector<std::string>{"check-attr", "--stdin", "linguist-generated"}
                      : std::vector<std::string>{"cat-file", "--batch"};
  auto child = base::Child::spawn(c).value();
  base::UniqueFd in = child.take_stdin(), out = child.take_stdout();
  std::vector<char> buffer(1 << 16);
  const auto t0 = Clock::now();
  for (const auto& p : paths) {
    const std::string line = (check_attr ? "" : "HEAD:") + p + "\n";
    if (::write(in.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(1);
    // Reads until the answer is complete: one line, or header + size + 1 bytes.
    std::string got;
    std::size_t want = 0;
    for (;;) {
      const ssize_t n = ::read(out.get(), buffer.data(), buffer.size());
      if (n <= 0) std::exit(1);
      got.append(buffer.data(), static_cast<std::size_t>(n));
      const std::size_t nl = got.find('\n');
      if (nl == std::string::npos) continue;
      if (check_attr) break;
      if (want == 0) {
        const std::size_t space = got.rfind(' ', nl);
        want = nl + 1 + std::stoull(got.substr(space + 1, nl - space - 1)) + 1;
      }
      if (got.size() >= want) break;
    }
  }
  const double s = seconds_since(t0);
  in.reset();
  (void)child.wait();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <repository> <files>\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string repo = argv[1];
  const std::size_t count = std::stoul(argv[2]);
  const std::string listing = sh(repo, "git ls-files | head -n " + std::to_string(count));
  std::vector<std::string> paths;
  for (std::size_t start = 0; start < listing.size();) {
    const std::size_t nl = listing.find('\n', start);
    paths.push_back(listing.substr(start, nl - start));
    start = nl + 1;
  }
  const std::string requests = "/tmp/tolmek_util_bench_requests";
  const std::string attr_requests = "/tmp/tolmek_util_bench_paths";
  {
    std::ofstream r(requests), a(attr_requests);
    for (const auto& p : paths) {
      r << "HEAD:" << p << '\n';
      a << p << '\n';
    }
  }

  base::rt::Runtime::Options options;
  if (const char* workers = std::getenv("BENCH_WORKERS")) options.worker_threads = std::stoul(workers);
  auto rt = base::rt::Runtime::build(options).value();
  struct Totals {
    std::uint64_t bytes = 0, unavailable = 0, generated = 0;
  };

  for (int run = 1; run <= 2; ++run) {
    auto t0 = Clock::now();
    Totals loader = rt->spawn([&]() -> base::rt::Task<Totals> {
                        Totals t;
                        tolmek_util::cat_file::BlobLoader l(repo);
                        for (const auto& p : paths) {
                          auto op = l.load(p, "HEAD");
                          auto r = co_await std::move(op);
                          if (r && std::holds_alternative<tolmek_util::cat_file::Loaded>(*r))
                            t.bytes += std::get<tolmek_util::cat_file::Loaded>(*r).bytes.size();
                          else
                            ++t.unavailable;
                        }
                        auto stop = l.shutdown();
                        co_await std::move(stop);
                        co_return t;
                      })
                        .wait()
                        .value();
    const double loader_s = seconds_since(t0);

    t0 = Clock::now();
    const std::string raw = sh(repo, "git cat-file --batch < " + requests + " | wc -c");
    const double pipe_s = seconds_since(t0);

    t0 = Clock::now();
    sh(repo, "while IFS= read -r p; do git cat-file blob \"$p\"; done < " + requests + " | wc -c");
    const double per_file_s = seconds_since(t0);

    t0 = Clock::now();
    Totals attrs = rt->spawn([&]() -> base::rt::Task<Totals> {
                       Totals t;
                       tolmek_util::attr_file::AttrReader reader(repo, std::nullopt);
                       for (const auto& p : paths) {
                         auto op = reader.has_value(p);
                         t.generated += co_await std::move(op);
                       }
                       auto stop = reader.shutdown();
                       co_await std::move(stop);
                       co_return t;
                     })
                       .wait()
                       .value();
    const double attr_s = seconds_since(t0);

    t0 = Clock::now();
    sh(repo, "git check-attr --stdin linguist-generated < " + attr_requests + " > /dev/null");
    const double raw_attr_s = seconds_since(t0);

    const double floor_cat = serial_floor(repo, paths, false);
    const double floor_attr = serial_floor(repo, paths, true);
    std::printf("run %d: request-response floor (blocking pipes, no runtime): cat-file %.3fs, check-attr %.3fs\n", run,
                floor_cat, floor_attr);
    std::printf("run %d: files=%zu bytes=%llu unavailable=%llu (raw pipe output %s bytes incl. headers)\n", run,
                paths.size(), static_cast<unsigned long long>(loader.bytes),
                static_cast<unsigned long long>(loader.unavailable), raw.substr(0, raw.find('\n')).c_str());
    std::printf("run %d: loader %.3fs | raw cat-file --batch pipe %.3fs (loader at %.2fx the pipe) | "
                "cat-file blob per file %.3fs (loader %.1fx faster)\n",
                run, loader_s, pipe_s, pipe_s / loader_s, per_file_s, per_file_s / loader_s);
    std::printf("run %d: attr reader %.3fs (%llu generated) | raw check-attr --stdin %.3fs (reader at %.2fx)\n", run,
                attr_s, static_cast<unsigned long long>(attrs.generated), raw_attr_s, raw_attr_s / attr_s);
  }
  rt->shutdown();
  std::remove(requests.c_str());
  std::remove(attr_requests.c_str());
  return 0;
}
