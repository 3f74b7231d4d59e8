// Draining the commit queue of state.db: `next_pending` then
// `assign_to_batch` until no commit is pending, in one immediate transaction.
//
//   state_store_bench prepare SNAPSHOTS_DIR COUNT   queue COUNT pending commits
//   state_store_bench drain SNAPSHOTS_DIR           drain the queue, print the time
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codebase_snapshot_state/history_tables.hpp"
#include "codebase_snapshot_state/state_db.hpp"

using namespace codebase_snapshot_state;

namespace {

constexpr CodebaseUuid kCodebase = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "state_store_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T check(std::expected<T, StateError> result, const char* what) {
  if (!result) fail(std::string(what) + ": " + result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

void exec(Connection& connection, const char* sql) {
  if (auto done = connection.execute_batch(sql); !done) fail(std::string(sql) + ": " + done.error().text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: state_store_bench prepare|drain SNAPSHOTS_DIR [COUNT]");
  std::string mode = argv[1];
  auto shared = check(state_db::connect(argv[2]), "open");
  auto connection = shared->lock();

  if (mode == "prepare") {
    long count = argc > 3 ? std::atol(argv[3]) : 65536;
    exec(*connection, "BEGIN IMMEDIATE");
    for (long i = 0; i < count; ++i) {
      Oid oid;
      for (int b = 0; b < 8; ++b) oid.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
      check(h_commit::discover(*connection, kCodebase, oid), "discover");
    }
    exec(*connection, "COMMIT");
    return 0;
  }
  if (mode != "drain") fail("unknown mode " + mode);

  auto started = std::chrono::steady_clock::now();
  exec(*connection, "BEGIN IMMEDIATE");
  long drained = 0;
  auto now = std::chrono::system_clock::now();
  while (auto next = check(h_commit::next_pending(*connection, kCodebase, now), "next_pending")) {
    check(h_commit::assign_to_batch(*connection, kCodebase, *next, 1), "assign_to_batch");
    ++drained;
  }
  exec(*connection, "COMMIT");
  auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::printf("drained=%ld ms=%.1f\n", drained, elapsed);
  return 0;
}
