#include "checked_object_database.hpp"

#include <dirent.h>
#include <git2/sys/commit_graph.h>
#include <git2/sys/odb_backend.h>
#include <git2/sys/repository.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "planted_files.hpp"

namespace varno::git::detail {

namespace {

namespace fs = std::filesystem;

// libgit2's own priorities: packs are searched before loose objects.
constexpr int kLoosePriority = 1;
constexpr int kPackedPriority = 2;

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// Runs work of ours from libgit2's C frames, which no exception may cross
// (making a path's text may fail to allocate).
template <typename Work>
int guarded(Work work) noexcept {
  try {
    return work();
  } catch (...) {
    git_error_set_oom();
    return GIT_ERROR;
  }
}

// libgit2's loose backend for one object directory, behind a look at each
// object's file before it is opened.
struct CheckedLoose {
  git_odb_backend parent;
  git_odb_backend* inner;
  std::string objects;  // the object directory, without a trailing "/"

  static CheckedLoose* of(git_odb_backend* backend) { return reinterpret_cast<CheckedLoose*>(backend); }

  // The inner backend answers for the database this one was added to.
  git_odb_backend* forward() {
    inner->odb = parent.odb;
    return inner;
  }

  static int refuse(const std::string& path) {
    git_error_set_str(GIT_ERROR_ODB, ("not a regular file: " + path).c_str());
    return GIT_ERROR;
  }

  // The object's file, where libgit2 would open it; refused when it exists
  // and is no regular file once links are followed.
  int check(const git_oid* id) const {
    char hex[GIT_OID_HEXSZ + 1];
    git_oid_tostr(hex, sizeof hex, id);
    std::string path = objects;
    path += '/';
    path.append(hex, 2);
    path += '/';
    path.append(hex + 2, GIT_OID_HEXSZ - 2);
    if (kind_of(path) == Kind::Other) return refuse(path);
    return 0;
  }

  // The files an abbreviated id may name: those of its two-digit directory
  // that begin with the rest of it.
  int check_prefix(const git_oid* id, std::size_t length) const {
    if (length >= GIT_OID_HEXSZ) return check(id);
    char hex[GIT_OID_HEXSZ + 1];
    git_oid_tostr(hex, sizeof hex, id);
    if (length < 2) return 0;
    const std::string dir = objects + "/" + std::string(hex, 2);
    const std::string_view rest(hex + 2, length - 2);
    std::unique_ptr<DIR, DirCloser> stream(::opendir(dir.c_str()));
    if (!stream) return 0;
    while (const dirent* entry = ::readdir(stream.get())) {
      const std::string_view name = entry->d_name;
      if (!name.starts_with(rest) || entry->d_type == DT_REG || entry->d_type == DT_DIR) continue;
      const std::string path = dir + "/" + std::string(name);
      if (kind_of(path) == Kind::Other) return refuse(path);
    }
    return 0;
  }

