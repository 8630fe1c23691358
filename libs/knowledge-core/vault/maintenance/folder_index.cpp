// The index operations of the desktop: its overview, and emptying or
// thinning an index while no pass of any process works on it.
#include <algorithm>

#include "indexing/index_store.h"
#include "vault/maintenance/maintenance.h"
#include "vault/store/vault.h"

namespace knowledge_core {

json::Record IndexOverview::to_json() const {
  json::Record j;
  j["markdownFiles"] = markdown_files;
  j["status"] = status.to_json();
  return j;
}

Result<ReconcileReport> Vault::reconcile_with_progress(
    const std::function<void(const ReconcileProgress&)>& progress) const {
  return reconcile_reporting(false, progress);
}

Result<ReconcileReport> Vault::rebuild_index(const std::function<void(const ReconcileProgress&)>& progress) const {
  return reconcile_reporting(true, progress);
}

Result<IndexOverview> Vault::index_overview() const {
  IndexOverview out;
  out.status = KC_TRY(index_status());
  auto store = KC_TRY(index_store());
  out.markdown_files = out.status.indexed_documents;
  for (const auto& skipped : out.status.skipped) {
    if (!vault::markdown(skipped.path)) continue;
    if (!KC_TRY_MAP(store.holds(skipped.path), indexing::index_error)) ++out.markdown_files;
  }
  return out;
}

Result<void> Vault::reset_folder_indexes(const Vault& opened, const Vault* previous) {
  std::vector<const Vault*> folders{&opened};
  if (previous && previous->id() != opened.id()) folders.push_back(previous);
  // One order for every caller, so two resets never wait on each other's locks.
  std::ranges::sort(folders, {}, [](const Vault* v) { return v->id(); });

  std::vector<platform::FileLock> held;
  for (const Vault* v : folders) {
    auto reconcile = KC_TRY(v->reconcile_lock());
    auto embed = reconcile ? KC_TRY(v->embed_lock()) : std::nullopt;
    if (!reconcile || !embed)
      return std::unexpected(vault::error(code::busy, "폴더의 색인 또는 임베딩 작업이 끝난 뒤 다시 시도하세요."));
    held.push_back(std::move(*reconcile));
    held.push_back(std::move(*embed));
  }
  std::vector<indexing::IndexStore> stores;
  for (const Vault* v : folders) stores.push_back(KC_TRY(v->index_store()));
  for (auto& store : stores) KC_TRY_MAP(store.clear(), indexing::index_error);
  return {};
}

Result<void> Vault::clear_vectors() const {
  auto lock = KC_TRY(embed_lock());
  if (!lock)
    return std::unexpected(
        vault::error(code::busy, "다른 작업이 이 폴더를 임베딩하고 있습니다. 끝난 뒤 다시 시도하세요."));
  auto store = KC_TRY(index_store());
  KC_TRY_MAP(store.clear_vectors(), indexing::index_error);
  return {};
}

}  // namespace knowledge_core
