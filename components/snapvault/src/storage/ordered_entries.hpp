// Pack entries written in the order they are queued, while their objects are
// hashed and deflated on a few threads of their own.
//
// The caller queues whole objects (moved in) and verbatim copies of stored
// entries; each call writes what is ready at the head of the queue, and waits
// for the head only when too much content waits behind it, so memory stays
// bounded while the caller looks up the next objects. The bytes written are
// those `PackWriter::write_object` and `PackWriter::copy_raw_entry` would
// write, in the same order.
//
// Thread safety: one caller thread queues and writes; the workers only
// prepare entries. Destroying the queue stops the workers and drops what was
// not written.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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

class OrderedEntries {
 public:
  // With no worker thread (none wanted, or none could start) objects are
  // prepared on the caller's thread.
  OrderedEntries(PackWriter& writer, std::size_t threads);
  ~OrderedEntries();
  OrderedEntries(const OrderedEntries&) = delete;
  OrderedEntries& operator=(const OrderedEntries&) = delete;

  Result<void> add_object(ObjectKind kind, std::vector<std::uint8_t> content);
  Result<void> add_raw(const Oid& id, RawEntryRange range);
  // Writes everything still queued.
  Result<void> finish();

 private:
  struct Item;
  void work();
  Result<void> write_ready(bool all);

  PackWriter& writer_;
  std::deque<std::unique_ptr<Item>> queue_;  // the caller's
  std::uint64_t queued_bytes_ = 0;           // content of queued objects
  std::mutex mutex_;
  std::condition_variable work_ready_, item_ready_;
  std::deque<Item*> work_;  // under `mutex_`
  bool stopping_ = false;   // under `mutex_`
  std::vector<std::thread> workers_;
  std::optional<pack::EntryDeflater> own_deflater_;  // without workers
};

}  // namespace snapvault
