#include "ordered_entries.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/thread.hpp"

namespace snapvault {

namespace {

// What may wait to be written: enough for the workers to stay busy, little
// against the objects of a whole snapshot.
constexpr std::uint64_t kMaxQueuedBytes = 16ull << 20;
constexpr std::size_t kMaxQueuedItems = 4096;

}  // namespace

struct OrderedEntries::Item {
  bool raw = false;
  // A whole object (given, or made by `producer`), then its entry.
  ObjectKind kind = ObjectKind::Blob;
  std::vector<std::uint8_t> content;
  std::uint64_t content_size = 0;
  Producer producer;
  Fallback fallback;
  Written written;
  bool left_to_fallback = false;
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
    error = SnapshotError(
        IoError::custom(IoErrorKind::Other, fmt::format("pack entry preparation failed: {}", report.text)));
  }
  content = {};
}

}  // namespace

OrderedEntries::OrderedEntries(PackWriter& writer, std::size_t threads) : writer_(writer) {
  for (std::size_t i = 0; i < threads; ++i) {
    auto worker = base::spawn_thread("pack-entries", [this, i] { work(i); });
    if (!worker) break;
    workers_.push_back(std::move(*worker));
  }
}

OrderedEntries::~OrderedEntries() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& worker : workers_) worker.join();
}

// Produces (when asked to) and prepares one item on worker `worker`.
void OrderedEntries::make(Item& item, std::size_t worker, pack::EntryDeflater& deflater) {
  if (item.producer) {
    std::optional<ProducedObject> made;
    try {
      made = item.producer(worker);
    } catch (...) {
      made.reset();  // the fallback decides, on the caller's thread
    }
    item.producer = nullptr;
    if (!made) {
      item.left_to_fallback = true;
      return;
    }
    item.kind = made->kind;
    item.content = std::move(made->content);
    item.content_size = item.content.size();
    queued_bytes_ += item.content_size;
  }
  prepare(item.kind, item.content, deflater, item.entry, item.error);
}

void OrderedEntries::work(std::size_t index) {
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
    make(*item, index, deflater);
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
  return enqueue(std::move(item));
}

Result<void> OrderedEntries::add_produced(Producer producer, Fallback fallback, Written written) {
  auto item = std::make_unique<Item>();
  item->producer = std::move(producer);
  item->fallback = std::move(fallback);
  item->written = std::move(written);
  return enqueue(std::move(item));
}

Result<void> OrderedEntries::enqueue(std::unique_ptr<Item> item) {
  Item* queued = item.get();
  queue_.push_back(std::move(item));
  if (workers_.empty()) {
    make(*queued, workers_.size(), own_deflater_);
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
      // Rather than idle while a worker finishes the head, take queued work.
      while (!head.ready && !work_.empty()) {
        Item* item = work_.front();
        work_.pop_front();
        lock.unlock();
        make(*item, workers_.size(), own_deflater_);
        lock.lock();
        item->ready = true;
      }
      item_ready_.wait(lock, [&] { return head.ready; });
    }
    if (head.raw) {
      RawEntrySource& source = head.range.source;
      if (auto copied = writer_.copy_raw_entry(head.id, source, source.remaining, head.range.has_crc, head.range.crc32);
          !copied)
        return copied;
    } else if (head.left_to_fallback) {
      auto made = head.fallback();
      if (!made) return std::unexpected(std::move(made.error()));
      if (*made) {
        const std::uint64_t size = (*made)->content.size();
        prepare((*made)->kind, (*made)->content, own_deflater_, head.entry, head.error);
        if (head.error) return std::unexpected(std::move(*head.error));
        if (auto written = writer_.write_prepared(head.entry); !written) return written;
        if (head.written) head.written(size);
      }
    } else {
      if (head.error) return std::unexpected(std::move(*head.error));
      if (auto written = writer_.write_prepared(head.entry); !written) return written;
      queued_bytes_ -= head.content_size;
      if (head.written) head.written(head.content_size);
    }
    queue_.pop_front();
  }
  return {};
}

}  // namespace snapvault
