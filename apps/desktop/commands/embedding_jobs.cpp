#include "commands/embedding_jobs.h"

#include <exception>
#include <thread>

namespace mindloft::desktop {

namespace {

kc::VaultError busy() { return kc::vault::error(kc::code::busy, "임베딩 상태를 사용 중입니다."); }

// Marks `damaged` when the scope is left by an exception.
class DamageMark {
 public:
  explicit DamageMark(bool& damaged) : damaged_(damaged) {}
  ~DamageMark() {
    if (std::uncaught_exceptions() > exceptions_) damaged_ = true;
  }

 private:
  bool& damaged_;
  int exceptions_ = std::uncaught_exceptions();
};

}  // namespace

EmbeddingJobs::Job::~Job() {
  if (!registry_) return;  // moved from
  std::lock_guard lock(registry_->mu);
  if (registry_->damaged) return;
  // Only this job's own entry: a later job of the vault keeps its place.
  detail::remove_own_entry(registry_->jobs, vault_id_, handle_.cancel);
}

void EmbeddingJobs::Job::report(std::uint32_t done, std::uint32_t total) {
  std::lock_guard lock(handle_.progress->mu);
  if (!handle_.progress->damaged) handle_.progress->done_total = {done, total};
}

kc::Result<EmbeddingJobs::Job> EmbeddingJobs::start(const std::string& vault_id, const Mirror& mirror) {
  Handle handle{std::make_shared<std::atomic<bool>>(false), std::make_shared<Counts>()};
  for (;;) {
    {
      std::lock_guard lock(registry_->mu);
      DamageMark mark(registry_->damaged);
      if (registry_->damaged) return std::unexpected(busy());
      auto it = registry_->jobs.find(vault_id);
      if (it == registry_->jobs.end()) {
        registry_->jobs.emplace(vault_id, handle);
        return Job(vault_id, registry_, std::move(handle));
      }
      std::optional<std::pair<std::uint32_t, std::uint32_t>> counts;
      {
        auto& progress = *it->second.progress;
        std::lock_guard progress_lock(progress.mu);
        if (progress.damaged) return std::unexpected(busy());
        counts = progress.done_total;
      }
      if (counts && mirror) mirror(counts->first, counts->second);
    }
    std::this_thread::sleep_for(wait_step_);
  }
}

kc::Result<void> EmbeddingJobs::pause(std::string_view vault_id) {
  std::lock_guard lock(registry_->mu);
  if (registry_->damaged) return std::unexpected(busy());
  if (auto it = registry_->jobs.find(vault_id); it != registry_->jobs.end())
    it->second.cancel->store(true, std::memory_order_relaxed);
  return {};
}

bool EmbeddingJobs::any_running() const {
  std::lock_guard lock(registry_->mu);
  return registry_->damaged || !registry_->jobs.empty();
}

}  // namespace mindloft::desktop
