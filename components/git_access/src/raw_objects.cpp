#include "git_access/raw_objects.hpp"

#include "git_objects.hpp"

namespace varno::git {
namespace {

GitError commit_error(const char* why) {
  GitError error = make_error(std::string("failed to parse commit: ") + why);
  error.code = GIT_EINVALID;
  error.klass = GIT_ERROR_OBJECT;
  return error;
}

// "<key> <40 hex>\n" at the start of `rest`; consumes it.
std::optional<Oid> take_id_line(std::string_view& rest, std::string_view key) {
  if (rest.size() < key.size() + 42 || !rest.starts_with(key) || rest[key.size()] != ' ' ||
      rest[key.size() + 41] != '\n')
    return std::nullopt;
  auto id = Oid::from_hex(rest.substr(key.size() + 1, 40));
  if (id) rest.remove_prefix(key.size() + 42);
  return id;
}

bool take_line(std::string_view& rest, std::string_view key) {
  if (rest.size() <= key.size() || !rest.starts_with(key) || rest[key.size()] != ' ') return false;
  const auto eol = rest.find('\n');
  if (eol == std::string_view::npos) return false;
  rest.remove_prefix(eol + 1);
  return true;
}

}  // namespace

GitResult<DecodedCommit> decode_commit(std::string_view bytes) {
  DecodedCommit out;
  std::string_view rest = bytes;
  auto tree = take_id_line(rest, "tree");
  if (!tree) return std::unexpected(commit_error("missing tree header"));
  out.tree = *tree;
  while (rest.starts_with("parent ")) {
    auto parent = take_id_line(rest, "parent");
    if (!parent) return std::unexpected(commit_error("malformed parent header"));
    out.parents.push_back(*parent);
  }
  if (!take_line(rest, "author")) return std::unexpected(commit_error("missing author header"));
  if (!take_line(rest, "committer")) return std::unexpected(commit_error("missing committer header"));
  return out;
}

GitResult<std::vector<DecodedTreeEntry>> decode_tree(std::string_view bytes, const Oid& tree_id) {
  std::vector<DecodedTreeEntry> out;
  detail::TreeDataReader reader(bytes, tree_id);
  detail::RawTreeEntry entry{};
  for (;;) {
    auto more = reader.next(entry);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    out.push_back({entry.mode, entry.name, entry.id});
  }
}

}  // namespace varno::git
