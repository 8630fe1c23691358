// The save journal's primitives and the atomic file swap.
//
// Durable order of one save, and what a crash after each step leaves:
//   1. journal row "pending" committed (before and after bytes)
//        -> file untouched; recovery finds the before bytes and aborts.
//   2. temporary file ".tmpXXXXXX" written and fsynced in the note's folder
//        -> file untouched; the stray temporary file is hidden (leading dot)
//           and the next save into that folder removes it.
//   3. check: the note still holds the before bytes
//   4. rename over the note (create: never replacing; delete: unlink)
//        -> file holds the after bytes (or is gone); recovery commits.
//   5. folder fsynced, so the rename survives a power cut
//   6. `documents` row and journal row committed in one transaction
// Recovery relies on it: while a row is pending, its before and after bytes
// describe both states the file can be in.
#include <fcntl.h>

#include "platform/fault.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "text/unicode.h"
#include "vault/store/vault.h"

namespace knowledge_core {

namespace {

constexpr int kTempAttempts = 100;
constexpr std::string_view kTempPrefix = ".tmp";
constexpr std::size_t kTempRandomChars = 6;

std::string temp_name() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::byte r[kTempRandomChars];
  platform::random_bytes(r);
  std::string name(kTempPrefix);
  for (std::byte b : r) name += alphabet[std::to_integer<unsigned>(b) % 62];
  return name;
}

// Removes the temporary files a killed save left in the folder. Every save
// runs under the vault's write locks, so while the caller holds them no file
// of this pattern can belong to a save still running.
void remove_stray_temps(platform::Env& env, const platform::Directory& dir) {
  auto entries = dir.entries();
  if (!entries) return;  // best effort: they are hidden and harm nothing
  for (const auto& e : *entries)
    if (e.kind == platform::Kind::file && vault::temp_file_name(e.name)) (void)env.remove(dir, e.name);
}

// Removes the temporary file unless the rename took it.
class TempFile {
 public:
  TempFile(platform::Env& env, const platform::Directory& dir, std::string name, platform::Fd fd)
      : env_(env), dir_(dir), name_(std::move(name)), fd_(std::move(fd)) {}
  ~TempFile() {
    if (!name_.empty()) (void)env_.remove(dir_, name_);  // best effort: the name is hidden either way
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const platform::Fd& fd() const { return fd_; }
  const std::string& name() const { return name_; }
  void taken() { name_.clear(); }

 private:
  platform::Env& env_;
  const platform::Directory& dir_;
  std::string name_;
  platform::Fd fd_;
};

Result<std::unique_ptr<TempFile>> create_temp(platform::Env& env, const platform::Directory& dir) {
  for (int i = 0;; ++i) {
    std::string name = temp_name();
    auto fd = env.create_exclusive(dir, name, 0600);
    if (fd) return std::make_unique<TempFile>(env, dir, std::move(name), std::move(*fd));
    if (fd.error().code != code::conflict || i == kTempAttempts) return std::unexpected(fd.error());
  }
}

}  // namespace

namespace vault {

bool temp_file_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempRandomChars || !name.starts_with(kTempPrefix)) return false;
  for (char c : name.substr(kTempPrefix.size()))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

Result<void> swap_note(const fs::path& target, std::optional<std::string_view> content, bool create,
                       const SwapCheck& check, platform::Env& env) {
  fs::path parent = target.parent_path();
  std::string name = target.filename().native();
  if (parent.empty() || name.empty()) return std::unexpected(error(code::invalid_path, "잘못된 경로입니다."));
  auto dir = KC_TRY(platform::Directory::open(parent));
  return swap_note(dir, name, content, create, check, env);
}

Result<void> swap_note(const platform::Directory& dir, const std::string& name, std::optional<std::string_view> content,
                       bool create, const SwapCheck& check, platform::Env& env) {
  if (name.empty() || name.find('/') != std::string::npos)
    return std::unexpected(error(code::invalid_path, "잘못된 경로입니다."));
  // Every step below works on names inside this opened folder, so a folder
  // swapped for a link after the guard's check is never written through.
  remove_stray_temps(env, dir);

  std::unique_ptr<TempFile> temp;
  if (content) {
    temp = KC_TRY(create_temp(env, dir));
    if (auto existing = dir.metadata(name); existing && existing->is_file())
      KC_TRY(platform::set_mode(temp->fd(), existing->mode & 07777));
    KC_TRY(env.write_all(temp->fd(), *content));
    platform::fault::point("swap:written");
    KC_TRY(env.sync(temp->fd()));
    platform::fault::point("swap:synced");
  }

  KC_TRY(check());
  platform::fault::point("swap:checked");

  if (!content) {
    KC_TRY(env.remove(dir, name));
  } else {
    KC_TRY(env.rename(dir, temp->name(), name, /*replace=*/!create));
    temp->taken();
  }
  // Nothing after the rename may fail the swap: the note already holds the
  // new state, and a reported failure would abort the journal row.
  platform::fault::point("swap:renamed");
  return {};
}

std::string stored_result(const std::optional<DocumentSnapshot>& outcome) {
  if (!outcome) return "null";
  DocumentSnapshot s = *outcome;
  s.content.clear();
  return s.serialize();
}

Result<std::optional<DocumentSnapshot>> replayed_result(const std::optional<std::string>& stored,
                                                        std::optional<std::string_view> content) {
  auto unreadable = [] { return std::unexpected(error(code::recovery_required, "저장 결과를 확인하지 못했습니다.")); };
  if (!stored) return unreadable();
  auto parsed = json::parse_strict(*stored);
  if (!parsed) return unreadable();
  if (parsed->is_null()) return std::optional<DocumentSnapshot>();
  auto snapshot = DocumentSnapshot::deserialize(*stored);
  if (!snapshot) return unreadable();
  if (content) snapshot->content = std::string(*content);
  return std::optional<DocumentSnapshot>(std::move(*snapshot));
}

Result<void> abort_request(sql::Connection& db, std::string_view request) {
  KC_TRY_MAP(db.execute("UPDATE journal SET status='aborted',before=NULL,after=NULL WHERE request=?", request),
             db_error);
  return {};
}

std::string request_digest(std::string_view path, std::optional<std::string_view> expected_revision,
                           std::optional<std::string_view> content) {
  std::string text = "[";
  text += json::quote(path);
  text += ',';
  text += expected_revision ? json::quote(*expected_revision) : "null";
  text += ',';
  text += content ? json::quote(*content) : "null";
  text += ']';
  return digest(text);
}

}  // namespace vault

