#include "snapvault/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "snapvault/tree_path.hpp"

namespace snapvault {
namespace {

BoxedError lib(const char* text) { return BoxedError(text, std::string("Lib(\"") + text + "\")"); }

Oid oid_of(char c) { return *Oid::from_hex(std::string(40, c)); }

// Every display text, exactly.
TEST(SnapshotErrorText, GoldenDisplayTexts) {
  const std::string a40(40, 'a');
  PackError crc{PackError::Kind::Crc32Mismatch};
  crc.oid = oid_of('a');
  crc.expected = 0xABCD;
  crc.computed = 1;
  PackError under{PackError::Kind::SizeMismatch};
  under.declared = 10;
  under.size_kind = SizeMismatchKind{SizeMismatchKind::Kind::Underrun, 7};
  PackError over{PackError::Kind::SizeMismatch};
  over.declared = 10;
  PackError invalid{PackError::Kind::InvalidEntry};
  invalid.offset = 12;
  invalid.path = "/p/pack";
  invalid.detail = "entry_len is 0 \u2014 cannot copy a zero-length pack entry";
  PackError index_open{PackError::Kind::IndexOpen};
  index_open.path = "/p/x.idx";
  PackError data_open{PackError::Kind::DataOpen};
  data_open.path = "/p/x.pack";
  PackReadError pack_open{PackReadError::Kind::PackOpen};
  pack_open.path = "/p/x.pack";
  pack_open.source = BoxedError::from_io(IoError::os(ENOENT));
  PackReadError read_data_open{PackReadError::Kind::DataOpen};
  read_data_open.path = "/p/y.pack";
  read_data_open.source = lib("bad");
  PackReadError base_missing{PackReadError::Kind::DeltaBaseNotFound};
  base_missing.oid = oid_of('b');
  base_missing.original_id = oid_of('c');
  PackReadError too_deep{PackReadError::Kind::DeltaChainTooDeep};
  too_deep.oid = oid_of('d');
  too_deep.depth = 65;
  PackReadError integrity{PackReadError::Kind::Integrity};
  PackReadError io_read{PackReadError::Kind::Io};
  io_read.source = BoxedError::from_io(IoError::os(EIO));
  ObjectError not_found{ObjectError::Kind::NotFound};
  not_found.oid = oid_of('e');
  LooseObjectError loose_open{LooseObjectError::Kind::Open};
  loose_open.path = "/o/ab/cd";
  loose_open.source = BoxedError::from_io(IoError::os(EACCES));
  LooseObjectError loose_corrupt{LooseObjectError::Kind::Corrupt};
  loose_corrupt.detail = "bad header";

  const std::vector<std::pair<SnapshotError, std::string>> table = {
      {RepositoryError{RepositoryError::Kind::Discover, lib("no repo")}, "failed to discover repository: no repo"},
      {RepositoryError{RepositoryError::Kind::Open, lib("x")}, "failed to open repository: x"},
      {RepositoryError{RepositoryError::Kind::Init, lib("x")}, "failed to initialize repository: x"},
      {IndexError{IndexError::Kind::Read, "/i", lib("x")}, "failed to read index at /i"},
      {IndexError{IndexError::Kind::Write, "/i", lib("x")}, "failed to write index at /i"},
      {IndexError{IndexError::Kind::PostWriteStat, "/i", {}}, "failed to stat index after write at /i"},
      {not_found, "object " + std::string(40, 'e') + " not found in ODB"},
      {ObjectError{ObjectError::Kind::Find, {}, lib("x")}, "failed to find object in ODB"},
      {ObjectError{ObjectError::Kind::ParseCommit, {}, lib("x")}, "failed to parse commit"},
      {ObjectError{ObjectError::Kind::ParseTree, {}, lib("x")}, "failed to parse tree"},
      {ObjectError{ObjectError::Kind::Write, {}, lib("disk full")}, "failed to write object: disk full"},
      {ObjectError{ObjectError::Kind::TreeEdit, {}, lib("empty")}, "failed to edit tree: empty"},
      {ObjectError{ObjectError::Kind::Serialize, {}, lib("x")}, "failed to serialize object"},
      {RefError{RefError::Kind::Read, "refs/dorvil/snapshots/head", lib("x")},
       "failed to read reference refs/dorvil/snapshots/head"},
      {RefError{RefError::Kind::InvalidName, "bad", lib("x")}, "invalid reference name bad"},
      {RefError{RefError::Kind::Update, "r", lib("x")}, "failed to update reference r"},
      {RefError{RefError::Kind::ConcurrentUpdate, "r", lib("x")}, "concurrent update to reference r"},
      {under, "body size mismatch: declared 10 bytes, got 7 bytes (underrun)"},
      {over, "body size mismatch: declared 10 bytes, source has more data (overrun)"},
      {crc, "CRC32 mismatch for " + a40 + ": source index 0x0000abcd, computed 0x00000001"},
      {PackError{PackError::Kind::UnsupportedHash}, "unsupported hash kind for V2 pack index: Sha1"},
      {index_open, "failed to open pack index /p/x.idx"},
      {data_open, "failed to open pack data /p/x.pack"},
      {invalid, "invalid pack entry at offset 12 in /p/pack"},
      {PackError::writer_poisoned("d"), "PackWriter is poisoned: d"},
      {PackError::write_failed(lib("x")), "pack write failed"},
      {PackReadError{PackReadError::Kind::IndexOpen, {}, lib("corrupt")}, "failed to open pack index: corrupt"},
      {pack_open, "failed to open pack file /p/x.pack: No such file or directory (os error 2)"},
      {io_read, "pack I/O error: Input/output error (os error 5)"},
      {EntryHeaderError{EntryHeaderError::Kind::EmptyRead, 99, {}},
       "entry header error: empty read at pack offset 99 (truncated or stale index)"},
      {EntryHeaderError{EntryHeaderError::Kind::Io, 7, BoxedError::from_io(IoError::os(EIO))},
       "entry header error: I/O error reading entry header at offset 7: Input/output error (os error 5)"},
      {EntryHeaderError{EntryHeaderError::Kind::Parse, 8, lib("x")},
       "entry header error: failed to parse entry header at offset 8"},
      {PackReadError{PackReadError::Kind::Inflate, {}, lib("z")}, "inflate error: z"},
      {read_data_open, "failed to open pack data /p/y.pack: bad"},
      {PackReadError{PackReadError::Kind::DeltaDecode, {}, lib("d")}, "failed to decode delta entry: d"},
      {base_missing,
       "REF_DELTA base " + std::string(40, 'b') + " not found (resolving " + std::string(40, 'c') + ")"},
      {too_deep, "REF_DELTA chain for " + std::string(40, 'd') + " exceeded maximum recursion depth of 65"},
      {integrity, ""},
      {RuntimeError{RuntimeError::Kind::WorkerPanic, "boom", {}}, "worker thread panicked: boom"},
      {RuntimeError{RuntimeError::Kind::SpawnFailed, {}, lib("x")}, "failed to spawn snapshot worker thread"},
      {ReadBudgetExceeded{3, 5000, 4000}, "startup would read ~5000 bytes (3 files), exceeding limit of 4000 bytes"},
      {ConfigError::MissingBaseDir, "base_dir must be set in SnapshotterConfig"},
      {ConfigError::MissingCodebaseUuid, "codebase_uuid must be set in SnapshotterConfig"},
      {ConfigError::invalid_codebase_uuid("../x"), "codebase_uuid must be a single path component: ../x"},
      {loose_open, "failed to open /o/ab/cd: Permission denied (os error 13)"},
      {LooseObjectError{LooseObjectError::Kind::Metadata, "/o/x", {}, BoxedError::from_io(IoError::os(ENOENT))},
       "failed to stat /o/x: No such file or directory (os error 2)"},
      {LooseObjectError{LooseObjectError::Kind::Write, "/o/w", {}, lib("x")}, "loose object write failed for /o/w"},
      {loose_corrupt, "corrupt loose object: bad header"},
      {LooseObjectError{LooseObjectError::Kind::Other, {}, {}, lib("lower layer")}, "lower layer"},
      {PathValidationError::Empty, "path is empty"},
      {PathValidationError::NulByte, "path contains NUL byte"},
      {PathValidationError::DotComponent, "path contains . or .. component"},
      {PathValidationError::EmptyComponent, "path contains consecutive slashes"},
      {PathValidationError::Absolute, "path is absolute"},
      {PathValidationError::TrailingSlash, "path has a trailing slash"},
      {PathValidationError::Backslash, "path contains backslash (unnormalized separator)"},
      {IoError::os(EACCES), "I/O error: Permission denied (os error 13)"},
      {IoError::custom(IoErrorKind::InvalidData, "made"), "I/O error: made"},
  };
  for (const auto& [error, text] : table) EXPECT_EQ(error.message(), text) << error.debug();
}

TEST(SnapshotErrorText, RefreshFailedUsesTheEmDash) {
  const SnapshotError e = ObjectError{ObjectError::Kind::RefreshFailed, {}, lib("x")};
  EXPECT_EQ(e.message(), "ODB refresh failed after pack flush \xE2\x80\x94 newly written objects are invisible to reads");
  EXPECT_EQ(e.message().size(), 84u);
}

TEST(SnapshotErrorText, InvalidUtf8PathsShowReplacementCharacters) {
  const SnapshotError e = IndexError{IndexError::Kind::Read, std::string("/a\xFF" "b"), lib("x")};
  EXPECT_EQ(e.message(), "failed to read index at /a\xEF\xBF\xBD" "b");
}

// The type name callers derive from the debug form is the outer variant.
TEST(SnapshotErrorText, TypeNamesComeFromTheDebugForm) {
  const std::vector<std::pair<SnapshotError, std::string>> table = {
      {PackError::writer_poisoned("d"), "Pack"},
      {ConfigError::MissingBaseDir, "Config"},
      {ConfigError::MissingCodebaseUuid, "Config"},
      {IoError::os(ENOENT), "Io"},
      {PathValidationError::NulByte, "Path"},
      {PackReadError{PackReadError::Kind::Integrity}, "PackRead"},
      {ReadBudgetExceeded{1, 2, 3}, "Startup"},
      {LooseObjectError{LooseObjectError::Kind::Corrupt}, "LooseObject"},
      {RepositoryError{RepositoryError::Kind::Open, lib("x")}, "Repository"},
  };
  for (const auto& [error, name] : table) EXPECT_EQ(error.type_name(), name) << error.debug();
  EXPECT_EQ(SnapshotError(ConfigError::MissingBaseDir).debug(), "Config(MissingBaseDir)");
  EXPECT_EQ(SnapshotError(ConfigError::invalid_codebase_uuid("..")).debug(), "Config(InvalidCodebaseUuid(\"..\"))");
  EXPECT_EQ(SnapshotError(PathValidationError::Empty).debug(), "Path(Empty)");
  EXPECT_EQ(SnapshotError(RuntimeError::codebase_in_use("u", "/s/codebases/u/snapshotter.lock")).debug(),
            "Runtime(CodebaseInUse { codebase_uuid: \"u\", lock_path: \"/s/codebases/u/snapshotter.lock\" })");
  EXPECT_EQ(SnapshotError(PackError::writer_poisoned("a \"b\"")).debug(),
            "Pack(WriterPoisoned { detail: \"a \\\"b\\\"\" })");
  EXPECT_EQ(SnapshotError(IoError::os(ENOENT)).debug(),
            "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
}

TEST(SnapshotErrorText, SourcesListTheChainOfCauses) {
  PackReadError e{PackReadError::Kind::PackOpen};
  e.path = "/p";
  e.source = BoxedError::from_io(IoError::os(ENOENT));
  EXPECT_EQ(SnapshotError(e).sources(), std::vector<std::string>{"No such file or directory (os error 2)"});
  EXPECT_EQ(SnapshotError(EntryHeaderError{EntryHeaderError::Kind::Io, 3, BoxedError::from_io(IoError::os(EIO))})
                .sources(),
            (std::vector<std::string>{"I/O error reading entry header at offset 3: Input/output error (os error 5)",
                                      "Input/output error (os error 5)"}));
  EXPECT_EQ(SnapshotError(IoError::os(EIO)).sources(), std::vector<std::string>{"Input/output error (os error 5)"});
  EXPECT_TRUE(SnapshotError(ConfigError::MissingBaseDir).sources().empty());
}

}  // namespace
}  // namespace snapvault
