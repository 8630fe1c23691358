#include "vault/store/vault.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "indexing/store_pool.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/sha256.h"
#include "text/strings.h"
#include "text/unicode.h"
#include "vault/store/internal.h"

namespace knowledge_core {

namespace {

constexpr auto kLockPoll = std::chrono::milliseconds(15);
constexpr auto kLockWait = std::chrono::milliseconds(600);
constexpr auto kBusyTimeout = std::chrono::milliseconds(600);

constexpr std::string_view kOnlyRelative = "폴더 내부 상대 경로만 사용할 수 있습니다.";
constexpr std::string_view kRootMissing =
    "열어 둔 폴더를 찾을 수 없습니다. 폴더를 옮기거나 지웠는지, 외장 디스크나 동기화 폴더라면 연결이 끊기지 "
    "않았는지 확인하세요.";
constexpr std::string_view kRootMoved = "열어 둔 폴더의 경로가 바뀌었습니다. 폴더를 다시 열어 주세요.";
constexpr std::string_view kSpecialComponent = "상위 경로나 특수 경로를 사용할 수 없습니다.";
constexpr std::string_view kLinked = "연결된 경로는 지원하지 않습니다.";
constexpr std::string_view kUnspellable = "경로 이름을 확인할 수 없습니다.";

// The state database's schema, run on every open. The blanks that indent the
// later statements are part of the stored text and carry no meaning.
constexpr std::string_view kStateSchema =
    "PRAGMA synchronous=FULL;\n"
    "          CREATE TABLE IF NOT EXISTS documents(path TEXT PRIMARY KEY, id TEXT NOT NULL, revision TEXT NOT "
    "NULL, hash TEXT NOT NULL, deleted INTEGER NOT NULL DEFAULT 0, needs_index INTEGER NOT NULL DEFAULT 1);\n"
    "          CREATE TABLE IF NOT EXISTS journal(request TEXT PRIMARY KEY, digest TEXT NOT NULL, path TEXT NOT "
    "NULL, document_id TEXT NOT NULL, revision TEXT NOT NULL, before BLOB, after BLOB, status TEXT NOT NULL, "
    "result TEXT);\n"
    "          PRAGMA user_version=1;";

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

namespace vault::detail {

bool plain_relative_text(std::string_view s) {
  if (!text::valid_utf8(s)) return false;
  if (!s.empty() && s.front() == '/') return false;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F && b != '\\' && b != ':') {
      ++i;
      continue;
    }
    char32_t c = text::next_code_point(s, i);
    if (c == '\\' || c == ':' || is_control(c)) return false;
  }
  return true;
}

Result<void> make_parent_folders(const Vault& v, std::string_view note_path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= note_path.size()) {
    std::size_t slash = note_path.find('/', start);
    if (slash == std::string_view::npos) slash = note_path.size();
    std::string_view part = note_path.substr(start, slash - start);
    start = slash + 1;
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  std::string prefix;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string parent_spelled = prefix.empty() ? std::string() : KC_TRY(v.spelled(prefix, false));
    if (!prefix.empty()) prefix += '/';
    prefix += parts[i];
    fs::path folder = KC_TRY(v.path(prefix, /*missing_last=*/true));
    // Made by name inside its parent, opened through no link, so a folder
    // swapped for a link after the guard's check is never built through.
    auto parent = KC_TRY(v.open_folder(parent_spelled));
    std::string name = folder.filename().native();
    if (auto m = parent.metadata(name)) {
      if (!m->is_directory()) return std::unexpected(vault::fs_error(ENOTDIR));
      continue;
    }
    if (auto made = parent.create_folder(name, 0777); !made && made.error().code != code::conflict) return made;
    auto m = KC_TRY(parent.metadata(name));
    if (!m.is_directory()) return std::unexpected(vault::fs_error(ENOTDIR));
  }
  return {};
}

bool within(const fs::path& p, const fs::path& root) {
  auto r = root.begin(), pi = p.begin();
  for (; r != root.end(); ++r, ++pi) {
    if (pi == p.end() || *pi != *r) return false;
  }
  return true;
}

}  // namespace vault::detail

Vault Vault::assemble(fs::path root, const fs::path& state_folder, std::string id) {
  Vault v;
  v.name_ = text::utf8_lossy(root.filename().native());
  v.state_ = state_folder / id;
  v.root_ = std::move(root);
  v.id_ = std::move(id);
  v.flags_ = std::make_shared<Flags>();
  v.index_reads_ = std::make_shared<indexing::StorePool>();
  return v;
}

