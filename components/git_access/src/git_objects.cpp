#include "git_objects.hpp"

#include <fmt/format.h>
#include <git2/sys/odb_backend.h>

#include <algorithm>
#include <cstring>

namespace varno::git {

const char* object_type_name(git_object_t type) {
  const char* name = git_object_type2string(type);
  return (name == nullptr || *name == '\0') ? "unknown" : name;
}

}  // namespace varno::git

namespace varno::git::detail {

std::uint32_t canonical_mode(std::uint32_t mode) {
  if (is_regular_mode(mode)) return (mode & 0100) ? 0100755 : 0100644;
  return mode;
}

GitResult<Odb> repository_odb(git_repository& repo) {
  git_odb* odb = nullptr;
  if (int rc = git_repository_odb(&odb, &repo); rc < 0) return std::unexpected(last_git_error(rc));
  return Odb(odb);
}

GitResult<OdbObject> read_object(git_odb& odb, const Oid& id) {
  const git_oid gid = id.to_git();
  git_odb_object* obj = nullptr;
  if (int rc = git_odb_read(&obj, &odb, &gid); rc < 0) return std::unexpected(last_git_error(rc));
  return OdbObject(obj);
}

GitResult<Oid> commit_tree_id(const OdbObject& commit, const Oid& commit_id) {
  const auto* data = static_cast<const char*>(git_odb_object_data(commit.get()));
  const std::string_view text(data, git_odb_object_size(commit.get()));
  constexpr std::string_view kPrefix = "tree ";
  if (text.size() >= kPrefix.size() + 41 && text.starts_with(kPrefix) &&
      text[kPrefix.size() + 40] == '\n') {
    if (auto id = Oid::from_hex(text.substr(kPrefix.size(), 40))) return *id;
  }
  GitError error = make_error(fmt::format("object {} is not a commit: its data does not begin with a tree line",
                                          commit_id.hex()));
  error.code = GIT_EINVALID;
  error.klass = GIT_ERROR_OBJECT;
  return std::unexpected(std::move(error));
}

GitError not_a_tree(const Oid& id, git_object_t type) {
  GitError error = make_error(fmt::format("object {} has the wrong kind: expected tree, found {}",
                                          id.hex(), object_type_name(type)));
  error.code = GIT_EINVALIDSPEC;
  error.klass = GIT_ERROR_OBJECT;
  return error;
}

GitResult<OdbObject> read_tree(git_odb& odb, const Oid& id) {
  auto obj = read_object(odb, id);
  if (!obj) return obj;
  const git_object_t type = git_odb_object_type(obj->get());
  if (type != GIT_OBJECT_TREE) return std::unexpected(not_a_tree(id, type));
  return obj;
}

UncheckedObject& UncheckedObject::operator=(UncheckedObject&& other) noexcept {
  if (this == &other) return *this;
  if (buffer_ != nullptr) git_odb_backend_data_free(backend_, buffer_);
  backend_ = std::exchange(other.backend_, nullptr);
  buffer_ = std::exchange(other.buffer_, nullptr);
  object_ = std::move(other.object_);
  bytes_ = std::exchange(other.bytes_, {});
  type_ = std::exchange(other.type_, GIT_OBJECT_INVALID);
  return *this;
}

UncheckedObject::~UncheckedObject() {
  if (buffer_ != nullptr) git_odb_backend_data_free(backend_, buffer_);
}

GitResult<UncheckedObject> read_unchecked(git_odb& odb, const Oid& id) {
  const git_oid gid = id.to_git();
  UncheckedObject out;
  for (std::size_t i = 0, n = git_odb_num_backends(&odb); i < n; ++i) {
    git_odb_backend* backend = nullptr;
    if (git_odb_get_backend(&backend, &odb, i) < 0 || backend->read == nullptr) continue;
    void* data = nullptr;
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    const int rc = backend->read(&data, &size, &type, backend, &gid);
    if (rc == GIT_PASSTHROUGH || rc == GIT_ENOTFOUND) continue;
    if (rc < 0) return std::unexpected(last_git_error(rc));
    out.backend_ = backend;
    out.buffer_ = data;
    out.bytes_ = std::string_view(static_cast<const char*>(data), size);
    out.type_ = type;
    return out;
  }
  git_error_clear();
  auto object = read_object(odb, id);
  if (!object) return std::unexpected(object.error());
  out.bytes_ = std::string_view(static_cast<const char*>(git_odb_object_data(object->get())), git_odb_object_size(object->get()));
  out.type_ = git_odb_object_type(object->get());
  out.object_ = std::move(*object);
  return out;
}

int compare_tree_entries(const RawTreeEntry& a, const RawTreeEntry& b) {
  const std::size_t n = std::min(a.name.size(), b.name.size());
  if (int c = std::memcmp(a.name.data(), b.name.data(), n); c != 0) return c;
  const auto tail = [n](const RawTreeEntry& e) -> unsigned {
    if (n < e.name.size()) return static_cast<unsigned char>(e.name[n]);
    return is_directory_mode(e.mode) ? '/' : 0;
  };
  const unsigned ta = tail(a), tb = tail(b);
  return ta < tb ? -1 : (ta > tb ? 1 : 0);
}

GitResult<bool> TreeDataReader::next(RawTreeEntry& out) {
  if (data_.empty()) return false;
  auto corrupt = [&](const char* why) {
    GitError error = make_error(fmt::format("corrupt tree object {}: {}", tree_id_.hex(), why));
    error.code = GIT_EINVALID;
    error.klass = GIT_ERROR_TREE;
    return std::unexpected(std::move(error));
  };
  std::uint32_t mode = 0;
  std::size_t i = 0;
  for (; i < data_.size() && data_[i] != ' '; ++i) {
    const char c = data_[i];
    if (c < '0' || c > '7' || i >= 7) return corrupt("malformed mode");
    mode = mode << 3 | static_cast<std::uint32_t>(c - '0');
  }
  if (i == 0 || i == data_.size()) return corrupt("malformed mode");
  const std::size_t name_start = i + 1;
  const std::size_t nul = data_.find('\0', name_start);
  if (nul == std::string_view::npos || nul == name_start) return corrupt("malformed entry name");
  if (data_.size() - (nul + 1) < Oid::kSize) return corrupt("truncated entry id");
  out.mode = mode;
  out.name = data_.substr(name_start, nul - name_start);
  std::memcpy(out.id.bytes.data(), data_.data() + nul + 1, Oid::kSize);
  data_.remove_prefix(nul + 1 + Oid::kSize);
  return true;
}

}  // namespace varno::git::detail
