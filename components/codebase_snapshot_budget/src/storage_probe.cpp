#include "codebase_snapshot_budget/storage_probe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/path.hpp"
#include "codebase_snapshot_budget/budget.hpp"

namespace codebase_snapshot_budget {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? kMax : product;
}

bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

std::expected<struct statvfs, BudgetError> file_system_stats(const std::filesystem::path& path) {
  if (has_nul(path)) return std::unexpected(BudgetError::nul_in_path());
  struct statvfs stats{};
  if (::statvfs(path.c_str(), &stats) != 0) return std::unexpected(BudgetError::os(errno));
  return stats;
}

std::uint64_t unit_size(const struct statvfs& stats) { return stats.f_frsize != 0 ? stats.f_frsize : stats.f_bsize; }

// One statvfs(2) call; `blocks` picks the block count to scale.
template <typename Blocks>
std::expected<std::uint64_t, BudgetError> file_system_bytes(const std::filesystem::path& path, Blocks blocks) {
  auto stats = file_system_stats(path);
  if (!stats) return std::unexpected(stats.error());
  return saturating_mul(blocks(*stats), unit_size(*stats));
}

void skip_unreadable(const std::string& path, int error_number) {
  LOG_DEBUG(kStorageBudgetLogTarget,
            fmt::format("Skipping unreadable entry: {}: {}", base::path::display(path),
                        base::os_error_text(error_number)));
}

// One directory being read; the descriptor is owned by `dir`.
struct Frame {
  DIR* dir;
  std::string path;
};

// Depth-first over the tree below the open directory `root_fd` (owned).
std::uint64_t sum_tree(int root_fd, std::string root_path) {
  std::uint64_t total = 0;
  std::vector<Frame> stack;
  DIR* root = ::fdopendir(root_fd);
  if (root == nullptr) {
    skip_unreadable(root_path, errno);
    ::close(root_fd);
    return 0;
  }
  stack.push_back({root, std::move(root_path)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    errno = 0;
    const dirent* entry = ::readdir(top.dir);
    if (entry == nullptr) {
      if (errno != 0) skip_unreadable(top.path, errno);
      ::closedir(top.dir);
      stack.pop_back();
      continue;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const int dir_fd = ::dirfd(top.dir);
    unsigned char type = entry->d_type;
    struct stat st{};
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        skip_unreadable(base::path::join(top.path, name), errno);
        continue;
      }
      have_stat = true;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type == DT_REG) {
      if (!have_stat && ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error_number = errno;
        LOG_DEBUG(kStorageBudgetLogTarget, fmt::format("Cannot stat {}: {}", base::path::display(base::path::join(top.path, name)),
                                                       base::os_error_text(error_number)));
        continue;
      }
      // Replaced by something else since it was listed: not a file any more.
      if (S_ISREG(st.st_mode)) total = saturating_add(total, static_cast<std::uint64_t>(st.st_size));
    } else if (type == DT_DIR) {
      std::string child = base::path::join(top.path, name);
      const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      DIR* sub = fd >= 0 ? ::fdopendir(fd) : nullptr;
      if (sub == nullptr) {
        skip_unreadable(child, errno);
        if (fd >= 0) ::close(fd);
        continue;
      }
      stack.push_back({sub, std::move(child)});  // `top` is not used past this point
    }
  }
  return total;
}

class SystemStorageProbe final : public StorageProbe {
 public:
  std::expected<bool, BudgetError> exists(const std::filesystem::path& path) const override {
    if (has_nul(path)) return std::unexpected(BudgetError::nul_in_path());
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(BudgetError::os(errno));
  }
  std::expected<std::uint64_t, BudgetError> disk_bytes(const std::filesystem::path& path) const override {
    return file_system_bytes(path, [](const struct statvfs& s) { return s.f_blocks; });
  }
  std::expected<std::uint64_t, BudgetError> available_bytes(const std::filesystem::path& path) const override {
    return file_system_bytes(path, [](const struct statvfs& s) { return s.f_bavail; });
  }
  std::expected<std::uint64_t, BudgetError> usage_bytes(const std::filesystem::path& path) const override {
    return directory_size(path);
  }
};

}  // namespace

std::shared_ptr<const StorageProbe> system_storage_probe() {
  // Never destroyed: the budget monitor may still probe while the process exits.
  static const auto& probe = *new std::shared_ptr<const StorageProbe>(std::make_shared<const SystemStorageProbe>());
  return probe;
}

std::expected<std::uint64_t, BudgetError> directory_size(const std::filesystem::path& dir) {
  if (has_nul(dir)) return std::unexpected(BudgetError::nul_in_path());
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) return sum_tree(fd, dir.native());
  const int error_number = errno;
  if (error_number == ENOENT) return 0;
  if (error_number == ENOTDIR) {
    // The root itself is a file (or a link to one, which is not counted).
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(BudgetError::os(errno));
    return S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  return std::unexpected(BudgetError::os(error_number));
}

}  // namespace codebase_snapshot_budget
