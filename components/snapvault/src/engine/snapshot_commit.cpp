#include "snapvault/engine/snapshot_commit.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <functional>

#include "snapvault/ignore/walk.hpp"
#include "snapvault/index/index_file.hpp"

namespace snapvault {

namespace {

constexpr const char* kCommitTarget = "snapvault::engine::snapshot_writer::commit";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs one phase in its span; a failure records the error fields there and
// leaves the phase's position in the caller's cell.
template <typename T>
Result<T> phase(const char* name, std::optional<ErrorLocation>* cell, ErrorLocation where,
                const std::function<Result<T>()>& body) {
  base::log::Span span(kCommitTarget, name);
  Result<T> result = body();
  if (!result) {
    record_error(span, result.error(), where);
    if (cell != nullptr) *cell = where;
  }
  return result;
}

Result<Oid> create_commit(CommitInput& input, const std::string& ref, const std::optional<Oid>& parent,
                          const Oid& tree) {
  std::string message;
  if (const auto* metadata = std::get_if<std::shared_ptr<const CommitMetadata>>(&input.options.message.value)) {
    const std::string ignore_text = ignore_config_text(input.ignore);
    auto blob = input.repo.write_object(ObjectKind::Blob, bytes_of(ignore_text));
    if (!blob) return std::unexpected(blob.error());
    const auto elapsed = std::chrono::steady_clock::now() - input.options.created_at;
    const auto latency = std::max(std::chrono::nanoseconds(0),
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    message = (*metadata)->render_message(blob->hex(), latency);
  } else {
    message = std::get<std::string>(input.options.message.value);
  }
  const std::time_t now = std::time(nullptr);
  const std::string signature = format_signature(input.options.signature_name, input.options.signature_email,
                                                 static_cast<std::int64_t>(now), local_utc_offset(now));
  auto encoded = encode_commit(tree, parent, signature, message, input.options.signature_name,
                               input.options.signature_email);
  if (!encoded) return std::unexpected(encoded.error());
  auto commit = input.repo.write_object(ObjectKind::Commit, bytes_of(*encoded));
  if (!commit) return std::unexpected(commit.error());
  if (auto flushed = input.repo.flush_objects(); !flushed) return std::unexpected(flushed.error());
  if (auto moved = input.repo.update_ref(ref, parent, *commit); !moved) return std::unexpected(moved.error());
  return *commit;
}

}  // namespace

std::string ignore_config_text(const SnapshotIgnoreConfig& config) {
  std::string text;
  text.reserve(934);
  text += "# snapvault ignore config\n";
  text += "# respect_git: ";
  text += config.use_git_ignores ? "true" : "false";
  text += "\n";
  text += "\n# --- built-in defaults ---\n";
  text += ignore::BUILTIN_IGNORE_PATTERNS;
  if (!config.extra_patterns.empty()) {
    text += "\n# --- extra patterns ---\n";
    for (const auto& pattern : config.extra_patterns) {
      text += pattern;
      text += "\n";
    }
  }
  return text;
}

std::string format_signature(std::string_view name, std::string_view email, std::int64_t seconds,
                             std::int32_t offset_seconds) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  const std::int32_t minutes = std::abs(offset_seconds) / 60;
  return fmt::format("{} <{}> {} {}{:02}{:02}", name, email, seconds, sign, minutes / 60, minutes % 60);
}

std::int32_t local_utc_offset(std::time_t when) {
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

Result<std::string> encode_commit(const Oid& tree, const std::optional<Oid>& parent, std::string_view signature,
                                  std::string_view message, std::string_view name, std::string_view email) {
  for (std::string_view part : {name, email}) {
    if (part.find_first_of("<>\n") != std::string_view::npos) {
      return std::unexpected(ObjectError{ObjectError::Kind::Write, {},
                                         BoxedError::from_text("invalid signature: name or e-mail holds '<', '>' or a newline")});
    }
  }
  std::string text = "tree " + tree.hex() + "\n";
  if (parent) text += "parent " + parent->hex() + "\n";
  text += "author ";
  text += signature;
  text += "\ncommitter ";
  text += signature;
  text += "\n\n";
  text += message;
  return text;
}

Result<CommitOutcome> commit_snapshot(CommitInput input) {
  const std::string ref = input.ref_prefix + input.options.ref_name;
  auto parent = input.repo.read_ref_id(ref);
  if (!parent) {
    if (input.location != nullptr) *input.location = ErrorLocation::here();
    return std::unexpected(parent.error());
  }
  auto built = phase<TreeBuild>("snapshot_writer.commit.build_tree", input.location, ErrorLocation::here(), [&] {
    return build_tree(input.repo, input.index, *parent, std::move(input.dirty_paths), input.force_full_tree_rebuild);
  });
  if (!built) return std::unexpected(built.error());
  auto commit = phase<Oid>("snapshot_writer.commit.create_commit", input.location, ErrorLocation::here(),
                           [&] { return create_commit(input, ref, *parent, built->tree_id); });
  if (!commit) return std::unexpected(commit.error());
  auto written = phase<bool>("snapshot_writer.commit.finalize_index", input.location, ErrorLocation::here(),
                             [&] { return finalize_index(input.index, input.write_index); });
  if (!written) return std::unexpected(written.error());
  if (input.writer_span != nullptr) {
    input.writer_span->record({{"tree_strategy", tree_strategy_label(built->strategy)},
                               {"tree_upserts", built->tree_upserts},
                               {"tree_removals", built->tree_removals},
                               {"index_written", *written}});
  }
  return CommitOutcome{*commit, built->tree_id, built->tree_upserts, built->tree_removals, built->strategy, *written};
}

}  // namespace snapvault
