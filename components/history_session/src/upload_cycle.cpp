#include "history_session/upload_cycle.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <random>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/free_memory.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "codebase_snapshot_history/cycle.hpp"
#include "codebase_snapshot_rpc/headers.hpp"
#include "history_session/codebase_id.hpp"
#include "history_session/finalize.hpp"

namespace history_session {
namespace {

namespace fs = std::filesystem;
using codebase_snapshot_history::CycleError;
using codebase_snapshot_history::CyclePack;
using codebase_snapshot_history::CycleTermination;
using codebase_snapshot_history::HistoryLimits;
using codebase_snapshot_rpc::PackfileAlreadyUploaded;
using codebase_snapshot_rpc::PackfileUpload;
using codebase_snapshot_rpc::RpcError;
using codebase_snapshot_state::StateError;
using Clock = std::chrono::steady_clock;

// One cycle per codebase at a time in a session. The walk's checkpoint
// belongs to the codebase, not to a batch: a second cycle that resumed it
// while the first was uploading could mark commits done whose first objects
// the first cycle then failed to send. A waiting cycle polls on a timer
// rather than queueing on the running one, so a runtime that shuts down
// destroys it like any sleeping task.
class CycleClaim {
 public:
  CycleClaim(std::shared_ptr<HistorySession> session, std::string key)
      : session_(std::move(session)), key_(std::move(key)) {}
  CycleClaim(const CycleClaim&) = delete;
  CycleClaim& operator=(const CycleClaim&) = delete;
  ~CycleClaim() { session_->end_cycle(key_); }

 private:
  std::shared_ptr<HistorySession> session_;
  std::string key_;
};

constexpr auto kClaimPoll = std::chrono::milliseconds(20);

// The C library serves blocks below a threshold from its heaps, one heap per
// thread, and keeps what is freed at the top of a heap below another; it
// raises both as it sees large blocks freed. After a cycle frees its tables
// of several megabytes, each thread that ran part of one would keep up to
// twice the largest, and `release_free_memory` cannot give that back (it
// trims only the main heap's top). Fixed once, before the first cycle,
// blocks of 1 MiB or more are mappings of their own, returned when freed,
// and no heap keeps more than 1 MiB at its top: memory between cycles stays
// where the first one left it. The setting is the process's.
constexpr int kHeapThreshold = 1 << 20;

void fix_heap_thresholds() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!base::uses_c_library_heap()) return;
    ::mallopt(M_MMAP_THRESHOLD, kHeapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kHeapThreshold);
  });
}

constexpr int kMaxDirectoryAttempts = 65536;

// The cycle directory, removed with everything in it on every way out.
class CycleDirectory {
 public:
  explicit CycleDirectory(fs::path path) : path_(std::move(path)) {}
  ~CycleDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  CycleDirectory(const CycleDirectory&) = delete;
  CycleDirectory& operator=(const CycleDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// "h-" and six random letters or digits, drawn again while the name exists.
std::expected<fs::path, std::string> make_cycle_directory(const fs::path& staging_root) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random(std::random_device{}());
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  for (int attempt = 0; attempt < kMaxDirectoryAttempts; ++attempt) {
    std::string name = "h-";
    for (int i = 0; i < 6; ++i) name.push_back(kAlphabet[pick(random)]);
    fs::path candidate = staging_root / name;
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) return std::unexpected(base::os_error_text(errno));
  }
  return std::unexpected(std::string("too many temporary files exist"));
}

UploadError upload_error(UploadError::Kind kind) { return UploadError{kind, {}, {}, {}, std::nullopt}; }
UploadError rpc_error(RpcError error) { return UploadError{UploadError::Kind::Rpc, {}, {}, {}, std::move(error)}; }
UploadError file_error(UploadError::Kind kind, const fs::path& path, std::error_code source) {
  return UploadError{kind, path, source, {}, std::nullopt};
}

// One call raced against the cancellation signal: nothing when the signal is
// raised (before, during, or as the call ends), else the call's own result.
template <typename T>
base::rt::Task<std::optional<T>> unless_cancelled(const base::rt::CancelSignal& cancel, base::rt::Task<T> call) {
  using namespace asio::experimental::awaitable_operators;
  if (cancel.raised()) co_return std::nullopt;
  auto guarded = base::rt::detail::catch_all(std::move(call));
  auto cancelled = cancel.wait();
  auto race = std::move(guarded) || std::move(cancelled);
  auto ended = co_await std::move(race);
  if (cancel.raised() || ended.index() == 1) co_return std::nullopt;
  auto& caught = std::get<0>(ended);
  if (caught.error) std::rethrow_exception(caught.error);
  co_return std::move(*caught.value);
}

