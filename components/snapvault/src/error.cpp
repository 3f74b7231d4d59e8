#include "snapvault/error.hpp"

#include <fmt/format.h>

#include "debug_format.hpp"

namespace snapvault {
namespace {

// The chain below one cause: the cause's text, then its own causes.
std::vector<std::string> chain_of(const BoxedError& source) {
  std::vector<std::string> out{source.message()};
  out.insert(out.end(), source.sources().begin(), source.sources().end());
  return out;
}

std::string crc_hex(std::uint32_t crc) { return fmt::format("{:#010x}", crc); }

}  // namespace

BoxedError BoxedError::from_text(std::string text) {
  std::string debug = debug_quote(text);
  return BoxedError(std::move(text), std::move(debug));
}

BoxedError BoxedError::from_io(const IoError& error) { return BoxedError(error.message(), error.debug()); }

// --- RepositoryError

std::string RepositoryError::message() const {
  switch (kind) {
    case Kind::Discover: return "failed to discover repository: " + source.message();
    case Kind::Open: return "failed to open repository: " + source.message();
    case Kind::Init: return "failed to initialize repository: " + source.message();
  }
  return {};
}

std::string RepositoryError::debug() const {
  static constexpr const char* kNames[] = {"Discover", "Open", "Init"};
  return debug_tuple(kNames[static_cast<int>(kind)], source.debug());
}

std::vector<std::string> RepositoryError::sources() const { return chain_of(source); }

// --- IndexError

std::string IndexError::message() const {
  switch (kind) {
    case Kind::Read: return "failed to read index at " + display_path(path);
    case Kind::Write: return "failed to write index at " + display_path(path);
    case Kind::PostWriteStat: return "failed to stat index after write at " + display_path(path);
  }
  return {};
}

std::string IndexError::debug() const {
  switch (kind) {
    case Kind::Read: return debug_struct("Read", {{"path", debug_path(path)}, {"source", source.debug()}});
    case Kind::Write: return debug_struct("Write", {{"path", debug_path(path)}, {"source", source.debug()}});
    case Kind::PostWriteStat: return debug_struct("PostWriteStat", {{"path", debug_path(path)}});
  }
  return {};
}

std::vector<std::string> IndexError::sources() const {
  return kind == Kind::PostWriteStat ? std::vector<std::string>{} : chain_of(source);
}

// --- ObjectError

std::string ObjectError::message() const {
  switch (kind) {
    case Kind::NotFound: return "object " + oid.hex() + " not found in ODB";
    case Kind::Find: return "failed to find object in ODB";
    case Kind::ParseCommit: return "failed to parse commit";
    case Kind::ParseTree: return "failed to parse tree";
    case Kind::Write: return "failed to write object: " + source.message();
    case Kind::TreeEdit: return "failed to edit tree: " + source.message();
    case Kind::Serialize: return "failed to serialize object";
    case Kind::RefreshFailed:
      return "ODB refresh failed after pack flush \u2014 newly written objects are invisible to reads";
  }
  return {};
}

std::string ObjectError::debug() const {
  static constexpr const char* kNames[] = {"NotFound", "Find",      "ParseCommit", "ParseTree",
                                           "Write",    "TreeEdit",  "Serialize",   "RefreshFailed"};
  const char* name = kNames[static_cast<int>(kind)];
  return debug_tuple(name, kind == Kind::NotFound ? oid.hex() : source.debug());
}

std::vector<std::string> ObjectError::sources() const {
  return kind == Kind::NotFound ? std::vector<std::string>{} : chain_of(source);
}

// --- RefError

std::string RefError::message() const {
  switch (kind) {
    case Kind::Read: return "failed to read reference " + refname;
    case Kind::InvalidName: return "invalid reference name " + refname;
    case Kind::Update: return "failed to update reference " + refname;
    case Kind::ConcurrentUpdate: return "concurrent update to reference " + refname;
  }
  return {};
}

std::string RefError::debug() const {
  static constexpr const char* kNames[] = {"Read", "InvalidName", "Update", "ConcurrentUpdate"};
  return debug_struct(kNames[static_cast<int>(kind)],
                      {{"refname", debug_quote(refname)}, {"source", source.debug()}});
}

std::vector<std::string> RefError::sources() const { return chain_of(source); }

// --- PackError

std::string SizeMismatchKind::message() const {
  if (kind == Kind::Underrun) return fmt::format("got {} bytes (underrun)", actual);
  return "source has more data (overrun)";
}

std::string SizeMismatchKind::debug() const {
  if (kind == Kind::Underrun) return debug_struct("Underrun", {{"actual", std::to_string(actual)}});
  return "Overrun";
}

PackError PackError::writer_poisoned(std::string detail) {
  PackError e{Kind::WriterPoisoned};
  e.detail = std::move(detail);
  return e;
}

PackError PackError::write_failed(BoxedError source) {
  PackError e{Kind::WriteFailed};
  e.source = std::move(source);
  return e;
}

std::string PackError::message() const {
  switch (kind) {
    case Kind::SizeMismatch: return fmt::format("body size mismatch: declared {} bytes, {}", declared, size_kind.message());
    case Kind::Crc32Mismatch:
      return fmt::format("CRC32 mismatch for {}: source index {}, computed {}", oid.hex(), crc_hex(expected),
                         crc_hex(computed));
    case Kind::UnsupportedHash: return "unsupported hash kind for V2 pack index: Sha1";
    case Kind::IndexOpen: return "failed to open pack index " + display_path(path);
    case Kind::DataOpen: return "failed to open pack data " + display_path(path);
    case Kind::InvalidEntry: return fmt::format("invalid pack entry at offset {} in {}", offset, display_path(path));
    case Kind::WriterPoisoned: return "PackWriter is poisoned: " + detail;
    case Kind::WriteFailed: return "pack write failed";
  }
  return {};
}

std::string PackError::debug() const {
  switch (kind) {
    case Kind::SizeMismatch:
      return debug_struct("SizeMismatch", {{"declared", std::to_string(declared)}, {"kind", size_kind.debug()}});
    case Kind::Crc32Mismatch:
      return debug_struct("Crc32Mismatch", {{"oid", oid.hex()},
                                            {"expected", std::to_string(expected)},
                                            {"computed", std::to_string(computed)}});
    case Kind::UnsupportedHash: return "UnsupportedHash(Sha1)";
    case Kind::IndexOpen: return debug_struct("IndexOpen", {{"path", debug_path(path)}, {"source", source.debug()}});
    case Kind::DataOpen: return debug_struct("DataOpen", {{"path", debug_path(path)}, {"source", source.debug()}});
    case Kind::InvalidEntry:
      return debug_struct("InvalidEntry", {{"offset", std::to_string(offset)},
                                           {"pack_path", debug_path(path)},
                                           {"detail", debug_quote(detail)}});
    case Kind::WriterPoisoned: return debug_struct("WriterPoisoned", {{"detail", debug_quote(detail)}});
    case Kind::WriteFailed: return debug_tuple("WriteFailed", source.debug());
  }
  return {};
}

std::vector<std::string> PackError::sources() const {
  switch (kind) {
    case Kind::IndexOpen:
    case Kind::DataOpen:
    case Kind::WriteFailed: return chain_of(source);
    default: return {};
  }
}

// --- EntryHeaderError

std::string EntryHeaderError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("I/O error reading entry header at offset {}: {}", offset, source.message());
    case Kind::EmptyRead: return fmt::format("empty read at pack offset {} (truncated or stale index)", offset);
    case Kind::Parse: return fmt::format("failed to parse entry header at offset {}", offset);
  }
  return {};
}

