// The index's status, read beside any reconcile or embedding pass.
#include <set>

#include "indexing/index_store.h"
#include "platform/fs.h"
#include "vault/maintenance/index_status.h"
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

namespace {

// The keyword state from its facts; `notes` is asked only when it decides.
template <class CountNotes>
Result<std::string> keyword_state(bool reconciling, const indexing::Reconciled& reconciled,
                                  std::uint32_t pending_count, CountNotes&& notes) {
  if (reconciling) return std::string("reconciling");
  if (!reconciled.at && KC_TRY(notes()) == 0) return std::string("empty");
  if (reconciled.at && reconciled.complete && pending_count == 0) return std::string("ready");
  return std::string("partial");
}

// Notes the state database still flags for indexing, less the skipped ones.
Result<std::uint32_t> pending_count(const Vault& v, const indexing::Reconciled& reconciled) {
  auto db = KC_TRY(v.database());
  std::set<std::string> skipped_paths;
  for (const auto& s : reconciled.skipped) skipped_paths.insert(s.path);
  std::uint32_t count = 0;
  for (const auto& p : KC_TRY(v.pending(db)))
    if (!skipped_paths.contains(p)) ++count;
  return count;
}

}  // namespace

Result<KeywordStatus> keyword_status(const Vault& v, indexing::IndexStore& store) {
  bool reconciling = !KC_TRY(v.reconcile_lock()).has_value();  // released at once when taken
  auto reconciled = KC_TRY_MAP(store.reconciled(), indexing::index_error);
  auto pending = KC_TRY(pending_count(v, reconciled));
  auto state = KC_TRY(keyword_state(reconciling, reconciled, pending,
                                    [&]() -> Result<std::uint32_t> { return KC_TRY_MAP(store.count(), indexing::index_error); }));
  return KeywordStatus{std::move(state), reconciled.at};
}

Result<SemanticStatus> semantic_status(indexing::IndexStore& store) {
  SemanticStatus out;
  out.model_generation = KC_TRY_MAP(store.meta("model_gen"), indexing::index_error);
  if (!out.model_generation) return out;  // no model: nothing to count
  auto [embedded, total] = KC_TRY_MAP(store.vector_progress(), indexing::index_error);
  out.state = embedded < total ? "pending" : "ready";
  return out;
}

Result<IndexStatus> Vault::index_status() const {
  bool reconciling = !KC_TRY(reconcile_lock()).has_value();  // released at once when taken
  auto store = KC_TRY(index_store());
  auto reconciled = KC_TRY_MAP(store.reconciled(), indexing::index_error);
  auto notes = KC_TRY_MAP(store.count(), indexing::index_error);
  auto pending = KC_TRY(pending_count(*this, reconciled));
  auto model = KC_TRY_MAP(store.meta("model_gen"), indexing::index_error);
  auto [embedded, total] = KC_TRY_MAP(store.vector_progress(), indexing::index_error);

  IndexStatus s;
  s.vault_id = id_;
  s.model_generation = model;
  s.semantic_state = !model ? "unavailable" : embedded < total ? "pending" : "ready";
  s.keyword_state = KC_TRY(keyword_state(reconciling, reconciled, pending, [&]() -> Result<std::uint32_t> { return notes; }));
  s.embedded_chunks = embedded;
  s.total_chunks = total;
  s.indexed_documents = notes;
  s.pending_documents = pending;
  for (auto& e : reconciled.skipped) s.skipped.push_back(SkippedFile{std::move(e.path), std::move(e.reason)});
  s.last_reconciled_at = reconciled.at;
  s.last_reconcile_complete = reconciled.complete;
  if (embedded > 0) s.last_embedded_at = KC_TRY_MAP(store.embedded_at(), indexing::index_error);
  return s;
}

}  // namespace knowledge_core
