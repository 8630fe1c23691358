// Shared model slots: one loaded instance of a model per slot, shared by
// every thread of the process. A slot loads its model on first use through
// its loader, lends it to one caller at a time, and unloads it after a
// period without use. Both kinds are models themselves, so callers hold a
// slot wherever they would hold a model.
//
// Embedder slot states: empty and free -> (acquire: lent out, loading
// inside the lease) -> loaded and free -> (acquire) lent out -> (lease
// dropped) loaded and free -> (release_if_idle) empty and free. Loading and
// embedding run outside the slot's mutex, protected by the busy flag;
// search questions (priority callers) overtake waiting passage jobs, and a
// passage job takes the model for two passages at a time.
//
// Judge slots load and score while holding their mutex: callers are served
// one at a time, in the order the mutex grants it.
//
// A slot's mutex carries a broken mark, set when an exception escapes while
// the mutex is held; every later use fails.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "embedding/model.h"
#include "error.h"

namespace knowledge_core::embedding {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The reaper's sleep between checks for an idle time: 10 ms below 10 ms,
// else the idle time, at most 30 s.
std::chrono::milliseconds reaper_period(std::chrono::milliseconds idle);

class SharedEmbedder : public TextEmbedder {
 public:
  // Thread-safe; called outside the slot's mutex.
  using Loader = std::function<Result<std::unique_ptr<TextEmbedder>>()>;
  struct Inner;

  // Exclusive use of the slot's embedder; dropping it gives the embedder
  // back (or, when its load failed, frees the slot empty).
  class Lease {
   public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    TextEmbedder& operator*() const { return *embedder_; }
    TextEmbedder* operator->() const { return embedder_.get(); }

   private:
    friend class SharedEmbedder;
    Lease(std::shared_ptr<Inner> inner, std::unique_ptr<TextEmbedder> embedder)
        : inner_(std::move(inner)), embedder_(std::move(embedder)) {}
    std::shared_ptr<Inner> inner_;
    std::unique_ptr<TextEmbedder> embedder_;
  };

  // An empty slot promising vectors of `generation` with `dimensions`
  // components; nothing is loaded.
  SharedEmbedder(std::string generation, std::size_t dimensions, Loader loader, MonotonicClock clock = {});
  // Unloads the embedder at once, even while the reaper is looking at the slot.
  ~SharedEmbedder() override;
  SharedEmbedder(const SharedEmbedder&) = delete;
  SharedEmbedder& operator=(const SharedEmbedder&) = delete;

  // Takes the embedder, loading it when the slot is empty. A priority
  // caller waits only for the current lease; an ordinary one also lets
  // every waiting priority caller go first.
  [[nodiscard]] Result<Lease> acquire(bool priority) const;

  // Unloads the embedder when it is neither lent out nor awaited and has
  // not been used for `idle`; true when one was unloaded.
  bool release_if_idle(std::chrono::milliseconds idle) const;

  // A thread that calls release_if_idle(idle) every reaper_period(idle)
  // for as long as the slot exists; it never keeps the slot alive.
  void start_idle_reaper(std::chrono::milliseconds idle) const;

  std::string generation() const override;
  std::size_t dimensions() const override;
  // A question: one priority lease for all texts. Passages: an ordinary
  // lease for each group of two, in order. Errors come back unchanged; the
  // vectors are not checked here.
  [[nodiscard]] Result<std::vector<Vector>> embed(const std::vector<std::string>& texts, bool is_query) override;
  // Passages as embed does them, asking `keep_going` before taking each
  // lease and again once it is held: false ends with "EMBEDDING_PAUSED".
  // A pausable embedding job uses this; the lease given back after every
  // two texts lets a waiting question in. No texts: no lease, no load.
  [[nodiscard]] Result<std::vector<Vector>> embed_passages(const std::vector<std::string>& texts,
                                                           const std::function<bool()>& keep_going) const;

 private:
  std::shared_ptr<Inner> inner_;
};

class SharedJudge : public Judge {
 public:
  // Called while the slot's mutex is held.
  using Loader = std::function<Result<std::unique_ptr<Judge>>()>;
  struct Inner;

  SharedJudge(std::string generation, Loader loader, MonotonicClock clock = {});

  bool release_if_idle(std::chrono::milliseconds idle) const;
  void start_idle_reaper(std::chrono::milliseconds idle) const;

  std::string generation() const override;
  [[nodiscard]] Result<std::vector<float>> score(std::string_view request,
                                                 const std::vector<std::string>& passages) override;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace knowledge_core::embedding
