#include "ngram_index/index_writer.hpp"

#include <cstring>

#include "base/background_file_writer.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "ngram_index/disk_index.hpp"
#include "index_file_warming.hpp"
#include "ngram_table_stream.hpp"

namespace fs = std::filesystem;

namespace varno {
namespace {

constexpr std::string_view kLogTarget = "varno::serialization";
// A buffer of postings.bin: three go round between the writer and its thread.
constexpr std::size_t kPostingsBuffer = 1 << 20;
// The n-gram table's rows of a wide index while postings.bin is written;
// removed before publication.
constexpr std::string_view kRowsFileName = "ngram-rows.tmp";
constexpr double kMiB = 1024.0 * 1024.0;

enum class Existing { None, Base, Segment, Broken };

// What stands at the commit's final directory.
Existing inspect_existing(const fs::path& output_dir, const CommitSha& sha) {
  const DiskIndexPath existing(output_dir, sha);
  if (!existing.stat_complete_index()) return Existing::None;
  auto seg = open_segment(existing);
  if (!seg) return Existing::Broken;
  return (*seg)->metadata().parent_sha() ? Existing::Segment : Existing::Base;
}

// Removes the staging directory unless released (after publication).
class StagingGuard {
 public:
  explicit StagingGuard(fs::path dir) : dir_(std::move(dir)) {}
  ~StagingGuard() {
    if (dir_.empty()) return;
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  void release() { dir_.clear(); }

 private:
  fs::path dir_;
};

IndexError io_error(const std::error_code& error) { return IndexError::io_errno(error.value()); }

// A file written by a thread of its own, its errors as index errors.
class IndexFile {
 public:
  explicit IndexFile(std::size_t buffer_size) : writer_(buffer_size, kIndexFileWarming) {}
  std::expected<void, IndexError> create(const fs::path& path) { return lift(writer_.create(path)); }
  std::expected<void, IndexError> write(std::string_view bytes) { return lift(writer_.write(bytes)); }
  std::expected<void, IndexError> finish() { return lift(writer_.finish()); }

