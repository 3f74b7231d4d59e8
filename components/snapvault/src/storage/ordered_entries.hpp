// Pack entries written in the order they are queued, while their objects are
// made, hashed and deflated on a few threads of their own.
//
// The caller queues whole objects (moved in), objects a producer makes on a
// worker (with a fallback that decides on the caller's thread, at the
// object's turn, when the producer cannot) and verbatim copies of stored
// entries. Each call writes what is ready at the head of the queue, and waits
// for the head only when too much waits behind it, so memory stays bounded
// while the caller looks up the next objects. The bytes written are those
// `PackWriter::write_object` and `PackWriter::copy_raw_entry` would write, in
// the same order.
//
// Thread safety: one caller thread queues and writes; the workers only
// prepare entries. Destroying the queue stops the workers and drops what was
// not written.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "snapvault/error.hpp"
#include "snapvault/objects/object_kind.hpp"
#include "snapvault/objects/pack_slot.hpp"
#include "snapvault/objects/pack_writer.hpp"

namespace snapvault {

// An object's kind and content, made by a producer.
struct ProducedObject {
  ObjectKind kind = ObjectKind::Blob;
  std::vector<std::uint8_t> content;
};

class OrderedEntries {
 public:
  // Makes an object's content on worker `worker` (below `worker_slots()`;
  // the caller's thread, helping while it waits, is the last slot); none
  // when it cannot, and `Fallback` then decides on the caller's thread at the
  // object's turn: its content, or none to leave the object out.
  using Producer = std::function<std::optional<ProducedObject>(std::size_t worker)>;
  using Fallback = std::function<Result<std::optional<ProducedObject>>()>;
  // Told, on the caller's thread, the size of a produced object once written.
  using Written = std::function<void(std::uint64_t size)>;

  // With no worker thread (none wanted, or none could start) objects are
  // prepared on the caller's thread.
  OrderedEntries(PackWriter& writer, std::size_t threads);
  ~OrderedEntries();
  OrderedEntries(const OrderedEntries&) = delete;
  OrderedEntries& operator=(const OrderedEntries&) = delete;

  Result<void> add_object(ObjectKind kind, std::vector<std::uint8_t> content);
  Result<void> add_raw(const Oid& id, RawEntryRange range);
  Result<void> add_produced(Producer producer, Fallback fallback, Written written);
  // How many threads producers may be called on: the workers and the caller.
  std::size_t worker_slots() const { return workers_.size() + 1; }
  // Writes everything still queued.
  Result<void> finish();

 private:
  struct Item;
  void work(std::size_t index);
  void make(Item& item, std::size_t worker, pack::EntryDeflater& deflater);
  Result<void> enqueue(std::unique_ptr<Item> item);
  Result<void> write_ready(bool all);

  PackWriter& writer_;
  std::deque<std::unique_ptr<Item>> queue_;  // the caller's
  std::atomic<std::uint64_t> queued_bytes_ = 0;  // content of queued objects
  std::mutex mutex_;
  std::condition_variable work_ready_, item_ready_;
  std::deque<Item*> work_;  // under `mutex_`
  bool stopping_ = false;   // under `mutex_`
  std::vector<std::thread> workers_;
  pack::EntryDeflater own_deflater_;  // the caller's
};

}  // namespace snapvault
