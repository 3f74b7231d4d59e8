# Sourced by the benchmark scripts: where the benchmark corpus comes from.
# The shared folder sits beside the checkout (<checkout>/../shared), so the
# scripts find it wherever the checkout lives.
bench_shared_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/../shared"

# Prints the path of the Linux corpus repository, making it when missing.
linux_corpus() {
  "$bench_shared_dir/bench/linux-corpus.sh" | tail -1
}
