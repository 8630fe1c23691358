// Notes without locks (listing, bytes, stamps) and the identity rule that
// gives every note path a stable document id and a revision that changes
// exactly when the bytes change.
#include <fcntl.h>

#include <algorithm>
#include <climits>

#include "platform/fs.h"
#include "text/unicode.h"
#include "vault/store/internal.h"
#include "vault/store/vault.h"

namespace knowledge_core {

namespace {

constexpr std::string_view kChooseMarkdown = "Markdown 파일을 선택하세요.";
constexpr std::string_view kTooLargeToRead = "Markdown 파일 읽기 한도(10 MiB)를 초과했습니다.";
constexpr std::string_view kNotUtf8 = "UTF-8 Markdown 파일만 지원합니다.";

std::string sort_key(std::string_view name) {
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return text::lowercase(name);
  std::string k(name);
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return k;
}

}  // namespace

std::string Current::state() const {
  switch (kind) {
    case Kind::bytes:
      return "changed";
    case Kind::missing:
      return "missing";
    case Kind::unreadable:
      return "unreadable:" + code;
  }
  return {};
}

Result<std::vector<VaultEntry>> Vault::list(std::string_view folder) const {
  std::string spelled_folder = KC_TRY(spelled(folder, false));
  fs::path dir = KC_TRY(path(spelled_folder, false));
  // Listed through the opened folder: a folder swapped for a link after the
  // guard's check is refused rather than listed.
  auto opened = KC_TRY(open_folder(relative_of(dir)));
  auto entries = KC_TRY(opened.entries());

  struct Keyed {
    VaultEntry entry;
    std::string key;
  };
  std::vector<Keyed> kept;
  for (auto& e : entries) {
    if (e.name.front() == '.' || !text::valid_utf8(e.name)) continue;
    if (e.kind == platform::Kind::symlink) continue;
    bool directory = e.kind == platform::Kind::directory;
    if (!directory && !(e.kind == platform::Kind::file && vault::markdown(e.name))) continue;
    // The folder passed the guard above and this entry is no link, so the
    // guard's verdict on the entry's path rests on the name's text alone.
    if (!vault::detail::plain_relative_text(e.name)) continue;
    std::string entry_path = spelled_folder.empty() ? e.name : spelled_folder + "/" + e.name;
    kept.push_back(Keyed{VaultEntry{std::move(entry_path), e.name, directory}, {}});
    if (kept.size() > kListLimit)
      return std::unexpected(vault::error(code::too_large, "한 폴더에 항목이 너무 많습니다."));
  }
  for (auto& k : kept) k.key = sort_key(k.entry.name);
  std::stable_sort(kept.begin(), kept.end(), [](const Keyed& a, const Keyed& b) {
    if (a.entry.directory != b.entry.directory) return a.entry.directory;
    return a.key < b.key;  // std::string compares bytes as unsigned
  });
  std::vector<VaultEntry> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.entry));
  return out;
}

