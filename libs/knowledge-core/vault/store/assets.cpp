// Image attachments of notes: files in an "assets" folder beside the note.
//
// A write never replaces a file: the bytes go to a synced temporary file in
// the assets folder, which is renamed only onto a free name. Two writers of
// the same name therefore cannot overwrite each other even without the write
// locks; the second sees the first's file and compares bytes.
#include <fcntl.h>

#include <array>

#include "platform/fs.h"
#include "text/unicode.h"
#include "vault/store/vault.h"

namespace knowledge_core {

namespace {

constexpr std::string_view kNotAnImage = "유효한 이미지 첨부가 아닙니다.";
constexpr std::string_view kBadImagePath = "잘못된 이미지 경로입니다.";


bool matches_signature(std::string_view ext, std::string_view bytes) {
  using namespace std::string_view_literals;
  if (ext == "png") return bytes.size() >= 4 && bytes.starts_with("\x89PNG"sv);
  if (ext == "jpg") return bytes.size() >= 3 && bytes.starts_with("\xFF\xD8\xFF"sv);
  if (ext == "gif") return bytes.size() >= 6 && (bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv));
  if (ext == "webp") return bytes.size() >= 12 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv;
  return false;
}

// "assets/<name>.<png|jpg|gif|webp>" with bytes of that type, within the limit.
bool valid_attachment(std::string_view path, std::string_view bytes) {
  if (path.size() <= 6 || !path.starts_with("assets/")) return false;
  std::string_view name = path.substr(7);
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot + 1);
  if (!text::valid_utf8(ext)) return false;
  return bytes.size() <= vault::kImageLimitBytes && matches_signature(ext, bytes);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences decoded; a "%" not followed by two hex digits stays as it is.
std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The folder part of a vault-relative path ("" at the root).
std::string_view folder_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string joined(std::string_view folder, std::string_view rest) {
  return folder.empty() ? std::string(rest) : std::string(folder) + "/" + std::string(rest);
}

// Opens an existing file for reading: never through a link, never blocking
// on a FIFO, and only a regular file is read. Anything else would hold the
// worker forever or read what is not an image's bytes.
Result<std::string> read_regular(const fs::path& file, std::size_t limit) {
  auto fd = KC_TRY(platform::open_for_reading(file));
  auto meta = KC_TRY(platform::metadata(fd.get()));
  if (!meta.is_file()) return std::unexpected(vault::error(code::invalid_path, kBadImagePath));
  return platform::read_up_to(fd, limit);
}

}  // namespace

Result<std::string> Vault::image(std::string_view note_path, std::string_view reference) const {
  std::string decoded = percent_decoded(reference);
  if (!text::valid_utf8(decoded))
    return std::unexpected(vault::error(code::invalid_path, "이미지 경로의 UTF-8 인코딩이 잘못되었습니다."));
  if (decoded.find(':') != std::string::npos || decoded.starts_with('/') || decoded.find('\\') != std::string::npos)
    return std::unexpected(vault::error(code::invalid_path, "외부 이미지는 자동으로 읽지 않습니다."));

  std::vector<std::string_view> stack;
  auto push_components = [](std::string_view s, auto&& each) {
    std::size_t start = 0;
    while (start <= s.size()) {
      auto slash = s.find('/', start);
      if (slash == std::string_view::npos) slash = s.size();
      if (slash > start) each(s.substr(start, slash - start));
      start = slash + 1;
    }
  };
  push_components(folder_of(note_path), [&](std::string_view part) { stack.push_back(part); });
  bool outside = false;
  push_components(decoded, [&](std::string_view part) {
    if (outside || part == ".") return;
    if (part == "..") {
      if (stack.empty())
        outside = true;
      else
        stack.pop_back();
      return;
    }
    stack.push_back(part);
  });
  if (outside) return std::unexpected(vault::error(code::invalid_path, "폴더 밖 이미지입니다."));

  std::string relative;
  for (auto part : stack) relative = joined(relative, part);
  fs::path file = KC_TRY(path(relative, /*missing_last=*/false));
  std::string bytes = KC_TRY(read_regular(file, vault::kImageLimitBytes + 1));
  if (bytes.size() > vault::kImageLimitBytes)
    return std::unexpected(vault::error(code::too_large, "이미지는 5 MiB까지 지원합니다."));
  return bytes;
}

Result<void> Vault::put_asset(std::string_view note_path, std::string_view image_path, std::string_view bytes) const {
  if (!valid_attachment(image_path, bytes)) return std::unexpected(vault::error(code::invalid_request, kNotAnImage));

  auto [locks, db] = KC_TRY(session());

  fs::path note = KC_TRY(path(note_path, /*missing_last=*/true));
  if (note == root_) return std::unexpected(vault::error(code::invalid_path, "잘못된 문서 경로입니다."));
  std::string folder = note.parent_path().lexically_relative(root_).generic_string();
  if (folder == ".") folder.clear();
  std::string assets_relative = joined(folder, "assets");
  if (!text::valid_utf8(assets_relative)) return std::unexpected(vault::error(code::invalid_path, kBadImagePath));

  fs::path assets = KC_TRY(path(assets_relative, /*missing_last=*/true));
  if (!platform::metadata(assets, /*follow_links=*/false)) KC_TRY(platform::create_directory(assets, 0777));
  fs::path target = KC_TRY(path(joined(folder, image_path), /*missing_last=*/true));

  if (auto existing = platform::metadata(target, /*follow_links=*/false); existing) {
    auto stored = read_regular(target, vault::kImageLimitBytes + 1);
    if (!stored) {
      if (stored.error().code == code::invalid_path)
        return std::unexpected(vault::error(code::conflict, "같은 이미지 경로에 다른 파일이 있습니다."));
      return std::unexpected(stored.error());
    }
    if (*stored == bytes) return {};
    return std::unexpected(vault::error(code::conflict, "같은 이미지 경로에 다른 파일이 있습니다."));
  }

  KC_TRY(vault::swap_note(target, bytes, /*create=*/true, [] { return Result<void>(); }, *env_));
  KC_TRY(platform::sync_directory(assets));
  KC_TRY(platform::sync_directory(note.parent_path()));
  return {};
}

}  // namespace knowledge_core
