// The two locked note operations: the read and the idempotent write.
#include "platform/fault.h"
#include "platform/fs.h"
#include "text/unicode.h"
#include "vault/store/vault.h"

namespace knowledge_core {

namespace {

constexpr std::string_view kOutsideChange =
    "파일이 외부에서 변경되거나 같은 이름이 있습니다. 현재 내용을 다시 확인하세요.";
constexpr std::string_view kChangedWhileSaving = "저장 중 파일이 변경되었습니다. 편집 내용은 유지됩니다.";
constexpr std::size_t kRequestIdLimit = 128;

bool one_of(const std::string& c, std::initializer_list<std::string_view> codes) {
  for (auto x : codes)
    if (c == x) return true;
  return false;
}

}  // namespace

Result<DocumentSnapshot> Vault::read(std::string_view relative) const {
  std::string spelled_path = KC_TRY(spelled(relative, true));
  Session s = KC_TRY(session());
  auto bytes = KC_TRY(note_bytes(spelled_path));
  if (!bytes) return std::unexpected(vault::error(code::not_found, "파일이 삭제되거나 이동되었습니다."));
  return observe(s.db, spelled_path, *bytes);
}

Result<std::optional<DocumentSnapshot>> Vault::mutate(std::string_view request, std::string_view relative,
                                                      std::optional<std::string_view> expected,
                                                      std::optional<std::string_view> content) const {
  using Outcome = std::optional<DocumentSnapshot>;
  if (request.empty() || request.size() > kRequestIdLimit || (!expected && !content) ||
      !text::valid_utf8(request) || (expected && !text::valid_utf8(*expected)))
    return std::unexpected(vault::error(code::invalid_request, "잘못된 저장 요청입니다."));
  if (content && content->size() > kNoteLimitBytes)
    return std::unexpected(vault::error(code::too_large, "Markdown 파일은 10 MiB까지 지원합니다."));
  // Text that is not UTF-8 would be written and then refused at commit,
  // leaving the journal to sort it out; refuse it before anything happens.
  if (content && !text::valid_utf8(*content))
    return std::unexpected(vault::error(code::invalid_encoding, "UTF-8 Markdown 파일만 지원합니다."));

  std::string digest = vault::request_digest(relative, expected, content);
  std::string spelled_path = KC_TRY(spelled(relative, true));
  fs::path target = KC_TRY(path(spelled_path, true));
  if (!vault::markdown(target.native()))
    return std::unexpected(
        vault::error(code::invalid_path, "파일 이름은 .md 또는 .markdown으로 끝나야 합니다."));

  Session s = KC_TRY(session());
  sql::Connection& db = s.db;

  {
    auto st = KC_TRY_MAP(db.prepare("SELECT digest,status,result FROM journal WHERE request=?"), vault::db_error);
    KC_TRY_MAP(st.bind_all(request), vault::db_error);
    if (KC_TRY_MAP(st.step(), vault::db_error)) {
      if (st.text(0) != digest)
        return std::unexpected(
            vault::error(code::idempotency_mismatch, "같은 요청 ID에 다른 내용이 전달되었습니다."));
      if (st.text(1) == "committed") return vault::replayed_result(st.optional_text(2), content);
    }
  }

  auto before = note_bytes(spelled_path);
  if (!before) {
    if (one_of(before.error().code, {code::too_large, code::invalid_encoding}))
      return std::unexpected(vault::error(
          code::conflict, "같은 이름의 파일을 읽을 수 없어 저장할 수 없습니다. 현재 파일을 확인하세요."));
    return std::unexpected(before.error());
  }
  std::optional<DocumentSnapshot> current;
  if (*before) current = KC_TRY(observe(db, spelled_path, **before));

  std::string document_id;
  if (!current) {
    if (expected) return std::unexpected(vault::error(code::conflict, kOutsideChange));
    document_id = vault::uid();
  } else {
    if (!expected || *expected != current->revision)
      return std::unexpected(vault::error(code::conflict, kOutsideChange));
    document_id = current->document_id;
  }

  if (content && *before && *content == **before) {
    KC_TRY_MAP(db.execute("INSERT OR REPLACE INTO journal VALUES (?1,?2,?3,?4,?5,NULL,NULL,'committed',?6)",
                          request, digest, spelled_path, document_id, current->revision,
                          vault::stored_result(current)),
               vault::db_error);
    return Outcome(std::move(current));
  }

  std::string revision = vault::uid();
  std::optional<sql::Blob> before_blob, after_blob;
  if (*before) before_blob = sql::Blob(**before);
  if (content) after_blob = sql::Blob(*content);
  KC_TRY_MAP(db.execute("INSERT OR REPLACE INTO journal VALUES (?1,?2,?3,?4,?5,?6,?7,'pending',NULL)", request,
                        digest, spelled_path, document_id, revision, before_blob, after_blob),
             vault::db_error);
  platform::fault::point("mutate:pending-written");

  auto check = [&]() -> Result<void> {
    auto changed = [] { return std::unexpected(vault::error(code::conflict, kChangedWhileSaving)); };
    auto again = path(spelled_path, true);
    if (!again) {
      if (one_of(again.error().code, {code::not_found, code::too_large, code::invalid_encoding})) return changed();
      return std::unexpected(again.error());
    }
    auto now = note_bytes(spelled_path);
    if (!now) {
      if (one_of(now.error().code, {code::not_found, code::too_large, code::invalid_encoding})) return changed();
      return std::unexpected(now.error());
    }
    if (now->has_value() != before->has_value()) return changed();
    if (*now && **now != **before) return changed();
    return {};
  };
  auto folder = open_folder(relative_of(target.parent_path()));
  if (!folder) {
    KC_TRY(vault::abort_request(db, request));
    return std::unexpected(folder.error());
  }
  if (auto swapped = vault::swap_note(*folder, target.filename().native(), content, /*create=*/!expected, check, *env_);
      !swapped) {
    KC_TRY(vault::abort_request(db, request));
    return std::unexpected(swapped.error());
  }

  // The rename is already visible. Should the folder's sync fail, the save
  // is still reported as done: the journal row commits below, and telling
  // the caller it failed would be wrong about what the note now holds.
  (void)env_->sync_folder(*folder);
  platform::fault::point("mutate:folder-synced");

  auto finished = finish(db, request, spelled_path, document_id, revision, content);
  if (!finished)
    return std::unexpected(
        vault::error(code::recovery_required, "파일 반영 후 상태 확인이 필요합니다. 다시 열어 확인하세요."));
  platform::fault::point("mutate:finished");
  return finished;
}

}  // namespace knowledge_core
