#include "install.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <random>
#include <string>
#include <system_error>

#include "manifest.h"
#include "platform/swap.h"

namespace mindloft::desktop::update {
namespace {

namespace fs = std::filesystem;
using knowledge_core::Result;

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

knowledge_core::VaultError from_system(const std::error_code& ec) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
      ec == std::errc::read_only_file_system) {
    return not_permitted();
  }
  return install_failed();
}

// The entry's path inside the folder, or none when it would leave it.
std::optional<fs::path> inside(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path relative;
  for (const auto& part : fs::path(name)) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    relative /= part;
  }
  if (relative.empty()) return fs::path(".");
  return relative;
}

// A link is kept only when its target, read from the link's own folder, stays inside.
bool link_stays_inside(const fs::path& entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  int depth = 0;
  for (const auto& part : entry.parent_path()) {
    if (!part.empty() && part != ".") ++depth;
  }
  for (const auto& part : fs::path(target)) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

std::string random_suffix() {
  std::random_device device;
  std::uniform_int_distribution<unsigned> digit(0, 35);
  std::string out;
  for (int i = 0; i < 10; ++i) out += "0123456789abcdefghijklmnopqrstuvwxyz"[digit(device)];
  return out;
}

Result<void> unpack(std::string_view bytes, const fs::path& into) {
  std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(install_failed());
  }
  std::unique_ptr<archive, WriterFree> writer(archive_write_disk_new());
  // Entries are checked above and written under the new folder's absolute path; the
  // writer still refuses ".." and writing through a link.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return std::unexpected(install_failed());
    const char* name = archive_entry_pathname(entry);
    const auto relative = inside(name ? name : "");
    if (!relative || archive_entry_hardlink(entry) != nullptr) return std::unexpected(install_failed());
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!link_stays_inside(*relative, target ? target : "")) return std::unexpected(install_failed());
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected(install_failed());
    }
    // No set-id bits come from outside.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_pathname(entry, (into / *relative).c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      const int err = archive_errno(writer.get());
      return std::unexpected(from_system(std::error_code(err, std::generic_category())));
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
      const int r = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK) return std::unexpected(install_failed());
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
        return std::unexpected(install_failed());
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return std::unexpected(install_failed());
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return std::unexpected(install_failed());
  return {};
}

}  // namespace

Result<fs::path> extract_beside(std::string_view archive, const fs::path& install_dir) {
  const auto folder = install_dir.lexically_normal();
  const auto name = folder.has_filename() ? folder.filename() : folder.parent_path().filename();
  const auto base = folder.has_filename() ? folder : folder.parent_path();
  const auto staging = base.parent_path() / ("." + name.string() + ".update-" + random_suffix());
  std::error_code ec;
  if (!fs::create_directory(staging, ec) || ec) return std::unexpected(from_system(ec));
  if (auto done = unpack(archive, staging); !done) {
    fs::remove_all(staging, ec);  // the install folder was never touched
    return std::unexpected(done.error());
  }
  return staging;
}

Result<void> install_archive(std::string_view archive, const fs::path& install_dir) {
  std::error_code ec;
  // Both the folder and its parent change: a folder we cannot write is refused before any work.
  const auto base = install_dir.lexically_normal().has_filename() ? install_dir.lexically_normal()
                                                                  : install_dir.lexically_normal().parent_path();
  if (!fs::is_directory(base, ec)) return std::unexpected(install_failed());
  auto staging = extract_beside(archive, base);
  if (!staging) return std::unexpected(staging.error());
  const auto drop = [&] { fs::remove_all(*staging, ec); };
  if (!fs::is_regular_file(fs::symlink_status(*staging / program_name, ec))) {
    drop();
    return std::unexpected(install_failed());
  }
  if (auto swapped = knowledge_core::platform::exchange_paths(*staging, base); !swapped) {
    drop();
    return std::unexpected(swapped.error().code == knowledge_core::code::permission_denied ? not_permitted()
                                                                                            : install_failed());
  }
  drop();  // the old program; a leftover folder is harmless
  return {};
}

}  // namespace mindloft::desktop::update
