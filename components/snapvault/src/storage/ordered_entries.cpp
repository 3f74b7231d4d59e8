#include "ordered_entries.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/thread.hpp"

namespace snapvault {

namespace {

// What may wait to be written: enough for the workers to stay busy, little
// against the objects of a whole snapshot.
constexpr std::uint64_t kMaxQueuedBytes = 64ull << 20;
constexpr std::size_t kMaxQueuedItems = 1024;

}  // namespace

struct OrderedEntries::Item {
  bool raw = false;
  // A whole object, then its entry.
  ObjectKind kind = ObjectKind::Blob;
  std::vector<std::uint8_t> content;
  std::uint64_t content_size = 0;
  PreparedEntry entry;
  std::optional<SnapshotError> error;
  bool ready = false;  // under `mutex_` while a worker may hold the item
  // A stored entry.
  Oid id;
  RawEntryRange range;
};

namespace {

void prepare(ObjectKind kind, std::vector<std::uint8_t>& content, pack::EntryDeflater& deflater, PreparedEntry& entry,
             std::optional<SnapshotError>& error) {
  try {
    if (auto made = prepare_entry(kind, content, deflater, entry); !made) error = made.error();
  } catch (...) {
    const auto report = base::describe_exception(std::current_exception());
    error = SnapshotError(IoError::custom(IoErrorKind::Other, fmt::format("pack entry preparation failed: {}", report.text)));
  }
  content = {};
}

}  // namespace

OrderedEntries::OrderedEntries(PackWriter& writer, std::size_t threads) : writer_(writer) {
  for (std::size_t i = 0; i < threads; ++i) {
    auto worker = base::spawn_thread("pack-entries", [this] { work(); });
    if (!worker) break;
    workers_.push_back(std::move(*worker));
  }
  if (workers_.empty()) own_deflater_.emplace();
}

OrderedEntries::~OrderedEntries() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void OrderedEntries::work() {
  pack::EntryDeflater deflater;
  for (;;) {
    Item* item = nullptr;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [&] { return stopping_ || !work_.empty(); });
      if (stopping_) return;
      item = work_.front();
      work_.pop_front();
    }
    prepare(item->kind, item->content, deflater, item->entry, item->error);
    {
      std::lock_guard lock(mutex_);
      item->ready = true;
    }
    item_ready_.notify_one();
  }
}

Result<void> OrderedEntries::add_object(ObjectKind kind, std::vector<std::uint8_t> content) {
  auto item = std::make_unique<Item>();
  item->kind = kind;
  item->content_size = content.size();
  item->content = std::move(content);
  queued_bytes_ += item->content_size;
  Item* queued = item.get();
  queue_.push_back(std::move(item));
  if (own_deflater_) {
    prepare(queued->kind, queued->content, *own_deflater_, queued->entry, queued->error);
    queued->ready = true;
  } else {
    {
      std::lock_guard lock(mutex_);
      work_.push_back(queued);
    }
    work_ready_.notify_one();
  }
  return write_ready(false);
}

Result<void> OrderedEntries::add_raw(const Oid& id, RawEntryRange range) {
  auto item = std::make_unique<Item>();
  item->raw = true;
  item->ready = true;
  item->id = id;
  item->range = std::move(range);
  queue_.push_back(std::move(item));
  return write_ready(false);
}

Result<void> OrderedEntries::finish() { return write_ready(true); }

Result<void> OrderedEntries::write_ready(bool all) {
  while (!queue_.empty()) {
    Item& head = *queue_.front();
    if (!head.raw) {
      const bool must_wait = all || queued_bytes_ > kMaxQueuedBytes || queue_.size() > kMaxQueuedItems;
      std::unique_lock lock(mutex_);
      if (!head.ready && !must_wait) return {};
      item_ready_.wait(lock, [&] { return head.ready; });
    }
    if (head.raw) {
      RawEntrySource& source = head.range.source;
      if (auto copied = writer_.copy_raw_entry(head.id, source, source.remaining, head.range.has_crc, head.range.crc32);
          !copied)
        return copied;
    } else {
      if (head.error) return std::unexpected(std::move(*head.error));
      if (auto written = writer_.write_prepared(head.entry); !written) return written;
      queued_bytes_ -= head.content_size;
    }
    queue_.pop_front();
  }
  return {};
}

}  // namespace snapvault
