#include "git_access/references.hpp"

#include "git_access/git_repository.hpp"

namespace varno::git {

GitResult<std::optional<Oid>> read_reference_id(git_repository& repo, const std::string& name) {
  git_oid out;
  if (int rc = git_reference_name_to_id(&out, &repo, name.c_str()); rc < 0) {
    if (rc == GIT_ENOTFOUND) return std::nullopt;
    return std::unexpected(last_git_error(rc));
  }
  return Oid::from_git(out);
}

bool reference_name_is_valid(const std::string& name) {
  ensure_git_library();
  int valid = 0;
  return git_reference_name_is_valid(&valid, name.c_str()) == 0 && valid == 1;
}

GitResult<void> write_reference(git_repository& repo, const std::string& name, const Oid& id, RefCondition condition,
                                const std::optional<Oid>& expected, const std::string& log_message) {
  const git_oid target = id.to_git();
  git_reference* raw = nullptr;
  int rc = 0;
  if (condition == RefCondition::MustEqual && expected) {
    const git_oid current = expected->to_git();
    rc = git_reference_create_matching(&raw, &repo, name.c_str(), &target, 1, &current, log_message.c_str());
  } else {
    rc = git_reference_create(&raw, &repo, name.c_str(), &target, condition == RefCondition::Any ? 1 : 0,
                              log_message.c_str());
  }
  Reference owned(raw);
  if (rc < 0) return std::unexpected(last_git_error(rc));
  return {};
}

bool is_condition_failure(const GitError& error) {
  return error.code == GIT_EEXISTS || error.code == GIT_EMODIFIED || error.code == GIT_ENOTFOUND;
}

}  // namespace varno::git