std::string EntryHeaderError::debug() const {
  switch (kind) {
    case Kind::Io: return debug_struct("Io", {{"offset", std::to_string(offset)}, {"source", source.debug()}});
    case Kind::EmptyRead: return debug_struct("EmptyRead", {{"offset", std::to_string(offset)}});
    case Kind::Parse: return debug_struct("Parse", {{"offset", std::to_string(offset)}, {"source", source.debug()}});
  }
  return {};
}

std::vector<std::string> EntryHeaderError::sources() const {
  return kind == Kind::EmptyRead ? std::vector<std::string>{} : chain_of(source);
}

// --- PackReadError

PackReadError PackReadError::from(EntryHeaderError error) {
  PackReadError e{Kind::EntryHeader};
  e.entry_header = std::make_shared<const EntryHeaderError>(std::move(error));
  return e;
}

std::string PackReadError::message() const {
  switch (kind) {
    case Kind::IndexOpen: return "failed to open pack index: " + source.message();
    case Kind::PackOpen: return fmt::format("failed to open pack file {}: {}", display_path(path), source.message());
    case Kind::Io: return "pack I/O error: " + source.message();
    case Kind::EntryHeader: return "entry header error: " + entry_header->message();
    case Kind::Inflate: return "inflate error: " + source.message();
    case Kind::DataOpen: return fmt::format("failed to open pack data {}: {}", display_path(path), source.message());
    case Kind::DeltaDecode: return "failed to decode delta entry: " + source.message();
    case Kind::DeltaBaseNotFound:
      return fmt::format("REF_DELTA base {} not found (resolving {})", oid.hex(), original_id.hex());
    case Kind::DeltaChainTooDeep:
      return fmt::format("REF_DELTA chain for {} exceeded maximum recursion depth of {}", oid.hex(), depth);
    case Kind::Integrity: return integrity;
  }
  return {};
}

