// Errors of the snapshot store.
//
// Every failure of the store reaches its caller as one `SnapshotError`, which
// wraps the error of the part that failed (repository access, index files,
// objects, references, pack writing, pack reading, the worker thread, the
// start-up budget, configuration, loose objects, path validation, plain I/O).
// The display texts are part of the contract: they travel unchanged up to
// JavaScript. `debug()` gives the structural form (`Pack(WriterPoisoned {
// detail: "..." })`), from whose first word callers take the error's type name
// (`type_name()`); `sources()` lists the display texts of the chain of causes.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "snapvault/io_error.hpp"
#include "snapvault/oid.hpp"

namespace snapvault {

// An owned, type-erased error: its display text, debug form and the display
// texts of its own causes.
class BoxedError {
 public:
  BoxedError() = default;
  BoxedError(std::string text, std::string debug, std::vector<std::string> sources = {})
      : text_(std::move(text)), debug_(std::move(debug)), sources_(std::move(sources)) {}
  static BoxedError from_text(std::string text);
  static BoxedError from_io(const IoError& error);

  const std::string& message() const { return text_; }
  const std::string& debug() const { return debug_; }
  const std::vector<std::string>& sources() const { return sources_; }

 private:
  std::string text_;
  std::string debug_;
  std::vector<std::string> sources_;
};

// An error of the git library, carried opaquely with the library's own text.
using LibraryError = BoxedError;

struct RepositoryError {
  enum class Kind { Discover, Open, Init };
  Kind kind{};
  LibraryError source{};

  std::string message() const;
  std::string debug() const;
  std::vector<std::string> sources() const;
};

struct IndexError {
  enum class Kind { Read, Write, PostWriteStat };
  Kind kind{};
  std::filesystem::path path{};
  LibraryError source{};  // unused by PostWriteStat

  std::string message() const;
  std::string debug() const;
  std::vector<std::string> sources() const;
};

struct ObjectError {
  enum class Kind { NotFound, Find, ParseCommit, ParseTree, Write, TreeEdit, Serialize, RefreshFailed };
  Kind kind{};
  Oid oid{};            // NotFound
  BoxedError source{};  // the other variants (Serialize: an I/O error)

  std::string message() const;
  std::string debug() const;
  std::vector<std::string> sources() const;
};

struct RefError {
  enum class Kind { Read, InvalidName, Update, ConcurrentUpdate };
  Kind kind{};
  std::string refname{};
  LibraryError source{};

  std::string message() const;
  std::string debug() const;
  std::vector<std::string> sources() const;
};

struct SizeMismatchKind {
  enum class Kind { Underrun, Overrun };
  Kind kind{};
  std::uint64_t actual = 0;  // Underrun

  std::string message() const;
  std::string debug() const;
};

struct PackError {
  enum class Kind {
    SizeMismatch,
    Crc32Mismatch,
    UnsupportedHash,
    IndexOpen,
    DataOpen,
    InvalidEntry,
    WriterPoisoned,
    WriteFailed,
  };
  Kind kind{};
  std::uint64_t declared = 0;                            // SizeMismatch
  SizeMismatchKind size_kind{SizeMismatchKind::Kind::Overrun};  // SizeMismatch
  Oid oid{};                                               // Crc32Mismatch
  std::uint32_t expected = 0, computed = 0;              // Crc32Mismatch
  std::filesystem::path path{};                            // IndexOpen, DataOpen; InvalidEntry's pack_path
  std::uint64_t offset = 0;                              // InvalidEntry
  std::string detail{};                                    // InvalidEntry, WriterPoisoned
  BoxedError source{};                                     // IndexOpen, DataOpen, WriteFailed

  static PackError writer_poisoned(std::string detail);
  static PackError write_failed(BoxedError source);

  std::string message() const;
  std::string debug() const;
  std::vector<std::string> sources() const;
};

struct EntryHeaderError {
  enum class Kind { Io, EmptyRead, Parse };
  Kind kind{};
  std::uint64_t offset = 0;
  BoxedError source{};  // Io: the I/O error; Parse: the library's decode error

  std::string message() const;
  std::string debug() const;
  std::vector<std::string> sources() const;
};

struct PackReadError {
  enum class Kind {
    IndexOpen,
    PackOpen,
    Io,
    EntryHeader,
    Inflate,
    DataOpen,
    DeltaDecode,
    DeltaBaseNotFound,
    DeltaChainTooDeep,
    Integrity,
  };
  Kind kind{};
  std::filesystem::path path{};                  // PackOpen, DataOpen
  BoxedError source{};                           // the wrapped error of the other variants
  std::shared_ptr<const EntryHeaderError> entry_header{};  // EntryHeader
  Oid oid{};                                     // DeltaBaseNotFound's base_id, DeltaChainTooDeep
  Oid original_id{};                             // DeltaBaseNotFound
  std::uint32_t depth = 0;                     // DeltaChainTooDeep
  std::string integrity{};                       // Integrity

