#include "git_access/blob.hpp"

#include <git2.h>

#include <string>

namespace varno::git {

namespace {

using BlobRead = std::expected<Blob, BlobSkip>;

BlobRead skip(BlobSkip why) { return std::unexpected(why); }

}  // namespace

GitResult<Odb> open_object_database(git_repository& repository) {
  git_odb* raw = nullptr;
  if (const int rc = git_repository_odb(&raw, &repository); rc != 0) return std::unexpected(last_git_error(rc));
  return Odb(raw);
}

std::string_view Blob::bytes() const {
  return {static_cast<const char*>(git_odb_object_data(object_.get())), git_odb_object_size(object_.get())};
}

GitResult<std::expected<Blob, BlobSkip>> read_blob_capped(git_odb& odb, const Oid& id, std::size_t cap,
                                                          const BeforeBlobRead& before_read) {
  const git_oid gid = id.to_git();
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (git_odb_read_header(&size, &type, &odb, &gid) == 0) {
    if (type != GIT_OBJECT_BLOB) return skip(BlobSkip::NotBlob);
    if (size > cap) return skip(BlobSkip::TooLarge);
    if (before_read) before_read(size);
  }
  git_odb_object* raw = nullptr;
  if (const int rc = git_odb_read(&raw, &odb, &gid); rc != 0) return std::unexpected(last_git_error(rc));
  OdbObject object(raw);
  if (git_odb_object_type(raw) != GIT_OBJECT_BLOB) return skip(BlobSkip::NotBlob);
  if (git_odb_object_size(raw) > cap) return skip(BlobSkip::TooLarge);
  return BlobRead(Blob(std::move(object)));
}

GitResult<std::optional<TreeEntryInfo>> find_tree_entry(const git_tree& tree, std::string_view path) {
  const std::string owned(path);
  git_tree_entry* raw = nullptr;
  if (const int rc = git_tree_entry_bypath(&raw, &tree, owned.c_str()); rc != 0) {
    if (rc == GIT_ENOTFOUND) return std::nullopt;
    return std::unexpected(last_git_error(rc));
  }
  TreeEntry entry(raw);
  return TreeEntryInfo{Oid::from_git(*git_tree_entry_id(raw)), static_cast<std::uint32_t>(git_tree_entry_filemode_raw(raw))};
}

}  // namespace varno::git