  static int read(void** data, std::size_t* size, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
    CheckedLoose* self = of(backend);
    if (int rc = guarded([&] { return self->check(id); }); rc < 0) return rc;
    git_odb_backend* inner = self->forward();
    return inner->read(data, size, type, inner, id);
  }
  static int read_prefix(git_oid* found, void** data, std::size_t* size, git_object_t* type,
                         git_odb_backend* backend, const git_oid* id, std::size_t length) {
    CheckedLoose* self = of(backend);
    if (int rc = guarded([&] { return self->check_prefix(id, length); }); rc < 0) return rc;
    git_odb_backend* inner = self->forward();
    return inner->read_prefix(found, data, size, type, inner, id, length);
  }
  static int read_header(std::size_t* size, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
    CheckedLoose* self = of(backend);
    if (int rc = guarded([&] { return self->check(id); }); rc < 0) return rc;
    git_odb_backend* inner = self->forward();
    return inner->read_header(size, type, inner, id);
  }
  static int readstream(git_odb_stream** out, std::size_t* size, git_object_t* type, git_odb_backend* backend,
                        const git_oid* id) {
    CheckedLoose* self = of(backend);
    if (int rc = guarded([&] { return self->check(id); }); rc < 0) return rc;
    git_odb_backend* inner = self->forward();
    return inner->readstream(out, size, type, inner, id);
  }
  // Writing, and the questions answered from names alone, open no object.
  static int write(git_odb_backend* backend, const git_oid* id, const void* data, std::size_t size,
                   git_object_t type) {
    git_odb_backend* inner = of(backend)->forward();
    return inner->write(inner, id, data, size, type);
  }
  static int writestream(git_odb_stream** out, git_odb_backend* backend, git_object_size_t size, git_object_t type) {
    git_odb_backend* inner = of(backend)->forward();
    return inner->writestream(out, inner, size, type);
  }
  static int exists(git_odb_backend* backend, const git_oid* id) {
    git_odb_backend* inner = of(backend)->forward();
    return inner->exists(inner, id);
  }
  static int exists_prefix(git_oid* found, git_odb_backend* backend, const git_oid* id, std::size_t length) {
    git_odb_backend* inner = of(backend)->forward();
    return inner->exists_prefix(found, inner, id, length);
  }
  static int foreach(git_odb_backend* backend, git_odb_foreach_cb callback, void* payload) {
    git_odb_backend* inner = of(backend)->forward();
    return inner->foreach(inner, callback, payload);
  }
  static int freshen(git_odb_backend* backend, const git_oid* id) {
    git_odb_backend* inner = of(backend)->forward();
    return inner->freshen(inner, id);
  }
  static void free(git_odb_backend* backend) {
    CheckedLoose* self = of(backend);
    self->inner->free(self->inner);
    delete self;
  }
};

GitResult<git_odb_backend*> checked_loose(const fs::path& objects) {
  git_odb_backend* inner = nullptr;
  if (int rc = git_odb_backend_loose(&inner, objects.c_str(), -1, 0, 0, 0); rc < 0)
    return std::unexpected(last_git_error(rc));
  auto* self = new CheckedLoose{};
  if (int rc = git_odb_init_backend(&self->parent, GIT_ODB_BACKEND_VERSION); rc < 0) {
    inner->free(inner);
    delete self;
    return std::unexpected(last_git_error(rc));
  }
  self->inner = inner;
  self->objects = objects.string();
  while (self->objects.size() > 1 && self->objects.back() == '/') self->objects.pop_back();
  git_odb_backend& b = self->parent;
  // What libgit2's backend leaves out stays out: the database asks only the
  // backends that have an operation.
  b.read = inner->read ? &CheckedLoose::read : nullptr;
  b.read_prefix = inner->read_prefix ? &CheckedLoose::read_prefix : nullptr;
  b.read_header = inner->read_header ? &CheckedLoose::read_header : nullptr;
  b.readstream = inner->readstream ? &CheckedLoose::readstream : nullptr;
  b.write = inner->write ? &CheckedLoose::write : nullptr;
  b.writestream = inner->writestream ? &CheckedLoose::writestream : nullptr;
  b.exists = inner->exists ? &CheckedLoose::exists : nullptr;
  b.exists_prefix = inner->exists_prefix ? &CheckedLoose::exists_prefix : nullptr;
  b.foreach = inner->foreach ? &CheckedLoose::foreach : nullptr;
  b.freshen = inner->freshen ? &CheckedLoose::freshen : nullptr;
  b.free = &CheckedLoose::free;
  return &self->parent;
}

// libgit2's pack backend for one object directory, made on first use: the
// making opens the directory's multi-pack index, which a handle opened on
// the JavaScript thread must not wait on, and which is looked at first.
struct LazyPack {
  git_odb_backend parent;
  std::string objects;
  std::mutex mutex;
  git_odb_backend* inner = nullptr;

  static LazyPack* of(git_odb_backend* backend) { return reinterpret_cast<LazyPack*>(backend); }

