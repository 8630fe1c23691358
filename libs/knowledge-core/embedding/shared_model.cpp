#include "embedding/shared_model.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace knowledge_core::embedding {

namespace {

using Clock = std::chrono::steady_clock;

VaultError embedder_broken() {
  return vault::error(code::semantic_unavailable, "임베딩 실행 상태를 사용할 수 없습니다.");
}

VaultError judge_broken() {
  return vault::error(code::semantic_unavailable, "판단 모델 실행 상태를 사용할 수 없습니다.");
}

MonotonicClock or_steady(MonotonicClock clock) {
  if (clock) return clock;
  return [] { return Clock::now(); };
}

// Sets the mark when an exception leaves the scope in which the mutex was
// locked (declared after the lock, so it runs before the unlock).
class BreakOnThrow {
 public:
  explicit BreakOnThrow(bool& broken) : broken_(broken), exceptions_(std::uncaught_exceptions()) {}
  ~BreakOnThrow() {
    if (std::uncaught_exceptions() > exceptions_) broken_ = true;
  }
  BreakOnThrow(const BreakOnThrow&) = delete;
  BreakOnThrow& operator=(const BreakOnThrow&) = delete;

 private:
  bool& broken_;
  int exceptions_;
};

// The reaper thread: sleeps, then checks the slot while it still exists.
template <class Inner, class Release>
void start_reaper(const std::shared_ptr<Inner>& inner, std::chrono::milliseconds idle, Release release) {
  std::weak_ptr<Inner> weak = inner;
  std::thread([weak, idle, release] {
    const auto period = reaper_period(idle);
    while (true) {
      std::this_thread::sleep_for(period);
      std::shared_ptr<Inner> alive = weak.lock();
      if (!alive) return;
      release(*alive, idle);
    }
  }).detach();
}

}  // namespace

std::chrono::milliseconds reaper_period(std::chrono::milliseconds idle) {
  using std::chrono::milliseconds;
  if (idle < milliseconds(10)) return milliseconds(10);
  return std::min(idle, milliseconds(30'000));
}

// ---- embedder slot ----

struct SharedEmbedder::Inner {
  std::string generation;
  std::size_t dimensions = 0;
  Loader loader;
  MonotonicClock now;

  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex:
  std::unique_ptr<TextEmbedder> embedder;
  Clock::time_point last_use;
  std::size_t waiting = 0;  // priority callers waiting
  bool busy = false;        // the embedder (or its load) is lent out
  bool broken = false;

  static bool release_if_idle(Inner& inner, std::chrono::milliseconds idle) {
    std::unique_ptr<TextEmbedder> unloaded;
    {
      std::lock_guard lock(inner.mutex);
      BreakOnThrow guard(inner.broken);
      if (inner.broken || inner.busy || inner.waiting > 0) return false;
      if (inner.now() - inner.last_use < idle) return false;
      unloaded = std::move(inner.embedder);
    }
    // Unloading the model happens after the mutex is free again.
    return unloaded != nullptr;
  }
};

SharedEmbedder::SharedEmbedder(std::string generation, std::size_t dimensions, Loader loader, MonotonicClock clock)
    : inner_(std::make_shared<Inner>()) {
  inner_->generation = std::move(generation);
  inner_->dimensions = dimensions;
  inner_->loader = std::move(loader);
  inner_->now = or_steady(std::move(clock));
  inner_->last_use = inner_->now();
}

SharedEmbedder::Lease::~Lease() {
  if (!inner_) return;  // moved from
  std::unique_ptr<TextEmbedder> dropped;
  {
    std::lock_guard lock(inner_->mutex);
    BreakOnThrow guard(inner_->broken);
    if (inner_->broken) {
      dropped = std::move(embedder_);
    } else {
      inner_->embedder = std::move(embedder_);
      inner_->busy = false;
      inner_->last_use = inner_->now();
    }
    inner_->changed.notify_all();
  }
}

Result<SharedEmbedder::Lease> SharedEmbedder::acquire(bool priority) const {
  std::unique_ptr<TextEmbedder> held;
  {
    std::unique_lock lock(inner_->mutex);
    BreakOnThrow guard(inner_->broken);
    if (inner_->broken) return std::unexpected(embedder_broken());
    if (priority) {
      ++inner_->waiting;
      while (inner_->busy) {
        inner_->changed.wait(lock);
        if (inner_->broken) return std::unexpected(embedder_broken());
      }
      --inner_->waiting;
    } else {
      while (inner_->busy || inner_->waiting > 0) {
        inner_->changed.wait(lock);
        if (inner_->broken) return std::unexpected(embedder_broken());
      }
    }
    inner_->busy = true;
    held = std::move(inner_->embedder);
  }
  Lease lease(inner_, std::move(held));
  if (lease.embedder_) return lease;

  auto loaded = inner_->loader();
  if (!loaded) return std::unexpected(std::move(loaded).error());
  if (*loaded == nullptr || (*loaded)->generation() != inner_->generation ||
      (*loaded)->dimensions() != inner_->dimensions)
    return std::unexpected(embedder_broken());
  lease.embedder_ = std::move(*loaded);
  return lease;
}

SharedEmbedder::~SharedEmbedder() {
  std::unique_ptr<TextEmbedder> unloaded;
  std::lock_guard lock(inner_->mutex);
  unloaded = std::move(inner_->embedder);
}

bool SharedEmbedder::release_if_idle(std::chrono::milliseconds idle) const {
  return Inner::release_if_idle(*inner_, idle);
}

void SharedEmbedder::start_idle_reaper(std::chrono::milliseconds idle) const {
  start_reaper(inner_, idle, &Inner::release_if_idle);
}

std::string SharedEmbedder::generation() const { return inner_->generation; }

std::size_t SharedEmbedder::dimensions() const { return inner_->dimensions; }

Result<std::vector<Vector>> SharedEmbedder::embed(const std::vector<std::string>& texts, bool is_query) {
  if (is_query) {
    auto lease = KC_TRY(acquire(true));
    return lease->embed(texts, true);
  }
  return embed_passages(texts, [] { return true; });
}

Result<std::vector<Vector>> SharedEmbedder::embed_passages(const std::vector<std::string>& texts,
                                                           const std::function<bool()>& keep_going) const {
  auto paused = [] { return std::unexpected(vault::error(code::embedding_paused, "임베딩을 일시 중지했습니다.")); };
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (std::size_t begin = 0; begin < texts.size(); begin += 2) {
    if (!keep_going()) return paused();
    std::vector<std::string> group(texts.begin() + static_cast<std::ptrdiff_t>(begin),
                                   texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), begin + 2)));
    auto lease = KC_TRY(acquire(false));
    // Asked again: the wait for the lease may have been long.
    if (!keep_going()) return paused();
    auto vectors = KC_TRY(lease->embed(group, false));
    for (auto& v : vectors) out.push_back(std::move(v));
  }
  return out;
}

