// The embedding pass: a vector for every chunk that has none.
#include <algorithm>
#include <cmath>
#include <deque>
#include <unordered_map>

#include "embedding/passage.h"
#include "indexing/index_store.h"
#include "vault/maintenance/maintenance.h"
#include "vault/store/vault.h"

namespace knowledge_core {

namespace {

using indexing::index_error;

constexpr std::uint32_t kBatch = 32;
constexpr std::size_t kCacheEntries = 256;

Result<std::pair<std::uint32_t, std::uint32_t>> counts(indexing::IndexStore& store) {
  return KC_TRY_MAP(store.vector_progress(), index_error);
}

}  // namespace

Result<EmbedReport> Vault::embed_pending(const std::string& model, const EmbedFn& embed,
                                         const KeepGoingFn& keep_going) const {
  auto store = KC_TRY(index_store());
  auto held = KC_TRY(embed_lock());
  if (!held) {
    auto [vectors, chunks] = KC_TRY(counts(store));
    return EmbedReport{0, chunks > vectors ? chunks - vectors : 0, false};
  }
  KC_TRY_MAP(store.adopt_model(model), index_error);

  std::unordered_map<std::string, std::vector<float>> cache;
  std::deque<std::string> inserted;
  std::uint32_t embedded = 0;
  std::int64_t handled = 0;  // every chunk id up to here got its vector or is gone
  for (;;) {
    auto [vectors, chunks] = KC_TRY(counts(store));
    if (vectors >= chunks) return EmbedReport{embedded, 0, true};
    if (keep_going && !keep_going(vectors, chunks)) return EmbedReport{embedded, chunks - vectors, false};

    auto batch = KC_TRY_MAP(store.chunks_without_vector(kBatch, handled), index_error);
    // Chunks without their note or text rows are counted but never listed:
    // an empty batch would otherwise go round for ever.
    if (batch.empty()) return EmbedReport{embedded, chunks - vectors, false};

    std::vector<std::string> texts;
    std::vector<std::string> fresh;
    for (const auto& row : batch) {
      texts.push_back(indexing::store::chunk_passage(row.title, row.heading_path, row.body));
      if (!cache.contains(texts.back()) && std::find(fresh.begin(), fresh.end(), texts.back()) == fresh.end())
        fresh.push_back(texts.back());
    }
    if (!fresh.empty()) {
      auto made = embed(fresh);
      if (!made) {
        if (made.error().code == code::embedding_paused) {
          auto [v, c] = KC_TRY(counts(store));
          return EmbedReport{embedded, c > v ? c - v : 0, false};
        }
        return std::unexpected(made.error());
      }
      if (made->size() != fresh.size())
        return std::unexpected(vault::error(code::semantic_unavailable, "임베딩 결과 개수가 입력과 다릅니다."));
      auto stored_width = KC_TRY_MAP(store.vector_width(), index_error);
      std::size_t width = stored_width ? *stored_width : made->front().size();
      if (width < 1) width = 1;
      for (const auto& v : *made)
        if (!embedding::valid_unit_vector(v, width))
          return std::unexpected(vault::error(
              code::semantic_unavailable, "임베딩 결과가 모델 규격(차원·단위 길이)에 맞지 않아 저장하지 않았습니다."));
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        cache.emplace(fresh[i], std::move((*made)[i]));
        inserted.push_back(fresh[i]);
      }
    }
    std::vector<std::pair<std::int64_t, std::vector<float>>> pairs;
    for (std::size_t i = 0; i < batch.size(); ++i) pairs.emplace_back(batch[i].chunk, cache.at(texts[i]));
    while (cache.size() > kCacheEntries) {
      cache.erase(inserted.front());
      inserted.pop_front();
    }
    auto stored = KC_TRY_MAP(store.store_vectors(model, pairs), index_error);
    embedded += stored;
    handled = batch.back().chunk;
    if (stored == 0) {
      auto recorded = KC_TRY_MAP(store.meta("model_gen"), index_error);
      if (!recorded || *recorded != model) {
        auto [v, c] = KC_TRY(counts(store));
        return EmbedReport{embedded, c > v ? c - v : 0, false};
      }
    }
  }
}

}  // namespace knowledge_core
