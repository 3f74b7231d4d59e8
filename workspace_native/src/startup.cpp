#include "startup.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/dev_log.hpp"
#include "base/exit_gate.hpp"
#include "base/log.hpp"
#include "base/log_file.hpp"
#include "base/log_filter.hpp"
#include "napi_bridge/runtime_slot.hpp"

namespace workspace_native {
namespace {

void start_development_logging() {
  if (!base::log::development_mode(std::getenv("NODE_ENV"))) return;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  std::string path = base::log::dev_log_path(std::getenv("TMPDIR"), seconds, ::getpid());
  auto fd = base::log::open_dev_log(path);
  if (!fd) return;  // logging stays off, silently
  std::fprintf(stderr, "dorvil-retrieval: tracing to '%s'\n", path.c_str());
  const char* directives = std::getenv("DORVIL_NATIVE_LOG");
  auto filter = base::log::Filter::parse(directives != nullptr ? directives : "", "error", [](std::string_view report) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(report.size()), report.data());
  });
  auto dispatcher = std::make_shared<base::log::FileDispatcher>(*fd, std::move(filter));
  if (auto installed = base::log::set_global_default(std::move(dispatcher)); !installed) {
    std::fprintf(stderr, "dorvil-retrieval: failed to set global tracing subscriber: %s (tracing disabled)\n",
                 installed.error().c_str());
  }
}

}  // namespace

std::shared_ptr<base::rt::Runtime> build_runtime() {
  base::rt::Runtime::Options options;
  options.thread_name = "workspace-native-rt";
  // Blocking work (libgit2, file reads, waiting on children) of every class
  // shares this pool. A call that waits on a slow disk or a stuck child holds
  // its thread, but each client's jobs pass through a lane of its own, one
  // per processor at once, so a client's stuck calls leave most of the pool
  // to the others, and no number of calls grows it further.
  options.max_blocking_threads = base::rt::max_blocking_threads_allowed();
  auto rt = base::rt::Runtime::build(options);
  if (!rt) {
    // Without its runtime the module cannot serve anything, but killing the
    // host is worse: registration reports the missing runtime instead.
    std::fprintf(stderr, "dorvil-retrieval: building the asynchronous runtime failed: %s\n",
                 rt.error().message().c_str());
    return nullptr;
  }
  return *rt;
}

// Runs while the host loads the library, before it registers the module.
__attribute__((constructor)) void module_init() {
  // Nothing may unwind out of a load-time constructor: it would end the host.
  try {
    start_development_logging();
    LOG_INFO("workspace_native::init", "Dorvil Retrieval Service initialized");
  } catch (...) {
    std::fprintf(stderr, "dorvil-retrieval: logging start-up failed\n");
  }
  // OpenSSL registers its exit clean-up when it is first initialised (under
  // node, by node, whose copy our calls resolve to). Initialising it before
  // registering our hook makes exit run ours first: threads of ours still
  // hashing are let finish and kept out before the library goes away.
  OPENSSL_init_crypto(0, nullptr);
  base::ExitGate::install_exit_hook();
  try {
    napi_bridge::set_runtime(build_runtime(), &build_runtime);
  } catch (...) {
    std::fprintf(stderr, "dorvil-retrieval: building the asynchronous runtime failed\n");
    napi_bridge::set_runtime(nullptr, &build_runtime);
  }
}

}  // namespace workspace_native
