// A vault together with the rights of one headless caller (the command line,
// or an agent through the MCP server): reading, creating new notes in one
// create folder (the "inbox"), or both. Every headless operation goes through
// one method here, which checks the right it needs and forwards to the vault.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document.h"
#include "error.h"
#include "vault/store/health.h"
#include "vault/maintenance/maintenance.h"
#include "vault/store/review.h"
#include "vault/context/pipeline.h"
#include "vault/search/search.h"
#include "vault/store/vault.h"

namespace knowledge_core {

class HeadlessAccess {
 public:
  // Root and state folder as for Vault::open.
  [[nodiscard]] static Result<HeadlessAccess> read_only(const fs::path& root, const fs::path& state_folder);
  // The create folder is checked (headless::validate_inbox) before anything
  // is opened; "" is the vault root.
  [[nodiscard]] static Result<HeadlessAccess> create_only(const fs::path& root, const fs::path& state_folder,
                                                          std::string inbox);
  [[nodiscard]] static Result<HeadlessAccess> read_and_create(const fs::path& root, const fs::path& state_folder,
                                                              std::string inbox);

  const Vault& vault() const { return vault_; }
  const std::optional<std::string>& inbox() const { return inbox_; }
  bool can_read() const { return can_read_; }

  // ---- read right ----

  // The exact saved note; the empty path is refused.
  [[nodiscard]] Result<DocumentSnapshot> read(std::string_view path) const;
  // One folder ("" for the root; one trailing "/" is dropped).
  [[nodiscard]] Result<std::vector<VaultEntry>> list(std::string_view folder) const;

  [[nodiscard]] Result<SearchResponse> search_with(const SearchRequest& request, const MeaningSource& meaning) const;
  // Context packing for this caller; every argument passes on unchanged.
  [[nodiscard]] Result<ContextBundle> context_checked(const ContextRequest& request, const MeaningSource& meaning,
                                                      Judge* judge, ExternalCheck* external) const;
  [[nodiscard]] Result<IndexStatus> index_status() const;
  // An incremental reconcile / a full one (keyword index rebuilt), both
  // without progress reports.
  [[nodiscard]] Result<ReconcileReport> reconcile() const;
  [[nodiscard]] Result<ReconcileReport> rebuild_index() const;
  // The embedding pass: vectors under `model` for every chunk without one.
  [[nodiscard]] Result<EmbedReport> embed_pending(
      const std::string& model,
      const std::function<Result<std::vector<std::vector<float>>>(const std::vector<std::string>&)>& embed,
      const std::function<bool(std::uint32_t, std::uint32_t)>& keep_going) const;

  [[nodiscard]] Result<std::vector<PendingSave>> pending_saves() const;
  [[nodiscard]] Result<std::optional<DocumentSnapshot>> resolve_pending_save(std::string_view request,
                                                                             SaveResolution resolution) const;
  [[nodiscard]] Result<StateHealth> state_health() const;
  [[nodiscard]] Result<StateReset> reset_state() const;

  // ---- create right ----

  // Creates one new note named `file_name` in the create folder, making the
  // folder first (with `parents`, its missing ancestors too). The request is
  // named by the create folder and the key, so a retry with the same key and
  // the same name and content answers the first outcome again, and the same
  // key with anything else is "IDEMPOTENCY_MISMATCH". Never replaces a file.
  // `requests` is the front end's prefix of the request id, for the
  // journal's request ids are the front ends' to name.
  [[nodiscard]] Result<DocumentSnapshot> create_with_parents(std::string_view requests, std::string_view file_name,
                                                             std::string_view content, std::string_view idempotency_key,
                                                             bool parents) const;
  // Indexes a note just created; false without the create right or when
  // indexing did not happen (the note stays created either way).
  bool index_created(const DocumentSnapshot& snapshot) const;

 private:
  HeadlessAccess(Vault vault, std::optional<std::string> inbox, bool can_read)
      : vault_(std::move(vault)), inbox_(std::move(inbox)), can_read_(can_read) {}

  [[nodiscard]] Result<void> need_read() const;

  Vault vault_;
  std::optional<std::string> inbox_;
  bool can_read_ = false;
};

namespace headless {

// The portable file-name rule: empty or over 240 bytes, ending in " " or ".",
// one of <>:"/\|?* or a control character, or a reserved device name (CON,
// PRN, AUX, NUL, COM1-9, LPT1-9 before the first ".", any ASCII case).
bool invalid_name(std::string_view name);

// The create-folder rule: a relative folder ("" allowed) whose every piece
// is a portable file name.
[[nodiscard]] Result<void> validate_inbox(std::string_view folder);

}  // namespace headless
}  // namespace knowledge_core
