#include "ngram_index/index_writer.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "index_file_writer.hpp"
#include "ngram_index/disk_index.hpp"

namespace fs = std::filesystem;

namespace varno {
namespace {

constexpr std::string_view kLogTarget = "varno::serialization";
constexpr std::size_t kPostingsBuffer = 4 << 20;
constexpr std::size_t kIndexBuffer = 1 << 20;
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

std::expected<void, IndexError> write_text_file(const fs::path& path, std::string_view text) {
  BufferedFileWriter out(text.size() + 1);
  if (auto r = out.create(path); !r) return r;
  if (auto r = out.write(text); !r) return r;
  return out.finish();
}

// Distinct paths stored, read back from the record's root.
std::uint32_t stored_document_count(const std::vector<std::uint8_t>& record) {
  std::uint32_t n = 0;
  std::memcpy(&n, record.data() + record.size() - index_format::kMetadataRootSize + 32, 4);
  return n;
}

}  // namespace

std::expected<DiskIndexPath, IndexError> serialize_streaming_with_parent(
    const StreamingIndexInput& input) {
  // 1. An index of this commit may exist already.
  const Existing existing = inspect_existing(input.output_dir, input.commit_sha);
  bool replace_segment = false;
  bool replace_broken = false;
  switch (existing) {
    case Existing::None:
      break;
    case Existing::Broken:
      // Complete on disk but unreadable: rebuild it rather than keep it.
      replace_broken = true;
      break;
    case Existing::Segment:
      if (!input.parent_sha) {
        LOG_DEBUG(kLogTarget, "a segment holds this sha; the base being serialized replaces it",
                  {"commit_sha", to_hex(input.commit_sha)});
        replace_segment = true;
        break;
      }
      [[fallthrough]];
    case Existing::Base:
      LOG_DEBUG(kLogTarget, "index already exists, skipping serialization",
                {"commit_sha", to_hex(input.commit_sha)});
      return DiskIndexPath(input.output_dir, input.commit_sha);
  }

  // 2. Staging directory.
  auto staged = DiskIndexPath::new_staging(input.output_dir, input.commit_sha);
  if (!staged) return std::unexpected(std::move(staged.error()));
  StagingGuard guard(*staged->staging_dir());
  const fs::path postings_path = staged->postings_bin_path();
  const fs::path index_path = staged->index_bin_path();
  LOG_DEBUG(kLogTarget, "serializing with streaming format", {"postings_path", postings_path.string()},
            {"index_path", index_path.string()});

  // 3. postings.bin, one record at a time.
  std::vector<std::uint32_t> keys;
  std::vector<std::uint32_t> lengths;
  std::uint64_t postings_total = 0;
  std::uint64_t raw_size = 0;
  keys.reserve(input.ngram_count_hint);
  lengths.reserve(input.ngram_count_hint);
  {
    BufferedFileWriter postings(kPostingsBuffer);
    if (auto r = postings.create(postings_path); !r)
      return std::unexpected(std::move(r.error()).context("failed to create postings file"));
    NgramKey key = 0;
    std::vector<DocId> doc_ids;
    std::string record;
    if (input.encoded_ngrams) {
      EncodedPostingBatch batch;
      for (;;) {
        batch.clear();
        auto more = input.encoded_ngrams(batch);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        for (std::size_t i = 0; i < batch.keys.size(); ++i) {
          const NgramKey next = batch.keys[i];
          if (!keys.empty() && next <= keys.back())
            return std::unexpected(IndexError::format(
                fmt::format("n-gram keys must be strictly ascending ({} after {})", next, keys.back())));
          if (batch.lengths[i] > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(IndexError::format(fmt::format(
                "single posting list too large ({} bytes), maximum is 4GB", batch.lengths[i])));
          keys.push_back(next);
          lengths.push_back(static_cast<std::uint32_t>(batch.lengths[i]));
        }
        raw_size += 4 * batch.postings;
        postings_total += batch.records.size();
        if (auto r = postings.write(batch.records); !r) return std::unexpected(std::move(r.error()));
      }
    } else if (input.ngrams) {
      for (;;) {
        doc_ids.clear();
        auto more = input.ngrams(key, doc_ids);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        // The table is binary-searched: a key out of order would make the
        // index silently miss documents.
        if (!keys.empty() && key <= keys.back())
          return std::unexpected(IndexError::format(
              fmt::format("n-gram keys must be strictly ascending ({} after {})", key, keys.back())));
        raw_size += 4 * std::uint64_t{doc_ids.size()};
        record.clear();
        index_format::encode_posting_record(doc_ids, record);
        if (record.size() > std::numeric_limits<std::uint32_t>::max())
          return std::unexpected(IndexError::format(fmt::format(
              "single posting list too large ({} bytes), maximum is 4GB", record.size())));
        if (auto r = postings.write(record); !r) return std::unexpected(std::move(r.error()));
        keys.push_back(key);
        lengths.push_back(static_cast<std::uint32_t>(record.size()));
        postings_total += record.size();
      }
    }
    if (auto r = postings.finish(); !r) return std::unexpected(std::move(r.error()));
  }

  // 4. Variant.
  const std::uint64_t count = keys.size();
  if (count > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(IndexError::format(
        fmt::format("index too large: {} ngram entries exceed the u32 count field", count)));
  const bool wide = index_format::needs_wide(count, postings_total);

  // 5. index.bin: header, table, metadata record.
  std::size_t metadata_size = 0;
  std::uint32_t document_count = 0;
  {
    BufferedFileWriter index(kIndexBuffer);
    if (auto r = index.create(index_path); !r)
      return std::unexpected(std::move(r.error()).context("failed to create index file"));
    const index_format::ByteSink sink = [&](std::string_view bytes) { return index.write(bytes); };
    if (auto r = index_format::write_header(sink, index_format::metadata_offset(count, wide), count,
                                            wide);
        !r)
      return std::unexpected(std::move(r.error()));
    if (auto r = index_format::write_ngram_table(sink, wide, keys, lengths); !r)
      return std::unexpected(std::move(r.error()));
    index_format::MetadataInput meta;
    meta.commit_sha = input.commit_sha;
    meta.hasher_id = input.hasher_id;
    meta.documents = input.documents;
    meta.parent_sha = input.parent_sha;
    meta.stale_doc_ids = input.stale_doc_ids;
    auto record = index_format::metadata_to_bytes(meta);
    if (!record) return std::unexpected(std::move(record.error()));
    metadata_size = record->size();
    document_count = stored_document_count(*record);
    if (auto r = index.write(std::string_view(reinterpret_cast<const char*>(record->data()),
                                              record->size()));
        !r)
      return std::unexpected(std::move(r.error()));
    if (auto r = index.finish(); !r) return std::unexpected(std::move(r.error()));
  }

  // 6. Optional definitions sidecar.
  std::optional<std::uint64_t> definition_count;
  if (input.definitions && input.definitions->write) {
    auto written = input.definitions->write(staged->definitions_path());
    if (written) {
      definition_count = *written;
    } else {
      std::error_code ignored;
      fs::remove(staged->definitions_path(), ignored);
      const std::string error = written.error().to_string();
      LOG_WARN(kLogTarget, "definition sidecar omitted; text index remains usable", {"error", error});
    }
  }

  // 7. metadata.json last: it marks the directory complete.
  IndexMetadataFile marker;
  marker.git_revision = input.commit_git_revision;
  if (auto r = write_text_file(staged->metadata_path(), marker.to_json()); !r)
    return std::unexpected(std::move(r.error()).context("failed to write metadata file"));

  if (base::log::maybe_enabled(base::log::Level::Debug)) {
    const std::size_t row = wide ? index_format::kWideRowSize : index_format::kNarrowRowSize;
    const double ratio = postings_total == 0 ? 0.0
                                             : static_cast<double>(raw_size) /
                                                   static_cast<double>(postings_total);
    const std::uint64_t format_version =
        wide ? index_format::kWideVersion : index_format::kNarrowVersion;
    if (definition_count) {
      LOG_DEBUG(kLogTarget, "streaming serialization complete, finalizing staging directory",
                {"format_version", format_version}, {"ngram_count", count},
                {"document_count", document_count}, {"has_parent", input.parent_sha.has_value()},
                {"stale_doc_count", input.stale_doc_ids.size()},
                {"postings_size_mb", postings_total / kMiB}, {"compression_ratio", ratio},
                {"ngram_table_size_mb", count * row / kMiB},
                {"metadata_size_mb", metadata_size / kMiB}, {"definition_count", *definition_count});
    } else {
      LOG_DEBUG(kLogTarget, "streaming serialization complete, finalizing staging directory",
                {"format_version", format_version}, {"ngram_count", count},
                {"document_count", document_count}, {"has_parent", input.parent_sha.has_value()},
                {"stale_doc_count", input.stale_doc_ids.size()},
                {"postings_size_mb", postings_total / kMiB}, {"compression_ratio", ratio},
                {"ngram_table_size_mb", count * row / kMiB},
                {"metadata_size_mb", metadata_size / kMiB});
    }
  }

  // 8. Publish. The finalisations remove the staging directory themselves.
  guard.release();
  std::expected<DiskIndexPath, IndexError> published =
      replace_segment   ? replace_segment_with_base(std::move(*staged), input.output_dir,
                                                    input.commit_sha)
      : replace_broken ? std::move(*staged).finalize_staging_replacing()
                       : finalize_staging(std::move(*staged));
  if (!published) return published;

  // 9. Open the published sidecar.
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