void Vault::forget_index_connections() const { index_reads_->clear(); }

void Vault::forget_checks() const {
  flags_->stamps_verified.store(false);
  flags_->state_checked.store(false);
  forget_index_connections();
}

Result<fs::path> Vault::path(std::string_view relative, bool missing_last) const {
  if (!vault::detail::plain_relative_text(relative)) return std::unexpected(vault::error(code::invalid_path, kOnlyRelative));

  // The root may have been moved, removed or swapped for a link since open.
  auto root_meta = platform::metadata(root_, /*follow_links=*/false);
  if (!root_meta) {
    if (platform::is_not_found(root_meta.error()))
      return std::unexpected(vault::error(code::not_found, kRootMissing));
    return std::unexpected(root_meta.error());
  }
  if (root_meta->is_symlink()) return std::unexpected(vault::error(code::invalid_path, kRootMoved));
  // root_ is canonical as stored; it still is exactly when no component of
  // it has become a link since.
  auto root_now = platform::is_canonical(root_);
  if (!root_now) {
    if (platform::is_not_found(root_now.error()))
      return std::unexpected(vault::error(code::not_found, kRootMissing));
    return std::unexpected(root_now.error());
  }
  if (!*root_now) return std::unexpected(vault::error(code::invalid_path, kRootMoved));

  // Components: repeated and trailing "/" vanish, a "." after the first is
  // dropped; a leading "." or any ".." is refused.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  bool first = true;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    std::string_view part = relative.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    if (part == ".") {
      if (first) return std::unexpected(vault::error(code::invalid_path, kSpecialComponent));
      continue;
    }
    first = false;
    if (part == "..") return std::unexpected(vault::error(code::invalid_path, kSpecialComponent));
    parts.push_back(part);
  }

  fs::path current = root_;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    fs::path candidate = current / std::string(parts[i]);
    auto meta = platform::metadata(candidate, false);
    if (!meta && platform::is_not_found(meta.error())) {
      if (auto other = vault::respelled(candidate, parts[i])) {
        candidate = current / *other;
        meta = platform::metadata(candidate, false);
      }
    }
    if (!meta) {
      if (missing_last && last && platform::is_not_found(meta.error())) return candidate;
      return std::unexpected(meta.error());
    }
    // A link is refused before it is resolved, so a dangling one reads as a
    // link rather than as a missing file.
    if (meta->is_symlink()) return std::unexpected(vault::error(code::invalid_path, kLinked));
    // `current` is canonical and the entry is a plain name that is no link,
    // so the joined path is already the canonical one, inside the root.
    current = std::move(candidate);
  }
  return current;
}

Result<platform::Directory> Vault::root_folder() const {
  auto dir = platform::Directory::open_unlinked(root_);
  if (dir) return dir;
  if (platform::is_not_found(dir.error())) return std::unexpected(vault::error(code::not_found, kRootMissing));
  if (dir.error().code == code::invalid_path) return std::unexpected(vault::error(code::invalid_path, kRootMoved));
  return dir;
}

Result<platform::Directory> Vault::open_folder(std::string_view relative) const {
  auto root = KC_TRY(root_folder());
  if (relative.empty()) return root;
  return platform::Directory::open_beneath(root, relative);
}

std::string Vault::relative_of(const fs::path& full) const {
  const std::string& r = root_.native();
  const std::string& f = full.native();
  if (f.size() <= r.size() + 1) return {};
  return f.substr(r.size() + 1);
}

