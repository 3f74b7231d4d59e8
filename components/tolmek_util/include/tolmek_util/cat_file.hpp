// The blob content loader: file bytes at a revision or in the working tree.
//
// One `BlobLoader` serves one operation on one repository directory, one
// load at a time. Loads at a revision go through one long-lived
// `git cat-file --batch` child: a request line "<revision>:<path>\n", then a
// header "<id> blob <size>\n", the content and a newline. A batch process
// that fails mid-request (write error, early end of output, bad framing) is
// killed and replaced, up to `max_retries` attempts; after that the file is
// read with a one-shot `git cat-file blob`. A path holding a line feed cannot
// travel on the line protocol and goes to the one-shot read at once.
//
// A load without a revision reads the working-tree file on the runtime's
// blocking pool. Only a regular file whose real path lies inside the
// repository directory is read (opened non-blocking, so a FIFO never hangs
// the load), and only below the caller's byte cap.
//
// Outcomes: `Loaded` bytes, or `Unavailable` with a reason that concerns that
// file only (missing, not a blob, too large, unreadable, git failed). A load
// fails with an error only when the batch process cannot start or the one-shot
// read cannot run.
//
// Thread safety: a loader is used by one task at a time; `shutdown` kills its
// batch process. A loader dropped without `shutdown` leaves the child to end
// by itself when its standard input closes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/runtime.hpp"
#include "tolmek_util/error.hpp"

namespace tolmek_util::cat_file {

struct Loaded {
  std::string bytes;
};
struct Unavailable {
  std::string reason;
  // Set when the file was refused as too large: its size, never read.
  std::optional<std::uint64_t> too_large_size = {};
};
using LoadOutcome = std::variant<Loaded, Unavailable>;

inline constexpr std::uint64_t kDefaultMaxFileSize = 4194304;

class BlobLoader {
 public:
  explicit BlobLoader(std::filesystem::path repository_dir);
  ~BlobLoader();
  BlobLoader(const BlobLoader&) = delete;
  BlobLoader& operator=(const BlobLoader&) = delete;

  // Attempts through the batch process before the one-shot read.
  std::size_t max_retries = 3;
  // Exclusive bound of a blob read into memory.
  std::uint64_t max_file_size = kDefaultMaxFileSize;

  // `path` is relative to the repository directory. Without `revision` the
  // working-tree file is read, up to `working_tree_limit` bytes (exclusive;
  // `max_file_size` when not given).
  base::rt::Task<std::expected<LoadOutcome, Error>> load(std::string path, std::optional<std::string> revision,
                                                         std::optional<std::uint64_t> working_tree_limit = {});
  // `load` decoded as lossy UTF-8 and trimmed; absent when nothing is left.
  // `Unavailable` becomes an error with its reason as message.
  base::rt::Task<std::expected<std::optional<std::string>, Error>> load_text(std::string path,
                                                                            std::optional<std::string> revision);
  // Kills and reaps the batch process, if any. The loader stays usable.
  base::rt::Task<void> shutdown();

 private:
  struct CatFileBatch;
  struct HardFailure {};

  // Kill, close standard input, wait; every error ignored.
  static base::rt::Task<void> stop(std::unique_ptr<CatFileBatch> process);

  base::rt::Task<std::expected<LoadOutcome, HardFailure>> request(const std::string& pathspec);
  base::rt::Task<std::expected<LoadOutcome, Error>> load_directly(std::string pathspec);
  base::rt::Task<std::expected<LoadOutcome, Error>> load_working_tree(std::string path, std::uint64_t limit);

  std::filesystem::path repository_dir_;
  std::unique_ptr<CatFileBatch> process_;
  std::string header_line_;
};

}  // namespace tolmek_util::cat_file