  static PackReadError from(EntryHeaderError error);

  std::string message() const;
  std::string debug() const;
  std::vector<std::string> sources() const;
};

// `CodebaseInUse`: another process runs the codebase's snapshotter (it holds
// the codebase's lock file); one store has one snapshotter per codebase.
struct RuntimeError {
  enum class Kind { WorkerPanic, SpawnFailed, CodebaseInUse };
  Kind kind{};
  std::string panic_message{};  // WorkerPanic
  BoxedError source{};          // SpawnFailed: the I/O error
  std::string codebase_uuid{};  // CodebaseInUse
  std::filesystem::path lock_path{};  // CodebaseInUse

  static RuntimeError codebase_in_use(std::string uuid, std::filesystem::path lock) {
    return RuntimeError{Kind::CodebaseInUse, {}, {}, std::move(uuid), std::move(lock)};
  }

  std::string message() const;
  std::string debug() const;
  std::vector<std::string> sources() const;
};

struct ReadBudgetExceeded {
  std::uint64_t file_count = 0;
  std::uint64_t estimated_bytes = 0;
  std::uint64_t limit_bytes = 0;

  std::string message() const;
  std::string debug() const;
};

// A worker configuration that cannot be used. `InvalidCodebaseUuid` refuses a
// uuid that is not one plain path component: the uuid names a directory that
// the worker creates and cleans below the base directory.
struct ConfigError {
  enum class Kind { MissingBaseDir, MissingCodebaseUuid, InvalidCodebaseUuid };
  Kind kind{};
  std::string codebase_uuid{};  // InvalidCodebaseUuid

  static const ConfigError MissingBaseDir;
  static const ConfigError MissingCodebaseUuid;
  static ConfigError invalid_codebase_uuid(std::string uuid) {
    return ConfigError{Kind::InvalidCodebaseUuid, std::move(uuid)};
  }
  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};
inline const ConfigError ConfigError::MissingBaseDir{ConfigError::Kind::MissingBaseDir, {}};
inline const ConfigError ConfigError::MissingCodebaseUuid{ConfigError::Kind::MissingCodebaseUuid, {}};

struct LooseObjectError {
  enum class Kind { Open, Metadata, Write, Corrupt, Other };
  Kind kind{};
  std::filesystem::path path{};  // Open, Metadata, Write
  std::string detail{};          // Corrupt
  BoxedError source{};           // Open, Metadata (I/O), Write, Other

  std::string message() const;
  std::string debug() const;
  std::vector<std::string> sources() const;
};

enum class PathValidationError : std::uint8_t {
  Empty,
  NulByte,
  DotComponent,
  EmptyComponent,
  Absolute,
  TrailingSlash,
  Backslash,
};

std::string message(const ConfigError& error);
std::string debug(const ConfigError& error);
std::string message(PathValidationError error);
std::string debug(PathValidationError error);

class SnapshotError {
 public:
  using Value = std::variant<RepositoryError, IndexError, ObjectError, RefError, PackError, PackReadError,
                             RuntimeError, ReadBudgetExceeded, ConfigError, LooseObjectError,
                             PathValidationError, IoError>;

  // Each part's error converts by wrapping it.
  SnapshotError(RepositoryError e) : value_(std::move(e)) {}
  SnapshotError(IndexError e) : value_(std::move(e)) {}
  SnapshotError(ObjectError e) : value_(std::move(e)) {}
  SnapshotError(RefError e) : value_(std::move(e)) {}
  SnapshotError(PackError e) : value_(std::move(e)) {}
  SnapshotError(PackReadError e) : value_(std::move(e)) {}
  SnapshotError(EntryHeaderError e) : value_(PackReadError::from(std::move(e))) {}
  SnapshotError(RuntimeError e) : value_(std::move(e)) {}
  SnapshotError(ReadBudgetExceeded e) : value_(std::move(e)) {}
  SnapshotError(ConfigError e) : value_(std::move(e)) {}
  SnapshotError(LooseObjectError e) : value_(std::move(e)) {}
  SnapshotError(PathValidationError e) : value_(e) {}
  SnapshotError(IoError e) : value_(std::move(e)) {}

  const Value& value() const { return value_; }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }

  // The display text: the wrapped error's text; "I/O error: " + text for I/O.
  std::string message() const;
  std::string debug() const;
  // The variant's name, taken from the debug form as callers do.
  std::string type_name() const;
  // Display texts of the causes, outermost first.
  std::vector<std::string> sources() const;

 private:
  Value value_;
};

template <typename T>
using Result = std::expected<T, SnapshotError>;

}  // namespace snapvault
