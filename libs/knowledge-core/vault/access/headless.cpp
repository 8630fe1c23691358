#include "vault/access/headless.h"

#include "platform/fs.h"
#include "text/json.h"
#include "text/strings.h"
#include "text/unicode.h"

namespace knowledge_core {

namespace {

constexpr std::string_view kCreateOnly = "이 요청은 새 문서 생성만 허용합니다.";
constexpr std::string_view kReadOnly = "이 요청은 문서 읽기만 허용합니다.";
constexpr std::string_view kInsideVault = "Vault 내부 상대 경로를 사용하세요.";
constexpr std::size_t kNameLimitBytes = 240;
constexpr std::size_t kKeyLimitBytes = 128;

bool reserved_device(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

std::vector<std::string_view> pieces(std::string_view path) { return text::split_pieces(path, '/'); }

// Makes one folder of the create folder's chain exist, checked by the path
// guard before and after, so a link swapped in is never followed.
Result<void> ensure_folder(const Vault& v, std::string_view folder) {
  fs::path target = KC_TRY(v.path(folder, true));
  if (!platform::metadata(target, true)) {
    // Made by name inside its parent, opened through no link.
    auto parent = KC_TRY(v.open_folder(v.relative_of(target.parent_path())));
    auto made = parent.create_folder(target.filename().native(), 0777);
    if (!made && made.error().code != code::conflict) return std::unexpected(made.error());
    KC_TRY(parent.sync());
  }
  fs::path resolved = KC_TRY(v.path(folder, false));
  auto meta = KC_TRY(platform::metadata(resolved, false));
  if (!meta.is_directory()) return std::unexpected(vault::error(code::invalid_path, "생성 위치가 폴더가 아닙니다."));
  return {};
}

}  // namespace

namespace headless {

bool invalid_name(std::string_view name) {
  if (name.empty() || name.size() > kNameLimitBytes) return true;
  if (name.back() == ' ' || name.back() == '.') return true;
  if (name.find_first_of("<>:\"/\\|?*") != std::string_view::npos) return true;
  if (text::has_control_character(name)) return true;
  return reserved_device(name);
}

Result<void> validate_inbox(std::string_view folder) {
  KC_TRY(vault::validate_relative(folder, true));
  if (folder.empty()) return {};
  for (auto piece : pieces(folder))
    if (invalid_name(piece))
      return std::unexpected(vault::error(code::invalid_path, "생성 폴더 이름에 사용할 수 없는 문자가 있습니다."));
  return {};
}

}  // namespace headless

Result<HeadlessAccess> HeadlessAccess::read_only(const fs::path& root, const fs::path& state_folder) {
  return HeadlessAccess(KC_TRY(Vault::open(root, state_folder)), std::nullopt, true);
}

Result<HeadlessAccess> HeadlessAccess::create_only(const fs::path& root, const fs::path& state_folder,
                                                   std::string inbox) {
  KC_TRY(headless::validate_inbox(inbox));
  return HeadlessAccess(KC_TRY(Vault::open(root, state_folder)), std::move(inbox), false);
}

Result<HeadlessAccess> HeadlessAccess::read_and_create(const fs::path& root, const fs::path& state_folder,
                                                       std::string inbox) {
  HeadlessAccess access = KC_TRY(create_only(root, state_folder, std::move(inbox)));
  access.can_read_ = true;
  return access;
}

Result<void> HeadlessAccess::need_read() const {
  if (!can_read_) return std::unexpected(vault::error(code::permission_denied, kCreateOnly));
  return {};
}

Result<DocumentSnapshot> HeadlessAccess::read(std::string_view path) const {
  KC_TRY(need_read());
  KC_TRY(vault::validate_relative(path, false));
  return vault_.read(path);
}

Result<std::vector<VaultEntry>> HeadlessAccess::list(std::string_view folder) const {
  KC_TRY(need_read());
  if (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  KC_TRY(vault::validate_relative(folder, true));
  fs::path resolved = KC_TRY(vault_.path(folder, false));
  auto meta = KC_TRY(platform::metadata(resolved, false));
  if (!meta.is_directory()) return std::unexpected(vault::error(code::invalid_path, "목록을 볼 폴더를 지정하세요."));
  return vault_.list(folder);
}

Result<ContextBundle> HeadlessAccess::context_checked(const ContextRequest& request, const MeaningSource& meaning,
                                                      Judge* judge, ExternalCheck* external) const {
  KC_TRY(need_read());
  return vault_.context_checked(request, meaning, judge, external);
}

Result<SearchResponse> HeadlessAccess::search_with(const SearchRequest& request, const MeaningSource& meaning) const {
  KC_TRY(need_read());
  return vault_.search_with(request, meaning);
}

Result<IndexStatus> HeadlessAccess::index_status() const {
  KC_TRY(need_read());
  return vault_.index_status();
}

Result<ReconcileReport> HeadlessAccess::reconcile() const {
  KC_TRY(need_read());
  return vault_.reconcile_reporting(false, nullptr);
}

Result<ReconcileReport> HeadlessAccess::rebuild_index() const {
  KC_TRY(need_read());
  return vault_.reconcile_reporting(true, nullptr);
}

Result<EmbedReport> HeadlessAccess::embed_pending(
    const std::string& model,
    const std::function<Result<std::vector<std::vector<float>>>(const std::vector<std::string>&)>& embed,
    const std::function<bool(std::uint32_t, std::uint32_t)>& keep_going) const {
  KC_TRY(need_read());
  return vault_.embed_pending(model, embed, keep_going);
}

Result<std::vector<PendingSave>> HeadlessAccess::pending_saves() const {
  KC_TRY(need_read());
  return vault_.pending_saves();
}

Result<std::optional<DocumentSnapshot>> HeadlessAccess::resolve_pending_save(std::string_view request,
                                                                             SaveResolution resolution) const {
  KC_TRY(need_read());
  return vault_.resolve_pending_save(request, resolution);
}

Result<StateHealth> HeadlessAccess::state_health() const {
  KC_TRY(need_read());
  return vault_.state_health();
}

Result<StateReset> HeadlessAccess::reset_state() const {
  KC_TRY(need_read());
  return vault_.reset_state();
}

Result<DocumentSnapshot> HeadlessAccess::create_with_parents(std::string_view file_name, std::string_view content,
                                                             std::string_view idempotency_key, bool parents) const {
  if (!inbox_) return std::unexpected(vault::error(code::permission_denied, kReadOnly));
  if (headless::invalid_name(file_name) || file_name.starts_with('.') || !vault::markdown(file_name))
    return std::unexpected(vault::error(code::invalid_path, "경로 문자 없이 .md 또는 .markdown 파일명을 지정하세요."));
  if (content.size() > kNoteLimitBytes)
    return std::unexpected(vault::error(code::too_large, "Markdown 파일은 10 MiB까지 지원합니다."));
  if (idempotency_key.empty() || idempotency_key.size() > kKeyLimitBytes || text::has_control_character(idempotency_key))
    return std::unexpected(vault::error(code::invalid_request, "idempotency key는 1~128 bytes여야 합니다."));

  const std::string& folder = *inbox_;
  std::string note_path = folder.empty() ? std::string(file_name) : folder + "/" + std::string(file_name);
  // Named by folder and key only, so that a retry with other text is caught
  // as a mismatch instead of creating a second note.
  std::string request =
      "cli-create:" + vault::digest("[" + json::quote(folder) + "," + json::quote(idempotency_key) + "]");

  {
    HeldLocks locks = KC_TRY(vault_.lock());
    sql::Connection db = KC_TRY(vault_.database());
    KC_TRY(vault_.recover(db));
    std::vector<std::string_view> chain;
    if (parents && !folder.empty()) {
      for (std::size_t slash = folder.find('/'); slash != std::string::npos; slash = folder.find('/', slash + 1))
        chain.push_back(std::string_view(folder).substr(0, slash));
    }
    chain.push_back(folder);
    for (auto f : chain) KC_TRY(ensure_folder(vault_, f));
  }

  auto saved = KC_TRY(vault_.mutate(request, note_path, std::nullopt, content));
  if (!saved) return std::unexpected(vault::error(code::recovery_required, "생성 결과를 확인하지 못했습니다."));
  return std::move(*saved);
}

bool HeadlessAccess::index_created(const DocumentSnapshot& snapshot) const {
  if (!inbox_) return false;
  auto indexed = vault_.index_document(snapshot.relative_path);
  return indexed && *indexed;
}

}  // namespace knowledge_core