std::string PackReadError::debug() const {
  switch (kind) {
    case Kind::IndexOpen: return debug_tuple("IndexOpen", source.debug());
    case Kind::PackOpen: return debug_struct("PackOpen", {{"path", debug_path(path)}, {"source", source.debug()}});
    case Kind::Io: return debug_tuple("Io", source.debug());
    case Kind::EntryHeader: return debug_tuple("EntryHeader", entry_header->debug());
    case Kind::Inflate: return debug_tuple("Inflate", source.debug());
    case Kind::DataOpen: return debug_struct("DataOpen", {{"path", debug_path(path)}, {"source", source.debug()}});
    case Kind::DeltaDecode: return debug_tuple("DeltaDecode", source.debug());
    case Kind::DeltaBaseNotFound:
      return debug_struct("DeltaBaseNotFound", {{"base_id", oid.hex()}, {"original_id", original_id.hex()}});
    case Kind::DeltaChainTooDeep:
      return debug_struct("DeltaChainTooDeep", {{"oid", oid.hex()}, {"depth", std::to_string(depth)}});
    case Kind::Integrity: return debug_tuple("Integrity", debug_quote(integrity));
  }
  return {};
}

std::vector<std::string> PackReadError::sources() const {
  switch (kind) {
    case Kind::EntryHeader: {
      std::vector<std::string> out{entry_header->message()};
      for (auto& s : entry_header->sources()) out.push_back(std::move(s));
      return out;
    }
    case Kind::DeltaBaseNotFound:
    case Kind::DeltaChainTooDeep:
    case Kind::Integrity: return {};
    default: return chain_of(source);
  }
}

// --- RuntimeError, ReadBudgetExceeded, ConfigError

std::string RuntimeError::message() const {
  if (kind == Kind::WorkerPanic) return "worker thread panicked: " + panic_message;
  if (kind == Kind::CodebaseInUse)
    return fmt::format("codebase {} is snapshotted by another process of this store (it holds {})", codebase_uuid,
                       lock_path.string());
  return "failed to spawn snapshot worker thread";
}

std::string RuntimeError::debug() const {
  if (kind == Kind::WorkerPanic) return debug_tuple("WorkerPanic", debug_quote(panic_message));
  if (kind == Kind::CodebaseInUse)
    return debug_struct("CodebaseInUse",
                        {{"codebase_uuid", debug_quote(codebase_uuid)}, {"lock_path", debug_path(lock_path)}});
  return debug_tuple("SpawnFailed", source.debug());
}

std::vector<std::string> RuntimeError::sources() const {
  return kind == Kind::SpawnFailed ? chain_of(source) : std::vector<std::string>{};
}

std::string ReadBudgetExceeded::message() const {
  return fmt::format("startup would read ~{} bytes ({} files), exceeding limit of {} bytes", estimated_bytes,
                     file_count, limit_bytes);
}

std::string ReadBudgetExceeded::debug() const {
  return debug_struct("ReadBudgetExceeded", {{"file_count", std::to_string(file_count)},
                                             {"estimated_bytes", std::to_string(estimated_bytes)},
                                             {"limit_bytes", std::to_string(limit_bytes)}});
}

std::string message(const ConfigError& error) {
  switch (error.kind) {
    case ConfigError::Kind::MissingBaseDir: return "base_dir must be set in SnapshotterConfig";
    case ConfigError::Kind::MissingCodebaseUuid: return "codebase_uuid must be set in SnapshotterConfig";
    case ConfigError::Kind::InvalidCodebaseUuid:
      return "codebase_uuid must be a single path component: " + error.codebase_uuid;
  }
  return {};
}

std::string debug(const ConfigError& error) {
  switch (error.kind) {
    case ConfigError::Kind::MissingBaseDir: return "MissingBaseDir";
    case ConfigError::Kind::MissingCodebaseUuid: return "MissingCodebaseUuid";
    case ConfigError::Kind::InvalidCodebaseUuid:
      return debug_tuple("InvalidCodebaseUuid", debug_quote(error.codebase_uuid));
  }
  return {};
}

// --- LooseObjectError