  // The operations libgit2's pack backend has, learnt once from one made
  // for a directory that holds no packs.
  static const git_odb_backend& operations() {
    static const git_odb_backend known = [] {
      git_odb_backend probe{};
      git_odb_backend* made = nullptr;
      if (git_odb_backend_pack(&made, "/dev/null") == 0) {
        probe = *made;
        made->free(made);
      }
      return probe;
    }();
    return known;
  }

  // The pack backend, or the refusal of a planted multi-pack index.
  int get(git_odb_backend** out) {
    return guarded([&] {
      std::lock_guard lock(mutex);
      if (inner == nullptr) {
        const std::string index = objects + "/pack/multi-pack-index";
        if (kind_of(index) == Kind::Other) return CheckedLoose::refuse(index);
        if (int rc = git_odb_backend_pack(&inner, objects.c_str()); rc < 0) {
          inner = nullptr;
          return rc;
        }
      }
      inner->odb = parent.odb;
      *out = inner;
      return 0;
    });
  }

  static int read(void** data, std::size_t* size, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
    git_odb_backend* inner = nullptr;
    if (int rc = of(backend)->get(&inner); rc < 0) return rc;
    return inner->read(data, size, type, inner, id);
  }
  static int read_prefix(git_oid* found, void** data, std::size_t* size, git_object_t* type,
                         git_odb_backend* backend, const git_oid* id, std::size_t length) {
    git_odb_backend* inner = nullptr;
    if (int rc = of(backend)->get(&inner); rc < 0) return rc;
    return inner->read_prefix(found, data, size, type, inner, id, length);
  }
  static int read_header(std::size_t* size, git_object_t* type, git_odb_backend* backend, const git_oid* id) {
    git_odb_backend* inner = nullptr;
    if (int rc = of(backend)->get(&inner); rc < 0) return rc;
    return inner->read_header(size, type, inner, id);
  }
  // A question of whether an object is there answers no rather than fail.
  static int exists(git_odb_backend* backend, const git_oid* id) {
    git_odb_backend* inner = nullptr;
    if (of(backend)->get(&inner) < 0) return 0;
    return inner->exists(inner, id);
  }
  static int exists_prefix(git_oid* found, git_odb_backend* backend, const git_oid* id, std::size_t length) {
    git_odb_backend* inner = nullptr;
    if (of(backend)->get(&inner) < 0) return GIT_ENOTFOUND;
    return inner->exists_prefix(found, inner, id, length);
  }
  static int freshen(git_odb_backend* backend, const git_oid* id) {
    git_odb_backend* inner = nullptr;
    if (of(backend)->get(&inner) < 0) return 1;
    return inner->freshen(inner, id);
  }
  // Not made yet: the making reads the directory afresh anyway.
  static int refresh(git_odb_backend* backend) {
    LazyPack* self = of(backend);
    {
      std::lock_guard lock(self->mutex);
      if (self->inner == nullptr) return 0;
    }
    git_odb_backend* inner = nullptr;
    if (int rc = self->get(&inner); rc < 0) return rc;
    return inner->refresh(inner);
  }
  static int foreach(git_odb_backend* backend, git_odb_foreach_cb callback, void* payload) {
    git_odb_backend* inner = nullptr;
    if (int rc = of(backend)->get(&inner); rc < 0) return rc;
    return inner->foreach(inner, callback, payload);
  }
  static int writepack(git_odb_writepack** out, git_odb_backend* backend, git_odb* odb,
                       git_indexer_progress_cb progress, void* payload) {
    git_odb_backend* inner = nullptr;
    if (int rc = of(backend)->get(&inner); rc < 0) return rc;
    return inner->writepack(out, inner, odb, progress, payload);
  }
  static int writemidx(git_odb_backend* backend) {
    git_odb_backend* inner = nullptr;
    if (int rc = of(backend)->get(&inner); rc < 0) return rc;
    return inner->writemidx(inner);
  }
  static void free(git_odb_backend* backend) {
    LazyPack* self = of(backend);
    if (self->inner != nullptr) self->inner->free(self->inner);
    delete self;
  }
};

GitResult<git_odb_backend*> lazy_pack(const fs::path& objects) {
  const git_odb_backend& ops = LazyPack::operations();
  auto* self = new LazyPack{};
  if (int rc = git_odb_init_backend(&self->parent, GIT_ODB_BACKEND_VERSION); rc < 0) {
    delete self;
    return std::unexpected(last_git_error(rc));
  }
  self->objects = objects.string();
  while (self->objects.size() > 1 && self->objects.back() == '/') self->objects.pop_back();
  git_odb_backend& b = self->parent;
  b.read = ops.read ? &LazyPack::read : nullptr;
  b.read_prefix = ops.read_prefix ? &LazyPack::read_prefix : nullptr;
  b.read_header = ops.read_header ? &LazyPack::read_header : nullptr;
  b.exists = ops.exists ? &LazyPack::exists : nullptr;
  b.exists_prefix = ops.exists_prefix ? &LazyPack::exists_prefix : nullptr;
  b.refresh = ops.refresh ? &LazyPack::refresh : nullptr;
  b.foreach = ops.foreach ? &LazyPack::foreach : nullptr;
  b.writepack = ops.writepack ? &LazyPack::writepack : nullptr;
  b.writemidx = ops.writemidx ? &LazyPack::writemidx : nullptr;
  b.freshen = ops.freshen ? &LazyPack::freshen : nullptr;
  b.free = &LazyPack::free;
  return &self->parent;
}

struct OdbFree {
  void operator()(git_odb* odb) const noexcept { git_odb_free(odb); }
};

GitResult<void> add_directory(git_odb& odb, const fs::path& objects, bool alternate) {
  auto add = [&](git_odb_backend* backend, int priority) -> GitResult<void> {
    const int rc = alternate ? git_odb_add_alternate(&odb, backend, priority)
                             : git_odb_add_backend(&odb, backend, priority);
    if (rc < 0) {
      backend->free(backend);
      return std::unexpected(last_git_error(rc));
    }
    return {};
  };
  auto loose = checked_loose(objects);
  if (!loose) return std::unexpected(std::move(loose.error()));
  if (auto added = add(*loose, kLoosePriority); !added) return added;
  auto packed = lazy_pack(objects);
  if (!packed) return std::unexpected(std::move(packed.error()));
  return add(*packed, kPackedPriority);
}

}  // namespace

GitResult<void> install_checked_object_database(git_repository& repository, const GitDirs& dirs) {
  const fs::path own = dirs.common_dir / "objects";
  auto directories = object_directories(own);
  // An alternates list that cannot be read leaves the handle its own
  // objects: a call that reads objects checks the list first and fails
  // naming it, and a call that reads none still answers.
  if (!directories) directories = std::vector<fs::path>{own};
  git_odb* raw = nullptr;
  if (int rc = git_odb_new(&raw); rc < 0) return std::unexpected(last_git_error(rc));
  std::unique_ptr<git_odb, OdbFree> odb(raw);
  for (std::size_t i = 0; i < directories->size(); ++i) {
    if (auto added = add_directory(*odb, (*directories)[i], i > 0); !added) return added;
  }
  // The repository's own commit-graph, as libgit2 would use it; opened now,
  // so only when it is a regular file (a call that reads objects refuses
  // any other, naming it).
  if (!directories->empty() && kind_of(directories->front() / "info" / "commit-graph") == Kind::Regular) {
    git_commit_graph* graph = nullptr;
    if (git_commit_graph_open(&graph, directories->front().c_str()) == 0) git_odb_set_commit_graph(odb.get(), graph);
    else git_error_clear();
  }
  if (int rc = git_repository_set_odb(&repository, odb.get()); rc < 0) return std::unexpected(last_git_error(rc));
  return {};
}

}  // namespace varno::git::detail
