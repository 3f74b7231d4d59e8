#include "merkle_client_service.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <queue>

#include "base/path.hpp"
#include "base/utf8.hpp"

namespace workspace_native::merkle {

namespace path = base::path;
using merkle_tree::BranchNode;
using merkle_tree::Digest;
using merkle_tree::FileNode;
using merkle_tree::MerkleTree;
using merkle_tree::NodeKey;

namespace {

ServiceError tree_error(const merkle_tree::MerkleError& e) { return {ServiceError::Kind::Tree, e.message()}; }

// Runs `read` on the locked tree; a poisoned lock gives the lock error.
template <typename F>
auto with_tree(const SharedMerkleTree& cell, F read) -> decltype(read(std::declval<MerkleTree&>())) {
  auto guard = cell->tree.lock();
  if (!guard) return std::unexpected(tree_error(merkle_tree::merkle_lock_error(guard.error())));
  return read(**guard);
}

}  // namespace

Read<std::vector<std::string>> embeddable_files(const SharedMerkleTree& cell) {
  return with_tree(cell, [](MerkleTree& tree) -> Read<std::vector<std::string>> {
    std::vector<std::string> out;
    tree.files.for_each([&](merkle_tree::FileKey, const FileNode& f) {
      if (!f.hash) return;
      if (auto abs = tree.lookup_path(f.path)) out.push_back(std::move(*abs));
    });
    return out;
  });
}

Read<std::uint64_t> embeddable_count(const SharedMerkleTree& cell) {
  return with_tree(cell, [](MerkleTree& tree) -> Read<std::uint64_t> {
    std::uint64_t n = 0;
    tree.files.for_each([&](merkle_tree::FileKey, const FileNode& f) { n += f.hash.has_value() ? 1 : 0; });
    return n;
  });
}

Read<std::vector<std::string>> dir_files(const SharedMerkleTree& cell, const std::string& absolute) {
  return with_tree(cell, [&](MerkleTree& tree) -> Read<std::vector<std::string>> {
    auto key = tree.find_node(absolute);
    if (!key) return std::unexpected(tree_error(key.error()));
    if (key->is_file())
      return std::unexpected(ServiceError{ServiceError::Kind::NotSubtree, fmt::format("path at {} is not a subtree", absolute)});
    std::vector<std::string> out;
    tree.collect_dir_files(key->key, out);
    return out;
  });
}

Read<std::optional<Digest>> subtree_hash(const SharedMerkleTree& cell, const std::string& absolute) {
  return with_tree(cell, [&](MerkleTree& tree) -> Read<std::optional<Digest>> {
    auto key = tree.find_node(absolute);
    if (!key) return std::unexpected(tree_error(key.error()));
    if (key->is_file()) {
      const FileNode* f = tree.files.get(key->key);
      if (!f) return std::unexpected(ServiceError{ServiceError::Kind::FileNotFound, "File not found"});
      if (!f->hash)
        return std::unexpected(ServiceError{ServiceError::Kind::FileNoHash, fmt::format("File at {} has no hash", absolute)});
      return std::optional<Digest>(*f->hash);
    }
    const BranchNode* b = tree.branches.get(key->key);
    if (!b) return std::unexpected(ServiceError{ServiceError::Kind::BranchNotFound, "Branch not found"});
    return b->hash;
  });
}

Read<std::optional<merkle_tree::ExportedNode>> tree_structure(const SharedMerkleTree& cell) {
  return with_tree(cell, [](MerkleTree& tree) -> Read<std::optional<merkle_tree::ExportedNode>> {
    if (!tree.root) return std::nullopt;
    return tree.export_node(NodeKey::branch(*tree.root));
  });
}

Read<std::vector<float>> simhash(const SharedMerkleTree& cell) {
  return with_tree(cell, [](MerkleTree& tree) -> Read<std::vector<float>> {
    const auto n = static_cast<std::uint32_t>(tree.files.size());
    if (n == 0) return std::vector<float>{};
    std::array<std::int32_t, 256> votes{};
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    tree.files.for_each([&](merkle_tree::FileKey, const FileNode& f) {
      if (!f.hash) return;
      for (std::size_t i = 0; i < 256; ++i) {
        const bool set = ((*f.hash)[i / 8] >> (i % 8)) & 1;
        if (set && votes[i] != kMax) ++votes[i];
        if (!set && votes[i] != kMin) --votes[i];
      }
    });
    std::vector<float> out(256);
    const float count = static_cast<float>(n);
    for (std::size_t i = 0; i < 256; ++i) out[i] = static_cast<float>(votes[i]) / count;
    return out;
  });
}

double name_weight(std::string_view tree_path) {
  const auto last = path::last_component(tree_path);
  if (!last || !last->is_normal() || !base::is_valid_utf8(last->text)) return 0.0;
  // Full lower-casing can reach an ASCII name only from ASCII letters and the
  // Kelvin sign; any other character keeps the name off the table.
  std::string lower;
  const std::string_view kelvin = "\xE2\x84\xAA";
  for (std::size_t i = 0; i < last->text.size();) {
    const unsigned char c = static_cast<unsigned char>(last->text[i]);
    if (c < 0x80) {
      lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      ++i;
    } else if (last->text.substr(i, 3) == kelvin) {
      lower.push_back('k');
      i += 3;
    } else {
      return 0.0;
    }
  }
  static constexpr std::array<std::string_view, 8> manifests = {
      "pom.xml", "setup.py", "makefile", "build.sbt", "cargo.toml", "package.json", "build.gradle", "requirements.txt"};
  static constexpr std::array<std::string_view, 20> mains = {
      "lib.rs",  "main.c",   "main.r",   "main.ts",  "main.py",   "main.go",   "main.rb",
      "main.kt", "main.hs",  "main.pl",  "main.jl",  "main.cs",   "main.rs",   "main.cpp",
      "main.php", "main.lua", "main.f90", "main.java", "main.swift", "main.scala"};
  if (lower == "readme.md") return 1.0;
  for (auto m : manifests)
    if (lower == m) return 0.3;
  for (auto m : mains)
    if (lower == m) return 0.1;
  return 0.0;
}

Read<std::vector<std::string>> important_paths(const SharedMerkleTree& cell, std::int64_t limit) {
  const auto wanted = static_cast<std::uint64_t>(limit);
  return with_tree(cell, [wanted](MerkleTree& tree) -> Read<std::vector<std::string>> {
    struct Entry {
      double score;
      NodeKey key;
      bool operator<(const Entry& o) const { return score < o.score; }
    };
    // The tree keeps no directory priority: every directory scores 0.
    constexpr double kDirectoryScore = 0.0;
    auto live = [&](NodeKey k) { return k.is_file() ? tree.files.contains(k.key) : tree.branches.contains(k.key); };
    std::vector<std::string> out;
    std::priority_queue<Entry> queue;
    if (tree.root && tree.branches.contains(*tree.root)) queue.push({kDirectoryScore, NodeKey::branch(*tree.root)});
    while (out.size() < wanted && !queue.empty()) {
      const Entry top = queue.top();
      queue.pop();
      if (!live(top.key)) continue;
      if (!top.key.is_file()) {
        for (const auto& [name, child] : tree.branches.at(top.key.key).children) {
          if (!live(child)) queue.push({0.0, child});
          else if (!child.is_file()) queue.push({kDirectoryScore, child});
          else queue.push({name_weight(tree.files.at(child.key).path) * top.score + 1.0, child});
        }
        continue;
      }
      const std::string& rel = tree.files.at(top.key.key).path;
      auto abs = tree.lookup_path(rel);
      out.push_back(abs ? std::move(*abs) : path::join(tree.roots.begin()->second, rel));
    }
    return out;
  });
}

Read<std::string> subtree_lookup_path(const SharedMerkleTree& cell, std::string_view given) {
  return with_tree(cell, [given](MerkleTree& tree) -> Read<std::string> {
    std::string_view rest = given;
    if (rest.starts_with("./")) rest.remove_prefix(2);
    else if (rest.starts_with(".\\")) rest.remove_prefix(2);
    auto abs = tree.lookup_path(rest);
    if (!abs) return std::unexpected(tree_error(abs.error()));
    return std::move(*abs);
  });
}

}  // namespace workspace_native::merkle