 private:
  static std::expected<void, IndexError> lift(std::expected<void, std::error_code> r) {
    if (!r) return std::unexpected(io_error(r.error()));
    return {};
  }
  base::BackgroundFileWriter writer_;
};

std::expected<void, IndexError> write_text_file(const fs::path& path, std::string_view text) {
  if (auto r = base::write_file(path, text); !r) return std::unexpected(io_error(r.error()));
  return {};
}

// Distinct paths stored, read back from the record's root.
std::uint32_t stored_document_count(const std::vector<std::uint8_t>& record) {
  std::uint32_t n = 0;
  std::memcpy(&n, record.data() + record.size() - index_format::kMetadataRootSize + 32, 4);
  return n;
}

// What stands at the commit's final directory decides the build: nothing
// or a broken index is (re)built, a segment gives way to a base, an intact
// index (or a segment when a segment is being written) is kept.
enum class Plan { Build, ReplaceBroken, ReplaceSegment, Keep };

Plan plan_for_existing(const StreamingIndexInput& input) {
  switch (inspect_existing(input.output_dir, input.commit_sha)) {
    case Existing::None:
      return Plan::Build;
    case Existing::Broken:
      // Complete on disk but unreadable: rebuild it rather than keep it.
      return Plan::ReplaceBroken;
    case Existing::Segment:
      if (!input.parent_sha) {
        LOG_DEBUG(kLogTarget, "a segment holds this sha; the base being serialized replaces it",
                  {"commit_sha", to_hex(input.commit_sha)});
        return Plan::ReplaceSegment;
      }
      [[fallthrough]];
    case Existing::Base:
      break;
  }
  LOG_DEBUG(kLogTarget, "index already exists, skipping serialization", {"commit_sha", to_hex(input.commit_sha)});
  return Plan::Keep;
}

// What postings.bin's writing leaves for index.bin: the table's rows, on
// their way into it, and the size of the document numbers encoded.
struct PostingsWritten {
  PostingsWritten(fs::path index_path, fs::path rows_file) : table(std::move(index_path), std::move(rows_file)) {}
  NgramTableStream table;
  std::uint64_t raw_size = 0;
};

// postings.bin, from batches of records already encoded.
std::expected<void, IndexError> write_encoded_postings(const StreamingIndexInput& input, IndexFile& postings,
                                                       PostingsWritten& out) {
  EncodedPostingBatch batch;
  for (;;) {
    batch.clear();
    auto more = input.encoded_ngrams(batch);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    for (std::size_t i = 0; i < batch.keys.size(); ++i)
      if (auto r = out.table.add(batch.keys[i], batch.lengths[i]); !r) return r;
    out.raw_size += 4 * batch.postings;
    if (auto r = postings.write(batch.records); !r) return r;
  }
}

// postings.bin, one n-gram's document ids at a time.
std::expected<void, IndexError> write_listed_postings(const StreamingIndexInput& input, IndexFile& postings,
                                                      PostingsWritten& out) {
  NgramKey key = 0;
  std::vector<DocId> doc_ids;
  std::string record;
  for (;;) {
    doc_ids.clear();
    auto more = input.ngrams(key, doc_ids);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    out.raw_size += 4 * std::uint64_t{doc_ids.size()};
    record.clear();
    index_format::encode_posting_record(doc_ids, record);
    if (auto r = out.table.add(key, record.size()); !r) return r;
    if (auto r = postings.write(record); !r) return r;
  }
}

std::expected<void, IndexError> write_postings_file(const StreamingIndexInput& input, const fs::path& path,
                                                    PostingsWritten& out) {
  if (auto r = out.table.start(); !r) return r;
  IndexFile postings(kPostingsBuffer);
  if (auto r = postings.create(path); !r)
    return std::unexpected(std::move(r.error()).context("failed to create postings file"));
  if (input.encoded_ngrams) {
    if (auto r = write_encoded_postings(input, postings, out); !r) return std::unexpected(std::move(r.error()));
  } else if (input.ngrams) {
    if (auto r = write_listed_postings(input, postings, out); !r) return std::unexpected(std::move(r.error()));
  }
  return postings.finish();
}

struct IndexFileWritten {
  bool wide = false;
  std::size_t metadata_size = 0;
  std::uint32_t document_count = 0;
};

// index.bin: the table's end, the metadata record and the header.
std::expected<IndexFileWritten, IndexError> write_index_file(const StreamingIndexInput& input,
                                                             PostingsWritten& postings) {
  index_format::MetadataInput meta;
  meta.commit_sha = input.commit_sha;
  meta.hasher_id = input.hasher_id;
  meta.documents = input.documents;
  meta.parent_sha = input.parent_sha;
  meta.stale_doc_ids = input.stale_doc_ids;
  auto record = index_format::metadata_to_bytes(meta);
  if (!record) return std::unexpected(std::move(record.error()));
  IndexFileWritten out;
  out.metadata_size = record->size();
  out.document_count = stored_document_count(*record);
  if (auto r = postings.table.finish(std::string_view(reinterpret_cast<const char*>(record->data()), record->size()));
      !r)
    return std::unexpected(std::move(r.error()));
  out.wide = postings.table.wide();
  return out;
}

// The optional definitions sidecar; a failure leaves it out (logged), the
// text index stays usable.
std::optional<std::uint64_t> write_definitions_sidecar(const StreamingIndexInput& input,
                                                       const DiskIndexPath& staged) {
  if (!input.definitions || !input.definitions->write) return std::nullopt;
  auto written = input.definitions->write(staged.definitions_path());
  if (written) return *written;
  std::error_code ignored;
  fs::remove(staged.definitions_path(), ignored);
  const std::string error = written.error().to_string();
  LOG_WARN(kLogTarget, "definition sidecar omitted; text index remains usable", {"error", error});
  return std::nullopt;
}

void log_serialization(const StreamingIndexInput& input, const PostingsWritten& postings,
                       const IndexFileWritten& index, std::optional<std::uint64_t> definition_count) {
  if (!base::log::maybe_enabled(base::log::Level::Debug)) return;
  const std::uint64_t count = postings.table.count();
  const std::uint64_t postings_total = postings.table.postings_bytes();
  const bool wide = index.wide;
  const std::size_t row = wide ? index_format::kWideRowSize : index_format::kNarrowRowSize;
  const double ratio = postings_total == 0 ? 0.0
                                           : static_cast<double>(postings.raw_size) /
                                                 static_cast<double>(postings_total);
  const std::uint64_t format_version = wide ? index_format::kWideVersion : index_format::kNarrowVersion;
  if (definition_count) {
    LOG_DEBUG(kLogTarget, "streaming serialization complete, finalizing staging directory",
              {"format_version", format_version}, {"ngram_count", count},
              {"document_count", index.document_count}, {"has_parent", input.parent_sha.has_value()},
              {"stale_doc_count", input.stale_doc_ids.size()},
              {"postings_size_mb", postings_total / kMiB}, {"compression_ratio", ratio},
              {"ngram_table_size_mb", count * row / kMiB},
              {"metadata_size_mb", index.metadata_size / kMiB}, {"definition_count", *definition_count});
  } else {
    LOG_DEBUG(kLogTarget, "streaming serialization complete, finalizing staging directory",
              {"format_version", format_version}, {"ngram_count", count},
              {"document_count", index.document_count}, {"has_parent", input.parent_sha.has_value()},
              {"stale_doc_count", input.stale_doc_ids.size()},
              {"postings_size_mb", postings_total / kMiB}, {"compression_ratio", ratio},
              {"ngram_table_size_mb", count * row / kMiB},
              {"metadata_size_mb", index.metadata_size / kMiB});
  }
}

// Moves the staging directory to its final place; the finalisations remove
// the staging directory themselves.
std::expected<DiskIndexPath, IndexError> publish(DiskIndexPath staged, const StreamingIndexInput& input,
                                                 Plan plan) {
  switch (plan) {
    case Plan::ReplaceSegment:
      return replace_segment_with_base(std::move(staged), input.output_dir, input.commit_sha);
    case Plan::ReplaceBroken:
      return std::move(staged).finalize_staging_replacing();
    default:
      return finalize_staging(std::move(staged));
  }
}

}  // namespace

std::expected<DiskIndexPath, IndexError> serialize_streaming_with_parent(
    const StreamingIndexInput& input) {
  const Plan plan = plan_for_existing(input);
  if (plan == Plan::Keep) return DiskIndexPath(input.output_dir, input.commit_sha);

  auto staged = DiskIndexPath::new_staging(input.output_dir, input.commit_sha);
  if (!staged) return std::unexpected(std::move(staged.error()));
  StagingGuard guard(*staged->staging_dir());
  LOG_DEBUG(kLogTarget, "serializing with streaming format", {"postings_path", staged->postings_bin_path().string()},
            {"index_path", staged->index_bin_path().string()});

  PostingsWritten postings(staged->index_bin_path(), *staged->staging_dir() / kRowsFileName);
  if (auto r = write_postings_file(input, staged->postings_bin_path(), postings); !r)
    return std::unexpected(std::move(r.error()));
  auto index = write_index_file(input, postings);
  if (!index) return std::unexpected(std::move(index.error()));
  const std::optional<std::uint64_t> definition_count = write_definitions_sidecar(input, *staged);

  // metadata.json last: it marks the directory complete.
  IndexMetadataFile marker;
  marker.git_revision = input.commit_git_revision;
  if (auto r = write_text_file(staged->metadata_path(), marker.to_json()); !r)
    return std::unexpected(std::move(r.error()).context("failed to write metadata file"));
  log_serialization(input, postings, *index, definition_count);

  guard.release();
  auto published = publish(std::move(*staged), input, plan);
  if (!published) return published;

  if (definition_count && input.definitions->open_published) {
    if (auto r = input.definitions->open_published(published->definitions_path()); !r)
      return std::unexpected(std::move(r.error()));
  }
  return published;
}

std::expected<DiskIndexPath, IndexError> replace_segment_with_base(DiskIndexPath&& staged,
                                                                   const fs::path& output_dir,
                                                                   const CommitSha& commit_sha) {
  // 1. A base published meanwhile wins.
  if (inspect_existing(output_dir, commit_sha) == Existing::Base)
    return finalize_staging(std::move(staged));

  // 2. Indexes chained onto the segment.
  std::vector<DiskIndexPath> children;
  for (auto& [path, info] : list_disk_indexes(output_dir)) {
    if (!info || !path.stat_complete_index()) continue;
    auto seg = open_segment(path);
    if (!seg) continue;
    const auto parent = (*seg)->metadata().parent_sha();
    if (parent && *parent == commit_sha) children.push_back(std::move(path));
  }

  // 3. Remove them; a child that stays keeps the segment in place.
  const std::string segment = to_hex(commit_sha);
  for (auto& child : children) {
    const std::string child_name = child.name();
    auto removed = std::move(child).remove();
    if (!removed) {
      const std::string error = removed.error().to_string();
      LOG_WARN(kLogTarget, "index chained onto the segment could not be removed; the segment stays",
               {"segment", segment}, {"child", child_name}, {"error", error});
      return finalize_staging(std::move(staged));
    }
    LOG_INFO(kLogTarget, "removed the index chained onto the segment a base replaces",
             {"segment", segment}, {"child", child_name});
  }

  // 4. Swap the base in.
  return std::move(staged).finalize_staging_replacing();
}

}  // namespace varno
