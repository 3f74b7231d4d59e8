#include "git_access/tree_walk.hpp"

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "git_objects.hpp"

namespace varno::git {

namespace detail {

struct TreeEntryChannelState {
  explicit TreeEntryChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  const std::size_t capacity;
  mutable std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<TreeFileEntry> queue;
  // Mirrors queue.size() and `closed` for receivers that poll before they
  // sleep; written under the mutex only.
  std::atomic<std::size_t> queued{0};
  std::atomic<bool> closed_flag{false};
  std::size_t receivers = 1;
  // Threads blocked on each side; a wake-up is only sent when someone waits.
  std::size_t waiting_receivers = 0;
  std::size_t waiting_senders = 0;
  bool closed = false;
};

}  // namespace detail

using detail::TreeEntryChannelState;

std::pair<TreeEntrySender, TreeEntryReceiver> make_tree_entry_channel(std::size_t capacity) {
  auto state = std::make_shared<TreeEntryChannelState>(capacity);
  return {TreeEntrySender(state), TreeEntryReceiver(state)};
}

TreeEntrySender& TreeEntrySender::operator=(TreeEntrySender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
    inline_consumer_ = std::move(other.inline_consumer_);
  }
  return *this;
}

TreeEntrySender::~TreeEntrySender() { close(); }

void TreeEntrySender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->closed_flag.store(true, std::memory_order_relaxed);
  }
  state_->not_empty.notify_all();
  state_.reset();
}

bool TreeEntrySender::send(TreeFileEntry entry) {
  if (!state_) return false;
  std::unique_lock lock(state_->mutex);
  if (state_->receivers == 0) return false;
  if (state_->queue.size() >= state_->capacity) {
    if (inline_consumer_) {
      lock.unlock();
      inline_consumer_(std::move(entry));
      return true;
    }
    ++state_->waiting_senders;
    state_->not_full.wait(lock, [&] {
      return state_->queue.size() < state_->capacity || state_->receivers == 0;
    });
    --state_->waiting_senders;
    if (state_->receivers == 0) return false;
  }
  state_->queue.push_back(std::move(entry));
  state_->queued.store(state_->queue.size(), std::memory_order_relaxed);
  // Wake a sleeping receiver only when the receivers that are awake cannot
  // be expected to take what is queued. With fast consumers this saves a
  // wake-up per entry; with slow ones the queue grows and wakes them all.
  const std::size_t awake = state_->receivers - state_->waiting_receivers;
  const bool wake = state_->waiting_receivers > 0 && state_->queue.size() > awake;
  lock.unlock();
  if (wake) state_->not_empty.notify_one();
  return true;
}

namespace {

// Takes the first queued entry and wakes a sender waiting for room.
// Precondition: `lock` holds the state's mutex and the queue is not empty.
TreeFileEntry pop_front(TreeEntryChannelState& state, std::unique_lock<std::mutex>& lock) {
  TreeFileEntry entry = std::move(state.queue.front());
  state.queue.pop_front();
  state.queued.store(state.queue.size(), std::memory_order_relaxed);
  const bool wake = state.waiting_senders > 0;
  lock.unlock();
  if (wake) state.not_full.notify_one();
  return entry;
}

}  // namespace

TreeEntryReceiver::TreeEntryReceiver(std::shared_ptr<TreeEntryChannelState> state)
    : state_(std::move(state)) {}

TreeEntryReceiver::TreeEntryReceiver(const TreeEntryReceiver& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
}

TreeEntryReceiver& TreeEntryReceiver::operator=(const TreeEntryReceiver& other) {
  if (this != &other) *this = TreeEntryReceiver(other);
  return *this;
}

TreeEntryReceiver& TreeEntryReceiver::operator=(TreeEntryReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

TreeEntryReceiver::~TreeEntryReceiver() { release(); }

void TreeEntryReceiver::release() {
  if (!state_) return;
  bool last;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->receivers == 0;
    if (last) {
      state_->queue.clear();
      state_->queued.store(0, std::memory_order_relaxed);
    }
  }
  if (last) state_->not_full.notify_all();
  state_.reset();
}

