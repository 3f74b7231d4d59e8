/*
 * Walks the configured roots one after another in the calling thread and hands back one entry or
 * error per call. Roots other than standard input get an iterator when the walk is built; as the
 * walk advances, the iterator's items become enter, file and exit events, and a current ignore
 * node moves down and up in step with them, so that an entry is matched against the rules of the
 * directories around it. The test that leaves entries out is shared with the parallel walk.
 */
#include "ignore/walk.hpp"

#include <deque>

#include "dir_iterator.hpp"
#include "base/utf8.hpp"

namespace ignore {

namespace fs = std::filesystem;

// The ignore rules are asked first, then the skip file, which may need the entry opened, then size
// and filter. A failed identity check comes back as an error, and the later tests are not run.
std::expected<bool, IgnoreError> excludes_entry(const WalkEntry& entry, const Ignore& node,
                                                std::optional<std::uint64_t> max_file_size,
                                                const FileIdentity* skip_file, const EntryFilter* filter) {
  // Roots and standard input are what the caller asked for, so no rule, size limit or filter drops
  // them.
  if (entry.depth() == 0 || entry.is_stdin()) return false;
  if (node.matched_entry(entry).is_ignore()) return true;
  if (skip_file) {
    auto same = entry_is_same_file(entry, *skip_file);
    if (!same) return std::unexpected(same.error());
    if (*same) return true;
  }
  bool too_big = false;
  // Only a size above the limit excludes: with a limit of 100, a file of 100 bytes stays and one
  // of 101 goes. An entry whose status cannot be read passes this test.
  if (max_file_size && !entry.is_dir()) {
    if (auto md = entry.metadata(); md && static_cast<std::uint64_t>(md->st_size) > *max_file_size)
      too_big = true;
  }
  // Called even when the entry is already too big, so a filter sees such entries too.
  bool rejected = filter && !(*filter)(entry);
  return too_big || rejected;
}

namespace {

enum class EventKind { Directory, File, Exit, Error, End };

struct Event {
  EventKind kind = EventKind::End;
  detail::IterEntry entry;
  detail::IterError error;
};

// Turns the iterator's flat items, each tagged with a depth, into events in which a Directory is
// closed by an Exit of its own. After a Directory, current_depth_ is one more than that
// directory's depth, the level its children have.
class WalkEventSource {
 public:
  explicit WalkEventSource(detail::DirIterator it) : it_(std::move(it)) {}

