#include "git_access/object_database.hpp"

#include <git2/sys/odb_backend.h>

#include <cstring>

namespace varno::git {

// The backend libgit2 calls; it owns a reference to the overlay's state.
struct ObjectOverlay::Backend {
  git_odb_backend parent;
  std::shared_ptr<ObjectOverlay> overlay;

  static Backend* self(git_odb_backend* b) { return reinterpret_cast<Backend*>(b); }
  static const StoredObject* find(git_odb_backend* b, const git_oid* oid) {
    const auto& map = self(b)->overlay->map_;
    if (!map) return nullptr;
    auto it = map->find(Oid::from_git(*oid));
    return it == map->end() ? nullptr : &it->second;
  }

  static int read(void** data, std::size_t* len, git_object_t* type, git_odb_backend* b, const git_oid* oid) {
    const StoredObject* found = find(b, oid);
    if (found == nullptr) return GIT_ENOTFOUND;
    void* copy = git_odb_backend_data_alloc(b, found->bytes.size());
    if (copy == nullptr) return GIT_ERROR;
    if (!found->bytes.empty()) std::memcpy(copy, found->bytes.data(), found->bytes.size());
    *data = copy;
    *len = found->bytes.size();
    *type = found->type;
    return 0;
  }
  static int read_header(std::size_t* len, git_object_t* type, git_odb_backend* b, const git_oid* oid) {
    const StoredObject* found = find(b, oid);
    if (found == nullptr) return GIT_ENOTFOUND;
    *len = found->bytes.size();
    *type = found->type;
    return 0;
  }
  static int exists(git_odb_backend* b, const git_oid* oid) { return find(b, oid) != nullptr ? 1 : 0; }
  static int freshen(git_odb_backend* b, const git_oid* oid) { return find(b, oid) != nullptr ? 0 : 1; }
  static int write(git_odb_backend* b, const git_oid* oid, const void* data, std::size_t len, git_object_t type) {
    auto& map = self(b)->overlay->map_;
    if (!map) {
      git_error_set_str(GIT_ERROR_ODB, "the in-memory object overlay is being flushed");
      return GIT_ERROR;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    map->try_emplace(Oid::from_git(*oid), StoredObject{type, std::vector<std::uint8_t>(bytes, bytes + len)});
    return 0;
  }
  static void free(git_odb_backend* b) { delete self(b); }
};

GitResult<std::shared_ptr<ObjectOverlay>> ObjectOverlay::install(git_odb& odb) {
  auto overlay = std::make_shared<ObjectOverlay>();
  auto* backend = new Backend{};
  if (int rc = git_odb_init_backend(&backend->parent, GIT_ODB_BACKEND_VERSION); rc < 0) {
    delete backend;
    return std::unexpected(last_git_error(rc));
  }
  backend->overlay = overlay;
  backend->parent.read = &Backend::read;
  backend->parent.read_header = &Backend::read_header;
  backend->parent.exists = &Backend::exists;
  backend->parent.freshen = &Backend::freshen;
  backend->parent.write = &Backend::write;
  backend->parent.free = &Backend::free;
  // Above the packed (2) and loose (1) backends libgit2 installs.
  constexpr int kTopPriority = 1000;
  if (int rc = git_odb_add_backend(&odb, &backend->parent, kTopPriority); rc < 0) {
    delete backend;
    return std::unexpected(last_git_error(rc));
  }
  return overlay;
}

bool ObjectOverlay::insert(const Oid& id, git_object_t type, std::span<const std::uint8_t> bytes) {
  if (!map_) return false;
  map_->try_emplace(id, StoredObject{type, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  return true;
}

std::optional<ObjectMap> ObjectOverlay::take() {
  std::optional<ObjectMap> out = std::move(map_);
  map_.reset();
  return out;
}

GitResult<Odb> odb_of(git_repository& repo) {
  git_odb* odb = nullptr;
  if (int rc = git_repository_odb(&odb, &repo); rc < 0) return std::unexpected(last_git_error(rc));
  return Odb(odb);
}

GitResult<std::optional<StoredObject>> read_odb_object(git_odb& odb, const Oid& id) {
  const git_oid gid = id.to_git();
  git_odb_object* raw = nullptr;
  if (int rc = git_odb_read(&raw, &odb, &gid); rc < 0) {
    if (rc == GIT_ENOTFOUND) return std::nullopt;
    return std::unexpected(last_git_error(rc));
  }
  OdbObject obj(raw);
  const auto* data = static_cast<const std::uint8_t*>(git_odb_object_data(raw));
  return StoredObject{git_odb_object_type(raw), std::vector<std::uint8_t>(data, data + git_odb_object_size(raw))};
}

bool exists_in_odb(git_odb& odb, const Oid& id) {
  const git_oid gid = id.to_git();
  return git_odb_exists(&odb, &gid) == 1;
}

bool exists_no_refresh(git_odb& odb, const Oid& id) {
  const git_oid gid = id.to_git();
  return git_odb_exists_ext(&odb, &gid, GIT_ODB_LOOKUP_NO_REFRESH) == 1;
}

GitResult<void> refresh_odb(git_odb& odb) {
  if (int rc = git_odb_refresh(&odb); rc < 0) return std::unexpected(last_git_error(rc));
  return {};
}

}  // namespace varno::git
