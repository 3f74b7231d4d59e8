#include "codebase_snapshot_history/pack_source.hpp"


#include "base/log.hpp"
#include "brel_types/hex.hpp"
#include "codebase_snapshot_history/pack_sink.hpp"
#include "codebase_snapshot_history/tree_walk.hpp"
#include "codebase_snapshot_rpc/headers.hpp"
#include "git_access/history_repository.hpp"
#include "git_access/object_database.hpp"
#include "git_access/raw_objects.hpp"
#include "snapvault/graph/file_sha256.hpp"

namespace codebase_snapshot_history::history {
namespace {

namespace state = codebase_snapshot_state;
constexpr std::string_view kCommitsTarget = "codebase_snapshot_history::cycle::commits";

std::string uuid_text(const CodebaseUuid& codebase) { return codebase_snapshot_rpc::format_uuid(codebase); }

struct CommitBody {
  std::vector<std::uint8_t> bytes;
  varno::git::DecodedCommit decoded;
};

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A commit's bytes from the source packs, read without the repository, whose
// index and pack windows would stay mapped for the whole cycle; none when
// they do not hold it as a commit that matches its id.
std::optional<std::vector<std::uint8_t>> read_stored_commit(HistoryPackSink& sink, const GitOid& id) {
  return sink.read_stored(snapvault::Oid{id.bytes}, ObjectKind::Commit);
}

// A commit read from the source packs as the parent of the one processed
// last: most often the next one to process.
struct ReadParent {
  GitOid id;
  CommitBody body;
};

std::expected<CommitBody, CycleError> read_commit(git_odb& odb, HistoryPackSink& sink, const GitOid& id,
                                                  std::optional<ReadParent>& parent) {
  if (parent && parent->id == id) {
    CommitBody body = std::move(parent->body);
    parent.reset();
    return body;
  }
  if (auto stored = read_stored_commit(sink, id)) {
    if (auto decoded = varno::git::decode_commit(as_text(*stored)))
      return CommitBody{std::move(*stored), std::move(*decoded)};
  }
  auto object = varno::git::read_odb_object(odb, id);
  if (!object) return std::unexpected(HistoryObjectError{HistoryObjectError::Kind::Read, ObjectKind::Commit, id.hex(),
                                                         object.error().text});
  if (!*object)
    return std::unexpected(HistoryObjectError{HistoryObjectError::Kind::Read, ObjectKind::Commit, id.hex(),
                                              "An object with id " + id.hex() + " could not be found"});
  if ((*object)->type != GIT_OBJECT_COMMIT)
    return std::unexpected(HistoryObjectError{HistoryObjectError::Kind::Decode, ObjectKind::Commit, id.hex(),
                                              "the requested type does not match the type in the ODB"});
  auto decoded = varno::git::decode_commit(as_text((*object)->bytes));
  if (!decoded) return std::unexpected(HistoryObjectError{HistoryObjectError::Kind::Decode, ObjectKind::Commit,
                                                          id.hex(), decoded.error().text});
  return CommitBody{std::move((*object)->bytes), std::move(*decoded)};
}

// The first parent's tree, or none when it cannot serve as the base. A
// parent read from the source packs is kept in `read`.
std::optional<GitOid> base_tree_of(git_odb& odb, HistoryPackSink& sink, const std::vector<GitOid>& parents,
                                   std::optional<ReadParent>& read) {
  read.reset();
  if (parents.empty()) return std::nullopt;
  const GitOid& parent = parents.front();
  if (auto stored = read_stored_commit(sink, parent)) {
    if (auto decoded = varno::git::decode_commit(as_text(*stored))) {
      const GitOid tree = decoded->tree;
      read = ReadParent{parent, CommitBody{std::move(*stored), std::move(*decoded)}};
      return tree;
    }
  }
  auto object = varno::git::read_odb_object(odb, parent);
  if (!object || !*object) return std::nullopt;
  if ((*object)->type != GIT_OBJECT_COMMIT) {
    LOG_WARN(kCommitsTarget, "parent OID is not a commit", {"parent_id", parent.hex()},
             {"error", "the requested type does not match the type in the ODB"});
    return std::nullopt;
  }
  auto decoded = varno::git::decode_commit(as_text((*object)->bytes));
  if (!decoded) {
    LOG_WARN(kCommitsTarget, "parent commit body failed to decode", {"parent_id", parent.hex()},
             {"error", decoded.error().text});
    return std::nullopt;
  }
  return decoded->tree;
}

struct Paused {
  state::CheckpointStep step;
};
struct Processed {
  bool complete = false;
  std::optional<Paused> paused;
  std::vector<GitOid> parents;
};

struct Counters {
  std::vector<SkippedObject>& skipped;
  std::uint64_t& files_ignored;
  std::uint64_t& dirs_ignored;
};

std::expected<Processed, CycleError> process_commit(git_odb& odb, HistoryPackSink& sink, const GitOid& commit_id,
                                                    state::CheckpointStep step, Counters counters,
                                                    std::optional<ReadParent>& parent) {
  auto body = read_commit(odb, sink, commit_id, parent);
  if (!body) return std::unexpected(std::move(body.error()));
  Processed out;
  out.parents = body->decoded.parents;
  const std::uint64_t max = sink.max_pack_size_bytes();
  std::optional<std::string> resume;
  const std::optional<GitOid> base = base_tree_of(odb, sink, body->decoded.parents, parent);

  if (std::holds_alternative<state::WriteCommitObject>(step)) {
    const std::uint64_t size = body->bytes.size();
    if (size > max)
      return std::unexpected(HistoryPackError::too_large(snapvault::Oid{commit_id.bytes}, ObjectKind::Commit, size));
    if (sink.would_overflow(size)) {
      out.paused = Paused{state::WriteCommitObject{}};
      return out;
    }
    auto added = sink.add_object_with_data(ObjectKind::Commit, snapvault::Oid{commit_id.bytes}, body->bytes);
    if (!added) return std::unexpected(std::move(added.error()));
  } else {
    const auto& walk = std::get<state::TreeDiffWalk>(step);
    if (walk.base_tree_id == base) {
      resume = walk.last_path;
    } else {
      LOG_INFO(kCommitsTarget, "checkpoint base_tree_id has shifted; restarting commit's walk",
               {"commit_id", commit_id.hex()}, {"saved_base", walk.base_tree_id ? walk.base_tree_id->hex() : ""},
               {"current_base", base ? base->hex() : ""});
    }
  }

  std::optional<std::string> last_path = resume;
  WalkContext context{odb, sink, counters.skipped, counters.files_ignored, counters.dirs_ignored, last_path, resume, !resume, {}};
  const GitOid& tree = body->decoded.tree;
  const WalkMode mode = !base ? WalkMode::Added : *base == tree ? WalkMode::Same : WalkMode::Changed;
  std::string path;
  auto walked = walk_tree_diff(context, base, tree, path, mode);
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (*walked == WalkOutcome::Paused) {
    out.paused = Paused{state::TreeDiffWalk{last_path, base}};
  } else {
    out.complete = true;
  }
  return out;
}

struct FailureClass {
  std::string_view message;
  bool persistent = false;
  bool ends_loop = false;
};

FailureClass classify(const CycleError& error) {
  if (const auto* object = error.get<HistoryObjectError>(); object && object->kind == HistoryObjectError::Kind::Decode)
    return {"decode failure in commit; deferring (persistent failure)", true, false};
  if (const auto* pack = error.get<HistoryPackError>()) {
    if (pack->kind == HistoryPackError::Kind::ObjectTooLarge)
      return {"oversize object in commit; deferring (persistent failure)", true, false};
    return {"pack write failed; ending cycle", false, true};
  }
  return {"commit processing failed; deferring for retry", false, false};
}

// The finished pack, named and hashed; an error leaves the batch to be released.
std::expected<std::optional<CyclePack>, HistoryPackError> finish_pack(HistoryPackSink& sink) {
  auto finished = sink.writer().finish();
  if (!finished) return std::unexpected(HistoryPackError::writer(finished.error().message()));
  if (finished->empty()) return std::nullopt;
  const std::filesystem::path path = finished->back();
  if (!path.has_filename()) return std::unexpected(HistoryPackError::bad_filename("pack path has no file name: " + path.string()));
  const std::string name = path.filename().string();
  if (name.size() < 10 || !name.starts_with("pack-") || !name.ends_with(".pack"))
    return std::unexpected(HistoryPackError::bad_filename("pack file name " + name + " does not match pack-<id>.pack"));
  const std::string hex = name.substr(5, name.size() - 10);
  auto id = brel_types::hex::decode_into(hex);
  if (!id)
    return std::unexpected(
        HistoryPackError::bad_filename("pack id " + hex + " is not a valid SHA-1 hex: " + id.error().message()));
  auto digest = snapvault::graph::file_sha256(path);
  if (!digest) {
    // The digest reader reports an open failure before any read.
    const bool opened = std::filesystem::exists(path);
    return std::unexpected(HistoryPackError::io(
        opened ? "reading finalized pack file for SHA-256" : "opening finalized pack file for SHA-256",
        std::error_code(digest.error().os_code().value_or(EIO), std::generic_category())));
  }
  return CyclePack{path, digest->sha256, digest->size, *id};
}

}  // namespace

std::expected<CycleOutput, CycleError> pack_source(const CodebaseUuid& codebase, git_repository& repo,
                                                   state::Connection& connection, std::int64_t batch_id,
                                                   const std::filesystem::path& pack_dir, const CycleConfig& config,
                                                   MonotonicTime start, const CycleClocks& clocks) {
  const MonotonicTime deadline = start + config.deadline;
  auto odb = varno::git::odb_of(repo);
  if (!odb) return std::unexpected(HistoryRepoError{HistoryRepoError::Kind::Open, odb.error().text});
  HistoryPackSink sink(pack_dir, open_source_packs(varno::git::objects_dir_of(repo)), config.max_pack_size_bytes);

  auto handled_before = state::h_commit::handled_count(connection, codebase);
  if (!handled_before) return std::unexpected(std::move(handled_before.error()));
  const std::uint64_t allowance =
      config.max_commits_per_codebase > *handled_before ? config.max_commits_per_codebase - *handled_before : 0;

  CycleOutput out;
  out.batch_id = batch_id;
  Counters counters{out.skipped, out.files_ignored, out.dirs_ignored};
  std::uint64_t processed = 0;
  // The first parent of the commit completed last, when it still waits.
  std::optional<GitOid> candidate;
  // Whether the codebase may have a checkpoint row. The cycle's transaction
  // holds the database: once the loop has found none or cleared it, none
  // appears until the loop saves one, which ends it.
  bool checkpoint_stored = true;
  std::optional<ReadParent> parent;

  for (;;) {
    if (clocks.monotonic() >= deadline) {
      out.termination = CycleTermination::DeadlineHit;
      break;
    }
    if (sink.bytes_written() >= config.max_pack_size_bytes) {
      out.termination = CycleTermination::PackFull;
      break;
    }
    if (processed >= config.max_commits_per_cycle) {
      LOG_WARN(kCommitsTarget, "max_commits_per_cycle ceiling hit; ending cycle", {"codebase_uuid", uuid_text(codebase)},
               {"commits_processed", processed});
      out.termination = CycleTermination::MaxCommitsPerCycleReached;
      break;
    }

    std::optional<GitOid> commit;
    state::CheckpointStep step = state::WriteCommitObject{};
    if (checkpoint_stored) {
      auto checkpoint = state::h_checkpoint::load(connection, codebase);
      if (!checkpoint) {
        const auto* invalid = checkpoint.error().get<state::StateError::InvalidRow>();
        if (!invalid) return std::unexpected(std::move(checkpoint.error()));
        LOG_WARN(kCommitsTarget, "corrupt checkpoint row; clearing and continuing", {"table", invalid->table},
                 {"reason", invalid->reason});
        if (auto cleared = state::h_checkpoint::clear(connection, codebase); !cleared)
          return std::unexpected(std::move(cleared.error()));
      } else if (*checkpoint) {
        commit = (*checkpoint)->commit_id;
        step = (*checkpoint)->step;
      }
      checkpoint_stored = commit.has_value();
    }
    // The candidate was found waiting after its child was completed, and
    // nothing since has handled it.
    if (!commit) commit = candidate;
    if (!commit) {
      auto next = state::h_commit::next_pending(connection, codebase, clocks.wall());
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) {
        out.termination = CycleTermination::QueueEmpty;
        break;
      }
      commit = *next;
    }
    if (out.commits_packed >= allowance) {
      LOG_INFO(kCommitsTarget, "max_commits_per_codebase reached; ending cycle", {"codebase_uuid", uuid_text(codebase)},
               {"handled_before_cycle", *handled_before}, {"handled_this_cycle", out.commits_packed},
               {"cap", config.max_commits_per_codebase});
      out.termination = CycleTermination::MaxCommitsPerCodebaseReached;
      break;
    }

    auto result = process_commit(**odb, sink, *commit, step, counters, parent);
    if (result && result->complete) {
      if (auto r = state::h_commit::assign_to_batch(connection, codebase, *commit, batch_id); !r)
        return std::unexpected(std::move(r.error()));
      for (const GitOid& parent : result->parents)
        if (auto r = state::h_commit::discover(connection, codebase, parent); !r)
          return std::unexpected(std::move(r.error()));
      if (checkpoint_stored)
        if (auto r = state::h_checkpoint::clear(connection, codebase); !r) return std::unexpected(std::move(r.error()));
      checkpoint_stored = false;
      ++processed;
      ++out.commits_packed;
      candidate.reset();
      if (!result->parents.empty()) {
        auto handled = state::h_commit::is_handled(connection, codebase, result->parents.front());
        if (!handled) return std::unexpected(std::move(handled.error()));
        if (!*handled) candidate = result->parents.front();
      }
      continue;
    }
    if (result) {
      auto existing = state::h_checkpoint::load(connection, codebase);
      if (!existing) return std::unexpected(std::move(existing.error()));
      auto saved = *existing ? state::h_checkpoint::advance(connection, codebase, *commit, result->paused->step)
                             : state::h_checkpoint::start(connection, codebase, *commit, result->paused->step,
                                                          clocks.wall());
      if (!saved) return std::unexpected(std::move(saved.error()));
      out.termination = CycleTermination::CommitPaused;
      break;
    }

    const FailureClass failure = classify(result.error());
    LOG_WARN(kCommitsTarget, failure.message, {"commit_id", commit->hex()}, {"error", result.error().message()});
    const auto delay = failure.persistent ? config.persistent_retry_delay : config.retry_delay;
    const std::int64_t retry_after = state::epoch_millis(clocks.wall() + delay);
    if (auto r = state::h_commit::set_retry_after(connection, codebase, *commit, retry_after); !r)
      return std::unexpected(std::move(r.error()));
    if (checkpoint_stored)
      if (auto r = state::h_checkpoint::clear(connection, codebase); !r) return std::unexpected(std::move(r.error()));
    checkpoint_stored = false;
    ++out.commits_failed;
    candidate.reset();
    if (failure.ends_loop) {
      out.termination = CycleTermination::WriterPoisoned;
      break;
    }
    ++processed;
  }

  if (!sink.empty()) {
    auto pack = finish_pack(sink);
    if (pack) {
      out.pack = std::move(*pack);
    } else {
      LOG_WARN(kCommitsTarget,
               "pack finalize failed; clearing batch + checkpoint and downgrading termination to WriterPoisoned",
               {"codebase_uuid", uuid_text(codebase)}, {"batch_id", batch_id}, {"commits_packed", out.commits_packed},
               {"error", pack.error().message()});
      if (auto r = state::h_commit::clear_batch(connection, codebase, batch_id); !r)
        return std::unexpected(std::move(r.error()));
      if (auto r = state::h_checkpoint::clear(connection, codebase); !r) return std::unexpected(std::move(r.error()));
      out.termination = CycleTermination::WriterPoisoned;
    }
  }

  if (out.termination != CycleTermination::MaxCommitsPerCodebaseReached) {
    auto next = state::h_commit::next_pending(connection, codebase, clocks.wall());
    if (!next) return std::unexpected(std::move(next.error()));
    out.more_pending = next->has_value();
  }
  const MonotonicTime now = clocks.monotonic();
  out.elapsed = now > start ? now - start : std::chrono::nanoseconds(0);
  return out;
}

}  // namespace codebase_snapshot_history::history