  Event next() {
    std::optional<std::variant<detail::IterEntry, detail::IterError>> item;
    if (lookahead_) {
      item = std::move(*lookahead_);
      lookahead_.reset();
    } else {
      item = it_.next();
    }
    std::size_t depth = 0;
    if (item) depth = std::visit([](const auto& v) { return v.depth; }, *item);
    // A shallower item means directories were left. One level is closed per call while the item
    // waits in lookahead_. With a root holding one empty directory, current_depth_ is 2 when the
    // iteration ends; the end counts as depth 0, so the calls give Exit, Exit, End.
    if (depth < current_depth_) {
      --current_depth_;
      lookahead_ = std::move(item);
      return Event{EventKind::Exit, {}, {}};
    }
    current_depth_ = depth;
    if (!item) {
      ended_ = true;
      return Event{EventKind::End, {}, {}};
    }
    if (auto* err = std::get_if<detail::IterError>(&*item)) return Event{EventKind::Error, {}, std::move(*err)};
    auto& e = std::get<detail::IterEntry>(*item);
    bool dir = e.type == S_IFDIR;
    // The walk has its iterators follow root links, so a root that links to a directory must open
    // a level even though its type says link.
    if (!dir && e.type == S_IFLNK && e.depth == 0) {
      struct stat st {};
      dir = ::stat(e.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (dir) {
      ++current_depth_;
      return Event{EventKind::Directory, std::move(e), {}};
    }
    return Event{EventKind::File, std::move(e), {}};
  }

  bool ended() const { return ended_; }
  // Call it right after a Directory event, before the next one is fetched: lookahead_ is empty
  // then and that directory is still the iterator's latest item.
  void skip_current_dir() { it_.skip_current_dir(); }

 private:
  detail::DirIterator it_;
  // The outer optional says whether something is stashed; an empty inner one is the stashed end of
  // the iteration.
  std::optional<std::optional<std::variant<detail::IterEntry, detail::IterError>>> lookahead_;
  std::size_t current_depth_ = 0;
  bool ended_ = false;
};

bool is_regular_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

struct Walk::State {
  struct PendingRoot {
    fs::path path;
    std::optional<detail::DirIterator> iterator;  // none for standard input
  };
  std::deque<PendingRoot> pending_roots;
  std::optional<WalkEventSource> events;
  Ignore root_node;
  // The node for the innermost directory entered, or root_node's copy while a root that is no
  // directory is walked.
  Ignore current_node;
  std::optional<std::uint64_t> max_file_size;
  std::optional<std::size_t> max_depth;
  bool directories_only = false;
  std::shared_ptr<const FileIdentity> skip_file;
  std::shared_ptr<const EntryFilter> entry_filter;

  explicit State(Ignore root) : root_node(root), current_node(std::move(root)) {}
};

Walk::Walk(std::unique_ptr<State> state) : s_(std::move(state)) {}
Walk::Walk(Walk&&) noexcept = default;
Walk& Walk::operator=(Walk&&) noexcept = default;
Walk::~Walk() = default;

Walk WalkConfig::build() const {
  auto state = std::make_unique<Walk::State>(Ignore::build_root(ignore_settings));
  for (const auto& root : roots) {
    if (is_stdin_root(root)) {
      state->pending_roots.push_back({root, std::nullopt});
      continue;
    }
    detail::IterOptions o;
    // A root that is a regular file, directly or through a link, is iterated with links followed
    // whatever the setting.
    o.follow_links = follow_links || is_regular_following(root);
    o.follow_root_links = true;
    o.same_file_system = same_file_system;
    o.max_depth = max_depth;
    if (sort_order && sort_order->compare) {
      auto cmp = sort_order->compare;
      o.compare = [cmp](const fs::path& a, const fs::path& b) { return (*cmp)(a, b); };
      o.compare_full_paths = sort_order->by == SortOrder::By::Path;
    }
    state->pending_roots.push_back({root, detail::DirIterator(root, std::move(o))});
  }
  state->max_file_size = max_file_size;
  state->max_depth = max_depth;
  state->directories_only = directories_only;
  state->skip_file = skip_file;
  state->entry_filter = entry_filter;
  return Walk(std::move(state));
}

std::optional<WalkItem> Walk::next() {
  State& s = *s_;
  for (;;) {
    if (!s.events || s.events->ended()) {
      s.events.reset();
      if (s.pending_roots.empty()) return std::nullopt;
      State::PendingRoot root = std::move(s.pending_roots.front());
      s.pending_roots.pop_front();
      // Returned while events is empty, so the next call goes straight on to the following root.
      if (!root.iterator) return WalkItem(WalkEntry::standard_input());
      s.events.emplace(std::move(*root.iterator));
      if (is_dir_following(root.path)) {
        // Rules from above the root must be in place before its first event is matched. Their
        // error goes out as an item of its own; events is already set, so the next call carries on
        // with this same root.
        auto [node, err] = s.root_node.add_parents(root.path);
        s.current_node = std::move(node);
        if (err) return WalkItem(std::move(*err));
      } else {
        s.current_node = s.root_node;
      }
      continue;
    }
    Event ev = s.events->next();
    switch (ev.kind) {
      case EventKind::End:
        continue;
      case EventKind::Exit: {
        // Undoes the step down made for the matching Directory event.
        auto parent = s.current_node.parent();
        if (parent) s.current_node = std::move(*parent);
        continue;
      }
      case EventKind::Error:
        return WalkItem(ev.error.to_ignore_error());
      case EventKind::Directory: {
        // The path is copied, not moved, because the child node still needs it below.
        WalkEntry entry = WalkEntry::from_listing(WalkEntryKind::IteratorEntry, ev.entry.path, ev.entry.depth,
                                                  ev.entry.type, ev.entry.ino, ev.entry.followed);
        auto excluded = excludes_entry(entry, s.current_node, s.max_file_size, s.skip_file.get(),
                                       s.entry_filter.get());
        if (!excluded || *excluded) {
          // Every entered directory gets exactly one node, so that the Exit
          // events that follow stay in step with the chain.
          s.events->skip_current_dir();
          s.current_node = s.current_node.add_child(ev.entry.path).first;
          if (!excluded) return WalkItem(excluded.error());
          continue;
        }
        if (s.max_depth && ev.entry.depth >= *s.max_depth) {
          // Not listed: nothing is matched below it, so its ignore files
          // need no reading.
          s.current_node = s.current_node.add_unread_child(ev.entry.path);
          return WalkItem(std::move(entry));
        }
        auto [child, err] = s.current_node.add_child(ev.entry.path);
        s.current_node = std::move(child);
        entry.set_error(std::move(err));
        return WalkItem(std::move(entry));
      }
      case EventKind::File: {
        // Tested before the exclusion rules, so in this mode files cost no matching and never
        // reach the filter.
        if (s.directories_only) continue;
        WalkEntry entry = WalkEntry::from_listing(WalkEntryKind::IteratorEntry, std::move(ev.entry.path),
                                                  ev.entry.depth, ev.entry.type, ev.entry.ino, ev.entry.followed);
        auto excluded = excludes_entry(entry, s.current_node, s.max_file_size, s.skip_file.get(),
                                       s.entry_filter.get());
        if (!excluded) return WalkItem(excluded.error());
        if (*excluded) continue;
        return WalkItem(std::move(entry));
      }
    }
  }
}

// Runs the walk to its end. Errors are dropped, as are paths that are not valid UTF-8, so the
// result does not tell whether the walk was complete.
std::vector<std::string> list_directory_paths(Walk& walk) {
  std::vector<std::string> out;
  while (auto item = walk.next()) {
    auto* entry = std::get_if<WalkEntry>(&*item);
    if (!entry || entry->is_stdin() || entry->file_type() != S_IFDIR) continue;
    const std::string& p = entry->path().native();
    if (base::is_valid_utf8(p)) out.push_back(p);
  }
  return out;
}

}  // namespace ignore