// ---- judge slot ----

struct SharedJudge::Inner {
  std::string generation;
  Loader loader;
  MonotonicClock now;

  std::mutex mutex;
  // Guarded by mutex:
  std::unique_ptr<Judge> judge;
  Clock::time_point last_use;
  bool broken = false;

  static bool release_if_idle(Inner& inner, std::chrono::milliseconds idle) {
    std::unique_ptr<Judge> unloaded;
    {
      std::lock_guard lock(inner.mutex);
      BreakOnThrow guard(inner.broken);
      if (inner.broken) return false;
      if (inner.now() - inner.last_use < idle) return false;
      unloaded = std::move(inner.judge);
    }
    return unloaded != nullptr;
  }
};

SharedJudge::SharedJudge(std::string generation, Loader loader, MonotonicClock clock)
    : inner_(std::make_shared<Inner>()) {
  inner_->generation = std::move(generation);
  inner_->loader = std::move(loader);
  inner_->now = or_steady(std::move(clock));
  inner_->last_use = inner_->now();
}

bool SharedJudge::release_if_idle(std::chrono::milliseconds idle) const {
  return Inner::release_if_idle(*inner_, idle);
}

void SharedJudge::start_idle_reaper(std::chrono::milliseconds idle) const {
  start_reaper(inner_, idle, &Inner::release_if_idle);
}

std::string SharedJudge::generation() const { return inner_->generation; }

Result<std::vector<float>> SharedJudge::score(std::string_view request, const std::vector<std::string>& passages) {
  std::unique_lock lock(inner_->mutex);
  BreakOnThrow guard(inner_->broken);
  if (inner_->broken) return std::unexpected(judge_broken());
  if (!inner_->judge) {
    auto loaded = inner_->loader();
    if (!loaded) return std::unexpected(std::move(loaded).error());
    if (*loaded == nullptr || (*loaded)->generation() != inner_->generation) return std::unexpected(judge_broken());
    inner_->judge = std::move(*loaded);
  }
  inner_->last_use = inner_->now();
  auto scores = inner_->judge->score(request, passages);
  inner_->last_use = inner_->now();
  return scores;
}

}  // namespace knowledge_core::embedding
