// The desktop's memory of the folder to reopen: one row in
// "<state folder>/workspace.sqlite", guarded by SQLite alone.
#include "platform/fs.h"
#include "text/unicode.h"
#include "vault/store/drafts.h"
#include "vault/store/vault.h"

namespace knowledge_core {

namespace {

constexpr std::string_view kWorkspaceTable =
    "CREATE TABLE active_vault(singleton INTEGER PRIMARY KEY CHECK(singleton=1), id TEXT NOT NULL, root TEXT NOT "
    "NULL);";

}  // namespace

namespace recovery {

Result<sql::Connection> workspace(const std::filesystem::path& state_folder) {
  KC_TRY(platform::create_directories(state_folder, 0777));
  return database(state_folder / "workspace.sqlite", kWorkspaceTable);
}

}  // namespace recovery

Result<void> Vault::remember() const {
  auto db = KC_TRY(recovery::workspace(state_.parent_path()));
  const std::string& root_text = root_.native();
  if (!text::valid_utf8(root_text))
    return std::unexpected(vault::error(code::invalid_path, "UTF-8 경로만 지원합니다."));
  KC_TRY_MAP(db.execute("INSERT INTO active_vault VALUES(1,?1,?2) ON CONFLICT(singleton) DO UPDATE SET "
                        "id=excluded.id,root=excluded.root",
                        id_, root_text),
             vault::db_error);
  return {};
}

Result<std::optional<Vault>> Vault::restore(const fs::path& state_folder) {
  auto db = KC_TRY(recovery::workspace(state_folder));
  auto st = KC_TRY_MAP(db.prepare("SELECT id,root FROM active_vault WHERE singleton=1"), vault::db_error);
  if (!KC_TRY_MAP(st.step(), vault::db_error)) return std::optional<Vault>();
  std::string stored_id = st.text(0);
  std::string stored_root = st.text(1);

  std::string shown = text::utf8_lossy(stored_root);
  VaultError missing = vault::error(
      code::not_found, "지난번에 연 폴더(" + shown +
                           ")가 그 자리에 없습니다. 폴더를 옮기거나 이름을 바꿨다면 '폴더 열기'로 다시 선택하세요. "
                           "외장 디스크나 동기화 폴더에 있다면 연결한 뒤 앱을 다시 시작하세요.");
  VaultError moved = vault::error(code::permission_denied,
                                  "지난번에 연 폴더(" + shown + ")의 경로가 바뀌었습니다. '폴더 열기'로 다시 선택하세요.");
  auto file_error = [&](const VaultError& e) { return platform::is_not_found(e) ? missing : e; };

  fs::path root(stored_root);
  auto meta = platform::metadata(root, /*follow_links=*/false);
  if (!meta) return std::unexpected(file_error(meta.error()));
  if (meta->is_symlink()) return std::unexpected(moved);
  auto canonical = platform::canonical(root);
  if (!canonical) return std::unexpected(file_error(canonical.error()));
  if (!std::ranges::equal(*canonical, root)) return std::unexpected(moved);

  Vault v = KC_TRY(open(root, state_folder));
  if (v.id() != stored_id) KC_TRY(v.remember());
  return std::optional<Vault>(std::move(v));
}

}  // namespace knowledge_core
