#include "worker_registry.hpp"

namespace codebase_snapshot_manager {

bool CodebaseEntry::worker_ended() const { return worker && worker->ended(); }

std::shared_ptr<WorkerRegistry> WorkerRegistry::process() {
  // Never destroyed: worker threads may still forget themselves while the
  // process exits.
  static auto* registry = new std::shared_ptr<WorkerRegistry>(std::make_shared<WorkerRegistry>());
  return *registry;
}

std::variant<WorkerRegistry::AlreadyRegistered, WorkerRegistry::Share, WorkerRegistry::Wait, WorkerRegistry::Claimed>
WorkerRegistry::claim(const std::string& store_dir, const std::string& uuid, const CodebaseTable& table) {
  std::lock_guard lock(mutex_);
  auto& slot = live_[store_dir];
  if (slot) {
    std::lock_guard life_lock(slot->mutex_);
    if (!slot->ended()) {
      if (slot->published_) {
        const auto map = table.load();
        auto entry = map->find(uuid);
        if (entry != map->end() && entry->second.worker == slot) return AlreadyRegistered{};
        if (auto commands = slot->commands_.lock())
          return Share{AsyncSnapshotter(std::move(commands)), slot, slot->root_, slot->resolved_path_};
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

void WorkerRegistry::forget(const std::string& store_dir, const WorkerLife* life) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(store_dir);
  if (it != live_.end() && it->second.get() == life) live_.erase(it);
}

}  // namespace codebase_snapshot_manager
