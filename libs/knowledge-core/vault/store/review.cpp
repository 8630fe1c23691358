#include "vault/store/review.h"

#include "platform/fs.h"
#include "text/unicode.h"
#include "vault/store/drafts.h"
#include "vault/store/internal.h"

namespace knowledge_core {

namespace {

constexpr std::string_view kChangedAgain = "그사이 파일이 다시 바뀌었습니다. 다시 확인하세요.";

// What recovery settles by itself: the file shows one side of the save.
bool settled_by_file(const PendingRow& row, const Current& current) {
  if (current.kind == Current::Kind::bytes)
    return (row.after && *row.after == current.bytes) || (row.before && *row.before == current.bytes);
  if (current.kind == Current::Kind::missing) return !row.after || !row.before;
  return false;
}

bool same_current(const Current& a, const Current& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == Current::Kind::bytes) return a.bytes == b.bytes;
  return a.state() == b.state();
}

std::optional<PendingRow> find_row(std::vector<PendingRow>& rows, std::string_view request) {
  for (auto& r : rows)
    if (r.request == request) return std::move(r);
  return std::nullopt;
}

std::optional<std::string> decoded(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  return review::text(*bytes);
}

}  // namespace

json::Record PendingSave::to_json() const {
  auto opt = [](const std::optional<std::string>& s) { return s ? json::Record(*s) : json::Record(nullptr); };
  json::Record j;
  j["request"] = request;
  j["relativePath"] = relative_path;
  j["documentId"] = document_id;
  j["kind"] = kind;
  j["before"] = opt(before);
  j["requested"] = opt(requested);
  j["current"] = opt(current);
  j["currentState"] = current_state;
  return j;
}

std::string PendingSave::serialize() const { return json::dump(to_json()); }

std::string_view to_string(SaveResolution r) {
  return r == SaveResolution::keep_current ? "keep-current" : "apply-requested";
}

std::optional<SaveResolution> parse_resolution(std::string_view text) {
  if (text == "keep-current") return SaveResolution::keep_current;
  if (text == "apply-requested") return SaveResolution::apply_requested;
  return std::nullopt;
}

namespace review {

std::string text(std::string_view bytes) { return text::utf8_lossy(bytes); }

std::string draft_id(std::string_view request) { return "review-" + vault::digest(request).substr(0, 32); }

}  // namespace review

Result<std::vector<PendingSave>> Vault::pending_saves() const {
  auto locks = KC_TRY(lock());
  auto db = KC_TRY(database());
  if (auto settled = recover(db); !settled && settled.error().code != code::recovery_required)
    return std::unexpected(settled.error());
  std::vector<PendingSave> out;
  for (const auto& row : KC_TRY(pending_rows(db))) {
    Current current = KC_TRY(current_of(row.path));
    if (settled_by_file(row, current)) continue;
    std::string kind = !row.before ? "create" : !row.after ? "delete" : "update";
    std::optional<std::string> now;
    if (current.kind == Current::Kind::bytes) now = review::text(current.bytes);
    out.push_back(PendingSave{row.request, row.path, row.document_id, std::move(kind), decoded(row.before),
                              decoded(row.after), std::move(now), current.state()});
  }
  return out;
}

Result<std::optional<DocumentSnapshot>> Vault::resolve_pending_save(std::string_view request,
                                                                    SaveResolution resolution) const {
  using Outcome = std::optional<DocumentSnapshot>;
  PendingRow row;
  Current seen;
  std::optional<DocumentSnapshot> observed;
  {
    auto locks = KC_TRY(lock());
    auto db = KC_TRY(database());
    auto rows = KC_TRY(pending_rows(db));
    auto found = find_row(rows, request);
    if (!found) return std::unexpected(vault::error(code::not_found, "검토할 저장 요청이 없습니다."));
    row = std::move(*found);
    seen = KC_TRY(current_of(row.path));
    if (!settled_by_file(row, seen) && seen.kind == Current::Kind::bytes)
      observed = KC_TRY(observe(db, row.path, seen.bytes));
  }
  if (settled_by_file(row, seen)) {
    KC_TRY(pending_saves());
    auto now = read(row.path);
    if (!now) {
      if (now.error().code == code::not_found) return Outcome();
      return std::unexpected(now.error());
    }
    return Outcome(std::move(*now));
  }

  const bool apply = resolution == SaveResolution::apply_requested;
  if (apply && seen.kind == Current::Kind::unreadable) {
    std::string m = "지금 파일을 읽을 수 없어(" + seen.code +
                    ") 요청했던 내용으로 덮어쓸 수 없습니다. 파일을 확인한 뒤 다시 시도하세요.";
    return std::unexpected(vault::error(code::conflict, m));
  }

  // Keep the losing side before anything changes.
  std::optional<DraftRecord> draft;
  DocumentSnapshot row_base{id_, row.document_id, row.path, row.revision, {}, std::nullopt};
  if (apply && seen.kind == Current::Kind::bytes) {
    DocumentSnapshot base = row_base;
    base.content = row.after ? review::text(*row.after) : std::string();
    draft = DraftRecord{review::draft_id(request), 1, std::move(base), review::text(seen.bytes), "source", {},
                        std::nullopt};
  } else if (!apply && row.after) {
    DocumentSnapshot base = observed ? *observed : row_base;
    draft = DraftRecord{review::draft_id(request), 1, std::move(base), review::text(*row.after), "source", {},
                        std::nullopt};
  }
  if (draft) KC_TRY(checkpoint(*draft));

  auto locks = KC_TRY(lock());
  auto db = KC_TRY(database());
  auto rows = KC_TRY(pending_rows(db));
  if (!find_row(rows, request))
    return std::unexpected(vault::error(code::conflict, "이 저장 요청은 그사이 정리되었습니다. 다시 확인하세요."));
  Current now = KC_TRY(current_of(row.path));
  if (!same_current(now, seen)) return std::unexpected(vault::error(code::conflict, kChangedAgain));

  if (!apply) {
    KC_TRY(vault::abort_request(db, request));
    if (now.kind != Current::Kind::bytes) return Outcome();
    return Outcome(KC_TRY(observe(db, row.path, now.bytes)));
  }

  if (row.after) KC_TRY(vault::detail::make_parent_folders(*this, row.path));
  fs::path target = KC_TRY(path(row.path, true));
  auto check = [&]() -> Result<void> {
    Current again = KC_TRY(current_of(row.path));
    if (!same_current(again, seen)) return std::unexpected(vault::error(code::conflict, kChangedAgain));
    return {};
  };
  std::optional<std::string_view> content;
  if (row.after) content = *row.after;
  auto folder = KC_TRY(open_folder(relative_of(target.parent_path())));
  KC_TRY(vault::swap_note(folder, target.filename().native(), content, /*create=*/seen.kind == Current::Kind::missing,
                          check, *env_));
  // As in a save: the rename is visible, so the folder's sync cannot undo it.
  (void)env_->sync_folder(folder);
  return finish(db, request, row.path, row.document_id, row.revision, content);
}

}  // namespace knowledge_core
