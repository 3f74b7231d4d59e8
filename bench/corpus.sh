# Sourced by the benchmark scripts: where the benchmark corpus comes from.
# The shared folder sits beside the checkout (<checkout>/../shared), so the
# scripts find it wherever the checkout lives; a linked worktree finds it
# beside the main checkout.
bench_shared_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/../shared"
if [ ! -d "$bench_shared_dir/bench" ]; then
  bench_common_git_dir=$(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --path-format=absolute --git-common-dir)
  bench_shared_dir="$(dirname "$bench_common_git_dir")/../shared"
fi

# Prints the path of the Linux corpus repository, making it when missing.
linux_corpus() {
  "$bench_shared_dir/bench/linux-corpus.sh" | tail -1
}
