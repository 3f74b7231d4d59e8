# Sourced by the benchmark scripts: where the benchmark corpus comes from.
# The shared folder sits beside the checkout (<checkout>/../shared), so the
# scripts find it wherever the checkout lives; a linked worktree finds it
# beside the main checkout, and BENCH_SHARED_DIR names it for a checkout
# that has neither.
bench_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bench_shared_dir=${BENCH_SHARED_DIR:-"$bench_dir/../../shared"}
if [ -z "${BENCH_SHARED_DIR:-}" ] && [ ! -d "$bench_shared_dir/bench" ]; then
  bench_common_git_dir=$(git -C "$bench_dir" rev-parse --path-format=absolute --git-common-dir)
  bench_shared_dir="$(dirname "$bench_common_git_dir")/../shared"
fi

# Prints the path of the Linux corpus repository, making it when missing.
linux_corpus() {
  "$bench_shared_dir/bench/linux-corpus.sh" | tail -1
}

# Prints the path of the three-copy Linux corpus (bench/linux_corpus_x3.sh),
# made beside the Linux corpus when missing.
linux_corpus_x3() {
  "$bench_dir/linux_corpus_x3.sh" "$(linux_corpus)" | tail -1
}