// A blocking step's result, or the text of its unexpected end.
template <typename F>
base::rt::Task<std::expected<std::invoke_result_t<F>, std::string>> on_blocking_pool(F step) {
  base::rt::Runtime* runtime = base::rt::Runtime::current();
  if (runtime == nullptr) co_return std::unexpected(std::string("no runtime on this thread"));
  auto handle = runtime->spawn_blocking(std::move(step));
  auto join = handle.join();
  auto joined = co_await std::move(join);
  if (!joined) co_return std::unexpected(joined.error().message());
  co_return std::move(*joined);
}

// Fills `room` from the current position.
std::expected<void, std::error_code> read_chunk(int fd, std::span<char> room) {
  std::size_t filled = 0;
  while (filled < room.size()) {
    ssize_t n = ::read(fd, room.data() + filled, room.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    if (n == 0) return std::unexpected(codebase_snapshot_history::early_eof());
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

// Create, chunks, complete. Success covers a pack the server already has.
base::rt::Task<std::expected<void, UploadError>> upload_pack(const HistorySessionState& session, CodebaseId codebase,
                                                             const CyclePack& pack) {
  auto& client = *session.client;
  const std::string pack_id = base::to_hex(pack.pack_id);
  auto create = unless_cancelled(
      session.cancel, client.create_packfile_upload(codebase, pack_id, base::to_hex(pack.sha256), pack.size_bytes));
  auto created = co_await std::move(create);
  if (!created) co_return std::unexpected(upload_error(UploadError::Kind::Aborted));
  if (!*created) co_return std::unexpected(rpc_error(std::move(created->error())));
  if (std::holds_alternative<PackfileAlreadyUploaded>(**created)) co_return std::expected<void, UploadError>{};
  const PackfileUpload upload = std::get<PackfileUpload>(std::move(**created));

  const std::uint64_t chunk_size = upload.chunk_size_bytes;
  if (chunk_size == 0)
    co_return std::unexpected(UploadError{UploadError::Kind::InvalidServerChunkSize, {}, {},
                                          fmt::format("server returned chunk_size_bytes=0 for pack {}", pack_id),
                                          std::nullopt});
  const std::uint64_t chunk_count = pack.size_bytes / chunk_size + (pack.size_bytes % chunk_size != 0 ? 1 : 0);
  if (chunk_count > std::numeric_limits<std::uint32_t>::max())
    co_return std::unexpected(UploadError{
        UploadError::Kind::InvalidServerChunkSize, {}, {},
        fmt::format("pack {} with size {} bytes and chunk_size_bytes={} would produce {} chunks; max u32", pack_id,
                    pack.size_bytes, chunk_size, chunk_count),
        std::nullopt});

  // The pack is opened and read on the blocking pool, as file work is, by
  // jobs that own what they touch (a runtime shutting down may destroy this
  // frame while one runs). The chunk buffers are made there too: a buffer
  // freed by a runtime worker stays in that worker's heap, and over cycles
  // every worker would keep one.
  auto open = on_blocking_pool([path = pack.path]() -> std::expected<std::shared_ptr<base::UniqueFd>, std::error_code> {
    auto file = std::make_shared<base::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file->get() < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return file;
  });
  auto opened = co_await std::move(open);
  if (!opened) co_return std::unexpected(upload_error(UploadError::Kind::Aborted));
  if (!*opened) co_return std::unexpected(file_error(UploadError::Kind::OpenPack, pack.path, opened->error()));
  const std::shared_ptr<base::UniqueFd> file = std::move(**opened);
  // Each chunk is read straight into its request, which the next chunk reuses.
  auto chunk = std::make_shared<codebase_snapshot_rpc::PackfileChunkBody>();
  for (std::uint64_t index = 0; index < chunk_count; ++index) {
    const std::uint64_t length = std::min(chunk_size, pack.size_bytes - index * chunk_size);
    auto fill = on_blocking_pool([chunk, file, codebase, upload_id = upload.upload_id, index, length] {
      const std::span<char> room =
          chunk->prepare(codebase, upload_id, static_cast<std::uint32_t>(index), static_cast<std::size_t>(length));
      return read_chunk(file->get(), room);
    });
    auto filled = co_await std::move(fill);
    if (!filled) co_return std::unexpected(upload_error(UploadError::Kind::Aborted));
    if (!*filled) co_return std::unexpected(file_error(UploadError::Kind::ReadPack, pack.path, filled->error()));
    auto send = unless_cancelled(session.cancel, client.upload_packfile_chunk(*chunk));
    auto sent = co_await std::move(send);
    if (!sent) co_return std::unexpected(upload_error(UploadError::Kind::Aborted));
    if (!*sent) co_return std::unexpected(rpc_error(std::move(sent->error())));
  }
  auto complete = unless_cancelled(session.cancel, client.complete_packfile_upload(codebase, upload.upload_id));
  auto completed = co_await std::move(complete);
  if (!completed) co_return std::unexpected(upload_error(UploadError::Kind::Aborted));
  if (!*completed) co_return std::unexpected(rpc_error(std::move(completed->error())));
  co_return std::expected<void, UploadError>{};
}

std::chrono::nanoseconds since(Clock::time_point start) {
  auto elapsed = Clock::now() - start;
  return elapsed.count() < 0 ? std::chrono::nanoseconds(0) : std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

}  // namespace

base::rt::Task<std::expected<CycleResult, std::string>> run_cycle(std::shared_ptr<HistorySession> session,
                                                                  std::string codebase_id, std::string repo_path) {
  auto parsed = parse_codebase_id(codebase_id);
  if (!parsed) co_return std::unexpected("BUG: invalid codebase_uuid passed to run_cycle: " + parsed.error());
  const CodebaseId codebase = *parsed;

  std::optional<HistorySessionState> live = session->live_state();
  if (!live || live->cancel.raised()) co_return build_cycle_result(outcome::Disposed{});

  const std::string claim_key = codebase_snapshot_rpc::format_uuid(codebase);
  while (!session->try_begin_cycle(claim_key)) {
    auto pause = base::rt::sleep(kClaimPoll);
    co_await std::move(pause);
    if (live->cancel.raised()) co_return build_cycle_result(outcome::Disposed{});
  }
  const CycleClaim claim(session, claim_key);

  const fs::path staging_root =
      fs::path(live->snapshots_base_dir) / "codebases" / codebase_snapshot_rpc::format_uuid(codebase) / "staging";
  std::error_code made;
  fs::create_directories(staging_root, made);
  if (made)
    co_return build_cycle_result(outcome::CycleFailed{
        kPhaseSetup, "failed to create staging root: " + base::os_error_text(made.value()), std::nullopt});
  auto directory_path = make_cycle_directory(staging_root);
  if (!directory_path)
    co_return build_cycle_result(
        outcome::CycleFailed{kPhaseSetup, "failed to create staging dir: " + directory_path.error(), std::nullopt});
  const CycleDirectory directory(std::move(*directory_path));
  fix_heap_thresholds();

  auto compute = on_blocking_pool([state = live->state, codebase, repo = fs::path(repo_path), dir = directory.path()] {
    auto computed =
        codebase_snapshot_history::history::compute_cycle_blocking(repo, codebase, *state, dir, HistoryLimits{});
    // The packing phase is over: what its thread's heap freed goes back now,
    // before the upload, not whenever the allocator gets round to it.
    base::release_free_memory();
    return computed;
  });
  auto computed = co_await std::move(compute);
  if (!computed) {
    record_attempt("panicked");
    co_return std::unexpected("cycle thread panicked: " + computed.error());
  }
  if (!*computed)
    co_return build_cycle_result(outcome::CycleFailed{kPhaseCompute, computed->error().message(), std::nullopt});
  CycleStats stats = std::move(**computed);

  if (stats.termination == CycleTermination::WriterPoisoned)
    co_return build_cycle_result(
        outcome::CycleFailed{kPhaseFinalize, "pack finalize failed (writer poisoned)", std::move(stats)});
  if (live->cancel.raised() && !stats.pack) co_return build_cycle_result(outcome::Disposed{std::move(stats)});

  const Clock::time_point upload_start = Clock::now();
  std::expected<void, UploadError> uploaded;
  if (stats.pack) {
    auto upload = upload_pack(*live, codebase, *stats.pack);
    uploaded = co_await std::move(upload);
  }
  const std::chrono::nanoseconds upload_duration = since(upload_start);

  auto finalize = on_blocking_pool([state = live->state, codebase, batch = stats.batch_id, release = !uploaded] {
    auto finalized = finalize_history_batch(*state, codebase, batch, release);
    // The cycle is over: what the upload's threads freed goes back too.
    base::release_free_memory();
    return finalized;
  });
  auto finalized = co_await std::move(finalize);
  if (!finalized) {
    record_attempt("panicked");
    co_return std::unexpected("finalize thread panicked: " + finalized.error());
  }

  if (!uploaded) {
    if (!*finalized)
      LOG_WARN(kLogTarget, "finalize failed alongside upload failure", {"finalize_err", finalized->error().debug()},
               {"upload_err", uploaded.error().debug()});
    co_return build_cycle_result(outcome::UploadFailed{std::move(uploaded.error()), std::move(stats), upload_duration});
  }
  if (!*finalized)
    co_return build_cycle_result(outcome::FinalizeFailed{finalized->error().message(), std::move(stats), upload_duration});
  co_return build_cycle_result(outcome::Success{std::move(stats), upload_duration});
}

}  // namespace history_session
