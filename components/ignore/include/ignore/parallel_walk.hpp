// The parallel walker: walks the roots of a WalkConfig on several threads,
// each working depth first on its own queue and stealing batches from the
// others when idle. Every entry and every error goes to a per-thread
// EntryVisitor, whose answer steers the walk.
//
// Thread safety: run() blocks the calling thread until every walk thread has
// ended. Visitors are made on the calling thread, used by exactly one walk
// thread and destroyed on it. Nodes, matchers and the entry filter are shared
// read-only by all walk threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ignore/walk.hpp"

namespace ignore {

enum class VisitAction : std::uint8_t { Continue = 0, Skip = 1, Quit = 2 };

class EntryVisitor {
 public:
  virtual ~EntryVisitor() = default;
  // `node` is given with directory entries only: the node that applies to
  // the directory's children.
  virtual VisitAction visit(WalkItem item, const std::optional<Ignore>& node) = 0;
};

class EntryVisitorFactory {
 public:
  virtual ~EntryVisitorFactory() = default;
  virtual std::unique_ptr<EntryVisitor> make_visitor() = 0;
};

using VisitFn = std::function<VisitAction(WalkItem, const std::optional<Ignore>&)>;

class ClosureVisitor final : public EntryVisitor {
 public:
  explicit ClosureVisitor(VisitFn fn) : fn_(std::move(fn)) {}
  VisitAction visit(WalkItem item, const std::optional<Ignore>& node) override {
    return fn_(std::move(item), node);
  }

 private:
  VisitFn fn_;
};

// A factory that wraps what `make` returns into a ClosureVisitor.
class ClosureVisitorFactory final : public EntryVisitorFactory {
 public:
  explicit ClosureVisitorFactory(std::function<VisitFn()> make) : make_(std::move(make)) {}
  std::unique_ptr<EntryVisitor> make_visitor() override { return std::make_unique<ClosureVisitor>(make_()); }

 private:
  std::function<VisitFn()> make_;
};

class ParallelWalker {
 public:
  // Walks all roots; returns when every walk thread has ended. The stop flag
  // is set when a visitor answers Quit and is never cleared. A failure to
  // start a thread, or an exception escaping a visitor, stops the walk and
  // is returned as text after all threads have been joined.
  std::optional<std::string> run(const std::shared_ptr<std::atomic<bool>>& stop_flag,
                                 EntryVisitorFactory& factory) &&;

 private:
  friend struct WalkConfig;
  ParallelWalker(Ignore root) : root_node_(std::move(root)) {}
  std::vector<std::filesystem::path> roots_;
  Ignore root_node_;
  std::optional<std::uint64_t> max_file_size_;
  bool file_status_ = false;
  std::optional<std::size_t> max_depth_;
  bool follow_links_ = false;
  bool same_file_system_ = false;
  std::size_t threads_ = 0;
  std::shared_ptr<const FileIdentity> skip_file_;
  std::shared_ptr<const EntryFilter> entry_filter_;
};

}  // namespace ignore