Result<std::optional<DocumentSnapshot>> Vault::finish(sql::Connection& db, std::string_view request,
                                                      std::string_view relative, std::string_view document_id,
                                                      std::string_view revision,
                                                      std::optional<std::string_view> content) const {
  std::optional<DocumentSnapshot> outcome;
  if (content) {
    if (!text::valid_utf8(*content))
      return std::unexpected(vault::error(code::recovery_required, "저장 기록의 인코딩을 확인하지 못했습니다."));
    outcome = DocumentSnapshot{id_,          std::string(document_id), std::string(relative),
                               std::string(revision), std::string(*content), modified_at(relative)};
  }
  std::string result = vault::stored_result(outcome);
  std::string hash = content ? vault::digest(*content) : std::string();

  auto tx = KC_TRY_MAP(sql::Transaction::begin(db, sql::Begin::immediate), vault::db_error);
  KC_TRY_MAP(db.execute("INSERT INTO documents VALUES (?1,?2,?3,?4,?5,1) ON CONFLICT(path) DO UPDATE SET "
                        "id=excluded.id,revision=excluded.revision,hash=excluded.hash,deleted=excluded.deleted,"
                        "needs_index=1",
                        relative, document_id, revision, hash, !content.has_value()),
             vault::db_error);
  KC_TRY_MAP(db.execute("UPDATE journal SET status='committed',result=?2,before=NULL,after=NULL WHERE request=?1",
                        request, result),
             vault::db_error);
  KC_TRY_MAP(tx.commit(), vault::db_error);
  return outcome;
}

}  // namespace knowledge_core
