#include "ngram_index/index_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace fs = std::filesystem;

namespace varno {
namespace {

constexpr std::string_view kLogTarget = "varno::disk_index";

std::uint64_t random_u64() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return rng();
}

std::string build_dir_name(std::string_view base, std::string_view infix) {
  return fmt::format("{}.{}.{}.{:x}", base, infix, ::getpid(), random_u64());
}

void remove_quietly(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

std::error_code rename_dir(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::system_category()};
  return {};
}

std::chrono::system_clock::time_point to_time_point(const struct statx_timestamp& ts) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

bool is_regular_path(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string to_hex(const CommitSha& sha) { return base::to_hex(sha); }

std::optional<CommitSha> commit_sha_from_hex(std::string_view hex) {
  CommitSha sha;
  if (!base::from_hex(hex, sha)) return std::nullopt;
  return sha;
}

std::string IndexMetadataFile::to_json() const {
  return fmt::format(R"({{"version":{},"git_revision":{}}})", version, git_revision);
}

std::optional<IndexMetadataFile> IndexMetadataFile::parse(std::string_view json) {
  const auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto version = doc.find("version");
  const auto revision = doc.find("git_revision");
  if (version == doc.end() || revision == doc.end()) return std::nullopt;
  // Non-negative integers parse as unsigned; negative and fractional
  // numbers, strings and the rest are rejected.
  if (!version->is_number_unsigned() || !revision->is_number_unsigned()) return std::nullopt;
  const auto v = version->get<std::uint64_t>();
  if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  IndexMetadataFile out;
  out.version = static_cast<std::uint32_t>(v);
  out.git_revision = revision->get<std::uint64_t>();
  return out;
}

DiskIndexPath::DiskIndexPath(const fs::path& cache_dir, const CommitSha& sha)
    : index_dir_(cache_dir / to_hex(sha)) {}

std::expected<DiskIndexPath, IndexError> DiskIndexPath::new_staging(const fs::path& cache_dir,
                                                                    const CommitSha& sha) {
  DiskIndexPath path(cache_dir, sha);
  fs::path staging = cache_dir / build_dir_name(to_hex(sha), "staging");
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) return std::unexpected(IndexError::io(ec));
  if (::mkdir(staging.c_str(), 0777) != 0) return std::unexpected(IndexError::io_errno(errno));
  path.staging_dir_ = std::move(staging);
  return path;
}

std::optional<DiskIndexInfo> DiskIndexPath::stat_complete_index() const {
  const fs::path dir = active_dir();
  const fs::path index_bin = dir / "index.bin";
  const fs::path metadata_json = dir / "metadata.json";
  // A special file in place of the metadata (a FIFO) would block the read.
  if (!is_regular_path(index_bin) || !is_regular_path(dir / "postings.bin") || !is_regular_path(metadata_json))
    return std::nullopt;

  struct statx stx{};
  if (::statx(AT_FDCWD, index_bin.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0)
    return std::nullopt;

  std::ifstream in(metadata_json, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = buf.str();
  if (!base::is_valid_utf8(text)) return std::nullopt;
  auto file = IndexMetadataFile::parse(text);
  if (!file || file->version != IndexMetadataFile::kCurrentVersion) return std::nullopt;

  const bool has_btime = stx.stx_mask & STATX_BTIME;
  const bool has_mtime = stx.stx_mask & STATX_MTIME;
  const bool has_atime = stx.stx_mask & STATX_ATIME;
  if (!(has_btime || has_mtime || has_atime) || !(has_atime || has_mtime)) return std::nullopt;
  DiskIndexInfo info;
  info.metadata_file = *file;
  info.created = to_time_point(has_btime ? stx.stx_btime : has_mtime ? stx.stx_mtime : stx.stx_atime);
  info.accessed = to_time_point(has_atime ? stx.stx_atime : stx.stx_mtime);
  return info;
}

std::expected<DiskIndexPath, IndexError> finalize_staging(DiskIndexPath&& path) {
  if (!path.staging_dir())
    return std::unexpected(IndexError::other("finalize_staging called without staging directory"));
  const fs::path staging = *path.staging_dir();
  DiskIndexPath done = DiskIndexPath::from_index_dir(path.index_dir());
  const std::error_code ec = rename_dir(staging, done.index_dir());
  if (!ec) return done;
  struct stat st;
  const bool target_exists = ::lstat(done.index_dir().c_str(), &st) == 0;
  remove_quietly(staging);
  // Another build of the same commit won the race: keep its index.
  if (target_exists) return done;
  return std::unexpected(IndexError::io(ec));
}

std::expected<DiskIndexPath, IndexError> DiskIndexPath::finalize_staging_replacing() && {
  if (!staging_dir_)
    return std::unexpected(IndexError::other("finalize_staging called without staging directory"));
  const fs::path staging = *staging_dir_;
  DiskIndexPath done = from_index_dir(index_dir_);
  const fs::path aside = cache_dir() / build_dir_name(name(), "replaced");

  bool moved_aside = false;
  if (auto ec = rename_dir(index_dir_, aside); !ec) {
    moved_aside = true;
  } else if (ec != std::errc::no_such_file_or_directory) {
    remove_quietly(staging);
    return std::unexpected(IndexError::io(ec).context("move the index being replaced aside"));
  }
  if (auto ec = rename_dir(staging, index_dir_); ec) {
    if (moved_aside) (void)rename_dir(aside, index_dir_);
    remove_quietly(staging);
    return std::unexpected(IndexError::io(ec).context("move the replacing index into place"));
  }
  if (moved_aside) {
    std::error_code ec;
    fs::remove_all(aside, ec);
    if (ec) {
      const std::string error = IndexError::io(ec).to_string();
      LOG_WARN(kLogTarget, "replaced index directory left behind", {"path", aside.string()},
               {"error", error});
    }
  }
  return done;
}

std::expected<fs::path, IndexError> DiskIndexPath::remove() && {
  struct stat st;
  if (::lstat(index_dir_.c_str(), &st) != 0) return std::unexpected(IndexError::io_errno(errno));
  std::error_code ec;
  fs::remove_all(index_dir_, ec);
  if (ec) return std::unexpected(IndexError::io(ec));
  return index_dir_;
}

std::string DiskIndexPath::debug_string() const {
  std::string staging = "None";
  if (staging_dir_) staging = fmt::format("Some({:?})", staging_dir_->string());
  return fmt::format("DiskIndexPath {{ index_dir: {:?}, staging_dir: {} }}", index_dir_.string(),
                     staging);
}

std::vector<std::pair<DiskIndexPath, std::optional<DiskIndexInfo>>> list_disk_indexes(
    const fs::path& cache_dir) {
  std::vector<std::pair<DiskIndexPath, std::optional<DiskIndexInfo>>> out;
  std::error_code ec;
  fs::directory_iterator it(cache_dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (type_ec || status.type() != fs::file_type::directory) continue;
    const std::string name = it->path().filename().string();
    if (!commit_sha_from_hex(name)) continue;
    DiskIndexPath path = DiskIndexPath::from_index_dir(cache_dir / name);
    auto info = path.stat_complete_index();
    out.emplace_back(std::move(path), std::move(info));
  }
  return out;
}

}  // namespace varno
