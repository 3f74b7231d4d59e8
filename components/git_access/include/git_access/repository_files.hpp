// The files of a repository that libgit2 or the git program open for us,
// checked before either is handed the repository.
//
// A workspace can plant a FIFO, socket or device where git expects a file,
// or name one in its configuration; opening one for reading waits for ever
// (a FIFO without a writer) or reads without end (a device). Neither
// libgit2 nor git checks, so every caller that lets them read a workspace's
// repository first finds its directories with `find_git_dirs` (which reads
// only regular files itself) and checks the groups of files the call needs
// with `check_repository_files`, and the refs a git command resolves with
// `check_revision_refs`. Files the call does not read are never looked at,
// so that a call answers whatever is planted elsewhere.
//
// Thread safety: reentrant; the only state is a cache of packed-refs files
// already found well formed, shared under a lock.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "git_access/git_dirs.hpp"
#include "git_access/git_error.hpp"

namespace varno::git {

// The groups of files of a repository that libgit2 or the git program
// read for a caller:
//   Open     the worktree's ".git" file, "commondir", "gitdir", "config" (git
//            directory and common directory), "config.worktree", "HEAD", and
//            every file their includes name, to git's depth
//   Refs     "packed-refs" (which must also be well formed) and every entry
//            under "refs/" (common directory and the worktree's own), for a
//            caller that lists refs
//   Head     "packed-refs" (well formed) and the loose refs HEAD leads to,
//            for a caller that reads no other ref
//   Index    "index", "sharedindex.*", and the ignore and attribute rules a
//            comparison of the worktree with the index reads: "info/exclude",
//            "info/attributes" (common directory)
//   Objects  "objects/info/alternates" and the alternates it names in turn,
//            "objects/info/commit-graph", the entries of "objects/pack/" of
//            every object directory (libgit2's loose objects are checked as
//            they are read, see git_repository.hpp)
//   Attributes  what a comparison of two trees reads besides objects:
//            "info/attributes" (common directory), the files the
//            configuration names as "core.attributesFile" and
//            "diff.orderFile"
//   Ignores  the ignore rules of the repository: "info/exclude" and the file
//            the configuration names as "core.excludesFile"
// and besides, for the git program alone (libgit2 reads none of them):
//   History  "shallow", "info/grafts", "objects/info/commit-graphs/", and
//            every ref under "refs/replace/", read with any commit
//   LooseObjects  every loose object of every object directory: git may
//            read any of them, and nothing can check it as it reads
//   Mailmap  the worktree's ".mailmap" and the file "mailmap.file" names,
//            which "git log" reads
enum class RepoFiles : unsigned {
  Open = 1,
  Refs = 2,
  Index = 4,
  Objects = 8,
  Attributes = 16,
  Head = 32,
  Ignores = 64,
  // Everything libgit2 may read.
  All = 127,
  History = 128,
  LooseObjects = 256,
  Mailmap = 512,
};

constexpr RepoFiles operator|(RepoFiles a, RepoFiles b) {
  return static_cast<RepoFiles>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr RepoFiles operator&(RepoFiles a, RepoFiles b) {
  return static_cast<RepoFiles>(static_cast<unsigned>(a) & static_cast<unsigned>(b));
}
constexpr bool has_any(RepoFiles set, RepoFiles group) { return (set & group) != RepoFiles{}; }

// Finds the git directory and common directory for `path` as git does: a
// worktree with a ".git" directory or a ".git" file ("gitdir: <dir>"), or a
// git directory itself; with `search_up`, its parent directories too (not
// across file systems). Reads only regular files and never goes through
// libgit2. The directories come back absolute, with links resolved.
// Fails with "not a regular file: {path}" when the ".git" or "commondir"
// file it must read is not one, and with a not-found error when no
// repository is there.
GitResult<GitDirs> find_git_dirs(const std::filesystem::path& path, bool search_up);

// Fails with "not a regular file: {path}" when a file of the named groups
// exists and is not a regular file once links are followed (FIFO, socket,
// device, a directory where a file belongs); with the line git would refuse
// when "packed-refs" is not well formed ("unexpected line in {path}: ...",
// "unterminated line in {path}: ..."). A missing file is fine.
GitResult<void> check_repository_files(const GitDirs& dirs, RepoFiles what);

// The same for the loose refs the git program reads to resolve each of
// `revisions` as given on its command line (a name, an object id, either
// with "~", "^", ":" suffixes): every ref name git tries for it and the refs
// those lead to. git also looks for a ref named like each full object id it
// is given, so such refs are checked too. A revision naming a reflog
// ("@{...}") makes every ref and reflog checked.
GitResult<void> check_revision_refs(const GitDirs& dirs, std::span<const std::string> revisions);

// The same for libgit2's lookups of the full ref names `refs`: their loose
// files, those of the refs they lead to, and "packed-refs".
GitResult<void> check_ref_names(const GitDirs& dirs, std::span<const std::string> refs);

// Fails with "not a regular file: {path}" when a ".gitattributes" file an
// attribute lookup for one of `paths` (worktree-relative, "/"-separated)
// reads is not a regular file: the worktree root's and those of the
// directories on the way to each path. libgit2 reads them whenever a diff
// decides between text and binary.
GitResult<void> check_attribute_files(const std::filesystem::path& worktree, const std::vector<std::string>& paths);

}  // namespace varno::git
