// The index's status, read beside any reconcile or embedding pass.
#include <set>

#include "indexing/index_store.h"
#include "platform/fs.h"
#include "vault/maintenance/maintenance.h"
#include "vault/store/vault.h"

namespace knowledge_core {

Result<indexing::IndexStore> Vault::index_store() const {
  KC_TRY(platform::create_directories(index_dir(), 0700));
  return indexing::IndexStore::open(index_dir());
}

Result<std::vector<std::string>> Vault::pending(sql::Connection& db) const {
  auto st = KC_TRY_MAP(db.prepare("SELECT path FROM documents WHERE needs_index=1"), vault::db_error);
  std::vector<std::string> out;
  while (KC_TRY_MAP(st.step(), vault::db_error)) {
    std::string path = st.text(0);
    // A hidden note read or written by name is never indexed, so never pending.
    if (!vault::hidden(path)) out.push_back(std::move(path));
  }
  return out;
}

Result<IndexStatus> Vault::index_status() const {
  bool reconciling = !KC_TRY(reconcile_lock()).has_value();  // released at once when taken
  auto store = KC_TRY(index_store());
  auto reconciled = KC_TRY_MAP(store.reconciled(), indexing::index_error);
  auto notes = KC_TRY_MAP(store.count(), indexing::index_error);

  std::uint32_t pending_count = 0;
  {
    auto db = KC_TRY(database());
    std::set<std::string> skipped_paths;
    for (const auto& s : reconciled.skipped) skipped_paths.insert(s.path);
    for (const auto& p : KC_TRY(pending(db)))
      if (!skipped_paths.contains(p)) ++pending_count;
  }

  auto model = KC_TRY_MAP(store.meta("model_gen"), indexing::index_error);
  auto [embedded, total] = KC_TRY_MAP(store.vector_progress(), indexing::index_error);

  IndexStatus s;
  s.vault_id = id_;
  s.model_generation = model;
  s.semantic_state = !model ? "unavailable" : embedded < total ? "pending" : "ready";
  if (reconciling) {
    s.keyword_state = "reconciling";
  } else if (notes == 0 && !reconciled.at) {
    s.keyword_state = "empty";
  } else if (reconciled.at && reconciled.complete && pending_count == 0) {
    s.keyword_state = "ready";
  } else {
    s.keyword_state = "partial";
  }
  s.embedded_chunks = embedded;
  s.total_chunks = total;
  s.indexed_documents = notes;
  s.pending_documents = pending_count;
  for (auto& e : reconciled.skipped) s.skipped.push_back(SkippedFile{std::move(e.path), std::move(e.reason)});
  s.last_reconciled_at = reconciled.at;
  s.last_reconcile_complete = reconciled.complete;
  if (embedded > 0) s.last_embedded_at = KC_TRY_MAP(store.embedded_at(), indexing::index_error);
  return s;
}

}  // namespace knowledge_core
