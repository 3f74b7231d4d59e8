// The content digest of one workspace file.
//
// `hash_file` streams a file of at most 2 MiB through a lossy UTF-8 decoder
// (one leading byte-order mark removed, each maximal ill-formed subsequence
// replaced by U+FFFD) into SHA-256, so that the digest is that of the text
// the editor shows. Only regular files are read; the file is opened without
// following a final symbolic link and without blocking, so a FIFO or device
// never stalls the caller.
//
// Thread safety: keeps no state; any number of threads may hash at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "merkle_tree/digest.hpp"

namespace merkle_tree {

struct HashError {
  enum class Kind : std::uint8_t { TooLarge, Open, Read, NotRegular, Metadata };
  Kind kind = Kind::Open;
  std::string text;
  const std::string& message() const { return text; }
};

using FileHash = std::expected<Digest, HashError>;

// `size` is the caller's idea of the file's size (from its metadata): above
// the limit the file is not opened. A file that grew meanwhile is hashed up
// to the limit. With `no_links_below` (a directory that `path` lies under),
// no symbolic link between that directory and the file is followed either,
// so a path kept from earlier cannot lead out of the workspace.
FileHash hash_file(const std::string& path, std::uint64_t size, std::string_view no_links_below = {});

class FileOpener;
// The same, the file opened through `opener` (file_opener.hpp). Without a
// size known beforehand the opened file's size is held against the limit,
// so the caller needs no metadata of its own.
FileHash hash_file(FileOpener& opener, const std::string& path, std::optional<std::uint64_t> size);

// The hashing error recorded for a file whose metadata cannot be read.
HashError metadata_error(int os_error);

}  // namespace merkle_tree