std::optional<TreeFileEntry> TreeEntryReceiver::recv() const {
  if (!state_) return std::nullopt;
  // A short poll before sleeping: when entries arrive faster than a
  // sleep/wake-up round trip, receivers keep up without either.
  constexpr int kPolls = 256;
  for (int i = 0; i < kPolls; ++i) {
    if (state_->queued.load(std::memory_order_relaxed) > 0 ||
        state_->closed_flag.load(std::memory_order_relaxed))
      break;
    if (i % 16 == 15) std::this_thread::yield();
  }
  std::unique_lock lock(state_->mutex);
  if (state_->queue.empty() && !state_->closed) {
    ++state_->waiting_receivers;
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->closed; });
    --state_->waiting_receivers;
  }
  if (state_->queue.empty()) return std::nullopt;
  return pop_front(*state_, lock);
}

std::optional<TreeFileEntry> TreeEntryReceiver::try_recv() const {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  if (state_->queue.empty()) return std::nullopt;
  return pop_front(*state_, lock);
}

std::size_t TreeEntryReceiver::size() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

namespace {

constexpr std::string_view kCancelledText = "tree walk cancelled: every receiver is gone";

// The walk proper; `emit` returns false to cancel.
template <typename Emit>
GitResult<void> walk(git_repository& repository, const Oid& commit_id, Emit&& emit) {
  auto odb = detail::repository_odb(repository);
  if (!odb) return std::unexpected(odb.error());
  auto commit = detail::read_object(**odb, commit_id);
  if (!commit) return std::unexpected(commit.error());
  auto root_id = detail::commit_tree_id(*commit, commit_id);
  if (!root_id) return std::unexpected(root_id.error());
  auto tree = detail::read_tree(**odb, *root_id);
  if (!tree) return std::unexpected(tree.error());
  commit->reset();

  Oid tree_id = *root_id;
  std::string current;  // path of the tree being read, empty at the root
  std::deque<Oid> pending_ids;
  std::deque<std::string> pending_paths;
  while (true) {
    const auto* data = static_cast<const char*>(git_odb_object_data(tree->get()));
    detail::TreeDataReader reader({data, git_odb_object_size(tree->get())}, tree_id);
    detail::RawTreeEntry entry;
    while (true) {
      auto more = reader.next(entry);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      std::string path;
      path.reserve(current.size() + 1 + entry.name.size());
      path += current;
      if (!current.empty()) path += '/';
      path += entry.name;
      if (detail::is_directory_mode(entry.mode)) {
        pending_ids.push_back(entry.id);
        pending_paths.push_back(std::move(path));
      } else if (!emit(TreeFileEntry{entry.id, std::move(path)})) {
        GitError error = make_error(std::string(kCancelledText));
        error.code = GIT_EUSER;
        return std::unexpected(std::move(error));
      }
    }
    if (pending_ids.empty()) return {};
    assert(!pending_paths.empty());
    tree_id = pending_ids.front();
    pending_ids.pop_front();
    current = std::move(pending_paths.front());
    pending_paths.pop_front();
    tree = detail::read_tree(**odb, tree_id);
    if (!tree) return std::unexpected(tree.error());
  }
}

}  // namespace

bool is_walk_cancelled(const GitError& error) {
  return error.code == GIT_EUSER && error.text == kCancelledText;
}

GitResult<void> walk_tree(git_repository& repository, const Oid& commit_id, TreeEntrySender sender) {
  return walk(repository, commit_id,
              [&](TreeFileEntry&& entry) { return sender.send(std::move(entry)); });
}

GitResult<std::vector<TreeFileEntry>> list_tree_files(git_repository& repository, const Oid& commit_id) {
  std::vector<TreeFileEntry> out;
  auto done = walk(repository, commit_id, [&](TreeFileEntry&& entry) {
    out.push_back(std::move(entry));
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace varno::git
