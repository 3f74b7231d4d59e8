// Serial and parallel walks of a tree with the git rules (as rg --files
// applies them), printing the file count and the wall time of each.
// Usage: ignore_walk_bench ROOT [THREADS]
//        ignore_walk_bench ROOT --list-git | --list-product
// The list modes print the files of a walk with git's rules only (hidden
// entries included, .git left out) or of the product walk, one relative
// path a line, for comparison with git.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "dorvilignore/dorvilignore.hpp"
#include "ignore/parallel_walk.hpp"
#include "ignore/walk.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROOT [THREADS]\n", argv[0]);
    return 2;
  }
  if (std::string_view(argv[1]) == "--print-default-list") {
    std::fwrite(dorvilignore::DEFAULT_IGNORE_LIST.data(), 1, dorvilignore::DEFAULT_IGNORE_LIST.size(), stdout);
    return 0;
  }
  const std::filesystem::path root = argv[1];
  if (argc > 2 && std::string_view(argv[2]).starts_with("--list")) {
    std::optional<ignore::WalkConfig> list_config;
    if (std::string_view(argv[2]) == "--list-product") {
      auto product = dorvilignore::walk_repository(root.string(), std::nullopt, std::nullopt);
      if (!product) return 1;
      list_config = std::move(*product);
    } else {
      list_config.emplace(root);
      list_config->options().hidden = false;
      list_config->options().ignore = false;
      ignore::GitignoreMatcherBuilder b(root);
      (void)b.add_line(std::nullopt, "/.git");
      list_config->add_ignore(*b.build());
    }
    ignore::Walk lw = list_config->build();
    while (auto item = lw.next())
      if (auto* e = std::get_if<ignore::WalkEntry>(&*item); e && !e->is_dir())
        std::printf("%s\n", e->path().lexically_relative(root).c_str());
    return 0;
  }
  const std::size_t threads = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 16;

  ignore::WalkConfig config(root);
  auto t0 = std::chrono::steady_clock::now();
  std::size_t serial_files = 0;
  ignore::Walk walk = config.build();
  while (auto item = walk.next())
    if (auto* e = std::get_if<ignore::WalkEntry>(&*item); e && !e->is_dir()) ++serial_files;
  auto t1 = std::chrono::steady_clock::now();

  config.threads = threads;
  std::atomic<std::size_t> parallel_files{0};
  ignore::ClosureVisitorFactory factory([&]() -> ignore::VisitFn {
    return [&](ignore::WalkItem item, const std::optional<ignore::Ignore>&) {
      if (auto* e = std::get_if<ignore::WalkEntry>(&item); e && !e->is_dir()) parallel_files.fetch_add(1);
      return ignore::VisitAction::Continue;
    };
  });
  auto t2 = std::chrono::steady_clock::now();
  auto failure = std::move(config.build_parallel()).run(std::make_shared<std::atomic<bool>>(false), factory);
  auto t3 = std::chrono::steady_clock::now();
  if (failure) std::fprintf(stderr, "%s\n", failure->c_str());
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("serial files=%zu ms=%.1f\nparallel threads=%zu files=%zu ms=%.1f\n", serial_files, ms(t1 - t0),
              threads, parallel_files.load(), ms(t3 - t2));
  return 0;
}