Result<std::optional<std::string>> Vault::note_bytes(std::string_view relative) const {
  fs::path full = KC_TRY(path(relative, true));
  auto meta = platform::metadata(full, /*follow_links=*/true);
  if (!meta) return std::optional<std::string>();
  if (!vault::markdown(full.native()) || !meta->is_file())
    return std::unexpected(vault::error(code::invalid_path, kChooseMarkdown));

  // The guard checked the path a moment ago; the open itself, below the
  // notes folder and through no link, refuses a link swapped in since
  // anywhere on the way, and the opened file is checked rather than the name.
  auto root = KC_TRY(root_folder());
  auto fd = env_->open_beneath(root, relative_of(full), O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  auto opened = KC_TRY(platform::metadata(fd->get()));
  if (!opened.is_file()) return std::unexpected(vault::error(code::invalid_path, kChooseMarkdown));
  if (opened.size > kNoteLimitBytes) return std::unexpected(vault::error(code::too_large, kTooLargeToRead));
  std::string bytes = KC_TRY(env_->read_up_to(*fd, kNoteLimitBytes + 1));
  if (bytes.size() > kNoteLimitBytes) return std::unexpected(vault::error(code::too_large, kTooLargeToRead));
  if (!text::valid_utf8(bytes)) return std::unexpected(vault::error(code::invalid_encoding, kNotUtf8));
  return std::optional<std::string>(std::move(bytes));
}

std::optional<NoteStamp> Vault::note_stamp(std::string_view relative) const {
  auto full = path(relative, false);
  if (!full) return std::nullopt;
  auto meta = platform::metadata(*full, /*follow_links=*/false);
  if (!meta || !meta->is_file() || !vault::markdown(full->native())) return std::nullopt;
  std::int64_t ns;
  if (__builtin_mul_overflow(meta->mtime_sec, std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, meta->mtime_nsec, &ns))
    return std::nullopt;
  if (meta->size > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return NoteStamp{ns, static_cast<std::int64_t>(meta->size)};
}

std::optional<double> Vault::modified_at(std::string_view relative) const {
  auto full = path(relative, false);
  if (!full) return std::nullopt;
  auto meta = platform::metadata(*full, /*follow_links=*/true);
  if (!meta) return std::nullopt;
  std::int64_t sec = meta->mtime_sec, nsec = meta->mtime_nsec;
  if (sec >= 0) return 1000.0 * (static_cast<double>(sec) + static_cast<double>(nsec) / 1e9);
  // Before 1970: the distance back to the epoch, negated.
  std::int64_t back_sec = -sec, back_nsec = 0;
  if (nsec > 0) {
    back_sec -= 1;
    back_nsec = 1'000'000'000 - nsec;
  }
  return -(1000.0 * (static_cast<double>(back_sec) + static_cast<double>(back_nsec) / 1e9));
}

Result<std::pair<std::string, Revision>> Vault::observe_identity(sql::Connection& db, std::string_view relative,
                                                                 std::string_view hash) const {
  // Kept on the connection: a reconcile observes every note of a group
  // under the write locks, and preparing per note lengthened each hold.
  auto* select = KC_TRY_MAP(db.cached("SELECT id,revision,hash,deleted FROM documents WHERE path=?"), vault::db_error);
  KC_TRY_MAP(select->bind_all(relative), vault::db_error);
  std::string id, revision;
  auto row = select->step();
  if (row && *row && select->integer(3) == 0) {
    id = select->text(0);
    if (select->text(2) == hash) revision = select->text(1);
  }
  // A kept statement left on a row would hold its read snapshot open.
  select->reset();
  if (!row) return std::unexpected(vault::db_error(row.error()));
  // The row already says this: no write, so reading works on a full disk
  // or a read-only state folder.
  if (!id.empty() && !revision.empty()) return std::pair{std::move(id), std::move(revision)};
  if (id.empty()) id = vault::uid();
  if (revision.empty()) revision = vault::uid();
  auto* upsert = KC_TRY_MAP(db.cached("INSERT INTO documents VALUES (?1,?2,?3,?4,0,1) ON CONFLICT(path) DO UPDATE SET "
                                      "needs_index=CASE WHEN revision=excluded.revision AND deleted=0 THEN needs_index "
                                      "ELSE 1 END,id=excluded.id,revision=excluded.revision,hash=excluded.hash,deleted=0"),
                            vault::db_error);
  KC_TRY_MAP(upsert->bind_all(relative, id, revision, hash), vault::db_error);
  KC_TRY_MAP(upsert->run(), vault::db_error);
  return std::pair{std::move(id), std::move(revision)};
}

Result<DocumentSnapshot> Vault::observe(sql::Connection& db, std::string_view relative,
                                        std::string_view bytes) const {
  auto [id, revision] = KC_TRY(observe_identity(db, relative, vault::digest(bytes)));
  auto modified = modified_at(relative);
  if (!text::valid_utf8(bytes)) return std::unexpected(vault::error(code::invalid_encoding, "UTF-8 파일만 지원합니다."));
  return DocumentSnapshot{id_, std::move(id), std::string(relative), std::move(revision), std::string(bytes), modified};
}

}  // namespace knowledge_core