Result<std::string> Vault::spelled(std::string_view relative, bool missing_last) const {
  fs::path full = KC_TRY(path(relative, missing_last));
  if (!vault::detail::within(full, root_)) return std::unexpected(vault::error(code::invalid_path, kUnspellable));
  std::string out;
  auto it = full.begin();
  for (auto r = root_.begin(); r != root_.end(); ++r) ++it;
  for (; it != full.end(); ++it) {
    const std::string& part = it->native();
    if (part.empty()) continue;
    if (!text::valid_utf8(part)) return std::unexpected(vault::error(code::invalid_path, kUnspellable));
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

Result<platform::FileLock> Vault::acquire_lock(const fs::path& file, std::chrono::steady_clock::time_point start,
                                               platform::Waits& waits) {
  auto lock = KC_TRY(platform::FileLock::open(file));
  for (;;) {
    if (KC_TRY(lock.try_lock())) return lock;
    if (waits.now() - start > kLockWait)
      return std::unexpected(vault::error(code::busy, "다른 작업이 저장 중입니다. 잠시 후 다시 시도하세요."));
    waits.sleep_for(kLockPoll);
  }
}

Vault Vault::with_waits(platform::Waits& waits) const {
  Vault v = *this;
  v.waits_ = &waits;
  return v;
}

Vault Vault::with_env(platform::Env& env) const {
  Vault v = *this;
  v.env_ = &env;
  return v;
}

Result<HeldLocks> Vault::lock() const {
  auto start = waits_->now();
  HeldLocks held;
  held.reserve(2);
  held.push_back(KC_TRY(acquire_lock(state_.parent_path() / "write.lock", start, *waits_)));
  // On failure `held` goes out of scope and releases the first lock.
  held.push_back(KC_TRY(acquire_lock(state_ / "write.lock", start, *waits_)));
  return held;
}

Result<sql::Connection> Vault::database() const {
  auto db = KC_TRY_MAP(sql::Connection::open(state_ / "state.sqlite"), vault::db_error);
  KC_TRY_MAP(db.busy_timeout(kBusyTimeout), vault::db_error);
  if (!state_checked()) {
    std::string report = KC_TRY_MAP(db.query_text("PRAGMA quick_check"), vault::db_error);
    if (report != "ok") return std::unexpected(vault::state_damaged(report));
    flags_->state_checked.store(true);
  }
  std::int64_t version = KC_TRY_MAP(db.query_integer("PRAGMA user_version"), vault::db_error);
  if (version > 1)
    return std::unexpected(vault::error(code::unsupported_schema, "새 버전에서 만든 상태입니다. 앱을 업데이트하세요."));
  // The batch's last statement rewrites the header, a synced write on every
  // open; once the schema is in place only the connection setting is needed.
  std::int64_t tables = KC_TRY_MAP(
      db.query_integer("SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('documents','journal')"),
      vault::db_error);
  if (version == 1 && tables == 2) {
    KC_TRY_MAP(db.exec("PRAGMA synchronous=FULL"), vault::db_error);
  } else {
    KC_TRY_MAP(db.exec(kStateSchema), vault::db_error);
  }
  return db;
}

Result<Vault::Session> Vault::session(bool patient) const {
  Session s;
  s.locks = patient ? KC_TRY(patient_lock()) : KC_TRY(lock());
  s.db = KC_TRY(database());
  KC_TRY(recover(s.db));
  return s;
}

namespace vault {

std::optional<std::string> respelled(const fs::path& path, std::string_view name) {
  if (!text::valid_utf8(name)) return std::nullopt;
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return std::nullopt;
  fs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  auto names = platform::list_names(parent);
  if (!names) return std::nullopt;
  std::string want = text::nfc(name);
  std::optional<std::string> found;
  int matches = 0;
  for (const std::string& entry : *names) {
    if (!text::valid_utf8(entry)) continue;
    if (text::nfc(entry) != want) continue;
    ++matches;
    found = entry;
  }
  if (matches != 1) return std::nullopt;
  return found;
}

bool markdown(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (file.empty() || file == "..") return false;
  std::size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = file.substr(dot + 1);
  if (!text::valid_utf8(ext)) return false;
  return text::ascii_iequals(ext, "md") || text::ascii_iequals(ext, "markdown");
}

bool hidden(std::string_view path) {
  for (auto piece : text::split_pieces(path, '/'))
    if (piece.starts_with('.')) return true;
  return false;
}

std::string uid() {
  std::byte b[16];
  platform::random_bytes(b);
  b[6] = (b[6] & std::byte{0x0F}) | std::byte{0x40};  // version 4
  b[8] = (b[8] & std::byte{0x3F}) | std::byte{0x80};  // RFC 4122 variant
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    auto v = std::to_integer<unsigned>(b[i]);
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

std::string digest(std::string_view bytes) { return platform::sha256_hex(bytes); }

Result<void> validate_relative(std::string_view path, bool empty_allowed) {
  if (path.empty()) {
    if (empty_allowed) return {};
    return std::unexpected(vault::error(code::invalid_path, "문서 상대 경로가 필요합니다."));
  }
  for (auto piece : text::split_pieces(path, '/'))
    if (piece.empty() || piece == "." || piece == "..")
      return std::unexpected(vault::error(code::invalid_path, "Vault 내부 상대 경로를 사용하세요."));
  if (path.find_first_of(":\\") != std::string_view::npos || text::has_control_character(path))
    return std::unexpected(vault::error(code::invalid_path, "Vault 내부 상대 경로를 사용하세요."));
  return {};
}

}  // namespace vault
}  // namespace knowledge_core
