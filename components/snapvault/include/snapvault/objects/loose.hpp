// Loose objects of other objects directories (read only).
//
// A loose object is the file objects/xx/yyyy... (the id's first two and
// remaining 38 lower-case hex digits): one zlib stream of the header (kind
// name, space, decimal length, NUL) followed by the content. The store writes
// none; it migrates old ones into packs (`enumerate`, `LooseObjectStream`) and
// reads those of directories it consults (`read_whole`).
//
// `LooseObjectStream` never holds the whole object: it reads the file in 128
// KiB blocks and finds the header within the first 512 inflated bytes. The
// caller compares the streamed total with the declared length. `read_whole`
// grows its buffer with the bytes inflated, up to the declared length, and
// reuses the caller's inflate state.
//
// Thread safety: a stream or an inflate state is used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "snapvault/error.hpp"
#include "snapvault/io/buffered_file.hpp"
#include "snapvault/objects/object_kind.hpp"
#include "snapvault/oid.hpp"

namespace snapvault {

struct LooseObjectEntry {
  std::filesystem::path path;
  std::uint64_t size = 0;  // the file's (compressed) length
  Oid id;
};

struct LooseHeader {
  ObjectKind kind = ObjectKind::Blob;
  std::uint64_t size = 0;
  std::size_t length = 0;  // header bytes including the NUL
};

// A zlib inflate state kept by its owner across whole-object reads.
class LooseInflateState {
 public:
  LooseInflateState();
  ~LooseInflateState();
  LooseInflateState(const LooseInflateState&) = delete;
  LooseInflateState& operator=(const LooseInflateState&) = delete;

  struct Zlib;
  Zlib& zlib() { return *zlib_; }

 private:
  std::unique_ptr<Zlib> zlib_;
};

class LooseObjectStream {
 public:
  static constexpr std::size_t kInputSize = 131072;
  static constexpr std::size_t kHeadSize = 512;

  struct Opened;
  // The kind, the declared length and the stream at the first content byte.
  static Result<Opened> open(const std::filesystem::path& objects_dir, const Oid& id);
  // Opens a loose object file by its path.
  static Result<Opened> open_file(const std::filesystem::path& path);

  LooseObjectStream(LooseObjectStream&&) noexcept;
  ~LooseObjectStream();

  // The next content bytes; 0 at the end.
  std::expected<std::size_t, IoError> read(std::uint8_t* buffer, std::size_t capacity);

 private:
  LooseObjectStream();

  io::FileHandle file_;
  std::vector<std::uint8_t> input_;
  std::size_t in_pos_ = 0, in_len_ = 0;
  std::unique_ptr<LooseInflateState> inflate_;
  std::uint8_t head_[kHeadSize];
  std::size_t head_pos_ = 0, head_len_ = 0;
  bool eof_ = false, ended_ = false;
};

struct LooseObjectStream::Opened {
  ObjectKind kind;
  std::uint64_t size;
  LooseObjectStream stream;
};

struct LooseObject {
  ObjectKind kind;
  std::vector<std::uint8_t> content;
};

namespace snapshot::objects::loose {

std::filesystem::path object_path(const std::filesystem::path& objects_dir, const Oid& id);
// A regular file there (following links); any error counts as absent.
bool exists(const std::filesystem::path& objects_dir, const Oid& id);
// Every valid loose object file, in directory listing order.
std::vector<LooseObjectEntry> enumerate(const std::filesystem::path& objects_dir);
// The whole object; none when its file does not exist.
Result<std::optional<LooseObject>> read_whole(const std::filesystem::path& objects_dir, const Oid& id,
                                              LooseInflateState& state);
// Parses "<kind> <decimal length>\0" at the start of `bytes`.
std::expected<LooseHeader, std::string> parse_header(std::span<const std::uint8_t> bytes);

}  // namespace snapshot::objects::loose
}  // namespace snapvault