std::string LooseObjectError::message() const {
  switch (kind) {
    case Kind::Open: return fmt::format("failed to open {}: {}", display_path(path), source.message());
    case Kind::Metadata: return fmt::format("failed to stat {}: {}", display_path(path), source.message());
    case Kind::Write: return "loose object write failed for " + display_path(path);
    case Kind::Corrupt: return "corrupt loose object: " + detail;
    case Kind::Other: return source.message();
  }
  return {};
}

std::string LooseObjectError::debug() const {
  switch (kind) {
    case Kind::Open: return debug_struct("Open", {{"path", debug_path(path)}, {"source", source.debug()}});
    case Kind::Metadata: return debug_struct("Metadata", {{"path", debug_path(path)}, {"source", source.debug()}});
    case Kind::Write: return debug_struct("Write", {{"path", debug_path(path)}, {"source", source.debug()}});
    case Kind::Corrupt: return debug_struct("Corrupt", {{"detail", debug_quote(detail)}});
    case Kind::Other: return debug_tuple("Other", source.debug());
  }
  return {};
}

std::vector<std::string> LooseObjectError::sources() const {
  return kind == Kind::Corrupt ? std::vector<std::string>{} : chain_of(source);
}

// --- PathValidationError

std::string message(PathValidationError error) {
  switch (error) {
    case PathValidationError::Empty: return "path is empty";
    case PathValidationError::NulByte: return "path contains NUL byte";
    case PathValidationError::DotComponent: return "path contains . or .. component";
    case PathValidationError::EmptyComponent: return "path contains consecutive slashes";
    case PathValidationError::Absolute: return "path is absolute";
    case PathValidationError::TrailingSlash: return "path has a trailing slash";
    case PathValidationError::Backslash: return "path contains backslash (unnormalized separator)";
  }
  return {};
}

std::string debug(PathValidationError error) {
  static constexpr const char* kNames[] = {"Empty",    "NulByte",       "DotComponent", "EmptyComponent",
                                           "Absolute", "TrailingSlash", "Backslash"};
  return kNames[static_cast<int>(error)];
}

// --- SnapshotError

namespace {

struct Describe {
  std::string operator()(const ConfigError& e) const { return message(e); }
  std::string operator()(const PathValidationError& e) const { return message(e); }
  std::string operator()(const IoError& e) const { return "I/O error: " + e.message(); }
  template <typename E>
  std::string operator()(const E& e) const {
    return e.message();
  }
};

struct Debug {
  std::string operator()(const ConfigError& e) const { return debug_tuple("Config", debug(e)); }
  std::string operator()(const PathValidationError& e) const { return debug_tuple("Path", debug(e)); }
  std::string operator()(const IoError& e) const { return debug_tuple("Io", e.debug()); }
  std::string operator()(const RepositoryError& e) const { return debug_tuple("Repository", e.debug()); }
  std::string operator()(const IndexError& e) const { return debug_tuple("Index", e.debug()); }
  std::string operator()(const ObjectError& e) const { return debug_tuple("Object", e.debug()); }
  std::string operator()(const RefError& e) const { return debug_tuple("Ref", e.debug()); }
  std::string operator()(const PackError& e) const { return debug_tuple("Pack", e.debug()); }
  std::string operator()(const PackReadError& e) const { return debug_tuple("PackRead", e.debug()); }
  std::string operator()(const RuntimeError& e) const { return debug_tuple("Runtime", e.debug()); }
  std::string operator()(const ReadBudgetExceeded& e) const { return debug_tuple("Startup", e.debug()); }
  std::string operator()(const LooseObjectError& e) const { return debug_tuple("LooseObject", e.debug()); }
};

struct Sources {
  std::vector<std::string> operator()(const ConfigError&) const { return {}; }
  std::vector<std::string> operator()(const PathValidationError&) const { return {}; }
  std::vector<std::string> operator()(const ReadBudgetExceeded&) const { return {}; }
  std::vector<std::string> operator()(const IoError& e) const { return {e.message()}; }
  template <typename E>
  std::vector<std::string> operator()(const E& e) const {
    return e.sources();
  }
};

}  // namespace

std::string SnapshotError::message() const { return std::visit(Describe{}, value_); }

std::string SnapshotError::debug() const { return std::visit(Debug{}, value_); }

std::string SnapshotError::type_name() const {
  const std::string text = debug();
  return text.substr(0, text.find_first_of("( {"));
}

std::vector<std::string> SnapshotError::sources() const { return std::visit(Sources{}, value_); }

}  // namespace snapvault
