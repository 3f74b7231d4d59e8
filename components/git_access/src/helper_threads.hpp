// The process's budget of helper threads for git work that one call splits
// (a commit chain's later commits, a worktree's directory listings): at most
// one fewer than the processors across every call, so that however many
// calls run at once, their helpers never outnumber the processors the
// blocking pool's own threads leave.
//
// Thread safety: callable from any thread.
#pragma once

namespace varno::git::detail {

// As many of `wanted` helpers as the budget has free (0 when none); each
// taken helper is given back with `give_helpers` once it has ended.
int take_helpers(int wanted);
void give_helpers(int count);

}  // namespace varno::git::detail
