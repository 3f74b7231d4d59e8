#include "ngram_index/definition_index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/file.hpp"
#include "definition_layout.hpp"

namespace varno {

void DefinitionIndex::add_definitions(ExtractedDocument&& extracted, DocId doc) {
  if (!extracted.accepted) return;
  const std::uint32_t length = extracted.length;
  documents_[doc] = length;
  for (Definition& def : extracted.definitions) {
    auto [it, inserted] = names_.try_emplace(std::move(def.name));
    it->second.push_back(DefinitionOccurrence{doc, length, def.start_line, def.start_column,
                                              def.end_line, def.end_column, def.kind});
  }
}

void DefinitionIndex::renumber_documents(std::span<const DocId> numbers, DocId dropped) {
  auto number_of = [&](DocId doc) { return doc < numbers.size() ? numbers[doc] : dropped; };
  for (auto it = names_.begin(); it != names_.end();) {
    auto& occurrences = it->second;
    std::erase_if(occurrences, [&](DefinitionOccurrence& occurrence) {
      occurrence.doc = number_of(occurrence.doc);
      return occurrence.doc == dropped;
    });
    if (occurrences.empty()) it = names_.erase(it);
    else ++it;
  }
  std::unordered_map<DocId, std::uint32_t> documents;
  for (const auto& [doc, length] : documents_)
    if (const DocId number = number_of(doc); number != dropped) documents.emplace(number, length);
  documents_ = std::move(documents);
}

namespace {

using namespace definition_layout;

std::size_t align4(std::size_t pos) { return (pos + 3) & ~std::size_t{3}; }

void put_u32(std::vector<std::uint8_t>& buf, std::size_t pos, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) buf[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

IndexError serialize_error() { return IndexError::format("failed to serialize definition index"); }

IndexError write_error(int err) {
  return IndexError::io_errno(err).context("failed to write definition index");
}

void put_i32(std::vector<std::uint8_t>& buf, std::size_t pos, std::int64_t v) {
  put_u32(buf, pos, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, IndexError> DefinitionIndex::to_bytes() && {
  using Entry = std::pair<std::string, std::vector<DefinitionOccurrence>>;
  std::vector<Entry> entries;
  entries.reserve(names_.size());
  while (!names_.empty()) {
    auto node = names_.extract(names_.begin());
    entries.emplace_back(std::move(node.key()), std::move(node.mapped()));
  }
  std::vector<std::pair<DocId, std::uint32_t>> docs(documents_.begin(), documents_.end());
  documents_.clear();

  for (auto& entry : entries) {
    if (entry.first.size() >= kMaxArchivedStringBytes)
      return std::unexpected(serialize_error());
    std::stable_sort(entry.second.begin(), entry.second.end(), [](const auto& a, const auto& b) {
      return std::tie(a.doc, a.start_line, a.start_column) <
             std::tie(b.doc, b.start_line, b.start_column);
    });
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.first < b.first; });
  std::sort(docs.begin(), docs.end());

  // Positions first, so that the limits are checked before anything is
  // allocated.
  std::vector<std::size_t> name_pos(entries.size()), list_pos(entries.size());
  std::size_t pos = kDocumentEntryBytes * docs.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].first.size() > kInlineNameBytes) {
      name_pos[i] = pos;
      pos += entries[i].first.size();
    }
    pos = align4(pos);
    list_pos[i] = pos;
    pos += kOccurrenceBytes * entries[i].second.size();
  }
  const std::size_t name_table = align4(pos);
  const std::size_t root = align4(name_table + kNameEntryBytes * entries.size());
  const std::size_t total = root + kRootBytes;
  // The document table's offset, taken from root + 4, is the farthest reach.
  if (root + 4 > std::size_t{1} << 31)
    return std::unexpected(serialize_error());
  if (total > kMaxDefinitionFileBytes)
    return std::unexpected(IndexError::format(
        "definition index exceeds " + std::to_string(kMaxDefinitionFileBytes) + " byte limit"));

  std::vector<std::uint8_t> buf(total, 0);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    put_u32(buf, kDocumentEntryBytes * i, docs[i].first);
    put_u32(buf, kDocumentEntryBytes * i + 4, docs[i].second);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].first;
    const std::size_t entry = name_table + kNameEntryBytes * i;
    if (name.size() > kInlineNameBytes) {
      std::memcpy(buf.data() + name_pos[i], name.data(), name.size());
      const auto len = static_cast<std::uint32_t>(name.size());
      put_u32(buf, entry, 0x80u | (len & 0x3Fu) | ((len >> 6) << 8));
      put_i32(buf, entry + 4, static_cast<std::int64_t>(name_pos[i]) - static_cast<std::int64_t>(entry));
    } else {
      std::memset(buf.data() + entry, 0xFF, kInlineNameBytes);
      std::memcpy(buf.data() + entry, name.data(), name.size());
    }
    put_i32(buf, entry + 8, static_cast<std::int64_t>(list_pos[i]) - static_cast<std::int64_t>(entry + 8));
    put_u32(buf, entry + 12, static_cast<std::uint32_t>(entries[i].second.size()));

    std::size_t at = list_pos[i];
    for (const DefinitionOccurrence& occ : entries[i].second) {
      put_u32(buf, at, occ.doc);
      put_u32(buf, at + 4, occ.start_line);
      put_u32(buf, at + 8, occ.start_column);
      put_u32(buf, at + 12, occ.end_line);
      put_u32(buf, at + 16, occ.end_column);
      buf[at + 20] = static_cast<std::uint8_t>(static_cast<unsigned>(occ.kind) + 1);
      at += kOccurrenceBytes;
    }
  }
  put_u32(buf, root, kDefinitionFileVersion);
  put_i32(buf, root + 4, -static_cast<std::int64_t>(root + 4));
  put_u32(buf, root + 8, static_cast<std::uint32_t>(docs.size()));
  put_i32(buf, root + 12, static_cast<std::int64_t>(name_table) - static_cast<std::int64_t>(root + 12));
  put_u32(buf, root + 16, static_cast<std::uint32_t>(entries.size()));
  return buf;
}

std::expected<std::uint64_t, IndexError> DefinitionIndex::write_to_file(
    const std::filesystem::path& path) && {
  std::uint64_t count = 0;
  for (const auto& [name, list] : names_) count += list.size();

  auto bytes = std::move(*this).to_bytes();
  if (!bytes) return std::unexpected(bytes.error());

  const std::string_view image(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto r = base::write_file(path, image); !r) return std::unexpected(write_error(r.error().value()));
  return count;
}

}  // namespace varno
