#include "worker_registry.hpp"

namespace codebase_snapshot_manager {

bool CodebaseEntry::worker_ended() const { return worker && worker->ended(); }

std::variant<WorkerRegistry::AlreadyRegistered, WorkerRegistry::Wait, WorkerRegistry::Claimed> WorkerRegistry::claim(
    const std::string& uuid, const CodebaseTable& table) {
  std::lock_guard lock(mutex_);
  auto& slot = live_[uuid];
  if (slot) {
    std::lock_guard life_lock(slot->mutex_);
    if (!slot->ended()) {
      if (slot->published_) {
        const auto map = table.load();
        auto entry = map->find(uuid);
        if (entry != map->end() && entry->second.worker == slot) return AlreadyRegistered{};
      }
      // Starting (wakes when published or ended) or retiring (wakes when ended).
      auto [wake, woken] = base::rt::oneshot<bool>();
      slot->waiters_.push_back(std::move(wake));
      return Wait{std::move(woken)};
    }
  }
  slot = std::make_shared<WorkerLife>();
  return Claimed{slot};
}

void WorkerRegistry::forget(const std::string& uuid, const WorkerLife* life) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(uuid);
  if (it != live_.end() && it->second.get() == life) live_.erase(it);
}

}  // namespace codebase_snapshot_manager
