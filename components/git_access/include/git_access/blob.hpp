// Size-capped blob reads straight from a repository's object database, and
// the lookup of a path inside a tree.
//
// Every reader of file contents (index builds, the overlay, query
// verification) goes through `read_blob_capped`, so a blob is judged the same
// way everywhere: too large, not a blob, or its bytes.
//
// Thread safety: an `Odb` handle and a `Blob` belong to one thread; open one
// object database per per-thread repository handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "git_access/git_error.hpp"
#include "git_access/git_oid.hpp"
#include "git_access/git_repository.hpp"

namespace varno::git {

// The largest blob a search reads; a blob of exactly this size is read.
inline constexpr std::size_t MAX_FILE_LEN = 2'097'152;

GitResult<Odb> open_object_database(git_repository& repository);

// A blob's bytes, held by the object database's cache entry.
class Blob {
 public:
  explicit Blob(OdbObject object) : object_(std::move(object)) {}
  std::string_view bytes() const;

 private:
  OdbObject object_;
};

// Why a readable object was not handed out.
enum class BlobSkip : std::uint8_t { TooLarge, NotBlob };

// Called with a blob's size from its header, after the checks and before it
// is inflated.
using BeforeBlobRead = std::function<void(std::size_t size)>;

// Reads object `id` when it is a blob of at most `cap` bytes. The header is
// checked first, so an oversized or non-blob object is never inflated; a
// readable header that passes is given to `before_read`. An object that
// cannot be read (absent, corrupt) is the error.
GitResult<std::expected<Blob, BlobSkip>> read_blob_capped(git_odb& odb, const Oid& id,
                                                          std::size_t cap = MAX_FILE_LEN,
                                                          const BeforeBlobRead& before_read = {});

struct TreeEntryInfo {
  Oid id;
  std::uint32_t mode;
};

// The entry at a "/"-separated path inside `tree`; none when absent, the
// error when the tree cannot be read.
GitResult<std::optional<TreeEntryInfo>> find_tree_entry(const git_tree& tree, std::string_view path);

}  // namespace varno::git
