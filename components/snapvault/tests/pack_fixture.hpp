// Packs for the reading tests: git-made packs of a small history, and packs
// built entry by entry (cross-pack deltas, chains, damage).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/sha1.hpp"
#include "snapvault/io/buffered_file.hpp"
#include "snapvault/objects/object_kind.hpp"
#include "snapvault/objects/pack_entry.hpp"
#include "snapvault/objects/pack_index_writer.hpp"
#include "snapvault/oid.hpp"
#include "test_support.hpp"
#include "test_support/pack_bytes.hpp"

namespace snapvault::test {

inline Oid object_id(ObjectKind kind, const std::string& content) {
  base::Sha1 sha;
  sha.update(pack::object_header(kind, content.size()));
  sha.update(content);
  Oid id;
  id.bytes = sha.finish().digest;
  return id;
}

inline std::string deflate_text(const std::string& data) { return test_support::pack_bytes::deflated(data); }

inline std::string varint7(std::uint64_t v) {
  std::string out;
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out += static_cast<char>(b);
  } while (v != 0);
  return out;
}

// A delta that copies all of `base` and inserts the rest of `result`, which
// must begin with `base`.
inline std::string append_delta(const std::string& base, const std::string& result) {
  std::string d = varint7(base.size()) + varint7(result.size());
  if (!base.empty()) {
    // copy offset 0, size = base.size() (up to 3 bytes)
    std::uint8_t op = 0x80;
    std::string size_bytes;
    for (int i = 0; i < 3; ++i) {
      const std::uint8_t b = (base.size() >> (8 * i)) & 0xff;
      if (b != 0) {
        op |= static_cast<std::uint8_t>(0x10 << i);
        size_bytes += static_cast<char>(b);
      }
    }
    d += static_cast<char>(op);
    d += size_bytes;
  }
  for (std::size_t at = base.size(); at < result.size(); at += 127) {
    const std::size_t n = std::min<std::size_t>(127, result.size() - at);
    d += static_cast<char>(n);
    d += result.substr(at, n);
  }
  return d;
}

// Builds a pack entry by entry and writes it with a version 2 index.
class PackBuilder {
 public:
  struct Entry {
    std::uint64_t offset;
    Oid id;
  };

  std::uint64_t whole(ObjectKind kind, const std::string& content) {
    return add(object_id(kind, content), type_byte(pack_type_code(kind), content.size()), deflate_text(content));
  }
  // A reference delta producing `result` (of `kind`) from the object `base_id`.
  std::uint64_t ref_delta(ObjectKind kind, const Oid& base_id, const std::string& delta, const std::string& result) {
    const std::string head = type_byte(7, delta.size()) +
                             std::string(reinterpret_cast<const char*>(base_id.bytes.data()), Oid::kSize);
    return add(object_id(kind, result), head, deflate_text(delta));
  }
  // An offset delta producing `result` from the entry at `base_offset`.
  std::uint64_t ofs_delta(ObjectKind kind, std::uint64_t base_offset, const std::string& delta,
                          const std::string& result) {
    const std::string distance = test_support::pack_bytes::base_distance(12 + body_.size() - base_offset);
    return add(object_id(kind, result), type_byte(6, delta.size()) + distance, deflate_text(delta));
  }
  // An entry with its id and raw bytes given.
  std::uint64_t raw(const Oid& id, const std::string& bytes) { return add(id, bytes, ""); }

  // Writes "pack-<name>.pack" and ".idx" into `dir`; returns the pack path.
  fs::path write(const fs::path& dir, const std::string& name) const {
    fs::create_directories(dir);
    std::string pack = "PACK";
    pack += std::string("\0\0\0\2", 4);
    const std::uint32_t n = static_cast<std::uint32_t>(entries_.size());
    pack += static_cast<char>(n >> 24);
    pack += static_cast<char>(n >> 16);
    pack += static_cast<char>(n >> 8);
    pack += static_cast<char>(n);
    pack += body_;
    const auto checksum = base::Sha1::of(pack).digest;
    pack.append(reinterpret_cast<const char*>(checksum.data()), checksum.size());
    const fs::path pack_path = dir / ("pack-" + name + ".pack");
    write_file(pack_path, pack);
    std::vector<PackEntryRecord> records;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const std::uint64_t end = i + 1 < entries_.size() ? entries_[i + 1].offset : 12 + body_.size();
      const std::string bytes = body_.substr(entries_[i].offset - 12, end - entries_[i].offset);
      records.push_back({entries_[i].offset, entries_[i].id,
                         static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
                                                          static_cast<uInt>(bytes.size())))});
    }
    const fs::path idx_path = dir / ("pack-" + name + ".idx");
    {
      auto temp = io::create_temp_file(dir);
      io::BufferedFile out(std::move(temp->file), temp->path);
      (void)pack::index::write_index_v2(out, records, checksum);
      (void)out.flush();
      fs::rename(temp->path, idx_path);
    }
    return pack_path;
  }

  static std::string type_byte(std::uint8_t type, std::uint64_t size) {
    return test_support::pack_bytes::type_and_size(type, size);
  }

 private:
  std::uint64_t add(const Oid& id, const std::string& head, const std::string& data) {
    const std::uint64_t offset = 12 + body_.size();
    entries_.push_back({offset, id});
    body_ += head;
    body_ += data;
    return offset;
  }

  std::string body_;
  std::vector<Entry> entries_;
};

// A repository whose history makes git store deltas: files that grow by a
// few lines per commit.
inline void make_history_repo(const fs::path& repo) {
  fs::create_directories(repo);
  const std::string q = quote(repo.string());
  sh("git init -q " + q + " && git -C " + q + " config user.email t@t && git -C " + q + " config user.name t");
  std::string text;
  for (int round = 0; round < 12; ++round) {
    for (int line = 0; line < 40; ++line) text += fmt::format("line {} of round {}: some shared words here\n", line, round);
    write_file(repo / "grow.txt", text);
    write_file(repo / "other.txt", text.substr(text.size() / 3) + std::to_string(round));
    write_file(repo / fmt::format("small{}.txt", round % 3), "small " + std::to_string(round) + "\n");
    sh("git -C " + q + " add -A && git -C " + q + " commit -qm r" + std::to_string(round));
  }
  sh("git -C " + q + " tag -a -m tagged v1");
}

struct CatFileObject {
  Oid id;
  std::string kind;
  std::string content;
};

// Every object of the repository as `git cat-file --batch` shows it.
inline std::vector<CatFileObject> cat_all_objects(const fs::path& repo) {
  const std::string q = quote(repo.string());
  const std::string batch =
      sh("git -C " + q + " cat-file --batch-all-objects --batch").out;
  std::vector<CatFileObject> out;
  std::size_t at = 0;
  while (at < batch.size()) {
    const std::size_t eol = batch.find('\n', at);
    const std::string head = batch.substr(at, eol - at);
    const std::size_t s1 = head.find(' '), s2 = head.rfind(' ');
    CatFileObject o{*Oid::from_hex(head.substr(0, s1)), head.substr(s1 + 1, s2 - s1 - 1), {}};
    const std::size_t size = std::stoull(head.substr(s2 + 1));
    o.content = batch.substr(eol + 1, size);
    at = eol + 1 + size + 1;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace snapvault::test
