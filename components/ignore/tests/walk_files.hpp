// The files that the serial and the parallel walk yield, for the walk
// tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ignore/parallel_walk.hpp"
#include "ignore/walk.hpp"

namespace ignore_test {

namespace fs = std::filesystem;
using namespace ignore;

inline std::string rel(const fs::path& root, const fs::path& p) {
  std::string r = p.lexically_relative(root).string();
  return r;
}

// The files of a serial walk, relative to `root`; its errors as text.
inline std::set<std::string> serial_files(const WalkConfig& config, const fs::path& root,
                                         std::vector<std::string>* errors = nullptr) {
  std::set<std::string> out;
  Walk walk = config.build();
  while (auto item = walk.next()) {
    if (auto* e = std::get_if<WalkEntry>(&*item)) {
      if (!e->is_dir()) out.insert(rel(root, e->path()));
    } else if (errors) {
      errors->push_back(std::get<IgnoreError>(*item).to_string());
    }
  }
  return out;
}

// The files of a parallel walk, relative to `root`.
inline std::set<std::string> parallel_files(const WalkConfig& config, const fs::path& root) {
  std::mutex mu;
  std::set<std::string> out;
  ClosureVisitorFactory factory([&]() -> VisitFn {
    return [&](WalkItem item, const std::optional<Ignore>&) {
      if (auto* e = std::get_if<WalkEntry>(&item); e && !e->is_dir()) {
        std::lock_guard lock(mu);
        out.insert(rel(root, e->path()));
      }
      return VisitAction::Continue;
    };
  });
  auto stop = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(std::move(config.build_parallel()).run(stop, factory));
  return out;
}

}  // namespace ignore_test
